// Quantiles of samples, and the median and interquartile range of a set of
// figures (a reference's per-batch ratios to siglog).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace siglog_bench {

// The q-quantile (q from 0 to 1) of values sorted in ascending order (not
// empty), interpolated between the two nearest ranks: q = 1 is the largest.
template <typename T> double quantile(const std::vector<T> &sorted, double q)
{
    const double rank = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(rank);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const auto low = static_cast<double>(sorted[below]);
    return low + (rank - static_cast<double>(below)) * (static_cast<double>(sorted[above]) - low);
}

struct Spread {
    double median = 0;
    double q1 = 0;  // the interquartile range: from q1 to q3
    double q3 = 0;
};

// The spread of `values` (not empty).
inline Spread spread_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75)};
}

}  // namespace siglog_bench
