#include "compare.hpp"

#include "loggers.hpp"
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace siglog_bench {
namespace {

// A ratio row of a summary CSV: which ratio, where, of which logger.
using Key = std::tuple<std::string, std::string, std::string>;  // metric, placement, logger

struct Ratio {
    double median = 0;
    std::string shown;  // "median (q1-q3)"
};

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

// The ratio rows (those with quartiles) of a summary CSV; nullopt if it
// cannot be read.
std::optional<std::map<Key, Ratio>> read_ratios(const std::string &path)
{
    std::ifstream csv(path);
    if (!csv) {
        return std::nullopt;
    }
    std::map<Key, Ratio> ratios;
    std::string line;
    std::getline(csv, line);  // the header
    while (std::getline(csv, line)) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() != 6 || f[4].empty()) {
            continue;
        }
        const double median = std::stod(f[3]);
        ratios[{f[0], f[1], f[2]}] = {median, fmt::format("{:.3f} ({:.3f}-{:.3f})", median,
                                                          std::stod(f[4]), std::stod(f[5]))};
    }
    return ratios;
}

double apart(double a, double b) { return std::abs(a - b) / std::min(a, b); }

}  // namespace

int compare_runs(const std::string &first, const std::string &second)
{
    const auto a = read_ratios(first);
    const auto b = read_ratios(second);
    if (!a || !b) {
        fmt::print(stderr, "siglog_bench: cannot read {}\n", !a ? first : second);
        return 2;
    }
    fmt::print("Ratios to siglog, median (interquartile range) over the batches of each run:\n"
               "  first:  {}\n  second: {}\n\n",
               first, second);
    std::vector<std::string> floor_misses;
    int floor_rows = 0;
    for (const auto &[key, one] : *a) {
        const auto found = b->find(key);
        if (found == b->end()) {
            continue;
        }
        const Ratio &other = found->second;
        const auto &[metric, placement, logger] = key;
        const double gap = apart(one.median, other.median);
        const bool floor = logger == kFloorLogger && metric == kLatencyRatio;
        fmt::print("{:<14} {:<9} {:<24} {:<22} {:<22} {:5.1f}% apart{}\n", logger, placement,
                   metric, one.shown, other.shown, gap * 100,
                   floor ? (gap <= kSameWithin ? "  (floor: within)" : "  (floor: BEYOND)") : "");
        if (floor) {
            ++floor_rows;
            if (gap > kSameWithin) {
                floor_misses.push_back(fmt::format("{} {:.1f}% apart", placement, gap * 100));
            }
        }
    }
    if (floor_rows == 0) {
        fmt::print(stderr, "siglog_bench: no {} of {} in both files\n", kLatencyRatio,
                   kFloorLogger);
        return 2;
    }
    if (!floor_misses.empty()) {
        fmt::print("\nthe floor ({}) {}s are NOT within {:.0f}% of each other: {}\n", kFloorLogger,
                   kLatencyRatio, kSameWithin * 100, fmt::join(floor_misses, "; "));
        return 1;
    }
    fmt::print("\nthe floor ({}) {}s are within {:.0f}% of each other at every placement\n",
               kFloorLogger, kLatencyRatio, kSameWithin * 100);
    return 0;
}

}  // namespace siglog_bench
