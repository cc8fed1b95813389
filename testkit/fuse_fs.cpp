/*
 * Answers FUSE requests from files kept in memory. One server thread polls the device and hands
 * each request to libfuse, which calls the on_* handlers in that same thread; they find the shared
 * State through the session's user data and take its mutex. A read or write is answered at once
 * or, while its kind is blocked, put in a list that release(), the time limit, an interrupt or the
 * destructor empties. The constructor prepares the session, mount() describes the mount, and
 * serving starts only through the callback it carries.
 */
#include "fuse_fs.hpp"

#include "error_text.hpp"
#include "owned_fd.hpp"

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace siglog_test {

// The block size, device, stop eventfd and session are set in the constructor, before the server
// thread exists, and are read without the lock. What follows the mutex is touched by both threads
// and needs it.
struct FuseFs::State {
    struct File {
        std::string name;
        // Permission bits only; attributes() adds the file type.
        mode_t mode = 0;
        std::string data;
        std::vector<std::size_t> writes;
    };
    // A read or write left unanswered, and what answering it takes.
    struct Held {
        fuse_req_t req;
        Kind kind;
        fuse_ino_t ino;
        off_t off;
        std::size_t size;  // to read
        std::string data;  // to write
    };
    struct Blocking {
        bool on = false;
        OnInterrupt on_interrupt = OnInterrupt::wait;
    };
    unsigned block_size = 0;
    int device = -1;  // /dev/fuse, which the session owns and closes
    OwnedFd stop;     // an eventfd: stop serving
    fuse_session *session = nullptr;
    std::thread server;
    mutable std::mutex mutex;  // the files and what is held, between the server and the test
    std::vector<File> files;   // inode i + 2; 1 is the directory
    Blocking blocking[2];      // by Kind
    // One deadline for both kinds, set by the latest block() and looked at only while something is
    // held.
    Clock::time_point blocked_until;
    std::vector<Held> held;
    std::size_t interrupted = 0;  // held requests failed with EINTR

    // The file of inode `ino`, or null.
    File *file(fuse_ino_t ino)
    {
        // Files are never removed, so an index, and with it an inode number, stays valid: inode 2
        // is files[0], inode 5 is files[3]. The pointer itself lasts only until files grows.
        return ino >= 2 && ino - 2 < files.size() ? &files[ino - 2] : nullptr;
    }
    const File *named(const std::string &name) const
    {
        const auto it =
            std::find_if(files.begin(), files.end(), [&](const File &f) { return f.name == name; });
        return it == files.end() ? nullptr : &*it;
    }

    // Any inode without a file is described as the directory, with the sticky, world-writable mode
    // of a /tmp.
    struct stat attributes(fuse_ino_t ino)
    {
        struct stat st = {};
        st.st_ino = ino;
        st.st_uid = geteuid();
        st.st_gid = getegid();
        st.st_blksize = block_size;
        if (const File *f = file(ino)) {
            st.st_mode = S_IFREG | f->mode;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(f->data.size());
            // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 513 bytes
            // give 1024 / 512 = 2, an empty file 0.
            st.st_blocks = (st.st_size + 511) / 512;
        } else {
            st.st_mode = S_IFDIR | 01777;
            st.st_nlink = 2;
        }
        return st;
    }

    // Relies on Kind numbering reads 0 and writes 1, the two slots of the array.
    Blocking &blocking_of(Kind kind) { return blocking[static_cast<int>(kind)]; }

    // The answers, given at once or when what was held is let go.
    void answer_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off)
    {
        const File *f = file(ino);
        if (f == nullptr || off < 0) {
            fuse_reply_err(req, EBADF);
            return;
        }
        // Clamped to the end, so a read there or beyond gets an empty reply, which the caller sees
        // as end of file. With 10 bytes of data, a read of 8 at offset 6 gets min(8, 4) = 4.
        const std::size_t at = std::min(f->data.size(), static_cast<std::size_t>(off));
        fuse_reply_buf(req, f->data.data() + at, std::min(size, f->data.size() - at));
    }

    void answer_write(fuse_req_t req, fuse_ino_t ino, std::string_view data, off_t off)
    {
        File *f = file(ino);
        if (f == nullptr || off < 0) {
            fuse_reply_err(req, EBADF);
            return;
        }
        const auto at = static_cast<std::size_t>(off);
        // Grows the file but never shrinks it, and fills a gap with zero bytes: 5 bytes written at
        // offset 12 of a 10-byte file make it 17 long, with bytes 10 and 11 zero.
        f->data.resize(std::max(f->data.size(), at + data.size()));
        std::memcpy(f->data.data() + at, data.data(), data.size());
        // Recorded when the write is answered, not when it arrives: a held write shows up in
        // neither writes() nor content() until it is let go, and one failed with EINTR never does.
        f->writes.push_back(data.size());
        fuse_reply_write(req, data.size());
    }

    // Under the lock: answers every held request, in the order they came,
    // and blocks nothing any more.
    void let_go()
    {
        // Cleared under the same lock as the answers, so that no request can be held after this
        // pass and miss it.
        blocking[0] = blocking[1] = {};
        for (const Held &h : held) {
            if (h.kind == Kind::reads) {
                answer_read(h.req, h.ino, h.size, h.off);
            } else {
                answer_write(h.req, h.ino, h.data, h.off);
            }
        }
        held.clear();
    }

    // Under the lock: fails with EINTR each held request that its caller's
    // signal interrupted, where interrupts are honoured. libfuse marks them
    // as it takes the kernel's interrupt, in this same thread.
    void fail_interrupted()
    {
        // The policy is looked up now, not when the request was held, so a later block() of the
        // same kind changes it for requests already waiting.
        const auto failed_now = [this](const Held &h) {
            if (blocking_of(h.kind).on_interrupt != OnInterrupt::fail ||
                fuse_req_interrupted(h.req) == 0) {
                return false;
            }
            fuse_reply_err(h.req, EINTR);
            ++interrupted;
            return true;
        };
        // A reply ends the life of its fuse_req_t, so each request that was failed must leave the
        // list here, or let_go() would answer it a second time.
        held.erase(std::remove_if(held.begin(), held.end(), failed_now), held.end());
    }

    fuse_entry_param entry(fuse_ino_t ino)
    {
        fuse_entry_param e = {};
        e.ino = ino;
        e.attr = attributes(ino);
        return e;  // timeouts 0: the kernel asks every time
    }

    int ms_until_let_go() const;
    void serve_requests();

    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Before the join and the session's end: the replies go out through the session, and a
            // killed process waiting for one could not be reaped. The inner scope gives the lock
            // back, since the server may need it to finish its last round.
            let_go();
        }
        if (server.joinable()) {
            // Nothing reads the eventfd, so it stays readable and the server sees the stop even if
            // it is busy now and polls later.
            const std::uint64_t one = 1;
            (void)write(stop.get(), &one, sizeof one);
            server.join();
        }
        if (session != nullptr) {
            fuse_session_destroy(session);
        }
    }
};

