/*
 * Makes scratch directories with mkdtemp: a short-lived one to probe, once per process, whether a
 * child can get a private /tmp, and one per Sandbox, holding the directory to bind.
 */
#include "sandbox.hpp"

#include "child.hpp"
#include "error_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace siglog_test {

const std::string &sandbox_unavailable()
{
    static const std::string reason = [] {
        char dir[] = "/tmp/siglog-probe-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return std::string("cannot make a scratch directory");
        }
        const auto failure = probe_private_tmp(private_tmp_for(dir));
        rmdir(dir);
        return failure ? "cannot give a child a private /tmp (" + *failure + ")" : std::string();
    }();
    return reason;
}

Sandbox::Sandbox()
{
    const char *base = std::getenv("TMPDIR");
    // mkdtemp writes the final name over the X's in place, so pattern is the real path afterwards.
    // An unset or empty TMPDIR means /tmp.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/siglog-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw sys_error("mkdtemp " + pattern);
    }
    root_ = pattern;
    bound_dir_ = root_ + "/tmp";
    if (mkdir(bound_dir_.c_str(), 0700) != 0) {
        throw sys_error("mkdir " + bound_dir_);
    }
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // With ec given, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

}  // namespace siglog_test
