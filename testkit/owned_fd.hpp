// A descriptor that closes itself when its owner goes out of scope, so that
// an early return, a throw or a failed ASSERT leaks nothing. Movable, not
// copyable: one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace siglog_test {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}  // takes it over; -1 holds nothing
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    OwnedFd(OwnedFd &&other) noexcept : fd_(other.release()) {}
    OwnedFd &operator=(OwnedFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it holds (a failed close has nothing left to undo) and
    // takes `fd` over.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace siglog_test