namespace {

// The pointer given to fuse_session_new() as user data.
FuseFs::State &state_of(fuse_req_t req)
{
    return *static_cast<FuseFs::State *>(fuse_req_userdata(req));
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    const auto *f = fs.named(name);
    if (parent != FUSE_ROOT_ID || f == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The inode is the file's place in the vector plus 2, the inverse of State::file().
    const fuse_entry_param e = fs.entry(static_cast<fuse_ino_t>(f - fs.files.data()) + 2);
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info * /*fi*/)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    const struct stat st = fs.attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                fuse_file_info * /*fi*/)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    if (FuseFs::State::File *f = fs.file(ino)) {
        // Only size and mode take effect; the reply reports the attributes as they then are. A
        // file made longer is padded with zero bytes, and a change of size does not count among
        // the writes.
        if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
            f->data.resize(static_cast<std::size_t>(attr->st_size));
        }
        if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
            f->mode = attr->st_mode & 07777;
        }
    }
    const struct stat st = fs.attributes(ino);
    fuse_reply_attr(req, &st, 0);
}

void on_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    if (parent != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // A file that exists keeps its content and its mode. A new one keeps only the permission bits:
    // 0100644 becomes 0644.
    if (fs.named(name) == nullptr) {
        fs.files.push_back({name, mode & 07777, {}, {}});
    }
    // Looked up again because push_back may have moved the files.
    const auto *f = fs.named(name);
    fi->direct_io = 1;  // every write(2) reaches us as it was made
    const fuse_entry_param e = fs.entry(static_cast<fuse_ino_t>(f - fs.files.data()) + 2);
    fuse_reply_create(req, &e, fi);
}

void on_open(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info *fi)
{
    // Set at each open as in on_create(), or writes through this descriptor could go by way of the
    // page cache and arrive with other sizes. No State is touched, so no lock.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info * /*fi*/)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    if (fs.blocking_of(FuseFs::Kind::reads).on) {
        // No reply is sent, so the caller stays in its read(2) while this thread goes on to other
        // requests.
        fs.held.push_back({req, FuseFs::Kind::reads, ino, off, size, {}});
        return;
    }
    fs.answer_read(req, ino, size, off);
}

void on_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
              fuse_file_info * /*fi*/)
{
    FuseFs::State &fs = state_of(req);
    const std::lock_guard<std::mutex> lock(fs.mutex);
    if (fs.blocking_of(FuseFs::Kind::writes).on) {
        // The buffer is libfuse's only while this call lasts.
        fs.held.push_back({req, FuseFs::Kind::writes, ino, off, 0, std::string(buf, size)});
        return;
    }
    fs.answer_write(req, ino, std::string_view(buf, size), off);
}

}  // namespace

