#include "sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SIGLOG_BINARY
#error "SIGLOG_BINARY must name the siglog executable under test"
#endif

namespace siglog_test {
namespace {

std::runtime_error sys_error(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// What the child needs, prepared before fork so that the child itself only
// makes system calls (the parent may have threads).
struct ChildPlan {
    std::string tmp;
    std::string tmpfs_options;  // mount a tmpfs with these, not tmp, when set
    bool as_root = false;
    std::string uid_map, gid_map;
};

ChildPlan plan_for(const std::string &tmp, const std::string &tmpfs_size = {})
{
    ChildPlan plan;
    plan.tmp = tmp;
    plan.tmpfs_options = tmpfs_size.empty() ? "" : "size=" + tmpfs_size + ",mode=1777";
    plan.as_root = geteuid() == 0;
    plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    return plan;
}

bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In the child: a mount namespace of its own (inside a user namespace when
// not root) in which plan.tmp is mounted on /tmp. Returns the failed step.
const char *enter_private_tmp(const ChildPlan &plan)
{
    if (plan.as_root) {
        if (unshare(CLONE_NEWNS) != 0) {
            return "unshare(CLONE_NEWNS)";
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return "unshare(CLONE_NEWUSER|CLONE_NEWNS)";
        }
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", plan.uid_map) ||
            !write_proc("/proc/self/gid_map", plan.gid_map)) {
            return "user namespace id maps";
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "mount --make-rprivate /";
    }
    if (!plan.tmpfs_options.empty()) {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, plan.tmpfs_options.c_str()) != 0) {
            return "tmpfs on /tmp";
        }
    } else if (mount(plan.tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        return "bind mount on /tmp";
    }
    return nullptr;
}

// Reports a failed step of the child through the error pipe and exits.
[[noreturn]] void child_fail(int errfd, const char *step)
{
    const int saved = errno;
    char msg[256];
    const int n = snprintf(msg, sizeof msg, "%s: %s", step, strerror(saved));
    if (n > 0) {
        const ssize_t ignored = write(errfd, msg, static_cast<size_t>(n));
        (void)ignored;  // the parent sees EOF and an exit status of 127 anyway
    }
    _exit(127);
}

std::vector<sock_filter> seccomp_program(const std::vector<SyscallRule> &rules)
{
    const auto stmt = [](unsigned short code, unsigned k) {
        return sock_filter{code, 0, 0, k};
    };
    const auto jump = [](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
        return sock_filter{code, jt, jf, k};
    };
    std::vector<sock_filter> prog;
    prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const auto &rule : rules) {
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        const unsigned char skip = rule.arg0 ? 3 : 1;
        prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rule.nr), 0, skip));
        if (rule.arg0) {
            // Low half of the first argument; signal numbers fit in it.
            prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
            prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, *rule.arg0, 0, 1));
        }
        prog.push_back(stmt(BPF_RET | BPF_K, rule.action));
    }
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

unsigned long long status_mask(pid_t pid, const std::string &name)
{
    const std::string text = status_field(pid, name);
    return text.empty() ? 0 : std::stoull(text, nullptr, 16);
}

// A wrapper is handed the binary as this descriptor of its own.
constexpr int kWrappedBinaryFd = 3;
std::string wrapped_binary_path() { return "/proc/self/fd/" + std::to_string(kWrappedBinaryFd); }

// The one-letter state of /proc/PID/status: 'S' asleep, 't' in a tracing
// stop, 'R' running...; '\0' once the process is gone.
char process_state(pid_t pid)
{
    const std::string state = status_field(pid, "State");
    const auto at = state.find_first_not_of(" \t");
    return at == std::string::npos ? '\0' : state[at];
}

constexpr unsigned long long bit(int signo) { return 1ULL << (signo - 1); }

