// Driving a service started with StartOptions::traced through its ptrace
// stops: the stop at its exec, resuming it by single step, to the next
// system call or freely (handing over a signal it is stopped at), its
// registers and memory, and a watchdog that bounds every wait. x86-64 only.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace siglog_test {

enum class Stop { step, delivery, syscall, ended, hung, refused };
const char *describe(Stop kind);

struct Event {
    Stop kind;
    int signo = 0;   // the signal of a delivery stop
    int status = 0;  // the wait status, once ended
};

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
// handing it `signo` if it is stopped at that signal's delivery, and waits
// for its next stop.
Event resume(pid_t pid, __ptrace_request request, int signo = 0);

user_regs_struct registers(pid_t pid);

// Whether the next instruction, at `rip`, is `syscall` (0f 05).
bool at_syscall(pid_t pid, unsigned long long rip);

// The byte at `address` in the tracee, sign-extended; -1 if unreadable.
int peek_byte(pid_t pid, unsigned long long address);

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
