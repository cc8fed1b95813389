// Black-box behaviour of the service: the real executable, real signals, a
// private /tmp for every case. Here the log itself: its lines, their order,
// what was there before, bursts, SIGTERM, one write a line, and a handler
// that never waits on the relay pipe.
#include "child.hpp"
#include "fill_up.hpp"
#include "fuse_fs.hpp"
#include "owned_fd.hpp"
#include "proc.hpp"
#include "service_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

using Logging = ServiceTest;

TEST_F(Logging, FreshStartCreatesEmptyLogAndFirstSignalAddsOneLine)
{
    ASSERT_FALSE(std::filesystem::exists(box.log_path()));
    const Service svc = start();
    ASSERT_TRUE(std::filesystem::is_regular_file(box.log_path()));
    EXPECT_EQ(box.log(), "");
    const std::string expected = line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), "Received signal 10\n");
    EXPECT_TRUE(silent());
}

TEST_F(Logging, ExistingContentIsKeptAndAppendedTo)
{
    const std::string old = "kept line\n";
    write_file(box.log_path(), old);
    const Service svc = start();
    std::string expected = old + line_for(SIGUSR2);
    ASSERT_TRUE(round_trip(svc, SIGUSR2, expected));
    expected += line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    EXPECT_EQ(box.log(), "kept line\nReceived signal 12\nReceived signal 10\n");
}

// The last old line has no newline: the first new line goes on a line of its
// own, and nothing else is added.
TEST_F(Logging, AnUnterminatedOldLineIsEndedBeforeTheFirstNewOne)
{
    write_file(box.log_path(), "kept line\nunfinished");
    const Service svc = start();
    std::string expected = "kept line\nunfinished\n" + line_for(SIGUSR2);
    ASSERT_TRUE(round_trip(svc, SIGUSR2, expected));
    expected += line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    EXPECT_EQ(box.log(), "kept line\nunfinished\nReceived signal 12\nReceived signal 10\n");
}

// Each delivery interrupts the loop while it waits in read: the interrupted
// read yields nothing and the next one the byte, so exactly one line each.
TEST_F(Logging, DeliveriesToAnIdleServiceGiveOneLineEachInOrder)
{
    const Service svc = start();
    std::string expected;
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR2, SIGUSR1}) {
        ASSERT_TRUE(svc.wait_idle());
        expected += line_for(signo);
        ASSERT_TRUE(round_trip(svc, signo, expected));
    }
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), "Received signal 10\nReceived signal 12\n"
                         "Received signal 12\nReceived signal 10\n");
    EXPECT_TRUE(silent());
}

TEST_F(Logging, LongRunOfAlternatingRoundTripsIsExact)
{
    const Service svc = start();
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += line_for(alternating_signal(i));
        ASSERT_TRUE(round_trip(svc, alternating_signal(i), expected)) << "at round trip " << i;
    }
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_EQ(box.log(), expected);
    EXPECT_TRUE(silent());
}

// Several senders at once: deliveries of one signal may merge, but every
// line is whole, none is invented, at least one is written, and the service
// still answers afterwards.
TEST_F(Logging, BurstFromSeveralSendersGivesOnlyIntactLines)
{
    const Service svc = start();
    const SendCounts sent = send_burst(svc.pid(), 4, 5000);
    ASSERT_FALSE(sent.failed);
    ASSERT_TRUE(svc.wait_idle());

    const std::string log = box.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), '\n');
    const LineTally got = tally_lines(log);
    if (got.bad > 0) {
        FAIL() << "torn or foreign line at offset " << got.first_bad_at << ": " << got.first_bad;
    }
    EXPECT_GE(got.usr1 + got.usr2, 1);
    EXPECT_LE(got.usr1, sent.usr1);
    EXPECT_LE(got.usr2, sent.usr2);

    const std::string expected = log + line_for(SIGUSR2);
    ASSERT_TRUE(round_trip(svc, SIGUSR2, expected));
    EXPECT_TRUE(silent());
}

TEST_F(Logging, SigtermEndsIdleServiceWithEveryEarlierLineInTheFile)
{
    Service svc = start();
    std::string expected;
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) {
        expected += line_for(signo);
        ASSERT_TRUE(round_trip(svc, signo, expected));
    }
    ASSERT_TRUE(svc.wait_idle());
    ASSERT_TRUE(killed_by(svc.terminate(), SIGTERM));
    EXPECT_EQ(box.log(), expected);
    EXPECT_TRUE(silent());
}

// stdio sizes a stream's buffer by the file's st_blksize, and a file system
// may report as little as 8: a line written through a stream would go out in
// pieces ("Received", " signal ", "10\n"), which a reader, or a failure
// between them, can split. Each line must be one write whatever it reports.
TEST_F(Logging, OnAFileSystemOfTinyBlocksEachLineIsOneWrite)
{
    if (const std::string why = fuse_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    FuseFs fs(8);
    std::optional<Service> svc;
    try {
        svc = start({.faults = {.tmp_fs = fs.mount()}});
    } catch (const StartError &refused) {
        if (refused.step() != ChildStep::private_tmp) {
            throw;
        }
        GTEST_SKIP() << "a FUSE file system cannot be mounted here: " << refused.what();
    }
    struct stat st = {};
    ASSERT_EQ(stat((svc->tmp_via_proc() + "/mylog.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_blksize, 8);
    std::string expected;
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) {
        expected += line_for(signo);
        svc->signal(signo);
        ASSERT_TRUE(svc->wait_idle());
    }
    EXPECT_EQ(fs.content("mylog.txt"), expected);
    EXPECT_EQ(fs.writes("mylog.txt"), (std::vector<std::size_t>{19, 19, 19}));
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
    const OwnedFd log_reader(open(box.log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(log_reader.valid());
    const Service svc = start();

    const std::string relay = proc_path(svc.pid(), "fd/" + std::to_string(svc.relay_write_fd()));
    const OwnedFd filler(open(relay.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler.valid());
    // The loop turns these bytes (signal "102", an 'f') into lines until the
    // FIFO is full, then blocks in write(2) on the log; top the relay pipe up
    // again.
    ASSERT_EQ(fill(filler.get()), EAGAIN);
    ASSERT_TRUE(wait_until("the loop blocked in write(2) on the full log", [&] {
        const auto call = svc.blocked_syscall();
        return call && call->first == SYS_write && call->second != svc.relay_write_fd();
    }));
    ASSERT_EQ(fill(filler.get()), EAGAIN);

    svc.signal(SIGUSR1);
    ASSERT_TRUE(wait_until("SIGUSR1 no longer pending",
                           [&] { return !signal_pending(svc.pid(), SIGUSR1); }));

    // Read the log again: the service drains everything and waits once more,
    // and a later SIGUSR2 gets its line.
    std::string seen;
    const auto drain = [&] {
        char buf[65536];
        ssize_t n = 0;
        while ((n = read(log_reader.get(), buf, sizeof buf)) > 0) {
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
    ASSERT_TRUE(wait_until("a line for SIGUSR2 in what the FIFO gave", [&] {
        drain();
        return seen.find(line_for(SIGUSR2)) != std::string::npos;
    })) << "no line for a SIGUSR2 sent after the relay pipe was drained";
}

}  // namespace
}  // namespace siglog_test
