// The round-trip benchmark: siglog and the references in interleaved
// batches, then system calls and heap allocations, the report, and siglog's
// targets.
#pragma once

#include <string>

namespace siglog_bench {

struct RoundTripOptions {
    int rounds = 20;
    int batch = 250;
    std::string prefix = "bench-latency";  // of the CSV and plot files
    bool baselines = true;
};

int run_round_trips(const RoundTripOptions &options);  // 0 when siglog met its targets

}  // namespace siglog_bench
