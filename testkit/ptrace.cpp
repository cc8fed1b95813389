/*
 * Turns each wait on a traced process into one Event that says why it stopped. take_exec_stop()
 * has to come first, since the options it sets are what next_event() relies on to recognise a
 * system call stop; after that resume() sends the tracee on and waits in one go, while let_run()
 * and detach() return at once. The functions that read registers, memory or system call details
 * need the tracee to be stopped.
 */
#include "ptrace.hpp"

#include "error_text.hpp"

#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace siglog_test {
namespace {

void on_alarm(int /*signo*/) {}

}  // namespace

const std::string &ptrace_unavailable()
{
    // Probed once, in a throwaway child, and kept for later calls. The child passes its errno on
    // as exit status, 0 meaning that tracing works.
    static const std::string reason = [] {
        const pid_t pid = fork();
        if (pid < 0) {
            return error_text("fork");
        }
        if (pid == 0) {
            _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status)) {
            return std::string("the child that asked for PTRACE_TRACEME did not exit");
        }
        const int error = WEXITSTATUS(status);
        return error == 0 ? std::string() : error_text("PTRACE_TRACEME is refused here", error);
    }();
    return reason;
}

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
    // The handler goes in before the timer starts, because the default action of SIGALRM would end
    // this process. The interval stays zero, so the alarm fires once.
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
        return error_text("PTRACE_SETOPTIONS");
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
    // With PTRACE_O_TRACESYSGOOD a system call stop shows as 5 | 0x80 = 133, whereas exec and
    // single steps give plain SIGTRAP, 5.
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

bool let_run(pid_t pid, int signo) { return ptrace(PTRACE_CONT, pid, nullptr, signo) == 0; }

bool detach(pid_t pid, int signo) { return ptrace(PTRACE_DETACH, pid, nullptr, signo) == 0; }

std::optional<SyscallAhead> syscall_ahead(pid_t pid)
{
    user_regs_struct regs = {};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return std::nullopt;
    }
    // A peek returns the word itself, so -1 may be valid data and only errno, cleared beforehand,
    // tells a failure.
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, regs.rip, nullptr);
    // x86-64 is little-endian: the bytes 0f 05 at rip land in the low 16 bits as 0x050f, and the
    // mask drops the six bytes after them.
    if (errno != 0 || (word & 0xffff) != 0x050f) {  // syscall: 0f 05
        return std::nullopt;
    }
    // The number goes in rax, the first arguments in rdi, rsi and rdx.
    return SyscallAhead{static_cast<long>(regs.rax), {regs.rdi, regs.rsi, regs.rdx}};
}

std::optional<unsigned char> peek_byte(pid_t pid, unsigned long long address)
{
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
    if (errno != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(word & 0xff);
}

std::optional<SyscallStop> syscall_stop(pid_t pid)
{
    __ptrace_syscall_info info = {};
    // The request returns the number of bytes the kernel has to give, so success is positive, not
    // zero.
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
