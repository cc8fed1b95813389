// Running the helper programs the benchmark uses (strace, gnuplot), found on
// PATH, with their stderr silenced.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace siglog_bench {

pid_t spawn(std::vector<std::string> args);  // its pid, or -1
int run(std::vector<std::string> args);      // to its end: its exit status, or -1

}  // namespace siglog_bench
