/*
 * Splits a log at its newlines and sorts each piece by exact comparison with the two expected
 * lines.
 */
#include "log_format.hpp"

#include <csignal>

namespace siglog_test {

LineTally tally_lines(std::string_view log)
{
    LineTally tally;
    const std::string usr1 = line_for(SIGUSR1);
    const std::string usr2 = line_for(SIGUSR2);
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t newline = log.find('\n', at);
        // An unterminated tail runs to the end of the log; both expected lines end in a newline,
        // so it counts as bad.
        const std::size_t end = newline == std::string_view::npos ? log.size() : newline + 1;
        const std::string_view line = log.substr(at, end - at);
        if (line == usr1) {
            ++tally.usr1;
        } else if (line == usr2) {
            ++tally.usr2;
        } else if (tally.bad++ == 0) {
            tally.first_bad_at = at;
            tally.first_bad = line;
        }
        at = end;
    }
    return tally;
}

}  // namespace siglog_test
