/*
 * Runs siglog under memcheck with 100 and then 1000 deliveries and takes each run's allocation
 * count out of the report's text.
 */
#include "heap.hpp"

#include "memcheck.hpp"
#include "programs.hpp"

#include <string>
#include <string_view>

namespace siglog_bench {
namespace {

constexpr std::string_view kHeapUsage = "total heap usage: ";

std::optional<long> allocs_over_a_run(long deliveries)
{
    const auto run = siglog_test::run_under_memcheck(deliveries, {});
    const auto at = run.report.find(kHeapUsage);
    // A run that delivered another number of signals gives a count that says nothing about
    // `deliveries`, so it is dropped.
    if (run.delivered != deliveries || at == std::string::npos) {
        return std::nullopt;
    }
    return std::stol(run.report.substr(at + kHeapUsage.size()));
}

}  // namespace

HeapAllocs count_heap_allocs()
{
    if (!siglog_test::on_path("valgrind")) {
        return {};
    }
    return {allocs_over_a_run(kFewDeliveries), allocs_over_a_run(kManyDeliveries)};
}

}  // namespace siglog_bench
