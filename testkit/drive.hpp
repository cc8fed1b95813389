// Driving the service the way its users do: a signal and the wait for its
// line, and bursts from several senders. The lines themselves are in
// log_format.hpp.
#pragma once

#include "log_format.hpp"
#include "log_watch.hpp"
#include "service_process.hpp"

#include <sys/types.h>

#include <csignal>
#include <cstddef>

namespace siglog_test {

// SIGUSR1, SIGUSR2, SIGUSR1, ... by index.
constexpr int alternating_signal(long i) { return i % 2 == 0 ? SIGUSR1 : SIGUSR2; }

// Sends the signal and waits until the log is at least `log_size` bytes
// long: the log so far and the signal's line. A failure says how far the log
// got.
Outcome send_and_wait_for_line(const Service &svc, const LogWatch &watch, int signo,
                               std::size_t log_size);

// `senders` threads at once, each sending `each` signals, alternating from
// its own start, as fast as it can.
struct SendCounts {
    long usr1 = 0;
    long usr2 = 0;
    bool failed = false;  // a kill(2) failed
};
SendCounts send_burst(pid_t pid, int senders, int each);

}  // namespace siglog_test
