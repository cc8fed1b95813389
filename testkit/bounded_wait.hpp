// How long the kit waits, and a poll until a condition holds: for the states
// that have no event to wait on (a process's state in /proc).
#pragma once

#include "outcome.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace siglog_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds: they only decide when a test gives up, never its result.
inline constexpr auto kStartTimeout = 10s;
inline constexpr auto kWaitTimeout = 10s;
inline constexpr auto kMemcheckTimeout = 60s;  // valgrind starts and stops slowly

// Polls `check` until it holds or `timeout` passes; returns its last
// outcome, a failure saying how long it waited and the check's last why.
Outcome wait_until(const std::function<Outcome()> &check, Clock::duration timeout = kWaitTimeout);
// The same for a condition that cannot say why it does not hold: `what` is
// the condition in words ("the loop blocked in write(2) on the log"), and a
// failure says it was never so.
Outcome wait_until(const std::string &what, const std::function<bool()> &done,
                   Clock::duration timeout = kWaitTimeout);

}  // namespace siglog_test
