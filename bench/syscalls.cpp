#include "syscalls.hpp"

#include "bounded_wait.hpp"
#include "proc.hpp"
#include "programs.hpp"
#include "strace_line.hpp"

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

namespace siglog_bench {
namespace {

// Every call strace saw, once: a call split by another process's line
// ("<unfinished ...>", later "<... resumed>") counts at its start;
// deliveries and exits are no calls, and "<detached ...>" is the call still
// waiting when strace let go.
SyscallCount count_trace(const std::string &path)
{
    SyscallCount count;
    for (const siglog_test::StraceLine &line : siglog_test::read_strace(path)) {
        using Kind = siglog_test::StraceLine::Kind;
        if (line.kind == Kind::call || line.kind == Kind::unfinished) {
            ++count.by_name[line.name];
            ++count.total;
        }
    }
    return count;
}

// Runs strace attached to pid (and any child it forks) while `work` runs;
// the system calls it made, over the deliveries `work` says it made. The
// full trace is counted rather than strace -c, which leaves out calls that a
// signal interrupted.
std::optional<SyscallCount> count_syscalls(pid_t pid, const std::string &out,
                                           const std::function<long()> &work)
{
    const pid_t tracer =
        siglog_test::spawn({"strace", "-f", "-qq", "-o", out, "-p", std::to_string(pid)});
    if (tracer < 0) {
        return std::nullopt;
    }
    const auto attached = siglog_test::wait_until(
        "strace attached", [&] { return siglog_test::status_number(pid, "TracerPid") == tracer; });
    const long deliveries = attached ? work() : 0;
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    if (!attached) {
        return std::nullopt;
    }
    SyscallCount count = count_trace(out);
    count.deliveries = deliveries;
    return count;
}

// Up to `n` round trips, each after `pause`, until the logger fails; how
// many it made.
long round_trips(Logger &logger, int n, siglog_test::Clock::duration pause)
{
    const long before = logger.round_trips();
    for (int i = 0; i < n && logger.ok(); ++i) {
        std::this_thread::sleep_for(pause);  // long enough, and it waits in its read again
        (void)logger.timed_round_trip();
    }
    return logger.round_trips() - before;
}

}  // namespace

std::optional<double> calls_per_delivery(const std::optional<SyscallCount> &count)
{
    if (!count || count->deliveries <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(count->total) / static_cast<double>(count->deliveries);
}

SyscallCounts count_logger_syscalls(Logger &logger, const std::string &scratch)
{
    SyscallCounts counts;
    if (!logger.ok() || !siglog_test::on_path("strace")) {
        return counts;
    }
    // Back to back, the next signal often arrives before the loop is back in
    // its read; spaced out, every delivery interrupts a waiting read.
    counts.back_to_back = count_syscalls(
        logger.pid(), scratch, [&] { return round_trips(logger, kTracedBackToBack, 0s); });
    counts.spaced = count_syscalls(logger.pid(), scratch,
                                   [&] { return round_trips(logger, kTracedSpaced, kSpacing); });
    counts.idle = count_syscalls(logger.pid(), scratch, [] {
        std::this_thread::sleep_for(kIdleSpan);
        return 0L;
    });
    std::filesystem::remove(scratch);
    return counts;
}

}  // namespace siglog_bench
