/*
 * Polls a condition against the steady clock, sleeping between checks, until it holds or the time
 * is up. The bool overload wraps its condition in an Outcome and uses the same loop.
 */
#include "bounded_wait.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

namespace siglog_test {
namespace {

// "2.5 s".
std::string seconds_text(Clock::duration span)
{
    std::ostringstream text;
    text << std::chrono::duration<double>(span).count() << " s";
    return text.str();
}

}  // namespace

Outcome wait_until(const std::function<Outcome()> &check, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::chrono::microseconds pause{50};
    for (long checks = 1;; ++checks) {
        Outcome last = check();
        if (last) {
            return last;
        }
        // Looked at only after a failed check, so even a zero timeout checks once and a late
        // success still counts.
        if (Clock::now() > deadline) {
            return Outcome::failure("still not so after " + seconds_text(timeout) + " (" +
                                    std::to_string(checks) + " checks): " + last.why());
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 50, 100, 200, 400, 800, 1600 and then 2000 microseconds.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds{2000});
    }
}

Outcome wait_until(const std::string &what, const std::function<bool()> &done,
                   Clock::duration timeout)
{
    return wait_until([&] { return done() ? Outcome::success() : Outcome::failure(what); },
                      timeout);
}

}  // namespace siglog_test
