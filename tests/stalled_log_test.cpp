// A log on a file system whose server stops answering: reads or writes of it
// left waiting (the kit's FUSE file system holds them until the case lets
// them go). Whatever the log's reads do, the service must become ready; its
// first line may wait, but only where a write of it would, and a delivery
// meanwhile must not end it, nor, where the server fails the interrupted
// read with EINTR, cost the newline. Once the file system answers, the lines
// land whole, the first after a newline, since the old content is
// unterminated.
#include "child.hpp"
#include "fuse_fs.hpp"
#include "service_test.hpp"

#include <sys/syscall.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

struct StallRow {
    const char *name;
    FuseFs::Kind blocked;
    long waits_in;  // the system call the first line waits in
    FuseFs::OnInterrupt on_interrupt = FuseFs::OnInterrupt::wait;
};

void PrintTo(const StallRow &row, std::ostream *out) { *out << row.name; }

using StalledLog = ServiceTestWithParam<StallRow>;

TEST_P(StalledLog, HandlersAreInstalledAndTheFirstLineWaitsAsItsWriteWould)
{
    const StallRow &row = GetParam();
    if (const std::string why = fuse_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The service first, so that it goes last: the file system answers what
    // it holds as it goes, and the service can then be killed and reaped.
    std::optional<Service> svc;
    FuseFs fs(4096);
    const std::string old = "kept line\nunfinished";
    fs.add_file("mylog.txt", old);
    fs.block(row.blocked, row.on_interrupt);
    try {
        svc = start({.wait_ready = false, .faults = {.tmp_fs = fs.mount()}});
    } catch (const StartError &refused) {
        if (refused.step() != ChildStep::private_tmp) {
            throw;
        }
        GTEST_SKIP() << "a FUSE file system cannot be mounted here: " << refused.what();
    }
    ASSERT_TRUE(svc->wait_ready()) << "the start waits on the log";

    svc->signal(SIGUSR1);
    ASSERT_TRUE(wait_until("the first line's request held by the file system",
                           [&] { return fs.waiting() == 1; }));
    const long waits_in = svc->blocked_syscall().value_or(std::pair<long, long>{-1, -1}).first;
    EXPECT_EQ(waits_in, row.waits_in) << "the system call the first line waits in (-1: none)";
    // Caught: its line follows once the file system answers. A read it
    // interrupts, and which fails, is made again.
    svc->signal(SIGUSR1);
    const std::size_t failed = row.on_interrupt == FuseFs::OnInterrupt::fail ? 1 : 0;
    ASSERT_TRUE(wait_until([&] {
        if (fs.interrupted() == failed && fs.waiting() == 1) {
            return Outcome::success();
        }
        return Outcome::failure(std::to_string(fs.interrupted()) + " of its requests failed (" +
                                std::to_string(failed) + " expected), " +
                                std::to_string(fs.waiting()) + " held (1 expected)");
    }));

    fs.release();
    ASSERT_TRUE(svc->wait_idle());
    const std::string line = line_for(SIGUSR1);
    EXPECT_EQ(fs.content("mylog.txt"), old + "\n" + line + line);
    EXPECT_EQ(fs.writes("mylog.txt"), (std::vector<std::size_t>{1, line.size(), line.size()}));
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, StalledLog,
    ::testing::Values(
        StallRow{.name = "Reads", .blocked = FuseFs::Kind::reads, .waits_in = SYS_pread64},
        StallRow{.name = "Writes", .blocked = FuseFs::Kind::writes, .waits_in = SYS_write},
        StallRow{.name = "ReadsFailedWhenInterrupted",
                 .blocked = FuseFs::Kind::reads,
                 .waits_in = SYS_pread64,
                 .on_interrupt = FuseFs::OnInterrupt::fail}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace siglog_test
