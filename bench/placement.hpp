// Where the sender (the benchmark's own thread) and a logger run while round
// trips are timed. A round trip's latency depends mostly on whether the two
// share a CPU, and left to the scheduler that changes from logger to logger
// and from run to run; so both are pinned, batch by batch, either to one CPU
// or to two different ones.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace siglog_bench {

// How the sender waits for a line: asleep in poll() until inotify wakes it,
// or spinning on fstat, so that on two CPUs only the logger's side of the
// round trip takes a wake-up.
enum class SenderWait { sleeps, spins };

struct Placement {
    std::string name;  // "one CPU", "two CPUs", "two CPUs, spin"
    int sender_cpu = 0;
    int logger_cpu = 0;
    SenderWait wait = SenderWait::sleeps;
};

// The placements to measure, from the CPUs this process may run on (as
// taskset or a cgroup leaves them): one CPU, and two CPUs (the second on
// another core where there is one) with the sender asleep and with it
// spinning; "one CPU" alone where only one may be used. A sender spinning on
// the logger's own CPU would hold the CPU the logger needs, so it sleeps there.
std::vector<Placement> choose_placements();
// In words, for the report: "sender and logger on CPU 0".
std::string describe(const Placement &placement);

// Pins every thread of process `pid` to `cpu`; children it forks later
// inherit that. A process that has ended needs nothing. Throws
// std::system_error if the kernel refuses.
void pin_process(pid_t pid, int cpu);
// Lets every thread of `pid` run again wherever the calling thread may.
void release_process(pid_t pid);

// Pins the calling thread (the sender) to `cpu`; throws std::system_error if
// the kernel refuses.
void pin_this_thread(int cpu);

// Saves the CPUs the calling thread may run on and gives them back to it at
// the end of the scope, so that what follows the timed round trips runs
// wherever the scheduler likes, as before.
class AffinityScope {
public:
    AffinityScope();
    ~AffinityScope();
    AffinityScope(const AffinityScope &) = delete;
    AffinityScope &operator=(const AffinityScope &) = delete;

private:
    cpu_set_t saved_{};
};

}  // namespace siglog_bench
