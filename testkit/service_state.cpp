/*
 * Judges from outside whether the service is ready or idle, in two steps: a snapshot function
 * gathers plain values from /proc, then a check function decides on those values alone and puts
 * them into the failure text. The values come from separate reads while the process may be
 * running, so one snapshot can mix two moments. The order of the reads and of the checks therefore
 * affects which reason is reported.
 */
#include "service_state.hpp"

#include "proc.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <csignal>

namespace siglog_test {
namespace {

// "'S' (asleep)": a state letter of /proc/PID/status and what it means.
std::string state_text(char state)
{
    const char *meaning = "another state";
    switch (state) {
    case '\0':
        return "none (the process is gone)";
    case 'R':
        meaning = "running";
        break;
    case 'S':
        meaning = "asleep";
        break;
    case 'D':
        meaning = "in an uninterruptible wait";
        break;
    case 'T':
        meaning = "stopped";
        break;
    case 't':
        meaning = "held in a tracer's stop";
        break;
    case 'Z':
        meaning = "ended, not yet reaped";
        break;
    default:
        break;
    }
    return std::string("'") + state + "' (" + meaning + ")";
}

// A zombie, Z, keeps its /proc entry until it is reaped, so a readable state alone does not mean
// the process lives.
bool ended(char state) { return state == '\0' || state == 'Z' || state == 'X'; }

std::string describe(const ReadySnapshot &seen)
{
    return "[state " + state_text(seen.state) + ", SigCgt " +
           (seen.caught.empty() ? std::string("unreadable") : seen.caught) + "]";
}

std::string syscall_text(const std::optional<std::pair<long, long>> &call)
{
    if (!call) {
        return "in no system call";
    }
    std::string name = "number " + std::to_string(call->first);
    if (call->first == SYS_read) {
        name = "read";
    } else if (call->first == SYS_write) {
        name = "write";
    }
    return "in system call " + name + " (first argument " + std::to_string(call->second) + ")";
}

std::string pending_text(const IdleSnapshot &seen)
{
    if (seen.usr1_pending && seen.usr2_pending) {
        return "SIGUSR1 and SIGUSR2";
    }
    if (seen.usr1_pending) {
        return "SIGUSR1";
    }
    return seen.usr2_pending ? "SIGUSR2" : "none";
}

std::string bytes_text(long bytes)
{
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string describe(const IdleSnapshot &seen)
{
    return "[state " + state_text(seen.state) + "; " + syscall_text(seen.syscall) +
           "; relay pipe read end " + std::to_string(seen.relay.first) + ", write end " +
           std::to_string(seen.relay.second) + ", " + bytes_text(seen.relay_unread) +
           " unread; pending: " + pending_text(seen) + "]";
}

// The first condition of idle that `seen` breaks; empty if none.
std::string not_idle_because(const IdleSnapshot &seen)
{
    // The order decides which reason is named: an ended process would also fail the sleep test
    // below, so its end is tested first.
    if (ended(seen.state)) {
        return "the process has ended";
    }
    if (seen.state != 'S') {
        return "not asleep: state " + state_text(seen.state);
    }
    if (seen.relay.first < 0) {
        return "no relay pipe: no pipe of which it holds both ends";
    }
    // An empty optional compares unequal to any pair, so a process in no system call fails here
    // too. With relay {3, 4} only a read whose first argument is 3 passes; a read on another
    // descriptor does not count.
    if (seen.syscall != std::pair<long, long>{SYS_read, seen.relay.first}) {
        return "not in read(2) on the relay pipe (" + std::to_string(seen.relay.first) +
               "): " + syscall_text(seen.syscall);
    }
    if (seen.usr1_pending || seen.usr2_pending) {
        return "a user signal is pending: " + pending_text(seen);
    }
    if (seen.relay_unread < 0) {
        return "the relay pipe's unread bytes cannot be counted";
    }
    if (seen.relay_unread > 0) {
        return bytes_text(seen.relay_unread) + " still unread in the relay pipe";
    }
    return {};
}

}  // namespace

ReadySnapshot ready_snapshot(pid_t pid)
{
    ReadySnapshot seen;
    seen.usr1_caught = signal_caught(pid, SIGUSR1);
    seen.usr2_caught = signal_caught(pid, SIGUSR2);
    const std::string caught = status_field(pid, "SigCgt");
    // The value may start with blanks. For an empty or all-blank one find_first_not_of gives npos,
    // which min cuts to the size, so substr returns an empty string instead of throwing
    // out_of_range.
    seen.caught = caught.substr(std::min(caught.size(), caught.find_first_not_of(" \t")));
    // Read last, so that a process that ended during the reads above shows as ended, not as merely
    // late.
    seen.state = process_state(pid);
    return seen;
}

Outcome check_ready(const ReadySnapshot &seen)
{
    if (seen.usr1_caught && seen.usr2_caught) {
        return Outcome::success();
    }
    // At least one signal is missing here, so if SIGUSR1 is caught it must be SIGUSR2.
    std::string missing = "SIGUSR2";
    if (!seen.usr1_caught) {
        missing = seen.usr2_caught ? "SIGUSR1" : "SIGUSR1 and SIGUSR2";
    }
    if (ended(seen.state)) {
        return Outcome::failure("the process ended before " + missing + " showed as caught " +
                                describe(seen));
    }
    return Outcome::failure(missing + " not yet caught " + describe(seen));
}

IdleSnapshot idle_snapshot(pid_t pid)
{
    IdleSnapshot seen;
    seen.state = process_state(pid);
    seen.relay = relay_fds(pid);
    seen.syscall = blocked_syscall(pid);
    seen.usr1_pending = signal_pending(pid, SIGUSR1);
    seen.usr2_pending = signal_pending(pid, SIGUSR2);
    // Without a relay pipe there is no descriptor to ask about; -1 stands for unknown, which
    // check_idle() does not take for an empty pipe.
    seen.relay_unread = seen.relay.first < 0 ? -1 : pipe_bytes_waiting(pid, seen.relay.first);
    return seen;
}

Outcome check_idle(const IdleSnapshot &seen)
{
    if (const std::string why = not_idle_because(seen); !why.empty()) {
        return Outcome::failure("not idle: " + why + " " + describe(seen));
    }
    return Outcome::success();
}

}  // namespace siglog_test