// The lowest two descriptors of the process that are ends of one pipe (a
// tool such as valgrind keeps pipes of its own, high up); {-1, -1} if none.
std::pair<int, int> relay_fds(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<int, std::string>> pipes;
    std::error_code gone;
    for (const auto &entry : std::filesystem::directory_iterator(dir, gone)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0) {
            pipes.emplace_back(std::stoi(entry.path().filename().string()), target);
        }
    }
    std::sort(pipes.begin(), pipes.end());
    for (const auto &[fd_a, pipe_a] : pipes) {
        for (const auto &[fd_b, pipe_b] : pipes) {
            if (fd_a != fd_b && pipe_a == pipe_b) {
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                   std::to_string(fd_a));
                std::string key;
                std::string flags;
                while (info >> key >> flags && key != "flags:") {
                }
                const bool a_reads = (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY;
                return a_reads ? std::pair{fd_a, fd_b} : std::pair{fd_b, fd_a};
            }
        }
    }
    return {-1, -1};
}

}  // namespace

const std::string &sandbox_unavailable()
{
    static const std::string reason = [] {
        char dir[] = "/tmp/siglog-probe-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return std::string("cannot make a scratch directory");
        }
        const ChildPlan plan = plan_for(dir);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return std::string("pipe2 failed");
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (const char *step = enter_private_tmp(plan)) {
                child_fail(fds[1], step);
            }
            _exit(0);
        }
        close(fds[1]);
        char msg[256] = {};
        const ssize_t n = read(fds[0], msg, sizeof msg - 1);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        rmdir(dir);
        if (n > 0) {
            return "cannot give a child a private /tmp (" + std::string(msg) + ")";
        }
        return std::string();
    }();
    return reason;
}

bool wait_until(const std::function<bool()> &done, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::chrono::microseconds pause{50};
    while (!done()) {
        if (Clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds{2000});
    }
    return true;
}

