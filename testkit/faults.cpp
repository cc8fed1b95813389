#include "faults.hpp"

#include "error_text.hpp"
#include "owned_fd.hpp"

#include <linux/capability.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace siglog_test {
namespace {

// libseccomp builds the program; it is loaded by hand in the child, where
// nothing may allocate. The BPF goes through a memory file.
std::vector<sock_filter> seccomp_program(const std::vector<SyscallRule> &rules)
{
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW),
                                                               seccomp_release);
    if (!ctx) {
        throw std::runtime_error("seccomp_init failed");
    }
    for (const auto &rule : rules) {
        const auto action =
            rule.kill ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(static_cast<unsigned>(rule.error));
        const int nr = static_cast<int>(rule.nr);
        // The comparison spelled out: SCMP_A0() is a C compound literal, which
        // clang rejects in C++ under -Wpedantic.
        const scmp_arg_cmp first_equals{
            .arg = 0, .op = SCMP_CMP_EQ, .datum_a = rule.arg0.value_or(0), .datum_b = 0};
        // A rule with arg0 compares the first argument for equality; one without passes no
        // comparison and matches each call of that number.
        const int rc = rule.arg0 ? seccomp_rule_add_array(ctx.get(), action, nr, 1, &first_equals)
                                 : seccomp_rule_add_array(ctx.get(), action, nr, 0, nullptr);
        if (rc != 0) {
            // libseccomp returns a negated errno value instead of setting errno.
            throw sys_error("seccomp_rule_add", -rc);
        }
    }
    const OwnedFd bpf(memfd_create("seccomp-bpf", MFD_CLOEXEC));
    std::vector<sock_filter> program;
    if (bpf.valid() && seccomp_export_bpf(ctx.get(), bpf.get()) == 0) {
        const off_t size = lseek(bpf.get(), 0, SEEK_END);
        // The file holds an array of 8-byte instructions: 80 bytes make 10 entries.
        program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
        const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
        // pread names offset 0 because the file position is at the end by now. A short read
        // empties the program, which is reported below.
        if (pread(bpf.get(), program.data(), static_cast<std::size_t>(bytes), 0) != bytes) {
            program.clear();
        }
    }
    if (program.empty()) {
        throw std::runtime_error("cannot export the seccomp program");
    }
    return program;
}

}  // namespace

Mount small_tmpfs(const std::string &size)
{
    return {"tmpfs", "tmpfs", "size=" + size + ",mode=1777"};
}

SyscallRule kills(long nr, std::optional<unsigned> arg0) { return {nr, arg0, true, 0}; }

SyscallRule fails(long nr, unsigned arg0, int error) { return {nr, arg0, false, error}; }

PreparedFaults prepare_faults(const Faults &faults)
{
    PreparedFaults prepared;
    prepared.faults = faults;
    sigemptyset(&prepared.blocked);
    for (const int signo : faults.blocked) {
        sigaddset(&prepared.blocked, signo);
    }
    if (!faults.seccomp.empty()) {
        prepared.filter = seccomp_program(faults.seccomp);
        // `program` points into the buffer of `filter`. Moving the struct keeps that buffer, but a
        // copy's program would still point into the original, which must then outlive it.
        prepared.program = {static_cast<unsigned short>(prepared.filter.size()),
                            prepared.filter.data()};
    }
    return prepared;
}

bool reset_signals(const PreparedFaults &prepared)
{
    // A clean state first: nothing inherited as ignored or blocked.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP are skipped because their action cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) {
            (void)sigaction(s, &dfl, nullptr);  // fails only for numbers glibc reserves
        }
    }
    // Then the ignored ones, the mask and the pending signals asked for; all
    // three survive exec.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    if (!std::ranges::all_of(prepared.faults.ignored,
                             [&ign](int signo) { return sigaction(signo, &ign, nullptr) == 0; })) {
        return false;
    }
    // The mask must be set before the signals are sent: a blocked one then stays pending, where an
    // unblocked one would act on the child at once.
    if (sigprocmask(SIG_SETMASK, &prepared.blocked, nullptr) != 0) {
        return false;
    }
    return std::ranges::all_of(prepared.faults.pending,
                               [](int signo) { return kill(getpid(), signo) == 0; });
}

bool apply_nofile_limit(const PreparedFaults &prepared)
{
    if (!prepared.faults.nofile_limit) {
        return true;
    }
    const auto limit = static_cast<rlim_t>(*prepared.faults.nofile_limit);
    // Soft and hard limit are both set, so an unprivileged service cannot raise its limit again.
    const rlimit lim{limit, limit};
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool close_standard_fds(const PreparedFaults &prepared)
{
    return std::ranges::all_of(prepared.faults.closed_fds, [](int fd) { return close(fd) == 0; });
}

bool hide_dirs(const PreparedFaults &prepared)
{
    return std::ranges::all_of(prepared.faults.hidden_dirs, [](const std::string &dir) {
        return mount("none", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") ==
               0;
    });
}

bool drop_capabilities(const PreparedFaults &prepared)
{
    if (!prepared.faults.no_capabilities) {
        return true;
    }
    // Root gets at exec every capability of the bounding set and of the
    // inheritable set (and the ambient one, a subset of it): all three must
    // be empty. A container's root often has an inheritable set
    // (systemd-nspawn gives it one). The bounding set first, up to the first
    // number the kernel does not know: that takes CAP_SETPCAP, which the
    // rest does not need.
    int cap = 0;
    while (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) {
        ++cap;
    }
    if (errno != EINVAL || cap == 0) {
        return false;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return false;
    }
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
    if (syscall(SYS_capget, &header, sets.data()) != 0) {
        return false;
    }
    for (auto &set : sets) {
        set.inheritable = 0;
    }
    return syscall(SYS_capset, &header, sets.data()) == 0;
}

bool install_seccomp(const PreparedFaults &prepared)
{
    if (prepared.filter.empty()) {
        return true;
    }
    // no_new_privs lets a process without CAP_SYS_ADMIN load a filter. The filter applies from the
    // next system call and survives exec, so its rules must let the exec itself through.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prepared.program) == 0;
}

}  // namespace siglog_test
