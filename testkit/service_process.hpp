// Starting the real siglog in a private /tmp and driving it from outside:
// how the tests and the benchmark start it, wait until it is ready or idle,
// signal it and end it. The child's side of the start is in child.hpp.
#pragma once

#include "bounded_wait.hpp"
#include "child.hpp"
#include "faults.hpp"
#include "sandbox.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace siglog_test {

// The siglog under test, as the build names it.
const char *siglog_binary();

// How to start it. The combinations that mean nothing are refused by the
// Service constructor (std::invalid_argument), not silently ignored.
struct StartOptions {
    std::string binary = {};                // default: siglog_binary()
    std::vector<std::string> wrapper = {};  // e.g. {"strace", "-o", file, "--"}
    // Given with a wrapper, and only then: whether siglog runs as its child
    // (strace) or in its process (valgrind).
    std::optional<bool> wrapper_forks = {};
    bool wait_ready = true;  // wait for both user signals to be caught
    // Traced by the test (PTRACE_TRACEME): it stops at its exec and the test
    // must resume it, so it cannot be waited for here: wait_ready must be off.
    bool traced = false;
    Faults faults = {};
    std::optional<InitialLog> initial_log = {};
};

// A started service process. The destructor kills and reaps it if the test
// has not, so no process outlives its test, also when an assertion fails.
// Movable, so that a fixture can hand one out; the moved-from one owns
// nothing.
class Service {
public:
    // Starts it; a file system mounted on its /tmp that has a server is
    // served (Mount::serve) before anything waits on the service. Throws
    // StartError (child.hpp) if a step before its exec failed,
    // std::invalid_argument for options that mean nothing together, and
    // std::runtime_error if it did not become ready.
    explicit Service(const Sandbox &box, const StartOptions &options = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    Service(Service &&other) noexcept;
    Service &operator=(Service &&other) noexcept;

    pid_t pid() const { return pid_; }  // the siglog process itself
    void signal(int signo) const;       // kill(2), checked
    // Its /tmp, whatever is mounted there, reached through its root in
    // /proc: the only way into a file system mounted in its own namespace
    // (Faults::tmp_fs). Gone with the process.
    std::string tmp_via_proc() const;

    // Both SIGUSR1 and SIGUSR2 show as caught in /proc/PID/status. A failure
    // names the one still missing and the last snapshot (service_state.hpp).
    Outcome wait_ready(Clock::duration timeout = kStartTimeout) const;
    // Asleep in read(2) on the relay pipe (not held in a tracer's stop), with
    // no user signal pending and the relay pipe empty: every delivery so far
    // has been turned into a flushed line. A failure names the first of these
    // that the last snapshot broke, and shows the snapshot.
    Outcome wait_idle(Clock::duration timeout = kWaitTimeout) const;
    Outcome is_idle() const;  // the same, checked once
    // Waits for the process to end; its wait status, or nullopt on timeout.
    std::optional<int> wait_exit(Clock::duration timeout = kWaitTimeout);
    // SIGTERM, then wait_exit.
    std::optional<int> terminate(Clock::duration timeout = kWaitTimeout);

    // Descriptors of the relay pipe, found through /proc; -1 before it exists.
    int relay_read_fd() const;
    int relay_write_fd() const;
    long relay_bytes_waiting() const;  // signal bytes not yet read by the loop
    std::optional<std::pair<long, long>> blocked_syscall() const;

private:
    void find_wrapped_service();
    void stop();  // kill and reap, if not done yet

    pid_t child_ = -1;  // the process we forked (a wrapper, if any)
    pid_t pid_ = -1;    // the siglog process
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace siglog_test
