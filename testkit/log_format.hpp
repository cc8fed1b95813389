// The kit's copy of the log's format: the line the service writes for a
// signal, and a log read back as lines of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace siglog_test {

// The log line the service writes for a signal.
inline std::string line_for(int signo) { return "Received signal " + std::to_string(signo) + "\n"; }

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
