// A tiny FUSE file system served by a thread of the test: one directory of
// files held in memory, reporting the block size it is given (st_blksize),
// recording the size of every write it receives, and, when the test says so,
// leaving reads or writes unanswered until the test lets them go. The
// service's child mounts it as /tmp in its own namespace (Faults::tmp_fs), so
// nothing is mounted on the host and the mount ends with the service. Built
// with libfuse3 where that is found; else fuse_unavailable() says so.
#pragma once

#include "bounded_wait.hpp"
#include "faults.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace siglog_test {

// Why no FUSE file system can be served here (built without libfuse3, no
// /dev/fuse); empty when one can.
std::string fuse_unavailable();

class FuseFs {
public:
    // Opens /dev/fuse for a file system whose files report `block_size`.
    // Throws with the reason if it cannot.
    explicit FuseFs(unsigned block_size);
    ~FuseFs();  // stops serving; any mount of it is gone with its namespace
    FuseFs(const FuseFs &) = delete;
    FuseFs &operator=(const FuseFs &) = delete;

    // For Faults::tmp_fs: the Service constructor starts answering requests,
    // in a thread of this file system, once its child has mounted it.
    Mount mount();

    // A file that is there from the start: the only way to give the log
    // content before the service first looks at it, since the server answers
    // nothing until the service has been started.
    void add_file(const std::string &name, const std::string &content);

    // The sizes of the writes the file `name` received, in order, and its
    // content.
    std::vector<std::size_t> writes(const std::string &name) const;
    std::string content(const std::string &name) const;

    // From now on, reads (or writes) of its files get no answer until
    // release(): the caller waits in its read(2) or write(2), as on a file
    // system whose server has stalled. A signal that the caller catches
    // meanwhile interrupts the request: it waits on, or, as from a server
    // that honours interrupts, fails at once with EINTR. A process killed
    // while it waits cannot end until its request is answered, so the
    // destructor answers them too, and the server does kBlockLimit after
    // block() at the latest: whatever a test does, its service can be reaped.
    enum class Kind { reads, writes };
    enum class OnInterrupt { wait, fail };
    static constexpr Clock::duration kBlockLimit = 3 * kWaitTimeout;
    void block(Kind kind, OnInterrupt on_interrupt = OnInterrupt::wait);
    std::size_t waiting() const;      // requests held unanswered now
    std::size_t interrupted() const;  // held requests failed with EINTR so far
    void release();                   // answers them, in order, and blocks no more

    struct State;

private:
    void serve();  // once; what the mount's serve calls

    std::unique_ptr<State> state_;
};

}  // namespace siglog_test
