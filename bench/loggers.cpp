/*
 * Starts each logger in a sandbox of its own and times signals against the growth of its log. A
 * Logger appends the line it expects to `expected_` before it sends the signal, so that string's
 * size is what the watch waits for and its text is what the whole log is checked against. A
 * restart swaps process, sandbox and watch together and empties `expected_`, while the round-trip
 * count and CPU total carry on. Failures while timing or restarting are kept as text, but a failed
 * first start throws.
 */
#include "loggers.hpp"

#include "bounded_wait.hpp"
#include "drive.hpp"
#include "proc.hpp"
#include "programs.hpp"

#include <sys/syscall.h>

#include <csignal>
#include <stdexcept>

#include <fmt/core.h>

#if !defined(SIGLOG_BENCH_DIR) || !defined(SIGLOG_C_SELFPIPE_LOGGER) ||                            \
    !defined(SIGLOG_SIGNALFD_LOGGER)
#error "the build must name the baseline scripts' directory and the C loggers"
#endif

namespace siglog_bench {

using namespace siglog_test;

Nanos now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

const char *name_of(Path path) { return path == Path::fast ? "fast" : "slow"; }

LoggerKind siglog_kind() { return {.name = "siglog", .program = "", .interpreter = ""}; }

std::vector<LoggerKind> logger_kinds(bool with_baselines)
{
    std::vector<LoggerKind> kinds = {siglog_kind()};
    if (!with_baselines) {
        return kinds;
    }
    const std::string dir = SIGLOG_BENCH_DIR;
    const std::vector<LoggerKind> references = {
        {.name = "c-selfpipe", .program = SIGLOG_C_SELFPIPE_LOGGER, .interpreter = ""},
        {.name = kFloorLogger,
         .program = SIGLOG_SIGNALFD_LOGGER,
         .interpreter = "",
         .wait_ready = wait_blocked_in_read},
        {.name = "shell-trap", .program = dir + "/trap-logger", .interpreter = "bash"},
        {.name = "python-wakeup", .program = dir + "/wakeup-logger", .interpreter = "python3"},
    };
    for (const auto &kind : references) {
        if (kind.interpreter.empty() || on_path(kind.interpreter)) {
            kinds.push_back(kind);
        } else {
            fmt::print("reference {} left out: no {} on PATH\n", kind.name, kind.interpreter);
        }
    }
    return kinds;
}

Outcome wait_caught(const Service &svc) { return svc.wait_ready(); }

// The blocked signals are waited for first, since a process may also sit in read(2) while it is
// still starting up, when a SIGUSR1 would end it by default.
Outcome wait_blocked_in_read(const Service &svc)
{
    const pid_t p = svc.pid();
    const auto reading = [p] {
        const auto call = blocked_syscall(p);
        return call && call->first == SYS_read;
    };
    const Outcome blocked = wait_until("SIGUSR1 and SIGUSR2 both blocked", [p] {
        return signal_blocked(p, SIGUSR1) && signal_blocked(p, SIGUSR2);
    });
    return blocked ? wait_until("waiting in read(2)", reading) : blocked;
}

Logger::Logger(const LoggerKind &kind) : kind_(kind) { start_process(); }

void Logger::start_process()
{
    StartOptions options;
    options.binary = kind_.program;
    if (!kind_.interpreter.empty()) {
        options.wrapper = {kind_.interpreter};
        options.wrapper_forks = false;
    }
    // The kind says how to wait; the kit's own wait is one of the ways.
    options.wait_ready = false;
    // An empty log made before the logger starts, so that the watch can be
    // on the file itself from the start.
    options.initial_log = InitialLog{};
    // The new process is built in locals and moved into the members only once it is ready and
    // watched, so a throw before that leaves the old one in place.
    auto box = std::make_unique<Sandbox>();
    auto svc = std::make_unique<Service>(*box, options);
    if (const Outcome ready = kind_.wait_ready(*svc); !ready) {
        throw std::runtime_error(kind_.name + " did not become ready: " + ready.why());
    }
    auto on_log = std::make_unique<LineWatch>(box->log_path());
    // The process before, if any, ends with its watch first and its sandbox
    // last.
    watch_ = std::move(on_log);
    svc_ = std::move(svc);
    box_ = std::move(box);
    expected_.clear();
}

Nanos Logger::cpu_ns() const { return ended_cpu_ns_ + siglog_test::cpu_ns(pid()); }

void Logger::restart()
{
    if (!log_exact()) {
        fail("log differs from the lines sent");
        return;
    }
    // Read before start_process(), which ends the old process, but added only after it succeeds:
    // if the start fails, the old process stays, and cpu_ns() would count its time twice.
    const Nanos cpu = siglog_test::cpu_ns(pid());
    try {
        start_process();
        ended_cpu_ns_ += cpu;
    } catch (const std::exception &failed) {
        fail(std::string("no new process: ") + failed.what());
    }
}

void Logger::fail(const std::string &why)
{
    if (failure_.empty()) {
        failure_ = why;
    }
}

std::optional<RoundTrip> Logger::timed_round_trip(SenderWait wait)
{
    const int signo = alternating_signal(round_trips_);
    // With 19-byte lines such as "Received signal 10", newline included, the third round trip in a
    // process waits for 57 bytes.
    expected_ += line_for(signo);
    watch_->forget_changes();
    const Nanos start = now_ns();
    svc_->signal(signo);
    const Seen seen = wait == SenderWait::spins
                          ? watch_->spin_for_size(expected_.size(), kRoundTripTimeout)
                          : watch_->wait_for_size(expected_.size(), kRoundTripTimeout);
    const Nanos latency = now_ns() - start;
    if (seen == Seen::never) {
        fail(fmt::format("stalled at round trip {} (no line within {} s)", round_trips_ + 1,
                         kRoundTripTimeout.count()));
        return std::nullopt;
    }
    ++round_trips_;
    // The wait accepts any size from the expected one up, so surplus output is looked for here,
    // after the clock has stopped.
    if (watch_->size() != expected_.size()) {
        fail(fmt::format("wrote more than one line at round trip {}", round_trips_));
        return std::nullopt;
    }
    return RoundTrip{latency, seen == Seen::at_once ? Path::fast : Path::slow};
}

Loggers start_loggers(const std::vector<LoggerKind> &kinds)
{
    Loggers loggers;
    loggers.reserve(kinds.size());
    for (const auto &kind : kinds) {
        // If one kind does not become ready, its constructor throws and the loggers already
        // started are destroyed with the vector.
        loggers.push_back(std::make_unique<Logger>(kind));
    }
    return loggers;
}

}  // namespace siglog_bench
