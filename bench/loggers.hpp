// The loggers the benchmark drives: siglog and the references a reader can
// judge it by, each started in its own private /tmp, and the timed round
// trip (send one signal, wait until its line is in the file), told apart by
// the path the scheduler gave it.
#pragma once

#include "line_watch.hpp"
#include "placement.hpp"
#include "sandbox.hpp"
#include "service_process.hpp"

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

// Waits until a started logger is ready, and says why not if it does not
// become so, as the kit's own wait does: a logger with handlers, once both
// signals show as caught (Service::wait_ready); one with no handler at all,
// once both are blocked and it waits to read them.
using ReadyWait = siglog_test::Outcome (*)(const siglog_test::Service &);
siglog_test::Outcome wait_caught(const siglog_test::Service &svc);
siglog_test::Outcome wait_blocked_in_read(const siglog_test::Service &svc);

// The reference that handles no signal at all: the floor for a logger that
// handles each signal as it comes.
inline constexpr const char *kFloorLogger = "signalfd";

struct LoggerKind {
    std::string name;
    std::string program;      // empty: siglog itself
    std::string interpreter;  // runs the program; empty: it runs by itself
    ReadyWait wait_ready = wait_caught;
};
LoggerKind siglog_kind();
// siglog first, then the references that can run here; one whose
// interpreter is missing is left out, and said so.
std::vector<LoggerKind> logger_kinds(bool with_baselines);

// The two ways a round trip goes, whichever logger it is. With sender and
// logger on one CPU, kill() wakes the logger, and either it pre-empts the
// sender and writes the line before kill() returns (fast), or it was still
// runnable from the round trip before, and the sender sleeps until inotify
// wakes it (slow), that sleep and wake-up inside the timed window. The
// scheduler, not the logger, picks; with the two on two CPUs nearly every
// round trip is slow.
enum class Path { fast, slow };
inline constexpr std::size_t kPaths = 2;
inline std::size_t index_of(Path path) { return static_cast<std::size_t>(path); }
const char *name_of(Path path);  // "fast", "slow"

struct RoundTrip {
    Nanos latency = 0;  // from before kill() to the line seen in the file
    Path path = Path::slow;
};

// One logger's batch of timed round trips in one round, at one placement.
struct Batch {
    int round = 0;
    std::size_t placement = 0;           // which of the placements measured
    std::vector<RoundTrip> round_trips;  // in the order taken
    Nanos wall_ns = 0;                   // from the batch's first signal to its last line
    Nanos cpu_ns = 0;                    // the logger's CPU time over the batch
    // Two CPUs: a cache line's round trip between them just before.
    std::optional<Nanos> distance_ns = std::nullopt;
};

class Logger {
public:
    explicit Logger(const LoggerKind &kind);

    const std::string &name() const { return kind_.name; }
    pid_t pid() const { return svc_->pid(); }
    // The CPU time of every process the logger has had, in ns.
    Nanos cpu_ns() const;
    siglog_test::Service &service() { return *svc_; }
    const LineWatch &watch() const { return *watch_; }
    std::string log() const { return box_->log(); }

    // The next signal (alternating) and the wait for its line, the sender
    // waiting as `wait` says; its latency and path, or nullopt once the
    // logger stalled or wrote too much (see failure()).
    std::optional<RoundTrip> timed_round_trip(SenderWait wait = SenderWait::sleeps);
    long round_trips() const { return round_trips_; }
    bool log_exact() const { return box_->log() == expected_; }

    // Ends the logger's process once its log is checked, and starts another
    // in a sandbox of its own, so that no one process's memory layout (which
    // cache sets its hot lines share) sets every round's figures. A log that
    // differs from the lines sent, or a start that fails, fails the logger,
    // which keeps its process as it is.
    void restart();

    bool ok() const { return failure_.empty(); }
    const std::string &failure() const { return failure_; }
    void fail(const std::string &why);  // keeps the first reason

    std::vector<Batch> batches;  // the timed round trips, in the order run

private:
    // Starts a process of the logger's kind with an empty log and waits until
    // it is ready; throws std::runtime_error if it is not.
    void start_process();

    LoggerKind kind_;
    std::unique_ptr<siglog_test::Sandbox> box_;
    std::unique_ptr<siglog_test::Service> svc_;
    std::unique_ptr<LineWatch> watch_;
    std::string expected_;
    long round_trips_ = 0;
    Nanos ended_cpu_ns_ = 0;  // of the processes before this one
    std::string failure_;
};

using Loggers = std::vector<std::unique_ptr<Logger>>;
Loggers start_loggers(const std::vector<LoggerKind> &kinds);

}  // namespace siglog_bench
