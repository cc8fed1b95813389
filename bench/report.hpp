// What the round trips found, per logger, and how it is shown: a table of
// figures per placement, a table of each reference against siglog batch by
// batch, the samples and the summary as CSV, and a plot of the latency by
// percentile (gnuplot, when there is one).
#pragma once

#include "heap.hpp"
#include "loggers.hpp"
#include "placement.hpp"
#include "stats.hpp"
#include "syscalls.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace siglog_bench {

// The rows of each reference's ratios to siglog's figures, by name.
inline constexpr const char *kLatencyRatio = "latency p50 ratio";
inline constexpr const char *kCpuRatio = "CPU per delivery ratio";

// One batch's own figures, to set against siglog's.
struct BatchFigures {
    double p50 = 0;               // latency, ns
    double cpu_per_delivery = 0;  // ns
};

// One logger's figures at one placement.
struct Timing {
    std::vector<Nanos> sorted;                  // every latency, ascending; empty: nothing measured
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // ns
    double per_second = 0;
    double cpu_per_delivery = 0;           // ns
    std::map<int, BatchFigures> by_round;  // each batch's, by its round
    // A reference's against siglog's, batch by batch: over siglog's, and
    // less siglog's (ns).
    std::optional<Spread> p50_ratio;
    std::optional<Spread> p50_difference;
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
    std::string outcome;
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
void write_summary_csv(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                       const std::string &path);
void write_plot(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                const std::string &prefix);

}  // namespace siglog_bench