std::string status_field(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

bool on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access(dir.append("/").append(name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char *> c_argv(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &arg) { return arg.data(); });
    argv.push_back(nullptr);
    return argv;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool signal_pending(pid_t pid, int signo)
{
    return ((status_mask(pid, "SigPnd") | status_mask(pid, "ShdPnd")) & bit(signo)) != 0;
}

bool signal_blocked(pid_t pid, int signo) { return (status_mask(pid, "SigBlk") & bit(signo)) != 0; }

bool round_trip(const Service &svc, const Sandbox &box, int signo, std::string &expected)
{
    expected += line_for(signo);
    svc.signal(signo);
    return wait_until([&] { return box.log().size() >= expected.size(); });
}

StartOptions under_memcheck(const std::vector<std::string> &options)
{
    StartOptions start;
    start.wrapper = {"valgrind", "--tool=memcheck"};
    start.wrapper.insert(start.wrapper.end(), options.begin(), options.end());
    // valgrind runs inside the private /tmp, so it writes its report there.
    start.wrapper.emplace_back("--log-file=/tmp/memcheck.out");
    start.wrapper.emplace_back("--");
    start.wrapper_forks = false;
    start.wait_ready = false;
    return start;
}

std::string memcheck_report(const Sandbox &box) { return read_file(box.tmp() + "/memcheck.out"); }

Sandbox::Sandbox()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/siglog-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw sys_error("mkdtemp " + pattern);
    }
    root_ = pattern;
    tmp_ = root_ + "/tmp";
    if (mkdir(tmp_.c_str(), 0700) != 0) {
        throw sys_error("mkdir " + tmp_);
    }
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

Service::Service(Sandbox &box, StartOptions options)
{
    const std::string binary = options.binary.empty() ? SIGLOG_BINARY : options.binary;
    // The binary may itself live below /tmp, which the child replaces: hold
    // it open and exec it through the descriptor.
    const int bin_fd = open(binary.c_str(), O_PATH | O_CLOEXEC);
    if (bin_fd < 0) {
        throw sys_error("open " + binary);
    }
    std::vector<std::string> args = options.wrapper;
    // Without a wrapper the service is started as "siglog", whichever build
    // of it this is, so that its assertion reports name it the same way.
    args.push_back(args.empty() ? "siglog" : wrapped_binary_path());
    std::vector<char *> argv = c_argv(args);
    const bool wrapped = !options.wrapper.empty();

    const ChildPlan plan = plan_for(box.tmp(), options.tmpfs_size);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signo : options.blocked) {
        sigaddset(&blocked, signo);
    }
    const std::vector<sock_filter> filter = seccomp_program(options.seccomp);
    const sock_fprog fprog{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter *>(filter.data())};

    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(box.out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(box.err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The parent's copies, closed once the child has them or could not start.
    const auto close_parent_fds = [&] {
        for (const int fd : {bin_fd, devnull, out, err}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    int errpipe[2];
    if (devnull < 0 || out < 0 || err < 0 || pipe2(errpipe, O_CLOEXEC) != 0) {
        close_parent_fds();
        throw sys_error("preparing the child's descriptors");
    }

    const pid_t parent = getpid();
    child_ = fork();
    if (child_ < 0) {
        close_parent_fds();
        close(errpipe[0]);
        close(errpipe[1]);
        throw sys_error("fork");
    }
    if (child_ == 0) {
        const int efd = errpipe[1];
        if (dup2(devnull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            child_fail(efd, "dup2");
        }
        // A process group of its own, so that a wrapper's child is killed
        // with it however the test ends; and killed if the test dies.
        if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            child_fail(efd, "setpgid or PR_SET_PDEATHSIG");
        }
        if (getppid() != parent) {
            _exit(127);  // the parent died before the line above
        }
        if (const char *step = enter_private_tmp(plan)) {
            child_fail(efd, step);
        }
        if (chdir("/") != 0) {
            child_fail(efd, "chdir /");
        }
        // A clean signal state: nothing inherited as ignored or blocked.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP) {
                (void)sigaction(s, &dfl, nullptr);
            }
        }
        // Then the mask and pending signals the case asks for; both survive
        // exec.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (const int signo : options.pending) {
            if (kill(getpid(), signo) != 0) {
                child_fail(efd, "kill(pending signal)");
            }
        }
        if (options.nofile_limit) {
            const auto limit = static_cast<rlim_t>(*options.nofile_limit);
            const rlimit lim{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
                child_fail(efd, "setrlimit(RLIMIT_NOFILE)");
            }
        }
        // Only 0, 1 and 2 survive the exec.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            child_fail(efd, "close_range");
        }
        for (const int fd : options.closed_fds) {
            close(fd);
        }
        if (!options.seccomp.empty()) {
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
                child_fail(efd, "seccomp");
            }
        }
        if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            child_fail(efd, "ptrace(PTRACE_TRACEME)");
        }
        if (wrapped) {
            // dup2 onto itself would keep the close-on-exec flag.
            const bool moved = bin_fd == kWrappedBinaryFd
                                   ? fcntl(bin_fd, F_SETFD, 0) == 0
                                   : dup2(bin_fd, kWrappedBinaryFd) == kWrappedBinaryFd;
            if (!moved) {
                child_fail(efd, "dup2 binary");
            }
            execvpe(argv[0], argv.data(), environ);
        } else {
            syscall(SYS_execveat, bin_fd, "", argv.data(), environ, AT_EMPTY_PATH);
        }
        child_fail(efd, "exec");
    }
    close_parent_fds();
    close(errpipe[1]);
    char msg[256] = {};
    const ssize_t n = read(errpipe[0], msg, sizeof msg - 1);
    close(errpipe[0]);
    if (n > 0) {
        int status = 0;
        waitpid(child_, &status, 0);
        reaped_ = true;
        throw std::runtime_error("starting siglog failed at " + std::string(msg));
    }

    pid_ = child_;
    try {
        finish_start(options);
    } catch (...) {
        stop();  // a constructor that throws gets no destructor
        throw;
    }
}

