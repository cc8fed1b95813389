#include "round_trips.hpp"

#include "awake_cpus.hpp"
#include "cache_distance.hpp"
#include "heap.hpp"
#include "loggers.hpp"
#include "other_work.hpp"
#include "placement.hpp"
#include "plot.hpp"
#include "proc.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "syscalls.hpp"
#include "targets.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace siglog_bench {
namespace {

constexpr int kWarmUpRoundTrips = 50;
// Untimed round trips at the start of every batch: the sender may have just
// moved to another CPU, and the logger has slept through the others' batches.
constexpr int kSettleRoundTrips = 5;
// A cache line's round trips between the two CPUs before each batch there:
// the host may move a vCPU between core complexes in the middle of a run.
constexpr int kDistanceExchanges = 1000;
constexpr Nanos kDistanceGiveUpNs = 100'000'000;
// Other tasks' share of the CPUs above which the report says what it costs.
constexpr double kOtherWorkNoted = 0.05;

// The machine's load average over the last minute, as /proc/loadavg has
// it: how quiet the machine was while the round trips were timed.
std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string last_minute = "unknown";
    in >> last_minute;
    return last_minute;
}

void warm_up(Logger &logger)
{
    for (int i = 0; i < kWarmUpRoundTrips && logger.ok(); ++i) {
        (void)logger.timed_round_trip();
    }
}

void warm_up(const Loggers &loggers)
{
    for (const auto &logger : loggers) {
        warm_up(*logger);
    }
}

// Every logger still going gets a new process, warmed up: see
// Logger::restart().
void restart_all(const Loggers &loggers)
{
    for (const auto &logger : loggers) {
        if (logger->ok()) {
            logger->restart();
            warm_up(*logger);
        }
    }
}

// One batch of `size` timed round trips with the sender and the logger
// pinned as `where` says; fewer if the logger fails meanwhile.
Batch run_batch(Logger &logger, const Placement &where, int size)
{
    Batch batch;
    if (where.sender_cpu != where.logger_cpu) {
        batch.distance_ns = cache_round_trip(where.logger_cpu, where.sender_cpu, kDistanceExchanges,
                                             kDistanceGiveUpNs);
    }
    pin_this_thread(where.sender_cpu);
    pin_process(logger.pid(), where.logger_cpu);
    for (int i = 0; i < kSettleRoundTrips && logger.ok(); ++i) {
        (void)logger.timed_round_trip(where.wait);
    }
    const Nanos cpu_before = siglog_test::cpu_ns(logger.pid());
    const Nanos start = now_ns();
    for (int i = 0; i < size && logger.ok(); ++i) {
        if (const auto round_trip = logger.timed_round_trip(where.wait)) {
            batch.round_trips.push_back(*round_trip);
        }
    }
    batch.wall_ns = now_ns() - start;
    batch.cpu_ns = siglog_test::cpu_ns(logger.pid()) - cpu_before;
    return batch;
}

