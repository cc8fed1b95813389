/*
 * Starts a program in a forked child with a /tmp of its own and the chosen faults, and tells the
 * parent which step failed, if one did. The parent fills a ChildSetup, then fork_child forks and
 * blocks on a close-on-exec pipe. In the child the steps run in a fixed order, each relying on
 * what the earlier ones left; a failing step writes its number and errno to the pipe and ends the
 * child. End of file with no report is taken as a successful exec. probe_private_tmp runs the
 * mount step alone over the same fork and pipe.
 */
#include "child.hpp"

#include "error_text.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace siglog_test {
namespace {

[[noreturn]] void child_fail(int report_fd, ChildStep step)
{
    // Saves errno before write can change it.
    const ChildReport report{step, errno};
    // Nothing more to do if the parent cannot hear it: it sees status 127.
    if (write(report_fd, &report, sizeof report) != sizeof report) {
    }
    // _exit, not exit: the child must not run the parent's atexit handlers or flush its copied
    // stdio buffers.
    _exit(127);
}

bool write_proc(const char *path, const std::string &text)
{
    const OwnedFd fd(open(path, O_WRONLY | O_CLOEXEC));
    // An id map accepts a single write, so a short one cannot be continued and counts as failure.
    return fd.valid() &&
           write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void enter_private_tmp(const PrivateTmp &tmp, int report_fd)
{
    if (tmp.as_root) {
        if (unshare(CLONE_NEWNS) != 0) {
            child_fail(report_fd, ChildStep::mount_namespace);
        }
    } else {
        // Without privilege the kernel refuses a gid_map until setgroups is denied, so that write
        // comes before it. Unsharing both namespaces together gives the child the right to mount
        // in the new mount namespace.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", tmp.uid_map) ||
            !write_proc("/proc/self/gid_map", tmp.gid_map)) {
            child_fail(report_fd, ChildStep::user_namespace);
        }
    }
    // A new mount namespace can still share propagation with the old one. Made private first, the
    // mount on /tmp below stays invisible outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        child_fail(report_fd, ChildStep::mount_namespace);
    }
    // An empty fstype selects the bind mount of the directory; otherwise the named file system is
    // mounted.
    const bool mounted = tmp.fs.fstype.empty()
                             ? mount(tmp.dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0
                             : mount(tmp.fs.source.c_str(), "/tmp", tmp.fs.fstype.c_str(), 0,
                                     tmp.fs.options.c_str()) == 0;
    // A working directory under the old /tmp would still reach what the mount now covers, hence
    // the move to the root.
    if (!mounted || chdir("/") != 0) {
        child_fail(report_fd, ChildStep::private_tmp);
    }
}

bool write_all(int fd, const std::string &text)
{
    // A write may take only part of the text; the loop goes on from the first unwritten byte.
    // Empty text succeeds without a write.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// chattr +a
bool set_append_only(int fd)
{
    // Reads the present flags first, so that setting the append flag keeps the others.
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    flags |= FS_APPEND_FL;
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

void make_initial_log(const ChildSetup &setup, int report_fd)
{
    if (!setup.initial_log) {
        return;
    }
    const InitialLog &initial = *setup.initial_log;
    const OwnedFd fd(open("/tmp/mylog.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // fchmod sets the exact mode, which the umask would have trimmed at open. The append-only flag
    // comes last because the kernel refuses a mode change once it is set.
    if (!fd.valid() || !write_all(fd.get(), initial.content) ||
        fchmod(fd.get(), initial.mode) != 0 ||
        (initial.append_only && !set_append_only(fd.get()))) {
        child_fail(report_fd, ChildStep::initial_log);
    }
}

void redirect_stdio(const ChildSetup &setup, int report_fd)
{
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(setup.stdio[fd].get(), fd) < 0) {
            child_fail(report_fd, ChildStep::stdio);
        }
    }
}

// A process group of its own, so that a wrapper's child is killed with it
// however the test ends; and killed if the test dies.
void tie_to_parent(const ChildSetup &setup, int report_fd)
{
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        child_fail(report_fd, ChildStep::process_group);
    }
    // The death signal covers only a parent that dies after the prctl. If it died earlier, the
    // child already has another parent and the pids differ. getppid sets no errno, so one is
    // supplied for the report.
    if (getppid() != setup.parent) {
        errno = ESRCH;
        child_fail(report_fd, ChildStep::parent_gone);  // it died before the line above
    }
}

void apply_faults(const ChildSetup &setup, int report_fd)
{
    // The order matters. The descriptors from 3 up are only marked close-on-exec, so the report
    // pipe and the binary stay usable until the exec. Directories are hidden after the id maps
    // were written through /proc. The seccomp filter comes last, so that its rules cannot hit the
    // other steps here.
    if (!reset_signals(setup.faults)) {
        child_fail(report_fd, ChildStep::signals);
    }
    if (!apply_nofile_limit(setup.faults)) {
        child_fail(report_fd, ChildStep::nofile_limit);
    }
    // Only 0, 1 and 2 survive the exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        child_fail(report_fd, ChildStep::only_stdio_inherited);
    }
    if (!close_standard_fds(setup.faults)) {
        child_fail(report_fd, ChildStep::closed_standard_fds);
    }
    if (!hide_dirs(setup.faults)) {
        child_fail(report_fd, ChildStep::hidden_dirs);
    }
    if (!drop_capabilities(setup.faults)) {
        child_fail(report_fd, ChildStep::capabilities);
    }
    if (!install_seccomp(setup.faults)) {
        child_fail(report_fd, ChildStep::seccomp);
    }
}

[[noreturn]] void exec_binary(const ChildSetup &setup, int report_fd)
{
    // A traced child stops with SIGTRAP when its exec succeeds, before the new program runs.
    if (setup.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        child_fail(report_fd, ChildStep::ptrace);
    }
    if (setup.wrapped) {
        // dup2 onto itself would keep the close-on-exec flag.
        const int binary = setup.binary_fd.get();
        // close_range has marked this descriptor close-on-exec, and the wrapper needs it open. If
        // it is already number 3 the flag is cleared in place; otherwise dup2 makes a copy without
        // the flag.
        const bool moved = binary == kWrappedBinaryFd
                               ? fcntl(binary, F_SETFD, 0) == 0
                               : dup2(binary, kWrappedBinaryFd) == kWrappedBinaryFd;
        if (!moved) {
            child_fail(report_fd, ChildStep::binary_fd);
        }
        execvpe(setup.argv[0], setup.argv.data(), environ);
    } else {
        // With an empty path and AT_EMPTY_PATH the descriptor itself is executed, so the binary
        // needs no path that is still visible after the mounts.
        syscall(SYS_execveat, setup.binary_fd.get(), "", setup.argv.data(), environ, AT_EMPTY_PATH);
    }
    // Reached only when the exec returned, that is failed, with errno still its own.
    child_fail(report_fd, ChildStep::exec);
}

}  // namespace

