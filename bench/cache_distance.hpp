// How far apart two CPUs are as the machine has them now: the time a cache
// line takes to go from one to the other and back. On a virtual machine the
// guest's topology does not say it (this one reports one shared L3), and the
// host moves vCPUs between its core complexes as it likes: here CPUs 2 and 7
// went from about 100 ns to about 420 ns within a minute. Every round trip
// on two CPUs moves the signal, the logger's task and the log's inode from
// one CPU's cache to the other's, so its latency, and the ratios to siglog,
// follow that distance.
#pragma once

#include "loggers.hpp"

#include <optional>

namespace siglog_bench {

// The median time of a cache line's round trip between `cpu` and `other`
// (the calling thread pinned to `cpu`, a helper thread to `other`), over
// `exchanges` of them; nullopt if the helper could not be pinned or the
// exchanges took longer than `give_up_ns` (another task held a CPU).
// Leaves the calling thread pinned to `cpu`.
std::optional<Nanos> cache_round_trip(int cpu, int other, int exchanges, Nanos give_up_ns);

}  // namespace siglog_bench
