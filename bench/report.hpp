// What the round trips found, per logger, and how it is shown: a table with
// each reference's ratio to siglog, the samples and the summary as CSV, and
// a plot of the latency by percentile (gnuplot, when there is one).
#pragma once

#include "heap.hpp"
#include "loggers.hpp"
#include "syscalls.hpp"

#include <optional>
#include <string>
#include <vector>

namespace siglog_bench {

struct Summary {
    std::string name;
    std::vector<Nanos> sorted;  // the latencies, ascending
    Nanos p50 = 0, p90 = 0, p99 = 0, max = 0;
    double per_second = 0;
    double cpu_per_delivery = 0;  // ns
    long peak_kib = 0;
    std::optional<double> calls_back_to_back;  // per delivery
    std::optional<double> calls_spaced;
    std::optional<long> calls_idle;
    bool exact = false;
    std::string outcome;
};

// Right after the measured round trips, before anything else runs through
// the logger; `cpu_before` is its CPU time before them.
Summary summarise(Logger &logger, Nanos cpu_before);
void add_syscalls(Summary &row, const SyscallCounts &calls);

void print_table(const std::vector<Summary> &rows, int rounds, int batch);
void print_siglog_details(const SyscallCounts &calls, const HeapAllocs &heap);
void write_samples_csv(const Loggers &loggers, const std::string &path);
void write_summary_csv(const std::vector<Summary> &rows, const std::string &path);
void write_plot(const std::vector<Summary> &rows, const std::string &prefix);

}  // namespace siglog_bench
