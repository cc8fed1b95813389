// The two states a test waits for in a started siglog, read from outside
// through /proc at one moment: ready (both user signals caught) and idle
// (asleep in the read of the relay pipe, nothing pending, nothing unread).
// A check that does not hold names its first failed condition and shows the
// whole snapshot, so that a failed wait says where the service was.
#pragma once

#include "outcome.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace siglog_test {

struct ReadySnapshot {
    char state = '\0';   // as process_state()
    std::string caught;  // the SigCgt mask as /proc shows it
    bool usr1_caught = false;
    bool usr2_caught = false;
};
ReadySnapshot ready_snapshot(pid_t pid);
// Held when both are caught; else names the ones that are not, and says so
// if the process has ended.
Outcome check_ready(const ReadySnapshot &seen);

struct IdleSnapshot {
    char state = '\0';
    std::pair<int, int> relay{-1, -1};             // as relay_fds()
    std::optional<std::pair<long, long>> syscall;  // as blocked_syscall()
    bool usr1_pending = false;
    bool usr2_pending = false;
    long relay_unread = -1;  // bytes in the relay pipe; -1 unknown
};
// Read in this order, each a condition that a delivery in flight breaks: a
// tracer such as strace holds its tracee in a stop ('t') at the entry of
// read, where /proc already shows "in read, nothing pending" while bytes
// still wait in the pipe; only 'S' is asleep in the read itself.
IdleSnapshot idle_snapshot(pid_t pid);
// Held when every condition holds; else names the first that does not.
Outcome check_idle(const IdleSnapshot &seen);

}  // namespace siglog_test
