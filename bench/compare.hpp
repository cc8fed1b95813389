// Two runs of the round trips side by side, read back from their summary
// CSVs: each logger's share of fast-path round trips in both, every ratio
// to siglog in both, and how far apart the two are. The floor's ratio on one
// path is what must agree from run to run: the fast path's where both runs
// have one, else the slow path's.
#pragma once

#include <string>

namespace siglog_bench {

// How far apart two runs' floor ratios may be: |a - b| / min(a, b).
inline constexpr double kSameWithin = 0.05;
// How far a logger's fast-path share may move (percentage points) before
// the pooled figures, which mix the paths in those shares, stop being
// comparable.
inline constexpr double kSharesMoved = 5;
// Two CPUs' round trips are comparable only between runs whose CPUs were
// as far apart (kDistanceApart) and as free of other tasks (their share of
// the CPUs, in percentage points, apart by at most this).
inline constexpr double kOtherWorkApart = 10;

// Prints the comparison; 0 when the floor's judged ratios agree within
// kSameWithin at every placement both runs measured, 1 when not, 2 when a
// file cannot be read or has no path ratio of the floor, or when a two-CPU
// placement cannot be judged since its CPUs were farther apart or busier
// with other tasks in one run than in the other. Shares that moved are
// said, and make the pooled rows not comparable, but fail nothing: the
// scheduler, not the logger, sets them.
int compare_runs(const std::string &first, const std::string &second);

}  // namespace siglog_bench
