#include "placement.hpp"

#include "files.hpp"
#include "proc.hpp"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/core.h>

namespace siglog_bench {
namespace {

std::system_error refused(const std::string &what)
{
    return {errno, std::generic_category(), what};
}

cpu_set_t only(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    return set;
}

// The CPUs the calling thread may run on.
cpu_set_t my_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        throw refused("sched_getaffinity");
    }
    return set;
}

std::vector<int> allowed_cpus()
{
    const cpu_set_t set = my_cpus();
    std::vector<int> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    return cpus;
}

// The package and core a CPU belongs to, as sysfs has them; hyperthreads of
// one core share both. Empty where sysfs does not say.
std::string core_of(int cpu)
{
    const std::string topology = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
    const std::string package = siglog_test::read_file(topology + "physical_package_id");
    const std::string core = siglog_test::read_file(topology + "core_id");
    return package.empty() || core.empty() ? "" : package + "/" + core;
}

// A second CPU for the sender, on another core than `first` where there is
// one, since hyperthreads of one core share its caches.
int second_cpu(const std::vector<int> &cpus)
{
    const std::string first_core = core_of(cpus[0]);
    for (std::size_t i = 1; i < cpus.size(); ++i) {
        if (first_core.empty() || core_of(cpus[i]) != first_core) {
            return cpus[i];
        }
    }
    return cpus[1];
}

// Every thread of `pid` may run on `cpus` only.
void set_process_cpus(pid_t pid, const cpu_set_t &cpus, const std::string &where)
{
    std::error_code gone;
    for (const auto &task :
         std::filesystem::directory_iterator(siglog_test::proc_path(pid, "task"), gone)) {
        const pid_t tid = std::stoi(task.path().filename().string());
        // A thread that has ended meanwhile needs no pinning.
        if (sched_setaffinity(tid, sizeof cpus, &cpus) != 0 && errno != ESRCH) {
            throw refused(fmt::format("pinning thread {} of process {} {}", tid, pid, where));
        }
    }
}

}  // namespace

std::vector<Placement> choose_placements()
{
    const std::vector<int> cpus = allowed_cpus();
    std::vector<Placement> placements = {
        {.name = "one CPU", .sender_cpu = cpus[0], .logger_cpu = cpus[0]}};
    if (cpus.size() > 1) {
        const int sender = second_cpu(cpus);
        placements.push_back({.name = "two CPUs", .sender_cpu = sender, .logger_cpu = cpus[0]});
        placements.push_back({.name = "two CPUs, spin",
                              .sender_cpu = sender,
                              .logger_cpu = cpus[0],
                              .wait = SenderWait::spins});
    }
    return placements;
}

std::string describe(const Placement &placement)
{
    const char *waits =
        placement.wait == SenderWait::spins ? "spinning on fstat" : "asleep in poll until inotify";
    if (placement.sender_cpu == placement.logger_cpu) {
        return fmt::format("sender and logger on CPU {}, the sender {}", placement.logger_cpu,
                           waits);
    }
    return fmt::format("sender on CPU {}, logger on CPU {}, the sender {}", placement.sender_cpu,
                       placement.logger_cpu, waits);
}

void pin_process(pid_t pid, int cpu)
{
    set_process_cpus(pid, only(cpu), fmt::format("to CPU {}", cpu));
}

void release_process(pid_t pid) { set_process_cpus(pid, my_cpus(), "back to all CPUs allowed"); }

void pin_this_thread(int cpu)
{
    const cpu_set_t set = only(cpu);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        throw refused(fmt::format("pinning the sender to CPU {}", cpu));
    }
}

AffinityScope::AffinityScope() : saved_(my_cpus()) {}

// The thread had these CPUs a moment ago, so giving them back cannot fail
// for want of permission; should it fail anyway, the thread stays pinned,
// which costs only speed.
AffinityScope::~AffinityScope() { (void)sched_setaffinity(0, sizeof saved_, &saved_); }

}  // namespace siglog_bench
