#include "placement.hpp"

#include "proc.hpp"
#include "util.hpp"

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

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        throw refused("sched_getaffinity");
    }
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

}  // namespace

std::vector<Placement> choose_placements()
{
    const std::vector<int> cpus = allowed_cpus();
    std::vector<Placement> placements = {
        {.name = "one CPU", .sender_cpu = cpus[0], .logger_cpu = cpus[0]}};
    if (cpus.size() > 1) {
        placements.push_back(
            {.name = "two CPUs", .sender_cpu = second_cpu(cpus), .logger_cpu = cpus[0]});
    }
    return placements;
}

std::string describe(const std::vector<Placement> &placements)
{
    const Placement &one = placements.front();
    std::string text = fmt::format("one CPU: sender and logger on CPU {}", one.logger_cpu);
    if (placements.size() == 1) {
        return text + " (the only CPU this process may use: two CPUs not measured)";
    }
    const Placement &two = placements.back();
    return text + fmt::format("; two CPUs: sender on CPU {}, logger on CPU {}", two.sender_cpu,
                              two.logger_cpu);
}

void pin_process(pid_t pid, int cpu)
{
    const cpu_set_t set = only(cpu);
    for (const auto &task :
         std::filesystem::directory_iterator(siglog_test::proc_path(pid, "task"))) {
        const pid_t tid = std::stoi(task.path().filename().string());
        // A thread that has ended meanwhile needs no pinning.
        if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) {
            throw refused(fmt::format("pinning thread {} of process {} to CPU {}", tid, pid, cpu));
        }
    }
}

void pin_this_thread(int cpu)
{
    const cpu_set_t set = only(cpu);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        throw refused(fmt::format("pinning the sender to CPU {}", cpu));
    }
}

AffinityScope::AffinityScope()
{
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
        throw refused("sched_getaffinity");
    }
}

// The thread had these CPUs a moment ago, so giving them back cannot fail
// for want of permission; should it fail anyway, the thread stays pinned,
// which costs only speed.
AffinityScope::~AffinityScope() { (void)sched_setaffinity(0, sizeof saved_, &saved_); }

}  // namespace siglog_bench