// The CPUs the placements use, each once.
std::vector<int> cpus_of(const std::vector<Placement> &placements)
{
    std::vector<int> cpus;
    for (const Placement &placement : placements) {
        for (const int cpu : {placement.logger_cpu, placement.sender_cpu}) {
            if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Round by round, each placement in turn, and at each every logger in turn
// (A B C on one CPU, A B C on two, A B C on one, ...), so that drift in the
// machine's load hits every logger and placement alike; every round with
// new processes. A logger that has failed takes no more batches. What the
// CPUs were like meanwhile.
TimedConditions measure_interleaved(const Loggers &loggers,
                                    const std::vector<Placement> &placements,
                                    const RoundTripOptions &options)
{
    const AffinityScope sender_cpus;
    const AwakeCpus awake;
    const std::vector<int> cpus = cpus_of(placements);
    const OtherWork other_work(cpus, loggers);
    const std::string load_before = load_average();
    Progress progress("round trips", static_cast<long>(options.rounds) * options.batch *
                                         static_cast<long>(loggers.size() * placements.size()));
    long done = 0;
    for (int round = 0; round < options.rounds; ++round) {
        if (round > 0) {
            restart_all(loggers);
        }
        for (std::size_t p = 0; p < placements.size(); ++p) {
            for (const auto &logger : loggers) {
                if (logger->ok()) {
                    Batch batch = run_batch(*logger, placements[p], options.batch);
                    batch.round = round;
                    batch.placement = p;
                    logger->batches.push_back(std::move(batch));
                }
                done += options.batch;
                progress.advance(done);
            }
        }
    }
    progress.finish(done);
    fmt::print("load average over the last minute: {} before the round trips, {} after ({} CPUs "
               "online)\n",
               load_before, load_average(), sysconf(_SC_NPROCESSORS_ONLN));
    const TimedConditions conditions = {awake.held(), other_work.share()};
    fmt::print("CPUs {}\n", awake.described());
    if (conditions.other_work) {
        fmt::print("other tasks took {:.1f}% of CPU {} while timed{}\n",
                   *conditions.other_work * 100, fmt::join(cpus, " and "),
                   *conditions.other_work > kOtherWorkNoted
                       ? ": the two-CPU figures include interrupting them"
                       : "");
    }
    return conditions;
}

// What follows the timed round trips (strace, the idle count) runs where
// the scheduler likes, as it always has.
void release_loggers(const Loggers &loggers)
{
    for (const auto &logger : loggers) {
        release_process(logger->pid());
    }
}

// The round trips are judged by the log they leave: a logger whose log is
// not exactly the lines sent has failed, and is not traced further.
void check_logs(const Loggers &loggers)
{
    for (const auto &logger : loggers) {
        if (!logger->log_exact()) {
            logger->fail("log differs from the lines sent");
        }
    }
}

std::vector<SyscallCounts> count_all_syscalls(const Loggers &loggers, const std::string &prefix)
{
    Progress progress("system calls (strace)",
                      static_cast<long>(loggers.size()) * (kTracedBackToBack + kTracedSpaced));
    std::vector<SyscallCounts> counts;
    for (const auto &logger : loggers) {
        counts.push_back(count_logger_syscalls(*logger, prefix + "-strace.txt"));
        progress.advance(static_cast<long>(counts.size()) * (kTracedBackToBack + kTracedSpaced));
    }
    progress.finish(static_cast<long>(counts.size()) * (kTracedBackToBack + kTracedSpaced));
    return counts;
}

HeapAllocs count_heap()
{
    Progress progress("heap allocations (valgrind)", kFewDeliveries + kManyDeliveries);
    const HeapAllocs heap = count_heap_allocs();
    progress.finish(kFewDeliveries + kManyDeliveries);
    return heap;
}

// siglog's figures against its targets, the same figures the table shows.
int judge(const Summary &siglog, bool still_ok, const HeapAllocs &heap)
{
    Verdict verdict;
    verdict.require("an exact log, no stall", siglog.exact && still_ok);
    verdict.check(kPeakResidentMemory, siglog.peak_kib);
    verdict.check(kCallsPerDelivery, siglog.calls_back_to_back, "back to back");
    verdict.check(kCallsPerDelivery, siglog.calls_spaced, "spaced");
    verdict.check(kCallsAtIdle, siglog.calls_idle);
    verdict.check(kAllocsAfterStartup,
                  heap.few && heap.many
                      ? std::optional<double>(static_cast<double>(*heap.many - *heap.few))
                      : std::nullopt);
    return verdict.report("siglog");
}

}  // namespace

int run_round_trips(const RoundTripOptions &options)
{
    const std::vector<Placement> placements = choose_placements();
    const Loggers loggers = start_loggers(logger_kinds(options.baselines));
    warm_up(loggers);
    const TimedConditions conditions = measure_interleaved(loggers, placements, options);
    release_loggers(loggers);
    check_logs(loggers);
    const std::vector<SyscallCounts> calls = count_all_syscalls(loggers, options.prefix);
    std::vector<Summary> rows;
    for (std::size_t i = 0; i < loggers.size(); ++i) {
        rows.push_back(summarise(*loggers[i], placements.size()));
        add_syscalls(rows.back(), calls[i]);
    }
    add_ratios(rows);
    const HeapAllocs heap = count_heap();

    print_tables(rows, placements, options.rounds, options.batch);
    print_siglog_details(calls.front(), heap);
    write_samples_csv(loggers, placements, options.prefix + ".csv");
    write_summary_csv(rows, placements, conditions, options.prefix + "-summary.csv");
    write_plot(rows, placements, options.prefix);
    return judge(rows.front(), loggers.front()->ok(), heap);
}

}  // namespace siglog_bench
