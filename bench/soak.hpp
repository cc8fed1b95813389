// The soak: several senders at once until the log holds a given number of
// lines; then whether every line is whole, memory and descriptors stayed
// flat, and the service still answers.
#pragma once

namespace siglog_bench {

struct SoakOptions {
    long lines = 1'000'000;
    int senders = 4;
};

int run_soak(const SoakOptions &options);  // 0 when it held up

}  // namespace siglog_bench
