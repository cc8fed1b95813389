// siglog-ready: the readiness check of the container image, which has no
// shell to read /proc with. Exits 0 when some process named "siglog" catches
// both SIGUSR1 and SIGUSR2 and is running or waiting as it does (state R or
// S): once the service has both handlers in place, a user signal is logged
// rather than fatal, and a line is written as soon as one arrives. 1, with a
// line on standard error, otherwise. It checks once and never waits: the
// caller (a healthcheck) asks again.
//
//   siglog-ready [PROC]      PROC is /proc unless given (a copy, for tests)
//
// In the image the service is the only process by that name; the init in
// front of it is another program.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace {

// The caught-signal mask of a ready service: the bit of each signal is its
// number less one, as the platform numbers them (10 and 12 on x86-64, 16 and
// 17 on mips).
constexpr std::uint64_t ready_mask =
    (std::uint64_t{1} << (SIGUSR1 - 1)) | (std::uint64_t{1} << (SIGUSR2 - 1));

// What the check needs of a /proc/PID/status file.
struct Status {
    char name[64] = {};
    char state = '\0';
    std::uint64_t caught = 0;
    bool has_caught = false;
};

// Reads the fields the check needs from the status file at `path`; false
// when it cannot be opened (the process has ended meanwhile, or is not one).
bool read_status(const char *path, Status &status)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, "Name:", 5) == 0) {
            (void)sscanf(line + 5, " %63s", status.name);
        } else if (strncmp(line, "State:", 6) == 0) {
            (void)sscanf(line + 6, " %c", &status.state);
        } else if (strncmp(line, "SigCgt:", 7) == 0) {
            char *end = nullptr;
            errno = 0;
            const unsigned long long mask = strtoull(line + 7, &end, 16);
            status.has_caught = end != line + 7 && errno == 0;
            status.caught = mask;
        }
    }
    (void)fclose(file);
    return true;
}

// Whether the directory entry names a process: all digits.
bool is_process(const char *entry)
{
    if (*entry == '\0') {
        return false;
    }
    for (; *entry != '\0'; ++entry) {
        if (*entry < '0' || *entry > '9') {
            return false;
        }
    }
    return true;
}

// Whether the process is the service with both handlers installed. A zombie
// (Z) or dead (X) one has left its mask behind, but no handler.
bool handles_both(const Status &status)
{
    return strcmp(status.name, "siglog") == 0 && status.has_caught &&
           (status.caught & ready_mask) == ready_mask;
}

// Whether the service runs (R) or waits for a signal byte (S), as a working
// one does. Stopped (T, or t under a tracer), it logs nothing until it is
// continued; in an uninterruptible sleep (D) it is stuck in the kernel, on a
// log that takes no writes, say; a zombie (Z) or dead (X) one has ended.
bool responsive(const Status &status) { return status.state == 'R' || status.state == 'S'; }

}  // namespace

int main(int argc, char **argv)
{
    const char *proc = argc > 1 ? argv[1] : "/proc";
    DIR *dir = opendir(proc);
    if (dir == nullptr) {
        perror(proc);
        return 1;
    }
    bool found = false;
    // The state of the first siglog that has both handlers but does not run.
    char stuck = '\0';
    // One thread, one directory stream: readdir_r, which cppcheck would
    // have, is deprecated for readdir itself.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(dir)) {
        if (!is_process(entry->d_name)) {
            continue;
        }
        char path[4096];
        (void)snprintf(path, sizeof path, "%s/%s/status", proc, entry->d_name);
        Status status;
        if (!read_status(path, status) || !handles_both(status)) {
            continue;
        }
        if (responsive(status)) {
            found = true;
            break;
        }
        if (stuck == '\0') {
            stuck = status.state;
        }
    }
    (void)closedir(dir);
    if (found) {
        return 0;
    }
    if (stuck != '\0') {
        (void)fprintf(
            stderr, "siglog-ready: siglog catches SIGUSR1 and SIGUSR2 but is in state %c\n", stuck);
    } else {
        (void)fputs("siglog-ready: no siglog process catches SIGUSR1 and SIGUSR2 yet\n", stderr);
    }
    return 1;
}
