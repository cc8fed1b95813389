// Two runs of the round trips side by side, read back from their summary
// CSVs: every ratio to siglog in both, and how far apart the two are. The
// floor's latency ratio is what must agree from run to run.
#pragma once

#include <string>

namespace siglog_bench {

// How far apart two runs' floor ratios may be: |a - b| / min(a, b).
inline constexpr double kSameWithin = 0.05;

// Prints the comparison; 0 when the floor's latency ratios agree within
// kSameWithin at every placement both runs measured, 1 when not, 2 when a
// file cannot be read or has no floor ratio.
int compare_runs(const std::string &first, const std::string &second);

}  // namespace siglog_bench
