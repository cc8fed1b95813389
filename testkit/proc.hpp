// Reading a process from outside through /proc/PID: its status fields and
// signal masks, what it is blocked in, its descriptors and CPU time. Linux
// only; system call numbers are x86-64's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace siglog_test {

std::string proc_path(pid_t pid, std::string_view leaf);  // "/proc/PID/leaf"

// The value of a "Name:" line of /proc/PID/status, or empty.
std::string status_field(pid_t pid, const std::string &name);
// The same read as a number (base 16 for the signal masks); nullopt if absent.
std::optional<long long> status_number(pid_t pid, const std::string &name, int base = 10);

// The signal in one of its masks: pending (to the process or the thread),
// blocked, caught, ignored.
bool signal_pending(pid_t pid, int signo);
bool signal_blocked(pid_t pid, int signo);
bool signal_caught(pid_t pid, int signo);
bool signal_ignored(pid_t pid, int signo);
// Whether it blocks no signal at all.
bool mask_empty(pid_t pid);

// Its capability sets that are not empty, as "CapEff 000001ffffffffff, ...";
// empty if it holds none (or is gone).
std::string capabilities_held(pid_t pid);

// The one-letter state: 'S' asleep, 't' held in a tracer's stop, 'R'
// running...; '\0' once the process is gone.
char process_state(pid_t pid);

// The system call it is blocked in, as /proc/PID/syscall shows it:
// {number, first argument}; nullopt while it runs.
std::optional<std::pair<long, long>> blocked_syscall(pid_t pid);

// The two ends of the lowest-numbered pipe the process holds both ends of
// (tools such as valgrind keep pipes of their own, high up): {read, write},
// or {-1, -1}.
std::pair<int, int> relay_fds(pid_t pid);

// Bytes waiting unread in the pipe that descriptor `fd` of pid is an end of;
// -1 if unknown. It opens the pipe anew through /proc and only asks.
long pipe_bytes_waiting(pid_t pid, int fd);

long open_fds(pid_t pid);

// The descriptor through which the process has `path` (as it names it) open;
// -1 if none.
int fd_of(pid_t pid, const std::string &path);

// CPU time of the process (schedstat) plus that of the children it has
// reaped (stat), in nanoseconds: a shell's forks count too.
std::int64_t cpu_ns(pid_t pid);

}  // namespace siglog_test
