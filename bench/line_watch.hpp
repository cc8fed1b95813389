// Watching one logger's log grow, as cheaply as the round trip allows: the
// log is made before the logger starts, so inotify watches the file itself
// (not its directory, whose other changes would wake the sender too) and its
// size comes from fstat of a descriptor held open (no path lookup).
#pragma once

#include "bounded_wait.hpp"
#include "owned_fd.hpp"

#include <cstddef>
#include <string>

namespace siglog_bench {

// When a wait found the bytes it waited for: at its first look (for a round
// trip, already there when kill() returned), after sleeping or spinning, or
// not before its timeout.
enum class Seen { at_once, after_waiting, never };

class LineWatch {
public:
    // Opens `path`, which must exist, and watches it; throws with the reason
    // if it cannot.
    explicit LineWatch(const std::string &path);

    std::size_t size() const;  // fstat of the open log
    // Drops the events queued so far, so that the next wait sleeps until the
    // log changes again; done outside the timed window.
    void forget_changes() const;
    // Until the log holds at least `bytes`, sleeping in poll() between its
    // changes; false once `timeout` passes.
    Seen wait_for_size(std::size_t bytes, siglog_test::Clock::duration timeout) const;
    // The same, but by calling fstat over and over, never sleeping: the
    // sender takes no wake-up of its own.
    Seen spin_for_size(std::size_t bytes, siglog_test::Clock::duration timeout) const;
    // Until the log changes, or `timeout` passes.
    void wait_for_change(siglog_test::Clock::duration timeout) const;

private:
    siglog_test::OwnedFd log_;
    siglog_test::OwnedFd inotify_;
};

}  // namespace siglog_bench
