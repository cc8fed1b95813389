// The child's side of starting a service: what it does between fork and
// exec, cut into named steps that make system calls only. All they need is
// prepared before fork, because the parent may have threads and the child
// must not allocate or format. A failed step is reported to the parent as two
// integers (the step and errno) over a close-on-exec pipe, which an exec that
// succeeds closes empty.
#pragma once

#include "faults.hpp"
#include "owned_fd.hpp"

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace siglog_test {

enum class ChildStep : int {
    stdio,
    process_group,
    parent_gone,
    user_namespace,
    mount_namespace,
    private_tmp,
    initial_log,
    signals,
    nofile_limit,
    only_stdio_inherited,
    closed_standard_fds,
    hidden_dirs,
    capabilities,
    seccomp,
    ptrace,
    binary_fd,
    exec,
};
const char *step_name(ChildStep step);

struct ChildReport {
    ChildStep step;
    int error;
};
// "mount on /tmp: Operation not permitted".
std::string report_text(const ChildReport &report);

// A start that failed in the child, before its exec: the step and its errno,
// for a case to match (a FUSE mount refused here is a skip, not a failure).
class StartError : public std::runtime_error {
public:
    explicit StartError(const ChildReport &report);
    ChildStep step() const { return report_.step; }
    int error() const { return report_.error; }

private:
    ChildReport report_;
};

// A mount namespace of its own (inside a user namespace when not root) in
// which `dir`, or the file system `fs` if it names a type, is mounted on /tmp.
struct PrivateTmp {
    std::string dir;
    Mount fs;
    bool as_root = false;
    std::string uid_map;
    std::string gid_map;
};
PrivateTmp private_tmp_for(const std::string &dir, const std::optional<Mount> &fs = {});

// The log as it stands when the service starts, made by the child in its
// /tmp once that is mounted: the only time and place a fresh file system
// there can be given content before the service looks at it.
struct InitialLog {
    std::string content;
    mode_t mode = 0644;
    bool append_only = false;  // chattr +a: where the file system has it (ext4, not tmpfs)
};

// The parent's copies of the descriptors close when the setup goes, once the
// child has its own.
struct ChildSetup {
    PrivateTmp tmp;
    std::optional<InitialLog> initial_log;
    PreparedFaults faults;
    OwnedFd stdio[3];      // to become 0, 1 and 2
    OwnedFd binary_fd;     // O_PATH: the binary may lie below the /tmp it replaces
    bool wrapped = false;  // argv[0] is a wrapper, handed the binary as descriptor 3
    bool traced = false;   // PTRACE_TRACEME before exec
    pid_t parent = -1;
    std::vector<std::string> args;
    std::vector<char *> argv;  // into args
};

// The descriptor a wrapper is handed the binary as, and its path for it.
inline constexpr int kWrappedBinaryFd = 3;
std::string wrapped_binary_path();

// In the parent: forks a child that runs the steps, and waits for its exec.
// Its pid, or the failed step and its error after reaping it.
struct Forked {
    pid_t pid = -1;
    std::optional<ChildReport> failure;
};
Forked fork_child(const ChildSetup &setup);

// Forks a child that only enters a private /tmp and ends: why it could not,
// or nullopt.
std::optional<std::string> probe_private_tmp(const PrivateTmp &tmp);

}  // namespace siglog_test
