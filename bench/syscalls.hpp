// System calls per delivery, counted with strace attached to a logger after
// the timed phase: back to back, spaced out (so that every delivery finds
// the loop waiting), and at idle.
#pragma once

#include "loggers.hpp"

#include <map>
#include <optional>
#include <string>

namespace siglog_bench {

inline constexpr int kTracedBackToBack = 1000;
inline constexpr int kTracedSpaced = 200;
inline constexpr auto kSpacing = 5ms;
inline constexpr auto kIdleSpan = 1s;

struct SyscallCount {
    long total = 0;
    std::map<std::string, long> by_name;
    long deliveries = 0;  // the round trips made while strace was attached
};

// System calls per delivery: every call strace saw, over the round trips
// made meanwhile. The call the logger was waiting in when strace attached
// belongs to the first delivery (the read it interrupts), so it counts; the
// one it waits in when strace lets go is left out. nullopt where not
// measured.
std::optional<double> calls_per_delivery(const std::optional<SyscallCount> &count);

// For each, nullopt where it could not be measured (no strace, a logger
// that already failed).
struct SyscallCounts {
    std::optional<SyscallCount> back_to_back;
    std::optional<SyscallCount> spaced;
    std::optional<SyscallCount> idle;
};
SyscallCounts count_logger_syscalls(Logger &logger, const std::string &scratch);

}  // namespace siglog_bench
