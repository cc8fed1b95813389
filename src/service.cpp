// siglog: append one flushed line "Received signal N" to /tmp/mylog.txt for
// every SIGUSR1 or SIGUSR2 delivered to this process.
//
// The handler does nothing but write the signal number, as one byte, into a
// private pipe. Everything that is not async-signal-safe (stdio formatting,
// buffering, flushing) happens in main's loop, which reads that pipe.

// The start-up checks must survive release builds, so the system library's
// assertion-failure routine is declared whatever NDEBUG says.
#undef NDEBUG
#include <cassert>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An assertion that is never compiled out. It reports through the system
// library's routine (one line on stderr, then abort) with the given condition
// text and the plain function name, as C's assert() in main would.
#define STARTUP_CHECK(ok, condition)                                                               \
    ((ok) ? static_cast<void>(0) : __assert_fail(condition, __FILE__, __LINE__, "main"))

// The one line the log is made of; the signal byte's value fills it in.
#define LOG_LINE "Received signal %d\n"

namespace {

// Write end of the relay pipe. Stored once by main before either handler is
// installed, and only read by the handler afterwards; a plain int suffices,
// since the store is complete before the sigaction() call that lets any
// handler run.
int sigpipe = -1;

// Runs in signal context, possibly interrupting main anywhere (inside read,
// fprintf or fflush) or interrupting itself for the other user signal.
// write(2) is async-signal-safe, and a one-byte pipe write is atomic, so
// nested runs each add one whole byte. The write end is non-blocking: when
// the pipe is full the byte is dropped, since the only thread that could make
// room is the one this handler interrupted. errno is restored so that the
// interrupted code never sees a value set here.
void sig_usr(int signo)
{
    const int saved_errno = errno;
    const auto byte = static_cast<char>(signo);
    // Nowhere to report a failure from signal context; a lost byte is a lost line.
    if (write(sigpipe, &byte, 1) != 1) {
    }
    errno = saved_errno;
}

// The standard descriptors must be open before the log is: were one of them
// closed, fopen would get it, and a later report on stderr (or anything else
// written to 0, 1 or 2) would land in the log. Fill the gaps with /dev/null.
// Without /dev/null there is nothing better to do than go on.
void open_standard_descriptors()
{
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            return;
        }
        if (fd > STDERR_FILENO) {
            (void)close(fd);  // 0, 1 and 2 were all open; nothing to report
            return;
        }
    }
}

// A flush that fails on a full disk may have left the first bytes of the
// line in the file (the kernel's short write), while the stream drops the
// rest; the next line would be glued to that fragment. Cut it off again, so
// that the log ends at its last whole line. This runs only after a failure,
// never on the path that succeeds. It reads and truncates only a regular
// file, only through the descriptor the service writes (the path may name
// another file by now), and only if the tail is exactly the start of the
// line that failed: anything else was written or truncated by someone else
// and is left alone. A line's proper prefix has no newline and only one 'R',
// so at most one length can match.
void drop_torn_line(FILE *outfile, int value)
{
    char line[32];
    const int len = snprintf(line, sizeof line, LOG_LINE, value);
    const int fd = fileno(outfile);
    struct stat st = {};
    clearerr(outfile);
    if (len <= 1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;  // a FIFO, terminal or socket is never read back
    }
    // The log is open for writing only; read it back through /proc, which
    // reaches the same open file, not whatever the path names now.
    char self[64];
    (void)snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int reader = open(self, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) {
        return;
    }
    struct stat seen = {};
    const off_t most = st.st_size < len - 1 ? st.st_size : len - 1;
    char tail[32];
    if (fstat(reader, &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino &&
        pread(reader, tail, static_cast<size_t>(most), st.st_size - most) == most) {
        for (off_t k = most; k > 0; --k) {
            if (memcmp(tail + (most - k), line, static_cast<size_t>(k)) == 0) {
                // Nothing to report to if it fails; the next line is tried anyway.
                if (ftruncate(fd, st.st_size - k) != 0) {
                }
                break;
            }
        }
    }
    (void)close(reader);
}

}  // namespace

int main()
{
    open_standard_descriptors();

    FILE *outfile = fopen("/tmp/mylog.txt", "a");
    STARTUP_CHECK(outfile != nullptr, "outfile != ((void *)0)");

    int pipefd[2];
    STARTUP_CHECK(pipe(pipefd) == 0, "pipe(pipefd) == 0");
    // Only the handler's end is non-blocking; main keeps blocking in read.
    // On a descriptor that pipe() has just made this can only fail with
    // EBADF, so the result is not tested.
    (void)fcntl(pipefd[1], F_SETFL, O_NONBLOCK);

    sigpipe = pipefd[1];

    // No SA_RESTART: a delivery makes the blocked read return EINTR, and the
    // loop simply reads again. The empty mask lets the other user signal
    // interrupt a running handler; its byte is then written first.
    struct sigaction sig = {};
    sigemptyset(&sig.sa_mask);  // cannot fail on a valid set; not tested
    sig.sa_flags = 0;
    sig.sa_handler = sig_usr;
    STARTUP_CHECK(sigaction(SIGUSR1, &sig, nullptr) == 0, "(sigaction(10,&sig,((void *)0))) == 0");
    STARTUP_CHECK(sigaction(SIGUSR2, &sig, nullptr) == 0, "(sigaction(12,&sig,((void *)0))) == 0");

    // The signal mask survives exec: a parent that blocks the user signals
    // (for signalfd or sigwait) would leave them pending here for ever. Now
    // that both handlers are in place, unblock them; one already pending is
    // delivered at once and logged. With a valid set and `how` this cannot
    // fail, so the result is not tested.
    sigset_t user_signals;
    sigemptyset(&user_signals);
    sigaddset(&user_signals, SIGUSR1);
    sigaddset(&user_signals, SIGUSR2);
    (void)sigprocmask(SIG_UNBLOCK, &user_signals, nullptr);

    for (;;) {
        signed char byte = 0;
        // Anything but one byte (-1 with EINTR after a delivery) is read again.
        if (read(pipefd[0], &byte, 1) == 1) {
            // Flushed at once, so the line reaches the file in one write and
            // nothing finished waits in the buffer. There is no one to report
            // a failed write to; the next line is tried all the same, after
            // any torn piece of this one is removed.
            (void)fprintf(outfile, LOG_LINE, byte);
            if (fflush(outfile) != 0) {
                drop_torn_line(outfile, byte);
            }
        }
    }
}