const char *step_name(ChildStep step)
{
    // No default case, so a compiler can warn about an enumerator that has no text; the return
    // after the switch serves values outside the enum.
    switch (step) {
    case ChildStep::stdio:
        return "dup2 of stdin, stdout, stderr";
    case ChildStep::process_group:
        return "setpgid or PR_SET_PDEATHSIG";
    case ChildStep::parent_gone:
        return "the parent ended";
    case ChildStep::user_namespace:
        return "user namespace (unshare, id maps)";
    case ChildStep::mount_namespace:
        return "mount namespace (unshare, mount --make-rprivate /)";
    case ChildStep::private_tmp:
        return "mount on /tmp";
    case ChildStep::initial_log:
        return "the initial log in /tmp";
    case ChildStep::signals:
        return "signal mask or pending signals";
    case ChildStep::nofile_limit:
        return "setrlimit(RLIMIT_NOFILE)";
    case ChildStep::only_stdio_inherited:
        return "close_range";
    case ChildStep::closed_standard_fds:
        return "closing standard descriptors";
    case ChildStep::hidden_dirs:
        return "a tmpfs over a hidden directory";
    case ChildStep::capabilities:
        return "prctl(PR_CAPBSET_DROP)";
    case ChildStep::seccomp:
        return "seccomp";
    case ChildStep::ptrace:
        return "ptrace(PTRACE_TRACEME)";
    case ChildStep::binary_fd:
        return "dup2 of the binary";
    case ChildStep::exec:
        return "exec";
    }
    return "an unknown step";
}

