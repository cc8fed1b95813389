// Black-box behaviour of the service: the real executable, real signals, a
// private /tmp for every case.
#include "sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

class Logging : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox_unavailable().empty()) {
            GTEST_SKIP() << sandbox_unavailable();
        }
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "service stderr:\n" << read_file(box.err_path());
        }
    }

    // One round trip, then the log must be exactly `expected`.
    void round_trip(const Service &svc, int signo, std::string &expected)
    {
        ASSERT_TRUE(siglog_test::round_trip(svc, box, signo, expected))
            << "no line for signal " << signo;
        ASSERT_EQ(box.log(), expected);
    }

    void expect_silent()
    {
        EXPECT_EQ(read_file(box.out_path()), "");
        EXPECT_EQ(read_file(box.err_path()), "");
    }

    Sandbox box;
};

TEST_F(Logging, FreshStartCreatesEmptyLogAndFirstSignalAddsOneLine)
{
    ASSERT_FALSE(std::filesystem::exists(box.log_path()));
    Service svc(box);
    ASSERT_TRUE(std::filesystem::is_regular_file(box.log_path()));
    EXPECT_EQ(box.log(), "");
    std::string expected;
    round_trip(svc, SIGUSR1, expected);
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), "Received signal 10\n");
    expect_silent();
}

TEST_F(Logging, ExistingContentIsKeptAndAppendedTo)
{
    // The last old line has no newline: new lines go right after it.
    const std::string old = "kept line\nunfinished";
    write_file(box.log_path(), old);
    Service svc(box);
    std::string expected = old;
    round_trip(svc, SIGUSR2, expected);
    round_trip(svc, SIGUSR1, expected);
    EXPECT_EQ(box.log(), "kept line\nunfinishedReceived signal 12\nReceived signal 10\n");
}

// Each delivery interrupts the loop while it waits in read: the interrupted
// read yields nothing and the next one the byte, so exactly one line each.
TEST_F(Logging, DeliveriesToAnIdleServiceGiveOneLineEachInOrder)
{
    Service svc(box);
    std::string expected;
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR2, SIGUSR1}) {
        ASSERT_TRUE(svc.wait_idle());
        round_trip(svc, signo, expected);
    }
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), "Received signal 10\nReceived signal 12\n"
                         "Received signal 12\nReceived signal 10\n");
    expect_silent();
}

TEST_F(Logging, LongRunOfAlternatingRoundTripsIsExact)
{
    Service svc(box);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        round_trip(svc, i % 2 == 0 ? SIGUSR1 : SIGUSR2, expected);
        if (HasFatalFailure()) {
            FAIL() << "at round trip " << i;
        }
    }
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), expected);
    expect_silent();
}

// Several senders at once: deliveries of one signal may merge, but every
// line is whole, none is invented, at least one is written, and the service
// still answers afterwards.
TEST_F(Logging, BurstFromSeveralSendersGivesOnlyIntactLines)
{
    Service svc(box);
    constexpr int kSenders = 4;
    constexpr int kEach = 5000;
    std::atomic<long> sent10{0};
    std::atomic<long> sent12{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    senders.reserve(kSenders);
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int signo = (i + t) % 2 == 0 ? SIGUSR1 : SIGUSR2;
                if (kill(svc.pid(), signo) != 0) {
                    failed = true;
                    return;
                }
                ++(signo == SIGUSR1 ? sent10 : sent12);
            }
        });
    }
    for (auto &sender : senders) {
        sender.join();
    }
    ASSERT_FALSE(failed);
    ASSERT_TRUE(svc.wait_idle());

    const std::string log = box.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), '\n');
    long got10 = 0;
    long got12 = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at) + 1;
        const std::string line = log.substr(at, end - at);
        if (line == line_for(SIGUSR1)) {
            ++got10;
        } else if (line == line_for(SIGUSR2)) {
            ++got12;
        } else {
            FAIL() << "torn or foreign line at offset " << at << ": " << line;
        }
        at = end;
    }
    EXPECT_GE(got10 + got12, 1);
    EXPECT_LE(got10, sent10.load());
    EXPECT_LE(got12, sent12.load());

    std::string expected = log;
    round_trip(svc, SIGUSR2, expected);
    expect_silent();
}

TEST_F(Logging, SigtermEndsIdleServiceWithEveryEarlierLineInTheFile)
{
    Service svc(box);
    std::string expected;
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) {
        round_trip(svc, signo, expected);
    }
    ASSERT_TRUE(svc.wait_idle());
    svc.signal(SIGTERM);
    const auto status = svc.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(box.log(), expected);
    expect_silent();
}

// The handler must never wait for room in the relay pipe: the only thread
// that could drain it is the one the handler interrupted. Fixture: the log is
// a FIFO that nobody reads, so the loop blocks writing a line; the relay pipe
// is then filled to the brim through /proc. A delivery now finds it full. A
// handler that waited would hang the service for good; a sound one drops the
// byte, and the service goes on once the log is read again.
TEST_F(Logging, HandlerNeverWaitsForRoomInAFullRelayPipe)
{
    ASSERT_EQ(mkfifo(box.log_path().c_str(), 0600), 0);
    const int log_reader = open(box.log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log_reader, 0);
    Service svc(box);

    const std::string relay =
        "/proc/" + std::to_string(svc.pid()) + "/fd/" + std::to_string(svc.relay_write_fd());
    const int filler = open(relay.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const auto fill = [&] {
        const char bytes[4096] = {};
        while (write(filler, bytes, sizeof bytes) > 0 || write(filler, bytes, 1) > 0) {
        }
        return errno == EAGAIN;
    };
    // The loop turns these bytes (signal "0") into lines until the FIFO is
    // full, then blocks in write(2) on the log; top the relay pipe up again.
    ASSERT_TRUE(fill());
    ASSERT_TRUE(wait_until([&] {
        const auto call = svc.blocked_syscall();
        return call && call->first == SYS_write && call->second != svc.relay_write_fd();
    })) << "the loop never blocked on the full log";
    ASSERT_TRUE(fill());

    svc.signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return !signal_pending(svc.pid(), SIGUSR1); }));

    // Read the log again: the service drains everything and waits once more,
    // and a later SIGUSR2 gets its line.
    std::string seen;
    const auto drain = [&] {
        char buf[65536];
        ssize_t n = 0;
        while ((n = read(log_reader, buf, sizeof buf)) > 0) {
            seen.append(buf, static_cast<std::size_t>(n));
        }
    };
    ASSERT_TRUE(wait_until(
        [&] {
            drain();
            return svc.is_idle();
        },
        20s))
        << "service hung: a handler waited on the full relay pipe";
    svc.signal(SIGUSR2);
    ASSERT_TRUE(wait_until([&] {
        drain();
        return seen.find(line_for(SIGUSR2)) != std::string::npos;
    })) << "no line for a SIGUSR2 sent after the relay pipe was drained";
    close(filler);
    close(log_reader);
}

}  // namespace
}  // namespace siglog_test
