/*
 * Waits for a log to reach a size by sleeping on inotify events and looking at the size again
 * after each wake-up. The watch exists from construction, so a change between a size check and the
 * wait stays queued and ends the wait at once.
 */
#include "log_watch.hpp"

#include "error_text.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace siglog_test {

LogWatch::LogWatch(const std::string &dir, const std::string &name)
    : path_(dir + "/" + name), inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    if (!inotify_.valid() ||
        inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
        throw sys_error("cannot watch " + dir);
    }
}

std::size_t LogWatch::size() const
{
    struct stat st = {};
    return stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void LogWatch::wait_for_change(Clock::duration timeout) const
{
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd pfd{inotify_.get(), POLLIN, 0};
    (void)poll(&pfd, 1, static_cast<int>(ms));  // a timeout or EINTR: the caller looks again
    char events[4096];
    // Empties the queue, or the next poll would return immediately; the non-blocking read ends the
    // loop.
    while (read(inotify_.get(), events, sizeof events) > 0) {
    }
}

bool LogWatch::wait_for_size(std::size_t bytes, Clock::duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (size() < bytes) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        wait_for_change(left);
    }
    return true;
}

}  // namespace siglog_test
