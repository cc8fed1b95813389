// Faults made from outside the service, in the child just before its exec:
// system calls refused or fatal (seccomp, assembled by libseccomp), a
// descriptor limit, signals blocked, already pending or ignored, standard
// descriptors closed, /tmp on a file system of its own (a tmpfs too small to
// hold much, an ext4 on a loop device, a FUSE mount), directories hidden
// (/proc, /dev) and no capabilities. x86-64 only.
#pragma once

#include <linux/filter.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace siglog_test {

// One seccomp rule: the system call `nr`, optionally only when its first
// argument is `arg0`, kills the process (SIGSYS) or fails with `error`.
struct SyscallRule {
    long nr;
    std::optional<unsigned> arg0;
    bool kill;
    int error;
};
SyscallRule kills(long nr, std::optional<unsigned> arg0 = {});
SyscallRule fails(long nr, unsigned arg0, int error);

// A file system to mount, as mount(2) takes it, and for one that the test
// answers itself (FUSE), what starts answering it: called in the parent once
// the child has mounted it, before anything waits on the service.
struct Mount {
    std::string source;
    std::string fstype;
    std::string options;
    std::function<void()> serve = {};
};
Mount small_tmpfs(const std::string &size);  // mount's size=, world-writable like /tmp

struct Faults {
    std::optional<long> nofile_limit = {};  // RLIMIT_NOFILE
    std::vector<SyscallRule> seccomp = {};  // the last step before exec
    // Blocked when the service starts, as a parent that uses signalfd or
    // sigwait leaves them; and those of them already sent by then.
    std::vector<int> blocked = {};
    std::vector<int> pending = {};
    // Ignored when it starts, as nohup leaves SIGHUP and a script's & job
    // SIGINT and SIGQUIT.
    std::vector<int> ignored = {};
    std::vector<int> closed_fds = {};  // standard descriptors closed at start
    // /tmp on this file system instead of the sandbox's directory; the test
    // reaches it through Service::tmp_via_proc(), not Sandbox::bound_dir().
    std::optional<Mount> tmp_fs = {};
    // Each covered by an empty tmpfs, as in a chroot or container without
    // them ("/proc", "/dev").
    std::vector<std::string> hidden_dirs = {};
    // The bounding, inheritable and ambient sets emptied before exec: no
    // capabilities after it, as root too, also where root has an inheritable
    // set (so no CAP_DAC_OVERRIDE: file modes hold for it). The start
    // checks that the service holds none.
    bool no_capabilities = false;
};

// What the child needs of them, made before fork: the child may only make
// system calls.
struct PreparedFaults {
    Faults faults;
    sigset_t blocked{};
    std::vector<sock_filter> filter;  // empty: no seccomp
    sock_fprog program{};
};
PreparedFaults prepare_faults(const Faults &faults);

// Child side, each a step that makes system calls only; false with errno set.
bool reset_signals(const PreparedFaults &prepared);  // defaults, ignored, mask, pending
bool apply_nofile_limit(const PreparedFaults &prepared);
bool close_standard_fds(const PreparedFaults &prepared);
bool hide_dirs(const PreparedFaults &prepared);
bool drop_capabilities(const PreparedFaults &prepared);
bool install_seccomp(const PreparedFaults &prepared);

}  // namespace siglog_test
