// The round trips drawn for a reader (gnuplot, when there is one): for each
// placement, the latency by percentile beside its histogram by path, siglog
// drawn last and strongest, each reference in a colour and dash of its own
// (told apart in print too), a logger that stalled marked as such.
#pragma once

#include "placement.hpp"
#include "report.hpp"

#include <string>
#include <vector>

namespace siglog_bench {

// Writes PREFIX-cdf.dat, PREFIX-hist.dat and PREFIX.gp, and PREFIX.png from
// them where gnuplot runs.
void write_plot(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                const std::string &prefix);

}  // namespace siglog_bench
