// The service's system calls, read with strace: the start-up order and the
// handler's installation, the only call made in signal context, one write
// per log line, and no call at all while it waits. The lines are compared by
// their parts (call, arguments, result), not by strace's spelling of them.
#include "proc.hpp"
#include "programs.hpp"
#include "service_test.hpp"
#include "strace_line.hpp"

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

using StraceLines = std::vector<StraceLine>;

struct LogAndRelayFds {
    int log = -1;
    int read_end = -1;
    int write_end = -1;
};

// The call `name` with first argument `fd`.
bool is_call_on(const StraceLine &line, const std::string &name, int fd)
{
    return line.kind == StraceLine::Kind::call && line.name == name && !line.args.empty() &&
           line.args[0] == std::to_string(fd);
}

// openat(AT_FDCWD, "/tmp/mylog.txt", O_WRONLY|O_CREAT|O_APPEND, 0666) = fd
bool opens_log_for_appending(const StraceLine &line)
{
    return line.name == "openat" && line.args.size() == 4 && line.args[0] == "AT_FDCWD" &&
           string_arg(line.args[1]) == "/tmp/mylog.txt" &&
           flags_arg(line.args[2]) == std::set<std::string>{"O_WRONLY", "O_CREAT", "O_APPEND"} &&
           std::stol(line.args[3], nullptr, 8) == 0666 && line.result >= 0;
}

// A look at the log's end: its size through its descriptor, or an open of it
// by name other than the one for appending.
bool looks_at_log_end(const StraceLine &line, int log_fd)
{
    const bool size = (line.name == "newfstatat" || line.name == "fstat" || line.name == "statx") &&
                      is_call_on(line, line.name, log_fd);
    const bool by_name = line.name == "openat" && line.args.size() >= 2 &&
                         string_arg(line.args[1]) == "/tmp/mylog.txt" &&
                         !opens_log_for_appending(line);
    return size || by_name;
}

// pipe([r, w]) = 0, or pipe2 with no flags: its two ends.
std::optional<LogAndRelayFds> makes_pipe(const StraceLine &line)
{
    const bool plain =
        (line.name == "pipe" && line.args.size() == 1) ||
        (line.name == "pipe2" && line.args.size() == 2 && flags_arg(line.args[1]).empty());
    const std::vector<std::string> ends =
        plain ? array_arg(line.args[0]) : std::vector<std::string>{};
    if (ends.size() != 2 || line.result != 0) {
        return std::nullopt;
    }
    return LogAndRelayFds{.read_end = std::stoi(ends[0]), .write_end = std::stoi(ends[1])};
}

bool installs_user_signal(const StraceLine &line)
{
    return line.name == "rt_sigaction" && !line.args.empty() &&
           (line.args[0] == "SIGUSR1" || line.args[0] == "SIGUSR2");
}

// The installation as designed: a plain handler, an empty mask, no flag but
// the restorer the C library adds (so no SA_RESTART), no old action asked
// for, and it succeeded. Empty if so, else what differs.
std::string installation_differs(const StraceLine &line)
{
    if (line.args.size() != 4) {
        return "not four arguments";
    }
    const auto action = struct_arg(line.args[1]);
    const auto field = [&action](const std::string &name) {
        const auto it = action.find(name);
        return it == action.end() ? std::string("(none)") : it->second;
    };
    std::set<std::string> flags = flags_arg(field("sa_flags"));
    flags.erase("SA_RESTORER");
    if (field("sa_handler").rfind("0x", 0) != 0) {
        return "handler " + field("sa_handler");
    }
    if (field("sa_mask") != "[]") {
        return "mask " + field("sa_mask");
    }
    if (!flags.empty()) {
        return "flags " + field("sa_flags");
    }
    if (line.args[2] != "NULL") {
        return "old action asked for: " + line.args[2];
    }
    if (line.args[3] != "8" || line.result != 0) {
        return "set size " + line.args[3] + " or a result that is not 0";
    }
    return {};
}

