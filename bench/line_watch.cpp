#include "line_watch.hpp"

#include "error_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace siglog_bench {

using siglog_test::Clock;

namespace {

std::size_t size_of(int fd)
{
    struct stat st = {};
    // fstat of a descriptor the watch holds open cannot fail.
    (void)fstat(fd, &st);
    return static_cast<std::size_t>(st.st_size);
}

}  // namespace

LineWatch::LineWatch(const std::string &path)
    : log_(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    if (!log_.valid()) {
        throw siglog_test::sys_error("cannot open " + path);
    }
    if (!inotify_.valid() || inotify_add_watch(inotify_.get(), path.c_str(), IN_MODIFY) < 0) {
        throw siglog_test::sys_error("cannot watch " + path);
    }
}

std::size_t LineWatch::size() const { return size_of(log_.get()); }

void LineWatch::forget_changes() const
{
    // One read takes every queued event: an IN_MODIFY is 16 bytes, and
    // inotify merges a repeat of the last one queued.
    char events[4096];
    while (read(inotify_.get(), events, sizeof events) > 0) {
    }
}

void LineWatch::wait_for_change(Clock::duration timeout) const
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd pfd{inotify_.get(), POLLIN, 0};
    // A timeout or EINTR: the caller looks at the size again.
    if (poll(&pfd, 1, static_cast<int>(ms)) == 1) {
        char events[4096];
        (void)read(inotify_.get(), events, sizeof events);
    }
}

// The first look comes before the deadline is read, so that a line already
// there costs one fstat and nothing else.
Seen LineWatch::wait_for_size(std::size_t bytes, Clock::duration timeout) const
{
    if (size_of(log_.get()) >= bytes) {
        return Seen::at_once;
    }
    const auto deadline = Clock::now() + timeout;
    do {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return Seen::never;
        }
        wait_for_change(left);
    } while (size_of(log_.get()) < bytes);
    return Seen::after_waiting;
}

Seen LineWatch::spin_for_size(std::size_t bytes, Clock::duration timeout) const
{
    if (size_of(log_.get()) >= bytes) {
        return Seen::at_once;
    }
    const auto deadline = Clock::now() + timeout;
    do {
        if (Clock::now() >= deadline) {
            return Seen::never;
        }
    } while (size_of(log_.get()) < bytes);
    return Seen::after_waiting;
}

}  // namespace siglog_bench