void Service::finish_start(const StartOptions &options)
{
    if (!options.wrapper.empty() && options.wrapper_forks) {
        // The wrapper runs siglog as a child (strace forks probes of its own
        // too): the one that has exec'd the binary handed to the wrapper.
        const std::string children =
            "/proc/" + std::to_string(child_) + "/task/" + std::to_string(child_) + "/children";
        const std::string wrapped = wrapped_binary_path();
        const bool found = wait_until(
            [&] {
                std::istringstream in(read_file(children));
                for (pid_t candidate = 0; in >> candidate;) {
                    const std::string cmdline =
                        read_file("/proc/" + std::to_string(candidate) + "/cmdline");
                    if (cmdline.rfind(wrapped + '\0', 0) == 0) {
                        pid_ = candidate;
                        return true;
                    }
                }
                return false;
            },
            kStartTimeout);
        if (!found) {
            pid_ = child_;
            throw std::runtime_error("the wrapper did not start siglog");
        }
    }
    if (options.wait_ready && !options.traced && !wait_ready()) {
        throw std::runtime_error("siglog (pid " + std::to_string(pid_) +
                                 ") did not become ready; its status:\n" +
                                 read_file("/proc/" + std::to_string(pid_) + "/status"));
    }
}

Service::~Service() { stop(); }

void Service::stop()
{
    if (reaped_) {
        return;
    }
    kill(-child_, SIGKILL);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void Service::signal(int signo) const
{
    if (kill(pid_, signo) != 0) {
        throw sys_error("kill " + std::to_string(pid_));
    }
}

bool Service::wait_ready(Clock::duration timeout) const
{
    return wait_until(
        [this] {
            const auto caught = status_mask(pid_, "SigCgt");
            return (caught & bit(SIGUSR1)) != 0 && (caught & bit(SIGUSR2)) != 0;
        },
        timeout);
}

std::optional<std::pair<long, long>> Service::blocked_syscall() const
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/syscall"));
    std::string nr;
    std::string arg0;
    if (!(in >> nr >> arg0) || nr == "running") {
        return std::nullopt;
    }
    return std::pair{std::stol(nr), std::stol(arg0, nullptr, 16)};
}

int Service::relay_read_fd() const { return relay_fds(pid_).first; }
int Service::relay_write_fd() const { return relay_fds(pid_).second; }

bool Service::is_idle() const
{
    // In this order, each a condition that a delivery in flight breaks: a
    // tracer such as strace holds its tracee in a stop ('t') at the entry of
    // read, where /proc already shows "in read, nothing pending" while bytes
    // still wait in the pipe; only 'S' is asleep in the read itself.
    if (process_state(pid_) != 'S') {
        return false;
    }
    const int read_end = relay_read_fd();
    const std::pair<long, long> in_read{SYS_read, read_end};
    return read_end >= 0 && blocked_syscall() == in_read && !signal_pending(pid_, SIGUSR1) &&
           !signal_pending(pid_, SIGUSR2) && relay_bytes_waiting() == 0;
}

long Service::relay_bytes_waiting() const
{
    // A descriptor of our own on the same pipe; it only asks, never reads.
    const std::string end =
        "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(relay_read_fd());
    const int fd = open(end.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int waiting = -1;
    const bool ok = ioctl(fd, FIONREAD, &waiting) == 0;
    close(fd);
    return ok ? waiting : -1;
}

bool Service::wait_idle(Clock::duration timeout) const
{
    // Two idle snapshots in a row, so that one taken across a wake-up (read
    // seen blocked, then the signal already taken) does not count.
    int streak = 0;
    return wait_until(
        [&] {
            streak = is_idle() ? streak + 1 : 0;
            return streak >= 2;
        },
        timeout);
}

std::optional<int> Service::wait_exit(Clock::duration timeout)
{
    const bool ended = wait_until(
        [&] { return reaped_ || waitpid(child_, &status_, WNOHANG) == child_; }, timeout);
    if (!ended) {
        return std::nullopt;
    }
    reaped_ = true;
    return status_;
}

}  // namespace siglog_test
