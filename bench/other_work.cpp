#include "other_work.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace siglog_bench {
namespace {

// The time every task has run on `cpu`, as /proc/stat counts it in clock
// ticks (user, nice, system, irq and softirq; not idle, iowait or the time
// the host took), in ns; nullopt if there is no such line.
std::optional<Nanos> busy_ns(int cpu)
{
    std::ifstream stat("/proc/stat");
    const std::string name = "cpu" + std::to_string(cpu);
    std::string line;
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string first;
        if (!(fields >> first) || first != name) {
            continue;
        }
        // user nice system idle iowait irq softirq
        std::array<long long, 7> ticks{};
        for (long long &tick : ticks) {
            fields >> tick;
        }
        if (!fields) {
            return std::nullopt;
        }
        const long long busy = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6];
        return busy * (1'000'000'000 / sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

// The calling thread's CPU time; 0 where the clock is refused (it is not for
// the calling thread), which at worst counts the sender's time as others'.
Nanos this_thread_cpu_ns()
{
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) {
        return 0;
    }
    return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

OtherWork::OtherWork(std::vector<int> cpus, const Loggers &loggers)
    : cpus_(std::move(cpus)), loggers_(loggers), start_(now())
{
}

OtherWork::Times OtherWork::now() const
{
    Times times;
    times.busy = 0;
    for (const int cpu : cpus_) {
        const auto busy = busy_ns(cpu);
        if (!busy) {
            times.busy = std::nullopt;
            break;
        }
        *times.busy += *busy;
    }
    times.own = this_thread_cpu_ns();
    for (const auto &logger : loggers_) {
        times.own += logger->cpu_ns();
    }
    times.wall = now_ns();
    return times;
}

std::optional<double> OtherWork::share() const
{
    const Times end = now();
    const Nanos span = (end.wall - start_.wall) * static_cast<Nanos>(cpus_.size());
    if (!start_.busy || !end.busy || span <= 0) {
        return std::nullopt;
    }
    // Ticks count in whole jiffies, so a quiet CPU can come out a little
    // below the benchmark's own time.
    const Nanos other = (*end.busy - *start_.busy) - (end.own - start_.own);
    return std::clamp(static_cast<double>(other) / static_cast<double>(span), 0.0, 1.0);
}

}  // namespace siglog_bench