// The start-up calls, in order: the log opened for appending, the pipe,
// the installation for SIGUSR1, then for SIGUSR2, each found once and each
// installation for a user signal as designed, both with one handler. Nothing
// looks at the log's end before the installations: that waits for the first
// line, where a log whose reads block holds up only what its write would.
// Their descriptors go to `fds`.
::testing::AssertionResult starts_up_in_order(const StraceLines &trace, LogAndRelayFds &fds)
{
    std::vector<std::string> steps;
    std::string handler;
    bool installed = false;  // both: the start-up is over
    for (const auto &line : trace) {
        if (line.kind != StraceLine::Kind::call) {
            continue;
        }
        if (!installed && fds.log >= 0 && looks_at_log_end(line, fds.log)) {
            steps.emplace_back("log's end: " + line.name);
        } else if (installs_user_signal(line)) {
            if (const std::string why = installation_differs(line); !why.empty()) {
                return ::testing::AssertionFailure()
                       << "installation for " << line.args[0] << " not as designed: " << why;
            }
            const std::string this_handler = struct_arg(line.args[1])["sa_handler"];
            if (!handler.empty() && handler != this_handler) {
                return ::testing::AssertionFailure()
                       << "two handlers: " << handler << " and " << this_handler;
            }
            handler = this_handler;
            steps.push_back(line.args[0]);
            installed = installed || line.args[0] == "SIGUSR2";
        } else if (opens_log_for_appending(line)) {
            steps.emplace_back("open");
            fds.log = static_cast<int>(*line.result);
        } else if (const auto pipe = makes_pipe(line); pipe && fds.read_end < 0) {
            steps.emplace_back("pipe");
            fds.read_end = pipe->read_end;
            fds.write_end = pipe->write_end;
        }
    }
    const std::vector<std::string> designed = {"open", "pipe", "SIGUSR1", "SIGUSR2"};
    if (steps != designed) {
        return ::testing::AssertionFailure() << "start-up steps " << ::testing::PrintToString(steps)
                                             << ", not " << ::testing::PrintToString(designed);
    }
    return ::testing::AssertionSuccess();
}

// Every delivery goes in signal context from its "--- SIGUSRn" line to its
// rt_sigreturn, and nothing may happen there but one 1-byte write of the
// signal byte to the relay pipe's write end. Frames nest when the other
// signal interrupts a handler, so they are tracked on a stack. The number of
// frames goes to `frames`.
::testing::AssertionResult only_relay_writes_in_signal_context(const StraceLines &trace,
                                                               const LogAndRelayFds &fds,
                                                               int &frames)
{
    struct Frame {
        int signo;
        int writes;
    };
    std::vector<Frame> stack;
    frames = 0;
    for (const auto &line : trace) {
        if (line.kind == StraceLine::Kind::signal &&
            (line.name == "SIGUSR1" || line.name == "SIGUSR2")) {
            stack.push_back({line.name == "SIGUSR1" ? SIGUSR1 : SIGUSR2, 0});
            ++frames;
        } else if (stack.empty() || line.kind == StraceLine::Kind::exit ||
                   line.kind == StraceLine::Kind::signal) {
            continue;
        } else if (line.name == "rt_sigreturn") {
            if (stack.back().writes != 1) {
                return ::testing::AssertionFailure()
                       << "the handler of signal " << stack.back().signo << " made "
                       << stack.back().writes << " writes";
            }
            stack.pop_back();
        } else {
            const std::string byte(1, static_cast<char>(stack.back().signo));
            if (!is_call_on(line, "write", fds.write_end) || line.args.size() != 3 ||
                string_arg(line.args[1]) != byte || line.args[2] != "1") {
                return ::testing::AssertionFailure()
                       << "in the handler of signal " << stack.back().signo << ": " << line.name
                       << " " << ::testing::PrintToString(line.args);
            }
            ++stack.back().writes;
        }
    }
    if (!stack.empty()) {
        return ::testing::AssertionFailure() << stack.size() << " handlers never returned";
    }
    return ::testing::AssertionSuccess();
}

class Trace : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!on_path("strace")) {
            GTEST_SKIP() << "strace is not installed";
        }
        show_on_failure("strace's output", [this] { return read_file(trace_path()); });
        // strace runs inside the private /tmp, so it writes its trace there.
        svc = start({.wrapper = {"strace", "-xx", "-s", "64", "-o", "/tmp/strace.out", "--"},
                     .wrapper_forks = true});
    }

    std::string trace_path() const { return box.bound_dir() + "/strace.out"; }

    // Ends the service and returns its whole trace.
    StraceLines finish()
    {
        EXPECT_TRUE(killed_by(svc->terminate(), SIGTERM));
        return read_strace(trace_path());
    }

    std::optional<Service> svc;
};

