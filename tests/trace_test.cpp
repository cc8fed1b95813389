// The service's system calls, read with strace: the start-up order and the
// handler's installation, the only call made in signal context, one write
// per log line, and no call at all while it waits.
#include "proc.hpp"
#include "service_test.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// strace -xx prints every string byte as \xNN.
std::string hex(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        char buf[5];
        (void)std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

struct Descriptors {
    int log = -1;
    int read_end = -1;
    int write_end = -1;
};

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
        StartOptions options;
        // strace runs inside the private /tmp, so it writes its trace there.
        options.wrapper = {"strace", "-xx", "-s", "64", "-o", "/tmp/strace.out", "--"};
        svc = std::make_unique<Service>(box, options);
    }

    std::vector<std::string> lines() const
    {
        std::istringstream in(read_file(box.tmp() + "/strace.out"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // Ends the service and returns its whole trace.
    std::vector<std::string> finish()
    {
        EXPECT_TRUE(killed_by(svc->terminate(), SIGTERM));
        return lines();
    }

    // The start-up calls, in order: the log opened for appending, the pipe,
    // the installation for SIGUSR1, then for SIGUSR2. Fails the test unless
    // each is found once, in that order.
    static Descriptors startup(const std::vector<std::string> &trace)
    {
        const std::regex open_log(
            "^openat\\(AT_FDCWD, \"" +
            std::regex_replace(hex("/tmp/mylog.txt"), std::regex("\\\\"), "\\\\") +
            "\", O_WRONLY\\|O_CREAT\\|O_APPEND, 0666\\) += (\\d+)$");
        const std::regex make_pipe(R"(^pipe2?\(\[(\d+), (\d+)\](, 0)?\) += 0$)");
        const std::regex install(
            R"(^rt_sigaction\((SIGUSR[12]), \{sa_handler=(0x[0-9a-f]+), sa_mask=\[\], sa_flags=SA_RESTORER, sa_restorer=0x[0-9a-f]+\}, NULL, 8\) += 0$)");
        Descriptors fds;
        std::vector<std::string> steps;
        std::string handler;
        std::smatch m;
        for (const auto &line : trace) {
            if (line.find("SIGUSR") != std::string::npos && line.rfind("rt_sigaction(", 0) == 0 &&
                !std::regex_match(line, install)) {
                ADD_FAILURE() << "installation not as designed: " << line;
            }
            if (std::regex_match(line, m, open_log)) {
                steps.emplace_back("open");
                fds.log = std::stoi(m[1]);
            } else if (std::regex_match(line, m, make_pipe) && fds.read_end < 0) {
                steps.emplace_back("pipe");
                fds.read_end = std::stoi(m[1]);
                fds.write_end = std::stoi(m[2]);
            } else if (std::regex_match(line, m, install)) {
                steps.push_back(m[1]);
                EXPECT_TRUE(handler.empty() || handler == m[2]) << "two handlers: " << line;
                handler = m[2];
            }
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"open", "pipe", "SIGUSR1", "SIGUSR2"}));
        return fds;
    }

    std::unique_ptr<Service> svc;
};

TEST_F(Trace, StartupOpensLogThenPipeThenInstallsBothWithoutRestartOrOldAction)
{
    // Ready (both caught) is not yet in the loop: a SIGTERM sent then would
    // end it before its first read.
    ASSERT_TRUE(svc->wait_idle());
    const auto trace = finish();
    const Descriptors fds = startup(trace);
    ASSERT_FALSE(HasFailure());
    // After the installations, only the emptying of the signal mask (a
    // parent may have left signals blocked) comes before the loop's first
    // (blocking) read of the read end.
    std::size_t at = 0;
    while (at < trace.size() && trace[at].rfind("rt_sigaction(SIGUSR2", 0) != 0) {
        ++at;
    }
    ASSERT_LT(at + 2, trace.size());
    EXPECT_EQ(trace[at + 1], "rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0");
    EXPECT_EQ(trace[at + 2].rfind("read(" + std::to_string(fds.read_end) + ", ", 0), 0U)
        << trace[at + 2];
}

