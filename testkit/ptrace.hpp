// Driving a service started with StartOptions::traced through its ptrace
// stops: the stop at its exec, resuming it by single step, to the next
// system call or freely (handing over a signal it is stopped at), the system
// call its next instruction makes, its memory, and a watchdog that bounds
// every wait. x86-64 only.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace siglog_test {

// Why this process cannot trace a child of its own (ptrace refused by a
// seccomp filter or Yama); empty when it can.
const std::string &ptrace_unavailable();

enum class Stop { step, delivery, syscall, ended, hung, refused };
const char *describe(Stop kind);

struct Event {
    Stop kind;
    int signo = 0;   // the signal of a delivery stop
    int status = 0;  // the wait status, once ended
};

// The signal to hand over when resuming from `event`: the one it stops at,
// if it is a delivery; else none.
inline int signal_at(const Event &event) { return event.kind == Stop::delivery ? event.signo : 0; }

// For as long as it lives, a wait that would hang is cut short: SIGALRM,
// caught without SA_RESTART, makes it fail with EINTR (next_event() then
// reports Stop::hung). Destroying it disarms the timer and puts the old
// SIGALRM action back.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    struct sigaction old_ = {};
};

// Waits for the stop at exec of a service started traced, and sets the
// options: it dies with its tracer, and system-call stops are told apart
// from SIGTRAP. Empty on success, else what went wrong. Bounded by the
// caller's Watchdog.
std::string take_exec_stop(pid_t pid);

// Waits for the tracee's next stop or its end.
Event next_event(pid_t pid);

// Resumes the tracee (PTRACE_SINGLESTEP, PTRACE_SYSCALL, PTRACE_CONT),
// handing it `signo` (see signal_at()), and waits for its next stop.
Event resume(pid_t pid, __ptrace_request request, int signo = 0);

// Lets the tracee run on, handing it `signo`, without waiting for anything:
// PTRACE_CONT, after which it stops again only at a signal; or
// PTRACE_DETACH, after which it is traced no more. False if refused.
bool let_run(pid_t pid, int signo = 0);
bool detach(pid_t pid, int signo = 0);

// The system call that the tracee's next instruction makes, if that
// instruction is `syscall`, with the arguments its registers hold now.
struct SyscallAhead {
    long nr = -1;
    unsigned long long args[3] = {};
};
std::optional<SyscallAhead> syscall_ahead(pid_t pid);

// The byte at `address` in the tracee; nullopt if unreadable.
std::optional<unsigned char> peek_byte(pid_t pid, unsigned long long address);

// What a system-call stop is about (PTRACE_GET_SYSCALL_INFO): the entry of
// a call with its number and arguments, or its exit with its result.
struct SyscallStop {
    bool entry = false;
    long nr = -1;       // at the entry only
    long args[6] = {};  // at the entry only
    long result = 0;    // at the exit only
};
std::optional<SyscallStop> syscall_stop(pid_t pid);

}  // namespace siglog_test