// How long poll may wait before what is held must be let go; -1: for ever.
int FuseFs::State::ms_until_let_go() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (held.empty()) {
        return -1;
    }
    // Rounded up so that poll does not wake before the deadline: 0.4 ms left becomes 1. A deadline
    // already past gives 0, never a negative number, which poll would take as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(blocked_until - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void FuseFs::State::serve_requests()
{
    // libfuse allocates the memory at the first receive and reuses it for later ones, so it is
    // freed once, after the loop.
    fuse_buf buf = {};
    for (;;) {
        pollfd fds[2] = {{device, POLLIN, 0}, {stop.get(), POLLIN, 0}};
        // The timeout is worked out anew each round. A request that gets held has itself woken the
        // poll, so the next round already counts its deadline.
        const int ready = poll(fds, 2, ms_until_let_go());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            const std::lock_guard<std::mutex> lock(mutex);
            let_go();  // kBlockLimit has passed
            continue;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            break;  // told to stop, or the mount is gone
        }
        const int got = fuse_session_receive_buf(session, &buf);
        if (got == -EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        fuse_session_process_buf(session, &buf);
        // Taken only after the request is processed: the handlers lock this mutex themselves, and
        // it is not recursive.
        const std::lock_guard<std::mutex> lock(mutex);
        fail_interrupted();
    }
    std::free(buf.mem);  // NOLINT(cppcoreguidelines-no-malloc): libfuse allocated it
}

std::string fuse_unavailable()
{
    // Opened with the constructor's flags and closed again on return; a mount is not tried.
    const OwnedFd fd(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    return fd.valid() ? std::string() : error_text("cannot open /dev/fuse");
}

FuseFs::FuseFs(unsigned block_size) : state_(std::make_unique<State>())
{
    state_->block_size = block_size;
    // Operations left null are answered by libfuse itself and never reach State.
    fuse_lowlevel_ops ops = {};
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.setattr = on_setattr;
    ops.create = on_create;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    char name[] = "siglog-test-fuse";
    char *argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    OwnedFd device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    state_->stop = OwnedFd(eventfd(0, EFD_CLOEXEC));
    state_->session = fuse_session_new(&args, &ops, sizeof ops, state_.get());
    fuse_opt_free_args(&args);  // what the session added to them
    // libfuse serves a descriptor opened by the caller when it is named so,
    // and closes it with the session; the mount itself is the child's.
    const std::string fd_path = "/dev/fd/" + std::to_string(device.get());
    if (!device.valid() || !state_->stop.valid() || state_->session == nullptr ||
        fuse_session_mount(state_->session, fd_path.c_str()) != 0) {
        throw sys_error("cannot make a FUSE file system");
    }
    // The session closes the device from here on. Until this point the local owner does, so a
    // throw above leaks nothing.
    state_->device = device.release();
}

FuseFs::~FuseFs() = default;

Mount FuseFs::mount()
{
    // The number after fd= is looked up in the process that calls mount(2). The child has the same
    // number by fork, but the descriptor is close-on-exec, so the mount must come before its exec.
    // rootmode is octal, a directory. The callback holds this object's address, so the object must
    // outlive its use.
    return {"siglog-test-fuse", "fuse",
            "fd=" + std::to_string(state_->device) + ",rootmode=40000,user_id=" +
                std::to_string(geteuid()) + ",group_id=" + std::to_string(getegid()),
            [this] {
                serve();
            }};
}

void FuseFs::serve()
{
    State *state = state_.get();
    // Stays joinable even after its loop has ended, so a second call never starts another thread.
    if (!state->server.joinable()) {
        state->server = std::thread([state] { state->serve_requests(); });
    }
}

void FuseFs::add_file(const std::string &name, const std::string &content)
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // The name must be new, since named() returns the first match. This content does not count as
    // a write.
    state_->files.push_back({name, 0644, content, {}});
}

void FuseFs::block(Kind kind, OnInterrupt on_interrupt)
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->blocking_of(kind) = {true, on_interrupt};
    state_->blocked_until = Clock::now() + kBlockLimit;
}

std::size_t FuseFs::waiting() const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Also falls to 0 when the time limit lets the requests go, not only through release().
    return state_->held.size();
}

std::size_t FuseFs::interrupted() const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->interrupted;
}

void FuseFs::release()
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // The replies are sent from the calling thread, before this returns.
    state_->let_go();
}

std::vector<std::size_t> FuseFs::writes(const std::string &name) const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    const auto *f = state_->named(name);
    // An unknown name gives an empty list, the same as a file that was never written to.
    return f == nullptr ? std::vector<std::size_t>{} : f->writes;
}

std::string FuseFs::content(const std::string &name) const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    const auto *f = state_->named(name);
    return f == nullptr ? std::string() : f->data;
}

}  // namespace siglog_test
