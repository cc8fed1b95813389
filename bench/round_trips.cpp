#include "round_trips.hpp"

#include "heap.hpp"
#include "loggers.hpp"
#include "proc.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "syscalls.hpp"
#include "targets.hpp"

#include <vector>

#include <fmt/core.h>

namespace siglog_bench {
namespace {

constexpr int kWarmUpRoundTrips = 50;

void warm_up(const Loggers &loggers)
{
    for (const auto &logger : loggers) {
        for (int i = 0; i < kWarmUpRoundTrips && logger->ok(); ++i) {
            (void)logger->timed_round_trip();
        }
    }
}

std::vector<Nanos> cpu_snapshot(const Loggers &loggers)
{
    std::vector<Nanos> cpu;
    cpu.reserve(loggers.size());
    for (const auto &logger : loggers) {
        cpu.push_back(siglog_test::cpu_ns(logger->pid()));
    }
    return cpu;
}

// Batches in turn, A B C A B C ..., so that drift in the machine's load hits
// every logger alike.
void measure_interleaved(const Loggers &loggers, const RoundTripOptions &options)
{
    Progress progress("round trips", static_cast<long>(options.rounds) * options.batch *
                                         static_cast<long>(loggers.size()));
    long done = 0;
    for (int r = 0; r < options.rounds; ++r) {
        for (const auto &logger : loggers) {
            const Nanos start = now_ns();
            for (int i = 0; i < options.batch && logger->ok(); ++i) {
                if (const auto latency = logger->timed_round_trip()) {
                    logger->samples.push_back(*latency);
                }
            }
            logger->busy_ns += now_ns() - start;
            done += options.batch;
            progress.advance(done);
        }
    }
    progress.finish(done);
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

// Calls beyond the first: attaching strace interrupts the read it waits in.
std::optional<double> calls_per_delivery(const std::optional<SyscallCount> &count, int deliveries)
{
    if (!count) {
        return std::nullopt;
    }
    return static_cast<double>(count->total - 1) / deliveries;
}

int judge(const Summary &siglog, bool still_ok, const SyscallCounts &calls, const HeapAllocs &heap)
{
    Verdict verdict;
    verdict.require("an exact log, no stall", siglog.exact && still_ok);
    verdict.check(kPeakResidentMemory, static_cast<double>(siglog.peak_kib));
    verdict.check(kCallsPerDelivery, calls_per_delivery(calls.back_to_back, kTracedBackToBack),
                  "back to back");
    verdict.check(kCallsPerDelivery, calls_per_delivery(calls.spaced, kTracedSpaced), "spaced");
    verdict.check(kCallsAtIdle, calls.idle
                                    ? std::optional<double>(static_cast<double>(calls.idle->total))
                                    : std::nullopt);
    verdict.check(kAllocsAfterStartup,
                  heap.few && heap.many
                      ? std::optional<double>(static_cast<double>(*heap.many - *heap.few))
                      : std::nullopt);
    return verdict.report("siglog");
}

}  // namespace

int run_round_trips(const RoundTripOptions &options)
{
    const Loggers loggers = start_loggers(logger_kinds(options.baselines));
    warm_up(loggers);
    const std::vector<Nanos> cpu_before = cpu_snapshot(loggers);
    measure_interleaved(loggers, options);
    std::vector<Summary> rows;
    for (std::size_t i = 0; i < loggers.size(); ++i) {
        rows.push_back(summarise(*loggers[i], cpu_before[i]));
    }
    const std::vector<SyscallCounts> calls = count_all_syscalls(loggers, options.prefix);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        add_syscalls(rows[i], calls[i]);
    }
    const HeapAllocs heap = count_heap();

    print_table(rows, options.rounds, options.batch);
    print_siglog_details(calls.front(), heap);
    write_samples_csv(loggers, options.prefix + ".csv");
    write_summary_csv(rows, options.prefix + "-summary.csv");
    write_plot(rows, options.prefix);
    return judge(rows.front(), loggers.front()->ok(), calls.front(), heap);
}

}  // namespace siglog_bench
