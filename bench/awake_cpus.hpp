// Keeping the CPUs out of their idle states while round trips are timed.
// Where a sender or a logger sleeps between deliveries its CPU goes idle,
// and waking an idle CPU costs what the machine makes it cost: on a virtual
// machine the halted vCPU waits for the hypervisor, and the host's core
// below it may have dropped its clock or left its caches, so that a round
// trip on two CPUs took about 10 us or about 30 us from one minute to the
// next on the same idle machine, for every logger alike, and the ratios to
// siglog followed. A CPU latency request of 0 makes the kernel poll instead
// of halting, and the round trips measure the loggers again.
#pragma once

#include "owned_fd.hpp"

#include <string>

namespace siglog_bench {

class AwakeCpus {
public:
    // Asks the kernel to keep every CPU out of its idle states for as long
    // as this object lives (/dev/cpu_dma_latency, held open: the request
    // ends with the descriptor, also when the process is killed). Needs
    // root; without it, or without the device, the CPUs stay as they are.
    AwakeCpus();

    bool held() const { return request_.valid(); }
    // For the report: whether the CPUs were kept awake, and if not why not.
    const std::string &described() const { return described_; }

private:
    siglog_test::OwnedFd request_;
    std::string described_;
};

}  // namespace siglog_bench
