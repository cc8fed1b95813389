// What the round trips found, per logger, and how it is shown: a table of
// figures per placement and path, a table of each reference against siglog
// batch by batch, path by path, and the samples and the summary as CSV
// (plot.hpp draws them).
#pragma once

#include "heap.hpp"
#include "loggers.hpp"
#include "placement.hpp"
#include "stats.hpp"
#include "syscalls.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace siglog_bench {

// Rows of the summary that --compare reads, by name.
inline constexpr const char *kFastShare = "fast-path share (%)";
inline constexpr const char *kFastRatio = "fast-path latency p50 ratio";
inline constexpr const char *kSlowRatio = "slow-path latency p50 ratio";
inline constexpr const char *kPooledRatio = "pooled latency p50 ratio (a mixture of the paths)";
inline constexpr const char *kCpuRatio = "CPU per delivery ratio";
inline constexpr const char *kDistance = "cache line's round trip between the CPUs (ns)";
// 1 when the CPUs were kept out of their idle states while timed, 0 when
// not (placement and logger "all"); a summary without it was not.
inline constexpr const char *kCpusAwake = "CPUs kept out of their idle states";
// The share of the benchmark's CPUs that other tasks took while timed (%;
// placement and logger "all"); a summary without it did not measure it.
inline constexpr const char *kOtherWork = "other tasks on the benchmark's CPUs while timed (%)";

// A batch's round trips on one path count towards that path's figures only
// when there are at least this many: a p50 of two or three is noise.
inline constexpr std::size_t kMinPathRoundTrips = 10;

// What the machine was like while the round trips were timed.
struct TimedConditions {
    bool cpus_awake = false;
    std::optional<double> other_work;  // 0 to 1
};

// A figure of each batch, by its round.
using ByRound = std::map<int, double>;

// Two batches on two CPUs are alike only if a cache line's round trip
// between the CPUs took no longer before one than this many times as long
// as before the other. The host moves vCPUs between its core complexes:
// here 60 to 145 ns within one, 290 to 420 ns across, and the ratios to
// siglog on two CPUs took one value within and another across.
inline constexpr double kDistanceApart = 2;
inline bool distances_alike(double a, double b)
{
    return std::max(a, b) <= kDistanceApart * std::min(a, b);
}

// A reference's figure against siglog's, batch by batch: over siglog's, and
// less siglog's.
struct Against {
    std::optional<Spread> ratio;
    std::optional<Spread> difference;
};

// One logger's round trips on one path at one placement.
struct PathTiming {
    std::vector<Nanos> sorted;  // every latency, ascending
    ByRound p50_by_round;       // ns, of the batches with kMinPathRoundTrips
    std::optional<Spread> p50;  // over those batches
    Against p50_against;        // ns for the difference
};

// One logger's figures at one placement.
struct Timing {
    // Every latency, both paths pooled, ascending; empty: nothing measured.
    std::vector<Nanos> sorted;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // ns
    double per_second = 0;
    double cpu_per_delivery = 0;       // ns
    std::optional<Spread> fast_share;  // of each batch's round trips, 0 to 1
    ByRound distance_by_round;         // ns, measured before each batch
    std::optional<Spread> distance;    // over the batches
    PathTiming paths[kPaths];          // by index_of(Path)
    ByRound p50_by_round, cpu_by_round;
    Against p50_against;  // pooled
    std::optional<Spread> cpu_ratio;
};

struct Summary {
    std::string name;
    std::vector<Timing> timing;  // by placement
    std::optional<double> peak_kib;
    std::optional<double> calls_back_to_back;  // per delivery
    std::optional<double> calls_spaced;
    std::optional<double> calls_idle;  // over kIdleSpan
    bool exact = false;
    std::string outcome;  // "ok", or why its figures stop early
};

// Reads what the round trips left in `logger`, once they are judged and its
// system calls counted: its outcome covers both.
Summary summarise(const Logger &logger, std::size_t placements);
// Each reference's figures against siglog's (rows.front()), batch by batch.
void add_ratios(std::vector<Summary> &rows);
void add_syscalls(Summary &row, const SyscallCounts &calls);

void print_tables(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                  int rounds, int batch);
void print_siglog_details(const SyscallCounts &calls, const HeapAllocs &heap);
void write_samples_csv(const Loggers &loggers, const std::vector<Placement> &placements,
                       const std::string &path);
// Every figure of both tables, and the conditions they were timed in.
void write_summary_csv(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                       const TimedConditions &conditions, const std::string &path);

}  // namespace siglog_bench
