// Driving the service the way its users do: the lines it writes, a signal
// and the wait for its line, bursts from several senders, and a tally of a
// log's lines.
#pragma once

#include "log_watch.hpp"
#include "service.hpp"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

namespace siglog_test {

// The log line the service writes for a signal.
inline std::string line_for(int signo) { return "Received signal " + std::to_string(signo) + "\n"; }

// SIGUSR1, SIGUSR2, SIGUSR1, ... by index.
constexpr int alternating_signal(long i) { return i % 2 == 0 ? SIGUSR1 : SIGUSR2; }

// Adds the signal's line to `expected`, sends the signal, and waits until the
// log is at least that long; false on timeout.
bool send_and_wait_for_line(const Service &svc, const LogWatch &log, int signo,
                            std::string &expected);

// `senders` threads at once, each sending `each` signals, alternating from
// its own start, as fast as it can.
struct SendCounts {
    long usr1 = 0;
    long usr2 = 0;
    bool failed = false;  // a kill(2) failed
};
SendCounts send_burst(pid_t pid, int senders, int each);

// The log's lines by kind; anything but a whole line of one of the two is
// bad (torn or foreign), and the first such is kept for the message.
struct LineTally {
    long usr1 = 0;
    long usr2 = 0;
    long bad = 0;
    std::size_t first_bad_at = 0;
    std::string first_bad;
};
LineTally tally_lines(std::string_view log);

}  // namespace siglog_test
