#include "service_process.hpp"

#include "child.hpp"
#include "error_text.hpp"
#include "proc.hpp"
#include "programs.hpp"
#include "service_state.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef SIGLOG_BINARY
#error "SIGLOG_BINARY must name the siglog executable under test"
#endif

namespace siglog_test {
namespace {

// Refuses what would otherwise be ignored without a word.
void check_options(const StartOptions &options)
{
    if (options.traced && options.wait_ready) {
        throw std::invalid_argument("a traced service stops at its exec and cannot be waited "
                                    "for here: start it with wait_ready off");
    }
    if (options.wrapper.empty() && options.wrapper_forks) {
        throw std::invalid_argument("wrapper_forks given, but no wrapper");
    }
    if (!options.wrapper.empty() && !options.wrapper_forks) {
        throw std::invalid_argument("a wrapper needs wrapper_forks: does siglog run as its child "
                                    "or in its process?");
    }
}

// The parent's side, before fork: every descriptor, string and filter the
// child will use. Throws, with nothing left open, if one cannot be made.
ChildSetup prepare_child(const Sandbox &box, const StartOptions &options)
{
    ChildSetup setup;
    const std::string binary = options.binary.empty() ? siglog_binary() : options.binary;
    setup.tmp = private_tmp_for(box.bound_dir(), options.faults.tmp_fs);
    setup.initial_log = options.initial_log;
    setup.faults = prepare_faults(options.faults);
    setup.wrapped = !options.wrapper.empty();
    setup.traced = options.traced;
    setup.parent = getpid();
    setup.args = options.wrapper;
    // Without a wrapper the service is started as "siglog", whichever build
    // of it this is, so that its assertion reports name it the same way.
    setup.args.push_back(setup.wrapped ? wrapped_binary_path() : "siglog");
    setup.argv = c_argv(setup.args);
    const auto output = [](const std::string &path) {
        return OwnedFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    };
    setup.binary_fd = OwnedFd(open(binary.c_str(), O_PATH | O_CLOEXEC));
    setup.stdio[0] = OwnedFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    setup.stdio[1] = output(box.out_path());
    setup.stdio[2] = output(box.err_path());
    if (!setup.binary_fd.valid() || !setup.stdio[0].valid() || !setup.stdio[1].valid() ||
        !setup.stdio[2].valid()) {
        throw sys_error("preparing the child's descriptors for " + binary);
    }
    return setup;
}

}  // namespace

const char *siglog_binary() { return SIGLOG_BINARY; }

Service::Service(const Sandbox &box, const StartOptions &options)
{
    check_options(options);
    Forked forked;
    {
        const ChildSetup setup = prepare_child(box, options);
        forked = fork_child(setup);
    }  // the parent's copies of the child's descriptors are closed here
    child_ = pid_ = forked.pid;
    if (forked.failure) {
        reaped_ = true;
        throw StartError(*forked.failure);
    }
    try {
        // Its exec means the mount is made; its first open waits for an answer.
        if (options.faults.tmp_fs && options.faults.tmp_fs->serve) {
            options.faults.tmp_fs->serve();
        }
        if (options.wrapper_forks.value_or(false)) {
            find_wrapped_service();
        }
        // A case that asked for no capabilities means the file modes to hold
        // for root: one left would make it pass or fail for another reason.
        if (options.faults.no_capabilities) {
            if (const std::string held = capabilities_held(pid_); !held.empty()) {
                throw std::runtime_error("siglog (pid " + std::to_string(pid_) +
                                         ") holds capabilities (" + held +
                                         "); drop_capabilities() in testkit/faults.cpp "
                                         "left them");
            }
        }
        if (options.wait_ready) {
            if (const Outcome ready = wait_ready(); !ready) {
                throw std::runtime_error("siglog (pid " + std::to_string(pid_) +
                                         ") did not become ready: " + ready.why() +
                                         "; its status:\n" + read_file(proc_path(pid_, "status")));
            }
        }
    } catch (...) {
        stop();  // a constructor that throws gets no destructor
        throw;
    }
}

// The wrapper runs siglog as a child (strace forks probes of its own too):
// the one that has exec'd the binary handed to the wrapper.
void Service::find_wrapped_service()
{
    const std::string children = proc_path(child_, "task/" + std::to_string(child_) + "/children");
    const std::string wrapped = wrapped_binary_path();
    const Outcome found = wait_until(
        "a child of the wrapper that runs " + wrapped,
        [&] {
            std::istringstream in(read_file(children));
            for (pid_t candidate = 0; in >> candidate;) {
                if (read_file(proc_path(candidate, "cmdline")).rfind(wrapped + '\0', 0) == 0) {
                    pid_ = candidate;
                    return true;
                }
            }
            return false;
        },
        kStartTimeout);
    if (!found) {
        throw std::runtime_error("the wrapper did not start siglog: " + found.why());
    }
}

Service::~Service() { stop(); }

Service::Service(Service &&other) noexcept
    : child_(other.child_), pid_(other.pid_), reaped_(other.reaped_), status_(other.status_)
{
    other.reaped_ = true;
}

Service &Service::operator=(Service &&other) noexcept
{
    if (this != &other) {
        stop();
        child_ = other.child_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        other.reaped_ = true;
    }
    return *this;
}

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

std::string Service::tmp_via_proc() const { return proc_path(pid_, "root/tmp"); }

Outcome Service::wait_ready(Clock::duration timeout) const
{
    return wait_until([this] { return check_ready(ready_snapshot(pid_)); }, timeout);
}

std::optional<std::pair<long, long>> Service::blocked_syscall() const
{
    return siglog_test::blocked_syscall(pid_);
}

int Service::relay_read_fd() const { return relay_fds(pid_).first; }
int Service::relay_write_fd() const { return relay_fds(pid_).second; }
long Service::relay_bytes_waiting() const { return pipe_bytes_waiting(pid_, relay_read_fd()); }

Outcome Service::is_idle() const { return check_idle(idle_snapshot(pid_)); }

Outcome Service::wait_idle(Clock::duration timeout) const
{
    // Two idle snapshots in a row, so that one taken across a wake-up (read
    // seen blocked, then the signal already taken) does not count.
    int streak = 0;
    return wait_until(
        [&] {
            Outcome now = is_idle();
            streak = now ? streak + 1 : 0;
            if (now && streak < 2) {
                return Outcome::failure("idle in one snapshot, not yet in two in a row");
            }
            return now;
        },
        timeout);
}

std::optional<int> Service::wait_exit(Clock::duration timeout)
{
    const Outcome ended = wait_until(
        "its end", [&] { return reaped_ || waitpid(child_, &status_, WNOHANG) == child_; },
        timeout);
    if (!ended) {
        return std::nullopt;
    }
    reaped_ = true;
    return status_;
}

std::optional<int> Service::terminate(Clock::duration timeout)
{
    signal(SIGTERM);
    return wait_exit(timeout);
}

}  // namespace siglog_test
