// Test kit: runs the real siglog executable with a private /tmp and drives it
// from outside with real signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace siglog_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds: they only decide when a test gives up, never its result.
inline constexpr auto kStartTimeout = 10s;
inline constexpr auto kWaitTimeout = 10s;

// Why this process cannot give a child a private /tmp (no mount namespace,
// and as non-root no user namespace either); empty when it can.
const std::string &sandbox_unavailable();

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()> &done, Clock::duration timeout = kWaitTimeout);

// The log line the service writes for a signal.
inline std::string line_for(int signo) { return "Received signal " + std::to_string(signo) + "\n"; }

// The value of a "Name:" line of /proc/PID/status, or empty.
std::string status_field(pid_t pid, const std::string &name);

// Whether an executable of that name is on PATH.
bool on_path(const std::string &name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Pointers into `args` with a null after them, as exec and spawn take them.
std::vector<char *> c_argv(std::vector<std::string> &args);

// One seccomp rule for the child: the system call `nr`, optionally only when
// its first argument is `arg0`, gets `action` (a SECCOMP_RET_* value).
struct SyscallRule {
    long nr;
    std::optional<unsigned> arg0;
    unsigned action;
};

struct StartOptions {
    std::string binary;                // default: the siglog under test
    std::vector<std::string> wrapper;  // e.g. {"strace", "-o", file, "--"}
    bool wrapper_forks = true;         // siglog runs as its child (strace), not in it (valgrind)
    std::optional<long> nofile_limit;  // RLIMIT_NOFILE for the child
    std::vector<SyscallRule> seccomp;  // applied last, just before exec
    bool wait_ready = true;            // wait for both user signals to be caught
    // The child's /tmp is a fresh tmpfs of this size (mount's size=, e.g.
    // "16k") in place of the sandbox's directory; reach it through
    // Service::tmp().
    std::string tmpfs_size;
    // Signals blocked when siglog starts, as a parent that uses signalfd or
    // sigwait leaves them; and those of them already sent (pending) by then.
    std::vector<int> blocked;
    std::vector<int> pending;
    std::vector<int> closed_fds;  // standard descriptors closed when it starts
    // Traced by the test (PTRACE_TRACEME): it stops at its exec, and the test
    // must resume it. Implies no waiting for readiness.
    bool traced = false;
};

// A private directory that a started service sees as its /tmp; removed with
// everything in it when the test ends.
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

// A started service process. The destructor kills and reaps it if the test
// has not, so no process outlives its test, also when an assertion fails.
class Service {
public:
    explicit Service(Sandbox &box, StartOptions options = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    pid_t pid() const { return pid_; }  // the siglog process itself
    void signal(int signo) const;       // kill(2), checked
    // Its /tmp as the test sees it, through its root in /proc: the only way
    // into a tmpfs mounted in its own namespace.
    std::string tmp() const { return "/proc/" + std::to_string(pid_) + "/root/tmp"; }

    // Both SIGUSR1 and SIGUSR2 show as caught in /proc/PID/status.
    bool wait_ready(Clock::duration timeout = kStartTimeout) const;
    // Asleep in read(2) on the relay pipe (not held in a tracer's stop), with
    // no user signal pending and the relay pipe empty: every delivery so far
    // has been turned into a flushed line.
    bool wait_idle(Clock::duration timeout = kWaitTimeout) const;
    bool is_idle() const;  // the same, checked once
    // Waits for the process to end; its wait status, or nullopt on timeout.
    std::optional<int> wait_exit(Clock::duration timeout = kWaitTimeout);

    // Descriptors of the relay pipe, found through /proc; -1 before it exists.
    int relay_read_fd() const;
    int relay_write_fd() const;
    // Signal bytes in the relay pipe not yet read by the loop; -1 if unknown.
    long relay_bytes_waiting() const;
    // The system call it is blocked in, as /proc/PID/syscall shows it:
    // {number, first argument}; nullopt while it runs.
    std::optional<std::pair<long, long>> blocked_syscall() const;

private:
    void finish_start(const StartOptions &options);
    void stop();  // kill and reap, if not done yet

    pid_t child_ = -1;  // the process we forked (a wrapper, if any)
    pid_t pid_ = -1;    // the siglog process
    bool reaped_ = false;
    int status_ = 0;
};

// The condition of the signal: is it pending for pid (per-process or thread)?
bool signal_pending(pid_t pid, int signo);
// Whether it is blocked in pid's signal mask.
bool signal_blocked(pid_t pid, int signo);

// One round trip: appends the signal's line to `expected`, sends the signal,
// and waits until the log is at least that long; false on timeout.
bool round_trip(const Service &svc, const Sandbox &box, int signo, std::string &expected);

// Options that run the service under valgrind's memcheck, with `options`
// added, reporting to memcheck_report(box). valgrind runs the service in its
// own process and catches every signal itself, so the caught-signal mask
// tells nothing: wait with wait_idle() instead.
StartOptions under_memcheck(const std::vector<std::string> &options);
std::string memcheck_report(const Sandbox &box);

}  // namespace siglog_test
