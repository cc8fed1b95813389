// siglog: append one flushed line "Received signal N" to /tmp/mylog.txt for
// every SIGUSR1 or SIGUSR2 delivered to this process.
//
// The handler does nothing but write the signal number, as one byte, into a
// private pipe. Everything that is not async-signal-safe (formatting, file
// output) happens in main's loop, which reads that pipe.
//
// This file's path is in the start-up report: see docs/CONTRACTS.md.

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
// Checks find a report's line by this name: keep it, and each call on one line.
#define STARTUP_CHECK(ok, condition)                                                               \
    ((ok) ? static_cast<void>(0) : __assert_fail(condition, __FILE__, __LINE__, "main"))

// The condition text of an installation names the signal by the number the
// preprocessor expands it to on this platform (SIGUSR1 is 10 on x86-64 but 16
// on mips), so the report shows the number that the log's lines carry.
#define TEXT_OF(token) #token
#define EXPANDED_TEXT(macro) TEXT_OF(macro)
// Read from the README's table by startup_checks_test, and by shell checks: keep the texts.
#define INSTALL_CONDITION(signal) "(sigaction(" EXPANDED_TEXT(signal) ",&sig,((void *)0))) == 0"

// The one line the log is made of; the signal byte's value fills it in.
// Read by the kit, the benchmark's references and the shell checks: keep the text.
#define LOG_LINE "Received signal %d\n"

// Sizes and offsets of a log past 2 GiB, on 32-bit targets too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Read by the kit, the tests, the package and the docs: keep the path.
constexpr char log_path[] = "/tmp/mylog.txt";

// Write end of the relay pipe. Stored once by main before either handler is
// installed, and only read by the handler afterwards; a plain int suffices,
// since the store is complete before the sigaction() call that lets any
// handler run.
int sigpipe = -1;

// Runs in signal context, possibly interrupting main anywhere (inside read,
// snprintf or the log's write) or interrupting itself for the other user signal.
// write(2) is async-signal-safe, and a one-byte pipe write is atomic, so
// nested runs each add one whole byte. The write end is non-blocking: when
// the pipe is full the byte is dropped, since the only thread that could make
// room is the one this handler interrupted. errno is restored so that the
// interrupted code never sees a value set here.
// Read by tests/check-handler: keep the name.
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

// What is still owed to the log of a line that a short write cut (a full
// disk, a file size limit), or the newline before the first line: those
// bytes, and where the file ended after its head. They are appended only
// while it still ends there, so nothing is ever put after someone else's
// text. Nothing here costs a system call while writes succeed.
struct Owed {
    char bytes[32] = {};
    std::size_t len = 0;  // 0: nothing owed
    off_t head_end = 0;
};

// A log whose last byte is not a newline ends in a fragment: the head of a
// line an earlier process could not finish, or another writer's unterminated
// text. The first line then goes on a line of its own, the newline owed like
// a rest. outfile is write-only, so the last byte is read through a
// descriptor of its own, opened by name and so checked to be the same file; a
// log the service may not read is left as it is. O_NONBLOCK: were it a FIFO
// after all, opening it must not wait for a writer.
//
// Called once, just before the first line is written, not at start-up: a
// log whose reads block (a stalled network or FUSE file system) then holds
// up that line, as its write would, and never the handlers' installation.
// The handlers are in place by then, so a delivery can interrupt such a read
// (EINTR): it is read again, or the newline would be lost.
void owe_newline_after_fragment(int fd, Owed &owed)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return;
    }
    const int reader = open(log_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reader < 0) {
        return;
    }
    struct stat same = {};
    char last = '\n';
    ssize_t got = -1;
    if (fstat(reader, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino) {
        do {
            got = pread(reader, &last, 1, st.st_size - 1);
        } while (got < 0 && errno == EINTR);
    }
    if (got == 1 && last != '\n') {
        owed.bytes[0] = '\n';
        owed.len = 1;
        owed.head_end = st.st_size;
    }
    (void)close(reader);
}

// One write(2) of `len` bytes of `text`, whose return value is the count that
// landed; true if all did. Of a short write the rest is owed. The log is
// open for appending, so the kernel placed the bytes at the end of the file
// and left the offset just after them: that is where the head ends, even if
// another process appended just before. A FIFO or terminal has no offset, and
// nothing is owed there.
bool write_or_owe(int fd, Owed &owed, const char *text, std::size_t len)
{
    const ssize_t n = write(fd, text, len);
    if (n <= 0) {
        return false;  // nothing landed
    }
    const auto landed = static_cast<std::size_t>(n);
    if (landed == len) {
        owed.len = 0;
        return true;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    owed.len = end < 0 ? 0 : len - landed;
    memmove(owed.bytes, text + landed, owed.len);
    owed.head_end = end;
    return false;
}

// Appends what is owed, but only while the file still ends where its head
// does; else someone truncated or wrote the file meanwhile, and what is owed
// is dropped. True once nothing is owed any more.
//
// Another process that appends (or truncates) between the fstat and the
// write puts its change between the head and the rest: a process that only
// appends cannot close that window, only keep it to these two system calls.
bool pay_owed(int fd, Owed &owed)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_size != owed.head_end) {
        owed.len = 0;
        return true;
    }
    return write_or_owe(fd, owed, owed.bytes, owed.len);
}

// One line for one signal byte, in one write. There is no one to report a
// failed write to; a line that cannot follow a whole one is dropped rather
// than glued to a head.
void log_line(int fd, Owed &owed, int value)
{
    if (owed.len > 0 && !pay_owed(fd, owed)) {
        return;
    }
    char line[32];
    // tests/check-hardening reads _FORTIFY_SOURCE off its checked variant.
    const int len = snprintf(line, sizeof line, LOG_LINE, value);
    (void)write_or_owe(fd, owed, line, static_cast<std::size_t>(len));
}

}  // namespace

// The order of the steps is read by trace_test and startup_checks_test.
int main()
{
    open_standard_descriptors();

    FILE *outfile = fopen(log_path, "a");
    // Found by this spelling in test-under-emulator and test-image.
    STARTUP_CHECK(outfile != nullptr, "outfile != ((void *)0)");
    // Lines go out with write(2) on its descriptor, never through the stream.
    const int log_fd = fileno(outfile);

    // The only pipe: the kit finds the relay's two ends by that.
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
    // Last: the emulator test takes its return for readiness.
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

    Owed owed;
    bool end_read = false;  // the log's last byte, before the first line
    for (;;) {
        signed char byte = 0;
        // Anything but one byte (-1 with EINTR after a delivery) is read again.
        if (read(pipefd[0], &byte, 1) == 1) {
            if (!end_read) {
                owe_newline_after_fragment(log_fd, owed);
                end_read = true;
            }
            log_line(log_fd, owed, byte);
        }
    }
}
