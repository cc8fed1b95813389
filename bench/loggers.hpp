// The loggers the benchmark drives: siglog and the references a reader can
// judge it by, each started in its own private /tmp, and the timed round
// trip (send one signal, wait with inotify until its line is in the file).
#pragma once

#include "log_watch.hpp"
#include "sandbox.hpp"
#include "service.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace siglog_bench {

using namespace std::chrono_literals;
using Nanos = std::int64_t;
Nanos now_ns();

// How long a line may take before the logger counts as stalled.
inline constexpr auto kRoundTripTimeout = 2s;

// How a logger shows that it is ready: its handlers installed, or (with no
// handler at all) both signals blocked and it waiting to read them.
enum class Readiness { caught, blocked };

// The reference that handles no signal at all: the floor for a logger that
// handles each signal as it comes.
inline constexpr const char *kFloorLogger = "signalfd";

struct LoggerKind {
    std::string name;
    std::string program;      // empty: siglog itself
    std::string interpreter;  // runs the program; empty: it runs by itself
    Readiness ready = Readiness::caught;
};
LoggerKind siglog_kind();
// siglog first, then the references that can run here; one whose
// interpreter is missing is left out, and said so.
std::vector<LoggerKind> logger_kinds(bool with_baselines);

// One logger's batch of timed round trips in one round, at one placement.
struct Batch {
    int round = 0;
    std::size_t placement = 0;     // which of the placements measured
    std::vector<Nanos> latencies;  // in the order taken
    Nanos wall_ns = 0;             // from the batch's first signal to its last line
    Nanos cpu_ns = 0;              // the logger's CPU time over the batch
};

class Logger {
public:
    explicit Logger(const LoggerKind &kind);

    const std::string &name() const { return kind_.name; }
    pid_t pid() const { return svc_->pid(); }
    siglog_test::Service &service() { return *svc_; }
    const siglog_test::LogWatch &watch() const { return *watch_; }
    std::string log() const { return box_.log(); }

    // The next signal (alternating) and the wait for its line; its latency,
    // or nullopt once the logger stalled or wrote too much (see failure()).
    std::optional<Nanos> timed_round_trip();
    long round_trips() const { return round_trips_; }
    bool log_exact() const { return box_.log() == expected_; }

    bool ok() const { return failure_.empty(); }
    const std::string &failure() const { return failure_; }
    void fail(const std::string &why);  // keeps the first reason

    std::vector<Batch> batches;  // the timed round trips, in the order run

private:
    void wait_ready() const;

    LoggerKind kind_;
    siglog_test::Sandbox box_;
    std::unique_ptr<siglog_test::Service> svc_;
    std::unique_ptr<siglog_test::LogWatch> watch_;
    std::string expected_;
    long round_trips_ = 0;
    std::string failure_;
};

using Loggers = std::vector<std::unique_ptr<Logger>>;
Loggers start_loggers(const std::vector<LoggerKind> &kinds);

}  // namespace siglog_bench
