#include "compare.hpp"

#include "loggers.hpp"
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace siglog_bench {
namespace {

constexpr const char *kSummaryHeader = "metric,placement,logger,value,q1,q3";

// A ratio row of a summary CSV: which ratio, where, of which logger.
using Key = std::tuple<std::string, std::string, std::string>;  // metric, placement, logger

struct Ratio {
    double median = 0;
    std::string shown;  // "median [q1, q3]"
};
using Ratios = std::map<Key, Ratio>;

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

// The ratio rows of a summary CSV; nullopt if it cannot be read as one.
std::optional<Ratios> read_ratios(const std::string &path)
{
    std::ifstream csv(path);
    std::string line;
    if (!std::getline(csv, line) || line != kSummaryHeader) {
        return std::nullopt;
    }
    Ratios ratios;
    try {
        while (std::getline(csv, line)) {
            const std::vector<std::string> f = fields_of(line);
            if (f.size() != 6 || (f[0] != kLatencyRatio && f[0] != kCpuRatio)) {
                continue;
            }
            const double median = std::stod(f[3]);
            const std::string shown =
                fmt::format("{:.3f} [{:.3f}, {:.3f}]", median, std::stod(f[4]), std::stod(f[5]));
            ratios[{f[0], f[1], f[2]}] = {median, shown};
        }
    } catch (const std::logic_error &) {  // a field that is no number
        return std::nullopt;
    }
    return ratios;
}

double apart(double a, double b) { return std::abs(a - b) / std::min(a, b); }

bool is_floor(const Key &key)
{
    return std::get<0>(key) == kLatencyRatio && std::get<2>(key) == kFloorLogger;
}

// Every ratio both runs have, side by side; the placements where the
// floor's are further apart than kSameWithin.
std::vector<std::string> print_side_by_side(const Ratios &first, const Ratios &second)
{
    std::vector<std::string> misses;
    fmt::print("{:<14} {:<9} {:<24} {:<24} {:<24} {}\n", "logger", "placement", "ratio", "first",
               "second", "apart");
    for (const auto &[key, one] : first) {
        const auto found = second.find(key);
        if (found == second.end()) {
            continue;
        }
        const Ratio &other = found->second;
        const auto &[metric, placement, logger] = key;
        const double gap = apart(one.median, other.median);
        const bool miss = is_floor(key) && gap > kSameWithin;
        const char *verdict = "";
        if (is_floor(key)) {
            verdict = miss ? "  floor: TOO FAR" : "  floor: within";
        }
        fmt::print("{:<14} {:<9} {:<24} {:<24} {:<24} {:.1f}%{}\n", logger, placement, metric,
                   one.shown, other.shown, gap * 100, verdict);
        if (miss) {
            misses.push_back(fmt::format("{} {:.1f}% apart", placement, gap * 100));
        }
    }
    return misses;
}

}  // namespace

int compare_runs(const std::string &first, const std::string &second)
{
    const auto a = read_ratios(first);
    const auto b = read_ratios(second);
    if (!a || !b) {
        fmt::print(stderr, "siglog_bench: cannot read {} as a summary CSV\n", !a ? first : second);
        return 2;
    }
    const bool shared_floor = std::any_of(a->begin(), a->end(), [&](const auto &entry) {
        return is_floor(entry.first) && b->count(entry.first) == 1;
    });
    if (!shared_floor) {
        fmt::print(stderr, "siglog_bench: no {} of {} at a placement both runs measured\n",
                   kLatencyRatio, kFloorLogger);
        return 2;
    }
    fmt::print("Ratios to siglog: the median over the batches of each run, and in brackets\n"
               "the interquartile range.\n"
               "  first:  {}\n  second: {}\n\n",
               first, second);
    const std::vector<std::string> misses = print_side_by_side(*a, *b);
    if (!misses.empty()) {
        fmt::print("\nThe floor's ({}) {}s are NOT within {:.0f}% of each other: {}\n",
                   kFloorLogger, kLatencyRatio, kSameWithin * 100, fmt::join(misses, "; "));
        return 1;
    }
    fmt::print("\nThe floor's ({}) {}s are within {:.0f}% of each other at every placement both "
               "runs measured.\n",
               kFloorLogger, kLatencyRatio, kSameWithin * 100);
    return 0;
}

}  // namespace siglog_bench
