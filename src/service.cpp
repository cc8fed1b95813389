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
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// An assertion that is never compiled out. It reports through the system
// library's routine (one line on stderr, then abort) with the given condition
// text and the plain function name, as C's assert() in main would.
#define STARTUP_CHECK(ok, condition)                                                               \
    ((ok) ? static_cast<void>(0) : __assert_fail(condition, __FILE__, __LINE__, "main"))

// The condition text of an installation names the signal by the number the
// preprocessor expands it to on this platform (SIGUSR1 is 10 on x86-64 but 16
// on mips), so the report shows the number that the log's lines carry.
#define TEXT_OF(token) #token
#define EXPANDED_TEXT(macro) TEXT_OF(macro)
#define INSTALL_CONDITION(signal) "(sigaction(" EXPANDED_TEXT(signal) ",&sig,((void *)0))) == 0"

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
// written to 0, 1 or 2) would land in the log. Fill the gaps with /dev/null,
// or, where there is none (a bare chroot or container), with a descriptor that
// nothing can be written to. Without either there is nothing better to do
// than go on.
void open_standard_descriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            fd = open("/", O_PATH);  // read and write fail on it with EBADF
        }
        if (fd < 0) {
            return;
        }
        if (fd > STDERR_FILENO) {
            (void)close(fd);  // 0, 1 and 2 were all open; nothing to report
            return;
        }
    }
}

// The stream's buffer, so that a line reaches the file in one write whatever
// block size the file system reports: stdio would size its own buffer by
// st_blksize, which may be as small as 8, and write a line in pieces. It must
// not be small either: glibc writes a string that does not fit the space left
// in a buffer under 128 bytes straight to the file, which would split the
// first line. Static, so that no heap is needed for it; only the page the
// lines are formatted in is ever touched.
char stream_buffer[BUFSIZ];

// What the service knows of the end of the log, kept so that a line cut short
// by a failed write (a full disk, a file size limit) can be finished later
// without reading the file back: the log is open for appending only, and may
// be append-only (chattr +a), unreadable to the service, or out of reach of
// /proc. Nothing here costs a system call while writes succeed.
struct LogEnd {
    off_t size = 0;            // the file's size as the service last left or saw it
    char rest[32] = {};        // the part of a cut line still owed to the file
    std::size_t rest_len = 0;  // 0: nothing owed
};

// After a failed write of a line (the stream has dropped all of it, and with
// it the count that reached the file), asks the kernel how the file ends. For
// a descriptor open for appending, the offset is the end of the last bytes
// this process wrote (a write that fails moves it not at all); if the size is
// that offset too, no one else has written or truncated the file since, and
// the size tells how many bytes of the line landed. If some did, the rest is
// owed. Anything else changed the file: it is left alone, and only the size
// is taken up again.
void after_failure(FILE *outfile, LogEnd &end, const char *line, std::size_t len)
{
    clearerr(outfile);
    const int fd = fileno(outfile);
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;  // a FIFO, terminal or socket has no size to go by
    }
    const off_t landed = st.st_size - end.size;
    if (lseek(fd, 0, SEEK_CUR) == st.st_size && landed > 0 && landed < static_cast<off_t>(len)) {
        end.rest_len = len - static_cast<std::size_t>(landed);
        memcpy(end.rest, line + landed, end.rest_len);
    }
    end.size = st.st_size;
}

// Appends what is owed of a cut line, but only while the file still ends
// where its head does; else someone truncated or wrote the file meanwhile,
// and the head is left as it is. True once nothing is owed any more.
//
// Another process that appends (or truncates) between the fstat below and the
// write puts its change between the head and its rest; a process that only
// appends cannot close that window, only keep it to the two system calls. The
// rest goes out with write(2) itself, which says how much of it landed; the
// stream is empty (a failed flush dropped everything in it), so nothing in it
// is overtaken.
bool pay_rest(int fd, LogEnd &end)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_size != end.size) {
        end.rest_len = 0;
        end.size = st.st_size;
        return true;
    }
    const ssize_t n = write(fd, end.rest, end.rest_len);
    if (n <= 0) {
        return false;  // nothing landed: still owed, tried again at the next delivery
    }
    const auto landed = static_cast<std::size_t>(n);
    end.size += n;
    end.rest_len -= landed;
    memmove(end.rest, end.rest + landed, end.rest_len);
    return end.rest_len == 0;
}

// One line for one signal byte, flushed at once. There is no one to report a
// failed write to; what it cut short is finished before the next line, and a
// line that cannot follow a whole one is dropped rather than glued to a head.
void log_line(FILE *outfile, LogEnd &end, int value)
{
    if (end.rest_len > 0 && !pay_rest(fileno(outfile), end)) {
        return;
    }
    const int len = fprintf(outfile, LOG_LINE, value);
    if (fflush(outfile) == 0 && len > 0) {
        end.size += len;
        return;
    }
    char line[32];
    const int whole = snprintf(line, sizeof line, LOG_LINE, value);
    after_failure(outfile, end, line, static_cast<std::size_t>(whole));
}

}  // namespace

int main()
{
    open_standard_descriptors();

    FILE *outfile = fopen("/tmp/mylog.txt", "a");
    STARTUP_CHECK(outfile != nullptr, "outfile != ((void *)0)");
    // Before any output, as setvbuf requires; with a buffer and mode this
    // valid it cannot fail, so the result is not tested.
    (void)setvbuf(outfile, stream_buffer, _IOFBF, sizeof stream_buffer);
    // Where the file ends now; kept up to date by every line written. An
    // fstat of the descriptor fopen has just returned cannot fail.
    LogEnd log_end;
    struct stat log_stat = {};
    (void)fstat(fileno(outfile), &log_stat);
    log_end.size = log_stat.st_size;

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
    STARTUP_CHECK(sigaction(SIGUSR1, &sig, nullptr) == 0, INSTALL_CONDITION(SIGUSR1));
    STARTUP_CHECK(sigaction(SIGUSR2, &sig, nullptr) == 0, INSTALL_CONDITION(SIGUSR2));

    // The signal mask survives exec: a parent may leave signals blocked (the
    // user signals, for signalfd or sigwait; SIGTERM, so that kill would do
    // nothing). Now that both handlers are in place, empty it; a signal held
    // pending meanwhile is delivered at once (a user signal is logged, SIGTERM
    // ends the process). What each signal does is left as inherited: one the
    // parent ignores (nohup's SIGHUP) stays ignored. With a valid set and
    // `how` this cannot fail, so the result is not tested.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);

    for (;;) {
        signed char byte = 0;
        // Anything but one byte (-1 with EINTR after a delivery) is read again.
        if (read(pipefd[0], &byte, 1) == 1) {
            log_line(outfile, log_end, byte);
        }
    }
}
