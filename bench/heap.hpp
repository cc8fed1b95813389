// siglog's heap allocations over a whole run, counted by valgrind: the same
// with few deliveries as with many means none after start-up.
#pragma once

#include <optional>

namespace siglog_bench {

struct HeapAllocs {
    std::optional<long> few;   // with kFewDeliveries
    std::optional<long> many;  // with kManyDeliveries
};
inline constexpr long kFewDeliveries = 100;
inline constexpr long kManyDeliveries = 1000;

// nullopt where valgrind is missing or the run failed.
HeapAllocs count_heap_allocs();

}  // namespace siglog_bench
