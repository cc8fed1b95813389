#include "ptrace.hpp"

#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace siglog_test {
namespace {

void on_alarm(int /*signo*/) {}

}  // namespace

const char *describe(Stop kind)
{
    switch (kind) {
    case Stop::step:
        return "a single step";
    case Stop::delivery:
        return "a signal delivery";
    case Stop::syscall:
        return "a system call stop";
    case Stop::ended:
        return "the end of the process";
    case Stop::hung:
        return "nothing (it hung)";
    case Stop::refused:
        return "a refused ptrace request";
    }
    return "?";
}

Watchdog::Watchdog(std::chrono::seconds limit)
{
    struct sigaction act = {};
    act.sa_handler = on_alarm;
    sigemptyset(&act.sa_mask);
    sigaction(SIGALRM, &act, &old_);
    itimerval timer = {};
    timer.it_value.tv_sec = limit.count();
    setitimer(ITIMER_REAL, &timer, nullptr);
}

Watchdog::~Watchdog()
{
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
}

std::string take_exec_stop(pid_t pid)
{
    const Event exec = next_event(pid);
    if (exec.kind != Stop::step) {
        return std::string("no stop at exec but ") + describe(exec.kind);
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD) != 0) {
        return std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
    }
    return {};
}

Event next_event(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, __WALL) != pid) {
        return {Stop::hung};  // EINTR: the watchdog fired
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        return {Stop::ended, 0, status};
    }
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
        return {Stop::syscall};
    }
    return sig == SIGTRAP ? Event{Stop::step} : Event{Stop::delivery, sig};
}

Event resume(pid_t pid, __ptrace_request request, int signo)
{
    if (ptrace(request, pid, nullptr, signo) != 0) {
        return {Stop::refused};
    }
    return next_event(pid);
}

user_regs_struct registers(pid_t pid)
{
    user_regs_struct regs = {};
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    return regs;
}

bool at_syscall(pid_t pid, unsigned long long rip)
{
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, rip, nullptr);
    return errno == 0 && (word & 0xffff) == 0x050f;
}

int peek_byte(pid_t pid, unsigned long long address)
{
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
    return errno == 0 ? static_cast<int>(static_cast<signed char>(word & 0xff)) : -1;
}

std::optional<SyscallStop> syscall_stop(pid_t pid)
{
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        return std::nullopt;
    }
    SyscallStop stop;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        stop.entry = true;
        stop.nr = static_cast<long>(info.entry.nr);
        for (int i = 0; i < 6; ++i) {
            stop.args[i] = static_cast<long>(info.entry.args[i]);
        }
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        stop.result = static_cast<long>(info.exit.rval);
    } else {
        return std::nullopt;
    }
    return stop;
}

}  // namespace siglog_test
