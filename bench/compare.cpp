#include "compare.hpp"

#include "loggers.hpp"
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace siglog_bench {
namespace {

constexpr const char *kSummaryHeader = "metric,placement,logger,value,q1,q3";

// A row of a summary CSV: which figure, where, of which logger.
using Key = std::tuple<std::string, std::string, std::string>;  // metric, placement, logger

struct Figure {
    double median = 0;
    std::string shown;  // "median [q1, q3]"
};
using Figures = std::map<Key, Figure>;

bool is_read(const std::string &metric)
{
    const std::vector<std::string> read = {kFastShare, kFastRatio, kSlowRatio, kPooledRatio,
                                           kCpuRatio,  kCpusAwake, kDistance,  kOtherWork};
    return std::find(read.begin(), read.end(), metric) != read.end();
}

// The fields of one CSV line as write_summary_csv writes it: a quoted field
// holds no quote.
std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The shares and ratio rows of a summary CSV; nullopt if it cannot be read
// as one.
std::optional<Figures> read_figures(const std::string &path)
{
    std::ifstream csv(path);
    std::string line;
    if (!std::getline(csv, line) || line != kSummaryHeader) {
        return std::nullopt;
    }
    Figures figures;
    try {
        while (std::getline(csv, line)) {
            const std::vector<std::string> f = fields_of(line);
            if (f.size() != 6 || !is_read(f[0])) {
                continue;
            }
            const double median = std::stod(f[3]);
            // A figure of the whole run (no quartiles) is shown as it is.
            const std::string shown = f[4].empty() && f[5].empty()
                                          ? fmt::format("{:g}", median)
                                          : fmt::format("{:.3f} [{:.3f}, {:.3f}]", median,
                                                        std::stod(f[4]), std::stod(f[5]));
            figures[{f[0], f[1], f[2]}] = {median, shown};
        }
    } catch (const std::logic_error &) {  // a field that is no number
        return std::nullopt;
    }
    return figures;
}

// Whether a run kept its CPUs out of their idle states; a summary from
// before the benchmark did so has no such row and did not.
bool cpus_awake(const Figures &figures)
{
    const auto found = figures.find({kCpusAwake, "all", "all"});
    return found != figures.end() && found->second.median == 1;
}

double apart(double a, double b) { return std::abs(a - b) / std::min(a, b); }

const Figure *find(const Figures &figures, const char *metric, const std::string &placement,
                   const std::string &logger)
{
    const auto found = figures.find({metric, placement, logger});
    return found == figures.end() ? nullptr : &found->second;
}

// The placements where some logger's fast-path share moved by more than
// kSharesMoved between the runs, each shares printed.
std::set<std::string> print_shares(const Figures &first, const Figures &second)
{
    std::set<std::string> moved;
    fmt::print("Fast-path shares (% of each batch's round trips; the median over the batches):\n"
               "{:<14} {:<15} {:<24} {:<24} {}\n",
               "logger", "placement", "first", "second", "moved (points)");
    for (const auto &[key, one] : first) {
        const auto &[metric, placement, logger] = key;
        const Figure *other =
            metric == kFastShare ? find(second, kFastShare, placement, logger) : nullptr;
        if (other == nullptr) {
            continue;
        }
        const double points = std::abs(one.median - other->median);
        const bool too_far = points > kSharesMoved;
        fmt::print("{:<14} {:<15} {:<24} {:<24} {:.1f}{}\n", logger, placement, one.shown,
                   other->shown, points, too_far ? "  MOVED" : "");
        if (too_far) {
            moved.insert(placement);
        }
    }
    return moved;
}

// Every ratio both runs have, side by side, placement by placement; the
// pooled ones marked where the shares moved.
void print_ratios(const Figures &first, const Figures &second,
                  const std::set<std::string> &placements,
                  const std::set<std::string> &shares_moved)
{
    fmt::print("\nRatios to siglog (the median over the batches, and the interquartile range):\n"
               "{:<14} {:<15} {:<50} {:<24} {:<24} {}\n",
               "logger", "placement", "ratio", "first", "second", "apart");
    for (const std::string &placement : placements) {
        for (const char *metric : {kFastRatio, kSlowRatio, kPooledRatio, kCpuRatio}) {
            for (const auto &[key, one] : first) {
                const auto found = second.find(key);
                if (std::get<0>(key) != metric || std::get<1>(key) != placement ||
                    found == second.end()) {
                    continue;
                }
                const bool mixture = metric == kPooledRatio && shares_moved.count(placement) == 1;
                fmt::print("{:<14} {:<15} {:<50} {:<24} {:<24} {:.1f}%{}\n", std::get<2>(key),
                           placement, metric, one.shown, found->second.shown,
                           apart(one.median, found->second.median) * 100,
                           mixture ? "  not comparable: the shares moved" : "");
            }
        }
    }
}

// The floor's ratio that is judged at `placement`: the fast path's where
// both runs have one, else the slow path's; nullptr where neither.
const char *judged_metric(const Figures &first, const Figures &second, const std::string &placement)
{
    for (const char *metric : {kFastRatio, kSlowRatio}) {
        if (find(first, metric, placement, kFloorLogger) != nullptr &&
            find(second, metric, placement, kFloorLogger) != nullptr) {
            return metric;
        }
    }
    return nullptr;
}

// Why the two runs' round trips at `placement` are not comparable: its two
// CPUs were farther apart in one run, or busier with other tasks; empty if
// they are, or if a run did not measure it.
std::string why_not_comparable(const Figures &first, const Figures &second,
                               const std::string &placement)
{
    const Figure *near = find(first, kDistance, placement, "siglog");
    const Figure *far = find(second, kDistance, placement, "siglog");
    if (near == nullptr || far == nullptr) {
        return "";  // one CPU, or a summary from before the distance was measured
    }
    if (!distances_alike(near->median, far->median)) {
        return fmt::format(
            "the two CPUs were {:.0f} and {:.0f} ns apart by a cache line's round trip",
            near->median, far->median);
    }
    const Figure *busy = find(first, kOtherWork, "all", "all");
    const Figure *other = find(second, kOtherWork, "all", "all");
    if (busy != nullptr && other != nullptr &&
        std::abs(busy->median - other->median) > kOtherWorkApart) {
        return fmt::format("other tasks took {:.1f}% and {:.1f}% of the CPUs", busy->median,
                           other->median);
    }
    return "";
}

struct Judgement {
    std::vector<std::string> misses;
    std::vector<std::string> not_comparable;
};

// The placements whose floor ratios are judged, and the judgement of each.
Judgement judge_floor(const Figures &first, const Figures &second,
                      const std::set<std::string> &placements)
{
    Judgement judgement;
    fmt::print("\nThe floor ({}) judged, at each placement, on the fast path where both runs "
               "have one:\n",
               kFloorLogger);
    for (const std::string &placement : placements) {
        const char *metric = judged_metric(first, second, placement);
        if (metric == nullptr) {
            judgement.misses.push_back(fmt::format("{}: no {} or {} of {} in both runs", placement,
                                                   kFastRatio, kSlowRatio, kFloorLogger));
            continue;
        }
        const double a = find(first, metric, placement, kFloorLogger)->median;
        const double b = find(second, metric, placement, kFloorLogger)->median;
        const double gap = apart(a, b);
        const std::string why = why_not_comparable(first, second, placement);
        const bool miss = why.empty() && gap > kSameWithin;
        std::string verdict = miss ? "TOO FAR" : "within";
        if (!why.empty()) {
            verdict = "NOT COMPARABLE, " + why;
        }
        fmt::print("  {:<15} {}: {:.3f} and {:.3f}, {:.1f}% apart: {}\n", placement, metric, a, b,
                   gap * 100, verdict);
        if (!why.empty()) {
            judgement.not_comparable.push_back(fmt::format("{} ({})", placement, why));
        } else if (miss) {
            judgement.misses.push_back(fmt::format("{} {:.1f}% apart", placement, gap * 100));
        }
    }
    return judgement;
}

}  // namespace

int compare_runs(const std::string &first, const std::string &second)
{
    const auto a = read_figures(first);
    const auto b = read_figures(second);
    if (!a || !b) {
        fmt::print(stderr, "siglog_bench: cannot read {} as a summary CSV\n", !a ? first : second);
        return 2;
    }
    std::set<std::string> judged;
    for (const auto &[key, figure] : *a) {
        if (judged_metric(*a, *b, std::get<1>(key)) != nullptr) {
            judged.insert(std::get<1>(key));
        }
    }
    if (judged.empty()) {
        fmt::print(stderr,
                   "siglog_bench: no {} or {} of {} at a placement both runs measured (a "
                   "summary from before the paths were told apart has neither)\n",
                   kFastRatio, kSlowRatio, kFloorLogger);
        return 2;
    }
    if (cpus_awake(*a) != cpus_awake(*b)) {
        fmt::print(stderr,
                   "siglog_bench: {} kept the CPUs out of their idle states and {} did not: "
                   "their round trips include different wake-ups and are not comparable\n",
                   cpus_awake(*a) ? first : second, cpus_awake(*a) ? second : first);
        return 2;
    }
    fmt::print("  first:  {}\n  second: {}\n\n", first, second);
    const std::set<std::string> moved = print_shares(*a, *b);
    print_ratios(*a, *b, judged, moved);
    const Judgement judgement = judge_floor(*a, *b, judged);
    if (!moved.empty()) {
        fmt::print("\nA fast-path share moved by more than {:.0f} points at: {}. The pooled "
                   "figures there mix the paths in other shares and are not comparable.\n",
                   kSharesMoved, fmt::join(moved, "; "));
    }
    if (!judgement.misses.empty()) {
        fmt::print("\nThe floor's judged ratios are NOT within {:.0f}% of each other: {}\n",
                   kSameWithin * 100, fmt::join(judgement.misses, "; "));
        return 1;
    }
    if (!judgement.not_comparable.empty()) {
        fmt::print("\nNot judged: {}. Round trips between two CPUs cost what the machine "
                   "makes them cost; run both where the CPUs are alike (taskset).\n",
                   fmt::join(judgement.not_comparable, "; "));
        return 2;
    }
    fmt::print("\nThe floor's judged ratios are within {:.0f}% of each other at every placement "
               "both runs measured.\n",
               kSameWithin * 100);
    return 0;
}

}  // namespace siglog_bench
