// Watching the log grow, with inotify on the directory that holds it (so it
// works before the log exists): how tests and the benchmark wait for a line
// without polling.
#pragma once

#include "bounded_wait.hpp"
#include "owned_fd.hpp"

#include <cstddef>
#include <string>

namespace siglog_test {

class LogWatch {
public:
    // Watches `dir` (a sandbox's bound_dir(), or a service's
    // tmp_via_proc()) for `name`. Throws with the reason if it cannot.
    explicit LogWatch(const std::string &dir, const std::string &name = "mylog.txt");

    const std::string &path() const { return path_; }
    std::size_t size() const;  // 0 while the file is absent
    // Until the file holds at least `bytes`; false once `timeout` passes.
    bool wait_for_size(std::size_t bytes, Clock::duration timeout = kWaitTimeout) const;
    // Until anything in the directory changes, or `timeout` passes.
    void wait_for_change(Clock::duration timeout) const;

private:
    std::string path_;
    OwnedFd inotify_;
};

}  // namespace siglog_test
