#include "sandbox.hpp"

#include "child.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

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
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/siglog-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    root_ = pattern;
    tmp_ = root_ + "/tmp";
    if (mkdir(tmp_.c_str(), 0700) != 0) {
        throw std::runtime_error("mkdir " + tmp_ + ": " + std::strerror(errno));
    }
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace siglog_test
