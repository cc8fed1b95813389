// How much of the benchmark's CPUs other tasks took while round trips were
// timed. A wake-up on a CPU where another task runs has to interrupt it; on
// a virtual machine that is an interrupt to a running vCPU, which cost every
// logger alike 30 to 50 us a round trip here against under 10 us on an idle
// CPU kept polling, so that the ratios to siglog on two CPUs move towards 1.
#pragma once

#include "loggers.hpp"

#include <optional>
#include <vector>

namespace siglog_bench {

class OtherWork {
public:
    // Starts counting the CPU time that every task takes on `cpus` and the
    // time that `loggers` and the calling thread (the sender) take.
    OtherWork(std::vector<int> cpus, const Loggers &loggers);

    // The share of `cpus`' time since then that went to other tasks, 0 to
    // 1; nullopt where /proc/stat could not be read.
    std::optional<double> share() const;

private:
    struct Times {
        std::optional<Nanos> busy;  // every task's, on the CPUs
        Nanos own = 0;              // the loggers' and the sender's
        Nanos wall = 0;
    };
    Times now() const;

    std::vector<int> cpus_;
    const Loggers &loggers_;
    Times start_;
};

}  // namespace siglog_bench
