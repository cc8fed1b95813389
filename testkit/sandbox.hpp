// A private directory that a started service sees as its /tmp, so that no
// test ever touches the real /tmp/mylog.txt; and whether this process can
// give a child one at all (a mount namespace; as non-root, inside a user
// namespace).
#pragma once

#include "files.hpp"

#include <string>

namespace siglog_test {

// Why this process cannot give a child a private /tmp; empty when it can.
const std::string &sandbox_unavailable();

// Removed with everything in it when it goes out of scope.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // The directory on the host that a service started here gets bound on
    // its /tmp. Not what the service sees there once Faults::tmp_fs mounts a
    // file system of its own on /tmp: that is Service::tmp_via_proc().
    const std::string &bound_dir() const { return bound_dir_; }
    // The log in bound_dir(), and what it holds.
    std::string log_path() const { return bound_dir_ + "/mylog.txt"; }
    std::string log() const { return read_file(log_path()); }
    // Where the standard output and error of the service last started here go.
    std::string out_path() const { return root_ + "/stdout"; }
    std::string err_path() const { return root_ + "/stderr"; }

private:
    std::string root_;
    std::string bound_dir_;
};

}  // namespace siglog_test
