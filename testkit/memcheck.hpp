// Running the service under valgrind's memcheck: for the memory-error test
// and for the benchmark's count of heap allocations.
#pragma once

#include "service_process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace siglog_test {

// Options that run the service under memcheck with `options` added,
// reporting to memcheck_report(box). valgrind runs the service in its own
// process and catches every signal itself, so the caught-signal mask tells
// nothing: wait with wait_idle() instead.
StartOptions under_memcheck(const std::vector<std::string> &options);
std::string memcheck_report(const Sandbox &box);

// A whole run: start, wait until idle, `deliveries` round trips
// (alternating), idle again, SIGTERM, the end.
struct MemcheckRun {
    Outcome ready = Outcome::failure("not waited for");       // idle after start
    long delivered = 0;                                       // round trips that got their line
    Outcome idle_after = Outcome::failure("not waited for");  // idle after the last one
    std::optional<int> status;
    std::string report;  // valgrind's
    std::string output;  // the service's stdout and stderr
    std::string log;
    std::string expected;
};
MemcheckRun run_under_memcheck(long deliveries, const std::vector<std::string> &options);

}  // namespace siglog_test
