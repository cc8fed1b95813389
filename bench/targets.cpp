/*
 * Sorts each figure or condition into met, missed or unmeasured as it comes in, and prints the
 * lists in one go at the end. Misses alone decide the returned status.
 */
#include "targets.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace siglog_bench {

void Verdict::check(const Target &target, std::optional<double> value, const std::string &where)
{
    const std::string name =
        where.empty() ? target.name : fmt::format("{}, {}", target.name, where);
    // A missing value is reported but does not fail the run.
    if (!value) {
        unmeasured_.push_back(name);
    } else if (*value <= target.limit) {
        // The limit itself passes: 5 calls against a limit of 5 is met, while 5.25 is missed with
        // 0.25 over.
        met_.push_back(
            fmt::format("{} {:.6g} {} (at most {:g})", name, *value, target.unit, target.limit));
    } else {
        missed_.push_back(fmt::format("{}: {:.6g} {}, limit {:g}, {:.6g} {} over", name, *value,
                                      target.unit, target.limit, *value - target.limit,
                                      target.unit));
    }
}

void Verdict::require(const std::string &what, bool holds)
{
    (holds ? met_ : missed_).push_back(what);
}

int Verdict::report(const std::string &who) const
{
    if (!unmeasured_.empty()) {
        fmt::print("{}: not measured here: {}\n", who, fmt::join(unmeasured_, "; "));
    }
    for (const auto &miss : missed_) {
        fmt::print("{} MISSED a target: {}\n", who, miss);
    }
    // What was met is listed only when nothing was missed.
    if (missed_.empty()) {
        fmt::print("{} met its targets: {}\n", who, fmt::join(met_, "; "));
    }
    return missed_.empty() ? 0 : 1;
}

}  // namespace siglog_bench
