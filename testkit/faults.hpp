// Faults made from outside the service, in the child just before its exec:
// system calls refused or fatal (seccomp, assembled by libseccomp), a
// descriptor limit, signals blocked or already pending, standard descriptors
// closed, and a /tmp too small to hold much. x86-64 only.
#pragma once

#include <linux/filter.h>
#include <signal.h>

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

struct Faults {
    std::optional<long> nofile_limit = {};  // RLIMIT_NOFILE
    std::vector<SyscallRule> seccomp = {};  // the last step before exec
    // Blocked when the service starts, as a parent that uses signalfd or
    // sigwait leaves them; and those of them already sent by then.
    std::vector<int> blocked = {};
    std::vector<int> pending = {};
    std::vector<int> closed_fds = {};  // standard descriptors closed at start
    std::string tmpfs_size = {};       // /tmp a fresh tmpfs of this size (mount's size=)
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
bool reset_signals(const PreparedFaults &prepared);  // defaults, then the mask and pending ones
bool apply_nofile_limit(const PreparedFaults &prepared);
bool close_standard_fds(const PreparedFaults &prepared);
bool install_seccomp(const PreparedFaults &prepared);

}  // namespace siglog_test