TEST_F(Trace, StartupOpensLogThenPipeThenInstallsBothWithoutRestartOrOldAction)
{
    // Ready (both caught) is not yet in the loop: a SIGTERM sent then would
    // end it before its first read.
    ASSERT_TRUE(svc->wait_idle());
    const StraceLines trace = finish();
    LogAndRelayFds fds;
    ASSERT_TRUE(starts_up_in_order(trace, fds));
    // After the installations, only the emptying of the signal mask (a
    // parent may have left signals blocked) comes before the loop's first
    // (blocking) read of the read end.
    const auto installed = std::find_if(trace.begin(), trace.end(), [](const StraceLine &line) {
        return line.name == "rt_sigaction" && !line.args.empty() && line.args[0] == "SIGUSR2";
    });
    ASSERT_LT(installed - trace.begin() + 2, trace.end() - trace.begin());
    const StraceLine &mask = installed[1];
    EXPECT_TRUE(mask.name == "rt_sigprocmask" && mask.args.size() == 4 &&
                mask.args[0] == "SIG_SETMASK" && mask.args[1] == "[]" && mask.args[2] == "NULL" &&
                mask.args[3] == "8" && mask.result == 0)
        << mask.name << " " << ::testing::PrintToString(mask.args);
    EXPECT_TRUE(is_call_on(installed[2], "read", fds.read_end))
        << installed[2].name << " " << ::testing::PrintToString(installed[2].args);
}

TEST_F(Trace, EachDeliveryToAWaitingLoopIsOneRelayWriteThenOneLineWrite)
{
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(svc->wait_idle());
        expected += line_for(alternating_signal(i));
        ASSERT_TRUE(send_and_wait_for_line(*svc, watch, alternating_signal(i), expected.size()));
    }
    ASSERT_TRUE(svc->wait_idle());
    const StraceLines trace = finish();
    LogAndRelayFds fds;
    ASSERT_TRUE(starts_up_in_order(trace, fds));
    EXPECT_EQ(box.log(), expected);

    int frames = 0;
    EXPECT_TRUE(only_relay_writes_in_signal_context(trace, fds, frames));
    EXPECT_EQ(frames, 40);

    // The interrupted read is not restarted: it returns EINTR, and the next
    // read gets the byte. Each line then reaches the log in one write.
    std::string written;
    int line_writes = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto &line = trace[i];
        if (line.name == "rt_sigreturn") {
            EXPECT_TRUE(line.result == -1 && line.error == "EINTR")
                << "rt_sigreturn returned " << line.result.value_or(0) << " " << line.error;
            ASSERT_LT(i + 1, trace.size());
            EXPECT_TRUE(is_call_on(trace[i + 1], "read", fds.read_end) && trace[i + 1].result == 1)
                << trace[i + 1].name << " " << ::testing::PrintToString(trace[i + 1].args);
        }
        if (is_call_on(line, "write", fds.log) && line.args.size() == 3) {
            ++line_writes;
            const std::string body = string_arg(line.args[1]);
            written += body;
            EXPECT_TRUE(body == line_for(SIGUSR1) || body == line_for(SIGUSR2))
                << ::testing::PrintToString(body);
        }
    }
    EXPECT_EQ(line_writes, 40);
    EXPECT_EQ(written, expected);
}

TEST_F(Trace, BurstFromSeveralSendersStillRunsOnlyTheRelayWriteInSignalContext)
{
    (void)send_burst(svc->pid(), 3, 300);  // how many got through is the trace's to say
    ASSERT_TRUE(svc->wait_idle(30s));
    const StraceLines trace = finish();
    LogAndRelayFds fds;
    ASSERT_TRUE(starts_up_in_order(trace, fds));
    int frames = 0;
    EXPECT_TRUE(only_relay_writes_in_signal_context(trace, fds, frames));
    EXPECT_GE(frames, 1);
    // One line per handler run, each in one write.
    const auto line_writes = std::count_if(trace.begin(), trace.end(), [&](const StraceLine &line) {
        return is_call_on(line, "write", fds.log);
    });
    EXPECT_EQ(line_writes, frames);
}

// A waiting service blocks in read; it never polls. Over a second it makes
// no system call (the trace does not grow: strace writes each completed call
// as it happens) and is not scheduled at all.
TEST_F(Trace, WaitingServiceMakesNoSystemCallForASecond)
{
    ASSERT_TRUE(send_and_wait_for_line(*svc, watch, SIGUSR1, line_for(SIGUSR1).size()));
    ASSERT_EQ(box.log(), line_for(SIGUSR1));
    ASSERT_TRUE(svc->wait_idle());
    const std::size_t before = read_strace(trace_path()).size();
    const std::string switches = status_field(svc->pid(), "voluntary_ctxt_switches");
    const std::string preempted = status_field(svc->pid(), "nonvoluntary_ctxt_switches");
    std::this_thread::sleep_for(1s);  // the span observed, not a synchronisation
    EXPECT_EQ(read_strace(trace_path()).size(), before);
    EXPECT_EQ(status_field(svc->pid(), "voluntary_ctxt_switches"), switches);
    EXPECT_EQ(status_field(svc->pid(), "nonvoluntary_ctxt_switches"), preempted);
    EXPECT_TRUE(svc->is_idle());
}

}  // namespace
}  // namespace siglog_test