std::string report_text(const ChildReport &report)
{
    return error_text(step_name(report.step), report.error);
}

StartError::StartError(const ChildReport &report)
    : std::runtime_error("starting siglog failed at " + report_text(report)), report_(report)
{
}

PrivateTmp private_tmp_for(const std::string &dir, const std::optional<Mount> &fs)
{
    PrivateTmp tmp;
    tmp.dir = dir;
    // Without a file system the Mount stays empty, and its empty fstype makes the child bind
    // `dir`.
    tmp.fs = fs.value_or(Mount{});
    tmp.as_root = geteuid() == 0;
    // Maps one id to itself: for user 1000 the line is "1000 1000 1", so the child keeps its own
    // number inside the namespace.
    tmp.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    tmp.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    return tmp;
}

std::string wrapped_binary_path() { return "/proc/self/fd/" + std::to_string(kWrappedBinaryFd); }

namespace {

// The steps, then exec; reports the failed step and _exits.
[[noreturn]] void run_child(const ChildSetup &setup, int report_fd)
{
    // The log can be made only once /tmp is mounted, and the faults come after both so that they
    // do not hinder the setup.
    redirect_stdio(setup, report_fd);
    tie_to_parent(setup, report_fd);
    enter_private_tmp(setup.tmp, report_fd);
    make_initial_log(setup, report_fd);
    apply_faults(setup, report_fd);
    exec_binary(setup, report_fd);
}

// Forks a child that runs `body` (which execs or _exits, reporting a failed
// step), and waits until the report pipe closes: at its exec, or at its end.
// The failed step and its error, after reaping the child.
template <typename Body> Forked fork_reporting(Body body)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw sys_error("pipe2");
    }
    OwnedFd report(ends[0]);
    OwnedFd report_to_parent(ends[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        throw sys_error("fork");
    }
    if (pid == 0) {
        // The child needs only the write end. `body` must not return, or the child would go on as
        // a second parent below.
        report.reset();
        body(report_to_parent.get());
    }
    // While the parent held its own write end open, the read below would never see end of file.
    report_to_parent.reset();
    ChildReport got{};
    ssize_t n = 0;
    while ((n = read(report.get(), &got, sizeof got)) < 0 && errno == EINTR) {
    }
    Forked forked{pid, std::nullopt};
    // A report is far smaller than PIPE_BUF, so it arrives whole or not at all. The child exits
    // right after writing it, so waitpid is brief.
    if (n == sizeof got) {
        int status = 0;
        waitpid(pid, &status, 0);
        forked.failure = got;
    }
    return forked;
}

}  // namespace

Forked fork_child(const ChildSetup &setup)
{
    return fork_reporting([&setup](int report_fd) { run_child(setup, report_fd); });
}

std::optional<std::string> probe_private_tmp(const PrivateTmp &tmp)
{
    const Forked probe = fork_reporting([&tmp](int report_fd) {
        // On success _exit closes the pipe without a report, just as an exec would.
        enter_private_tmp(tmp, report_fd);
        _exit(0);
    });
    // After a failure fork_reporting has already reaped the child, so only a successful probe is
    // waited for here.
    if (!probe.failure) {
        int status = 0;
        waitpid(probe.pid, &status, 0);  // it ends at once
    }
    return probe.failure ? std::optional<std::string>(report_text(*probe.failure)) : std::nullopt;
}

}  // namespace siglog_test
