#include "syscalls.hpp"

#include "proc.hpp"
#include "programs.hpp"
#include "util.hpp"

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace siglog_bench {
namespace {

// Lines are "PID name(args) = result", or "PID name(args <unfinished ...>"
// and later "PID <... name resumed> ...) = result" for one call; signal
// deliveries ("--- SIGUSR1 ...") and exits ("+++ ...") are no calls, and
// "<detached ...>" is the call still waiting when strace let go.
SyscallCount count_trace(const std::string &trace)
{
    SyscallCount count;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos || line.compare(start, 3, "---") == 0 ||
            line.compare(start, 3, "+++") == 0 || line.compare(start, 4, "<...") == 0) {
            continue;
        }
        const auto paren = line.find('(', start);
        if (paren == std::string::npos || line.find("<detached ...>") != std::string::npos) {
            continue;
        }
        ++count.by_name[line.substr(start, paren - start)];
        ++count.total;
    }
    return count;
}

// Runs strace attached to pid (and any child it forks) while `work` runs;
// the system calls it made. The full trace is counted rather than strace
// -c, which leaves out calls that a signal interrupted.
std::optional<SyscallCount> count_syscalls(pid_t pid, const std::string &out,
                                           const std::function<void()> &work)
{
    const pid_t tracer = spawn({"strace", "-f", "-qq", "-o", out, "-p", std::to_string(pid)});
    if (tracer < 0) {
        return std::nullopt;
    }
    const bool attached = siglog_test::wait_until(
        [&] { return siglog_test::status_number(pid, "TracerPid") == tracer; });
    if (attached) {
        work();
    }
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    if (!attached) {
        return std::nullopt;
    }
    return count_trace(siglog_test::read_file(out));
}

}  // namespace

SyscallCounts count_logger_syscalls(Logger &logger, const std::string &scratch)
{
    SyscallCounts counts;
    if (!logger.ok() || !siglog_test::on_path("strace")) {
        return counts;
    }
    // Back to back, the next signal often arrives before the loop is back in
    // its read; spaced out, every delivery interrupts a waiting read.
    counts.back_to_back = count_syscalls(logger.pid(), scratch, [&] {
        for (int i = 0; i < kTracedBackToBack && logger.ok(); ++i) {
            (void)logger.timed_round_trip();
        }
    });
    counts.spaced = count_syscalls(logger.pid(), scratch, [&] {
        for (int i = 0; i < kTracedSpaced && logger.ok(); ++i) {
            std::this_thread::sleep_for(kSpacing);  // pacing, so that it waits again
            (void)logger.timed_round_trip();
        }
    });
    counts.idle =
        count_syscalls(logger.pid(), scratch, [] { std::this_thread::sleep_for(kIdleSpan); });
    std::filesystem::remove(scratch);
    return counts;
}

}  // namespace siglog_bench
