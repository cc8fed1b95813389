// A private directory that a started service sees as its /tmp, so that no
// test ever touches the real /tmp/mylog.txt; and whether this process can
// give a child one at all (a mount namespace; as non-root, inside a user
// namespace).
#pragma once

#include "util.hpp"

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

    const std::string &tmp() const { return tmp_; }  // host path of its /tmp
    std::string log_path() const { return tmp_ + "/mylog.txt"; }
    std::string log() const { return read_file(log_path()); }
    std::string out_path() const { return root_ + "/stdout"; }
    std::string err_path() const { return root_ + "/stderr"; }

private:
    std::string root_;
    std::string tmp_;
};

}  // namespace siglog_test