// Every delivery goes in signal context from its "--- SIGUSRn" line to its
// rt_sigreturn, and nothing may happen there but one 1-byte write of the
// signal byte to the relay pipe's write end. Frames nest when the other
// signal interrupts a handler, so they are tracked on a stack. Returns the
// number of frames.
int expect_only_relay_writes_in_signal_context(const std::vector<std::string> &trace,
                                               const Descriptors &fds)
{
    int frames = 0;
    const std::regex delivery(R"(^--- (SIGUSR[12]) \{.*\} ---$)");
    struct Frame {
        int signo;
        int writes;
    };
    std::vector<Frame> stack;
    std::smatch m;
    for (const auto &line : trace) {
        if (std::regex_match(line, m, delivery)) {
            stack.push_back({m[1] == "SIGUSR1" ? SIGUSR1 : SIGUSR2, 0});
            ++frames;
        } else if (stack.empty() || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
            continue;
        } else if (line.rfind("rt_sigreturn(", 0) == 0) {
            EXPECT_EQ(stack.back().writes, 1) << "handler of " << stack.back().signo;
            stack.pop_back();
        } else {
            const std::string write = "write(" + std::to_string(fds.write_end) + ", \"" +
                                      hex(std::string(1, static_cast<char>(stack.back().signo))) +
                                      "\", 1)";
            EXPECT_EQ(line.rfind(write, 0), 0U)
                << "in the handler of signal " << stack.back().signo << ": " << line;
            ++stack.back().writes;
        }
    }
    EXPECT_TRUE(stack.empty());
    return frames;
}

TEST_F(Trace, EachDeliveryToAWaitingLoopIsOneRelayWriteThenOneLineWrite)
{
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(svc->wait_idle());
        ASSERT_TRUE(send_and_wait_for_line(*svc, watch, alternating_signal(i), expected));
    }
    ASSERT_TRUE(svc->wait_idle());
    const auto trace = finish();
    const Descriptors fds = startup(trace);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(box.log(), expected);

    EXPECT_EQ(expect_only_relay_writes_in_signal_context(trace, fds), 40);

    // The interrupted read is not restarted: it returns EINTR, and the next
    // read gets the byte. Each line then reaches the log in one write.
    const std::string rd = "read(" + std::to_string(fds.read_end) + ", ";
    const std::string to_log = "write(" + std::to_string(fds.log) + ", \"";
    std::string written;
    int line_writes = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto &line = trace[i];
        if (line.rfind("rt_sigreturn(", 0) == 0) {
            EXPECT_NE(line.find("= -1 EINTR"), std::string::npos) << line;
            ASSERT_LT(i + 1, trace.size());
            EXPECT_EQ(trace[i + 1].rfind(rd, 0), 0U) << trace[i + 1];
            EXPECT_NE(trace[i + 1].find("= 1"), std::string::npos) << trace[i + 1];
        }
        if (line.rfind(to_log, 0) == 0) {
            ++line_writes;
            const std::string body =
                line.substr(to_log.size(), line.find('"', to_log.size()) - to_log.size());
            written += body;
            EXPECT_TRUE(body == hex(line_for(SIGUSR1)) || body == hex(line_for(SIGUSR2))) << line;
        }
    }
    EXPECT_EQ(line_writes, 40);
    EXPECT_EQ(written, hex(expected));
}

TEST_F(Trace, BurstFromSeveralSendersStillRunsOnlyTheRelayWriteInSignalContext)
{
    (void)send_burst(svc->pid(), 3, 300);  // how many got through is the trace's to say
    ASSERT_TRUE(svc->wait_idle(30s));
    const auto trace = finish();
    const Descriptors fds = startup(trace);
    ASSERT_FALSE(HasFailure());
    const int frames = expect_only_relay_writes_in_signal_context(trace, fds);
    EXPECT_GE(frames, 1);
    // One line per handler run, each in one write.
    const std::string to_log = "write(" + std::to_string(fds.log) + ", ";
    const auto line_writes =
        std::count_if(trace.begin(), trace.end(),
                      [&](const std::string &line) { return line.rfind(to_log, 0) == 0; });
    EXPECT_EQ(line_writes, frames);
}

// A waiting service blocks in read; it never polls. Over a second it makes
// no system call (the trace does not grow: strace writes each completed call
// as it happens) and is not scheduled at all.
TEST_F(Trace, WaitingServiceMakesNoSystemCallForASecond)
{
    svc->signal(SIGUSR1);
    ASSERT_TRUE(watch.wait_for_size(line_for(SIGUSR1).size()));
    ASSERT_EQ(box.log(), line_for(SIGUSR1));
    ASSERT_TRUE(svc->wait_idle());
    const std::size_t before = lines().size();
    const std::string switches = status_field(svc->pid(), "voluntary_ctxt_switches");
    const std::string preempted = status_field(svc->pid(), "nonvoluntary_ctxt_switches");
    std::this_thread::sleep_for(1s);  // the span observed, not a synchronisation
    EXPECT_EQ(lines().size(), before);
    EXPECT_EQ(status_field(svc->pid(), "voluntary_ctxt_switches"), switches);
    EXPECT_EQ(status_field(svc->pid(), "nonvoluntary_ctxt_switches"), preempted);
    EXPECT_TRUE(svc->is_idle());
}

}  // namespace
}  // namespace siglog_test
