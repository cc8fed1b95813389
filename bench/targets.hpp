// The targets siglog must meet, in one place with their names. CI runs the
// benchmark and fails on a miss; a miss says which target and by how much.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace siglog_bench {

// A figure that must stay at or below its limit.
struct Target {
    const char *name;
    double limit;
    const char *unit;
};

// Under 2 MiB.
inline constexpr Target kPeakResidentMemory = {"peak resident memory", 2047, "KiB"};
// The design needs five: the handler's write and its return, the
// interrupted read, the read that gets the byte, and the line's write.
inline constexpr Target kCallsPerDelivery = {"system calls per delivery", 5, "calls"};
inline constexpr Target kCallsAtIdle = {"system calls at idle (1 s)", 0, "calls"};
inline constexpr Target kAllocsAfterStartup = {"heap allocations after start-up", 0, "allocations"};
// One page: a handler nested in the other signal's handler can touch a new
// stack page at any point, and the kernel's RSS counters are approximate. A
// leak of even a byte a delivery is far more than that.
inline constexpr Target kSoakMemoryGrowth = {"resident memory growth over the soak's second half",
                                             4, "KiB"};

class Verdict {
public:
    // A figure against its target (`where`: which of several measurements);
    // nullopt: not measured here, and said so.
    void check(const Target &target, std::optional<double> value, const std::string &where = {});
    // A condition that must hold, by name.
    void require(const std::string &what, bool holds);
    // Prints what was met and every miss; 0 when all were met, else 1.
    int report(const std::string &who) const;

private:
    std::vector<std::string> met_;
    std::vector<std::string> missed_;
    std::vector<std::string> unmeasured_;
};

}  // namespace siglog_bench
