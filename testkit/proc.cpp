/*
 * Answers questions about a running process from its directory under /proc: signal masks,
 * capabilities, state, the system call it waits in, descriptors and CPU time. The fields of the
 * status file go through status_field() as text and status_number() as numbers, and the mask and
 * capability queries build on these. Nothing is kept between calls, so each answer is a snapshot
 * and two calls may see different moments.
 */
#include "proc.hpp"

#include "files.hpp"
#include "owned_fd.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace siglog_test {
namespace {

// A signal's bit in the masks of /proc/PID/status.
constexpr unsigned long long signal_bit(int signo) { return 1ULL << (signo - 1); }

// The mask in the status field `name` (SigPnd, SigBlk...); 0 if absent.
unsigned long long signal_mask(pid_t pid, const std::string &name)
{
    // The masks are printed in hexadecimal without a prefix, hence the base.
    return static_cast<unsigned long long>(status_number(pid, name, 16).value_or(0));
}

// Whether descriptor fd of pid is open for reading only.
bool open_read_only(pid_t pid, int fd)
{
    std::ifstream info(proc_path(pid, "fdinfo/" + std::to_string(fd)));
    std::string key;
    std::string flags;
    // fdinfo is a list of key and value pairs; the loop stops with the value of "flags:" in hand,
    // or at the end of the file with another key.
    while (info >> key >> flags && key != "flags:") {
    }
    // The flags are printed in octal: 0100001 has access mode 1, write only.
    return key == "flags:" && (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY;
}

}  // namespace

std::string proc_path(pid_t pid, std::string_view leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream in(proc_path(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // True only at the start of the line. The colon makes the name match whole, so that "CapB"
        // does not find "CapBnd:". The value keeps its leading tab.
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

std::optional<long long> status_number(pid_t pid, const std::string &name, int base)
{
    const std::string text = status_field(pid, name);
    // An absent field gives no number instead of making stoll throw. Text after the number is
    // ignored: "1234 kB" gives 1234.
    if (text.find_first_not_of(" \t") == std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text, nullptr, base);
}

bool signal_pending(pid_t pid, int signo)
{
    // A signal may be pending for the thread or for the whole process, where kill(2) puts it, so
    // both masks count. Signal 10 is bit 9, 0x200.
    return ((signal_mask(pid, "SigPnd") | signal_mask(pid, "ShdPnd")) & signal_bit(signo)) != 0;
}

bool signal_blocked(pid_t pid, int signo)
{
    return (signal_mask(pid, "SigBlk") & signal_bit(signo)) != 0;
}

bool signal_caught(pid_t pid, int signo)
{
    return (signal_mask(pid, "SigCgt") & signal_bit(signo)) != 0;
}

bool signal_ignored(pid_t pid, int signo)
{
    return (signal_mask(pid, "SigIgn") & signal_bit(signo)) != 0;
}

// A missing field compares unequal to 0, so a process that is gone does not pass for one with an
// empty mask.
bool mask_empty(pid_t pid) { return status_number(pid, "SigBlk", 16) == 0; }

std::string capabilities_held(pid_t pid)
{
    std::string held;
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        // A set that cannot be read counts as empty, so an empty result alone does not show that
        // the process is there.
        if (status_number(pid, set, 16).value_or(0) != 0) {
            const std::string bits = status_field(pid, set);
            held += (held.empty() ? "" : ", ") + std::string(set) + " " +
                    bits.substr(bits.find_first_not_of(" \t"));
        }
    }
    return held;
}

char process_state(pid_t pid)
{
    const std::string state = status_field(pid, "State");
    const auto at = state.find_first_not_of(" \t");
    // The first letter of text such as "S (sleeping)"; a null character if there is no such field.
    return at == std::string::npos ? '\0' : state[at];
}

std::optional<std::pair<long, long>> blocked_syscall(pid_t pid)
{
    std::istringstream in(read_file(proc_path(pid, "syscall")));
    std::string nr;
    std::string arg0;
    // A process on a CPU shows the single word "running", and one that is gone shows nothing.
    // Waiting in read(2) on descriptor 3 shows "0 0x3 ...", which gives {0, 3}.
    if (!(in >> nr >> arg0) || nr == "running") {
        return std::nullopt;
    }
    return std::pair{std::stol(nr), std::stol(arg0, nullptr, 16)};
}

// Both ends of a pipe link to the same "pipe:[inode]" text, so two descriptors with equal targets
// make the pair, returned with the read end first.
std::pair<int, int> relay_fds(pid_t pid)
{
    std::vector<std::pair<int, std::string>> pipes;
    std::error_code gone;
    for (const auto &entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), gone)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0) {
            pipes.emplace_back(std::stoi(entry.path().filename().string()), target);
        }
    }
    // By descriptor number, so the choice does not hang on the order of the listing: the pair with
    // the lowest descriptor wins.
    std::sort(pipes.begin(), pipes.end());
    for (const auto &[fd_a, pipe_a] : pipes) {
        for (const auto &[fd_b, pipe_b] : pipes) {
            if (fd_a != fd_b && pipe_a == pipe_b) {
                return open_read_only(pid, fd_a) ? std::pair{fd_a, fd_b} : std::pair{fd_b, fd_a};
            }
        }
    }
    return {-1, -1};
}

long pipe_bytes_waiting(pid_t pid, int fd)
{
    // Opening the /proc link makes a new open file description, so O_NONBLOCK does not reach the
    // process's own. FIONREAD counts the unread bytes without taking them.
    const OwnedFd own(open(proc_path(pid, "fd/" + std::to_string(fd)).c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int waiting = -1;
    return own.valid() && ioctl(own.get(), FIONREAD, &waiting) == 0 ? waiting : -1;
}

long open_fds(pid_t pid)
{
    std::error_code gone;
    const std::filesystem::directory_iterator dir(proc_path(pid, "fd"), gone);
    return gone ? -1 : std::distance(dir, std::filesystem::directory_iterator());
}

int fd_of(pid_t pid, const std::string &path)
{
    std::error_code gone;
    for (const auto &entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), gone)) {
        std::error_code ec;
        // Compared with the link's text, which must match exactly; the kernel adds " (deleted)"
        // once the file is unlinked.
        if (std::filesystem::read_symlink(entry.path(), ec) == path && !ec) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

std::int64_t cpu_ns(pid_t pid)
{
    std::istringstream sched(read_file(proc_path(pid, "schedstat")));
    std::int64_t own = 0;
    sched >> own;
    const std::string stat = read_file(proc_path(pid, "stat"));
    // The last parenthesis, because the command name may itself hold spaces and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    // After "pid (comm) ", cutime and cstime are the 14th and 15th fields.
    std::string skipped;
    for (int field = 0; field < 13; ++field) {
        rest >> skipped;
    }
    long cutime = 0;
    long cstime = 0;
    rest >> cutime >> cstime;
    // The process's own time is in nanoseconds, that of its reaped children in clock ticks: at 100
    // ticks a second, 3 + 2 ticks add 50,000,000 ns.
    return own + (cutime + cstime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

}  // namespace siglog_test
