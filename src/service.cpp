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
#include <fcntl.h>
#include <unistd.h>

// An assertion that is never compiled out. It reports through the system
// library's routine (one line on stderr, then abort) with the given condition
// text and the plain function name, as C's assert() in main would.
#define STARTUP_CHECK(ok, condition)                                                               \
    ((ok) ? static_cast<void>(0) : __assert_fail(condition, __FILE__, __LINE__, "main"))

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

}  // namespace

int main()
{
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

    for (;;) {
        signed char byte = 0;
        // Anything but one byte (-1 with EINTR after a delivery) is read again.
        if (read(pipefd[0], &byte, 1) == 1) {
            // Flushed at once, so the line reaches the file in one write and
            // nothing finished waits in the buffer. There is no one to report
            // a failed write to; the next line is tried all the same.
            (void)fprintf(outfile, "Received signal %d\n", byte);
            (void)fflush(outfile);
        }
    }
}
