// Black-box behaviour of the service: the real executable, real signals, a
// private /tmp for every case.
#include "child.hpp"
#include "fill_up.hpp"
#include "fuse_fs.hpp"
#include "loop_ext4.hpp"
#include "owned_fd.hpp"
#include "proc.hpp"
#include "programs.hpp"
#include "service_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

class Logging : public ServiceTest {
protected:
    // Nothing on stdout or stderr so far.
    ::testing::AssertionResult silent() const
    {
        const std::string out = read_file(box.out_path());
        const std::string err = read_file(box.err_path());
        if (!out.empty() || !err.empty()) {
            return ::testing::AssertionFailure() << "stdout: " << ::testing::PrintToString(out)
                                                 << ", stderr: " << ::testing::PrintToString(err);
        }
        return ::testing::AssertionSuccess();
    }
};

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

// A parent that uses signalfd or sigwait blocks the user signals, and the
// mask survives exec: the service must unblock them once its handlers are in
// place, and a signal sent while they were still blocked is logged, not lost.
TEST_F(Logging, SignalsBlockedByTheParentAreUnblockedAndOneSentMeanwhileIsLogged)
{
    const Service svc = start({.faults = {.blocked = {SIGUSR1, SIGUSR2}, .pending = {SIGUSR2}}});
    ASSERT_TRUE(svc.wait_idle()) << "the signal sent while blocked was never handled";
    EXPECT_FALSE(signal_blocked(svc.pid(), SIGUSR1));
    EXPECT_FALSE(signal_blocked(svc.pid(), SIGUSR2));
    std::string expected = line_for(SIGUSR2);
    ASSERT_EQ(box.log(), expected);
    expected += line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    EXPECT_TRUE(silent());
}

// What a parent leaves besides: other signals blocked (then kill would do
// nothing), or ignored (nohup's SIGHUP). The whole mask is emptied once the
// handlers are in place; what each signal does is kept as inherited.
struct Inherited {
    const char *name;
    Faults faults;
    int sent;
    bool ends;  // it dies by `sent`; else it goes on logging
};

void PrintTo(const Inherited &row, std::ostream *out) { *out << row.name; }

using InheritedSignals = ServiceTestWithParam<Inherited>;

TEST_P(InheritedSignals, BlockedOnesAreUnblockedAndIgnoredOnesStayIgnored)
{
    const Inherited &row = GetParam();
    Service svc = start({.faults = row.faults});
    ASSERT_TRUE(svc.wait_idle());
    EXPECT_TRUE(mask_empty(svc.pid()));
    svc.signal(row.sent);
    if (row.ends) {
        ASSERT_TRUE(killed_by(svc.wait_exit(), row.sent));
        return;
    }
    const std::string expected = line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    EXPECT_TRUE(signal_ignored(svc.pid(), row.sent));
    ASSERT_TRUE(killed_by(svc.terminate(), SIGTERM));
}

Faults stop_signals_blocked() { return {.blocked = {SIGTERM, SIGHUP, SIGINT}}; }

INSTANTIATE_TEST_SUITE_P(FromTheParent, InheritedSignals,
                         ::testing::Values(Inherited{.name = "BlockedSigtermEndsIt",
                                                     .faults = stop_signals_blocked(),
                                                     .sent = SIGTERM,
                                                     .ends = true},
                                           Inherited{.name = "BlockedSighupEndsIt",
                                                     .faults = stop_signals_blocked(),
                                                     .sent = SIGHUP,
                                                     .ends = true},
                                           Inherited{.name = "BlockedSigintEndsIt",
                                                     .faults = stop_signals_blocked(),
                                                     .sent = SIGINT,
                                                     .ends = true},
                                           Inherited{.name = "IgnoredSighupStaysIgnored",
                                                     .faults = {.ignored = {SIGHUP}},
                                                     .sent = SIGHUP,
                                                     .ends = false}),
                         [](const auto &test) { return std::string(test.param.name); });

// Started with 0, 1 and 2 closed, the log must not become one of them (a
// report on stderr, or anything written to 0 or 1, would land in it): they
// are opened on /dev/null first.
TEST_F(Logging, WithStandardDescriptorsClosedTheLogIsNoneOfThem)
{
    const Service svc = start({.faults = {.closed_fds = {0, 1, 2}}});
    for (const int fd : {0, 1, 2}) {
        const std::string link = proc_path(svc.pid(), "fd/" + std::to_string(fd));
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(link, ec), "/dev/null") << "descriptor " << fd;
    }
    std::string expected = line_for(SIGUSR1);
    ASSERT_TRUE(round_trip(svc, SIGUSR1, expected));
    expected += line_for(SIGUSR2);
    ASSERT_TRUE(round_trip(svc, SIGUSR2, expected));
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

// A disk that fills up: the line that reaches the last free bytes is written
// in part (a short write). The service must change the file only by
// appending: the part of its line that landed stays, the rest is appended
// once there is room, before any later line, and a line that found no room
// at all leaves the file byte for byte as it was, whatever its end (someone
// else's unterminated text included, which the first line that finds room
// puts a newline after). It must manage that without /proc, without the
// right to read the log, and on an append-only file.
enum class Host { tmpfs, proc_hidden, write_only, append_only_ext4 };

struct DiskRow {
    const char *name;
    std::string tail;  // how the old content ends
    long leftover;     // bytes still free in its last block once the disk is full
    Host host = Host::tmpfs;
    std::string during;  // what the log holds after the old content while full
    std::string after;   // and once there is room again, three signals later
};

void PrintTo(const DiskRow &row, std::ostream *out) { *out << row.name; }

std::vector<DiskRow> disk_rows()
{
    const std::string line10 = "Received signal 10\n";
    const std::string line12 = "Received signal 12\n";
    // The three lines sent once there is room.
    const std::string later = line12 + line10 + line12;
    return {
        {.name = "NoRoom", .tail = "\n", .leftover = 0, .during = "", .after = later},
        {.name = "RoomForOneByte",
         .tail = "\n",
         .leftover = 1,
         .during = "R",
         .after = line10 + later},
        {.name = "RoomForSeven",
         .tail = "\n",
         .leftover = 7,
         .during = "Receive",
         .after = line10 + later},
        {.name = "RoomForAllButTheNewline",
         .tail = "\n",
         .leftover = 18,
         .during = "Received signal 10",
         .after = line10 + later},
        // Someone else's unterminated text, and what a SIGXFSZ death leaves:
        // a line that wrote nothing must not touch them.
        {.name = "ForeignTailNoRoom",
         .tail = "...ERROR",
         .leftover = 0,
         .during = "",
         .after = "\n" + later},
        {.name = "TornTailNoRoom",
         .tail = "Received signal 1",
         .leftover = 0,
         .during = "",
         .after = "\n" + later},
        {.name = "ProcHidden",
         .tail = "\n",
         .leftover = 7,
         .host = Host::proc_hidden,
         .during = "Receive",
         .after = line10 + later},
        {.name = "WriteOnlyLog",
         .tail = "\n",
         .leftover = 7,
         .host = Host::write_only,
         .during = "Receive",
         .after = line10 + later},
        // A log the service may not read is left as it is.
        {.name = "WriteOnlyLogForeignTailNoRoom",
         .tail = "...ERROR",
         .leftover = 0,
         .host = Host::write_only,
         .during = "",
         .after = later},
        {.name = "AppendOnlyExt4",
         .tail = "\n",
         .leftover = 7,
         .host = Host::append_only_ext4,
         .during = "Receive",
         .after = line10 + later},
    };
}

// The log is the old content and then `gained`. A failure shows what
// follows the old content, or the log's end if the old content changed,
// rather than pages of it.
::testing::AssertionResult holds(const std::string &log, const std::string &old,
                                 const std::string &gained)
{
    if (log.compare(0, old.size(), old) != 0) {
        const std::size_t end = log.size() < 40 ? 0 : log.size() - 40;
        return ::testing::AssertionFailure() << "the old content changed; the log now ends in "
                                             << ::testing::PrintToString(log.substr(end));
    }
    if (log.substr(old.size()) != gained) {
        return ::testing::AssertionFailure()
               << "after the old content: " << ::testing::PrintToString(log.substr(old.size()))
               << ", not " << ::testing::PrintToString(gained);
    }
    return ::testing::AssertionSuccess();
}

// The service on a file system of a few blocks, its files reached through
// its root in /proc: a tmpfs, or, where the log must carry chattr +a or
// outlive the service (a tmpfs mounted for the service goes with its
// process), an ext4 on a loop device.
class SmallDisk : public ServiceTest {
protected:
    // The service started on the disk as the case's prepare() asks, unless
    // that skips.
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (!IsSkipped()) {
            prepare();
        }
        if (!IsSkipped()) {
            start_service();
        }
    }

    // The disk and the old log the row asks for, set in `options`; may skip.
    virtual void prepare() = 0;

    // /tmp on an ext4 instead; skips the case where none can be made here.
    void use_ext4()
    {
        if (const std::string why = loop_ext4_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ext4 = std::make_unique<LoopExt4>(box.out_path() + ".ext4", 1024);
        options.faults.tmp_fs = ext4->mount();
        block = LoopExt4::kBlockSize;
    }

    // Old content that ends in `tail`, `leftover` bytes short of a block
    // boundary.
    std::string old_content(long leftover, const std::string &tail) const
    {
        return std::string(static_cast<std::size_t>(2 * block - leftover) - tail.size(), 'o') +
               tail;
    }

    void start_service()
    {
        svc = start(options);
        log_path = svc->tmp_via_proc() + "/mylog.txt";
        filler = svc->tmp_via_proc() + "/filler";
    }

    StartOptions options{.faults = {.tmp_fs = small_tmpfs("64k")}};
    long block = sysconf(_SC_PAGESIZE);
    std::unique_ptr<LoopExt4> ext4;  // outlives the services, which have it mounted
    std::optional<Service> svc;
    std::string log_path;
    std::string filler;
};

class FullDisk : public SmallDisk, public ::testing::WithParamInterface<DiskRow> {
protected:
    // The log the old content ending `leftover` bytes short of a block
    // boundary, set up as the row's host asks. Skips where that host cannot
    // be made here.
    void prepare() override
    {
        const DiskRow &row = GetParam();
        InitialLog initial;
        switch (row.host) {
        case Host::tmpfs:
            break;
        case Host::proc_hidden:
            options.faults.hidden_dirs = {"/proc"};
            break;
        case Host::write_only:
            initial.mode = 0200;
            options.faults.no_capabilities = true;  // as root, too, the mode must hold
            break;
        case Host::append_only_ext4:
            use_ext4();
            initial.append_only = true;
            break;
        }
        initial.content = old_content(row.leftover, row.tail);
        old = initial.content;
        options.initial_log = initial;
    }

    // The log, also where its owner may not read it: read permission is
    // given for the read and taken away again.
    std::string log() const
    {
        if (GetParam().host != Host::write_only) {
            return read_file(log_path);
        }
        chmod(log_path.c_str(), 0600);
        std::string text = read_file(log_path);
        chmod(log_path.c_str(), 0200);
        return text;
    }

    std::string old;
};

TEST_P(FullDisk, OnlyAppendsAndFinishesACutLineOnceThereIsRoom)
{
    const DiskRow &row = GetParam();
    ASSERT_TRUE(fill_up(filler));
    for (const int signo : {SIGUSR1, SIGUSR2, SIGUSR1}) {
        svc->signal(signo);
        ASSERT_TRUE(svc->wait_idle());
        ASSERT_TRUE(holds(log(), old, row.during)) << "on the full disk, after signal " << signo;
    }
    ASSERT_TRUE(std::filesystem::remove(filler));
    for (const int signo : {SIGUSR2, SIGUSR1, SIGUSR2}) {
        svc->signal(signo);
        ASSERT_TRUE(svc->wait_idle());
    }
    EXPECT_TRUE(holds(log(), old, row.after)) << "once there was room again";
}

INSTANTIATE_TEST_SUITE_P(Rows, FullDisk, ::testing::ValuesIn(disk_rows()),
                         [](const auto &test) { return std::string(test.param.name); });

// Cut, room, one line: a line cut short on a full disk, room made, one more
// signal. Whatever came before (the log emptied by a truncation, as
// logrotate's copytruncate does, or by the shell's `: >`, after one line or
// many) and whether the service was restarted in between (ended by SIGTERM
// or SIGHUP while the rest was owed, as an operator or Restart= does), every
// line of the service is whole: the cut one is finished, or, where a new
// process cannot know its rest, its head stands alone and the new process's
// line goes on a line of its own.
enum class Emptied { no, by_truncate, by_shell };

struct CutRow {
    const char *name;
    Emptied emptied = Emptied::no;
    int lines_before = 0;  // the service's lines before the log is emptied
    int restart_by = 0;    // the signal that ends it while the rest is owed; 0: none
};

void PrintTo(const CutRow &row, std::ostream *out) { *out << row.name; }

class CutRoomOneLine : public SmallDisk, public ::testing::WithParamInterface<CutRow> {
protected:
    // An ext4 where it is started again (skips where none can be made).
    // Unless it is to be emptied, the log ends a few bytes short of a block.
    void prepare() override
    {
        if (GetParam().restart_by != 0) {
            use_ext4();
        }
        if (GetParam().emptied == Emptied::no) {
            options.initial_log = InitialLog{.content = old_content(7, "\n")};
        }
    }

    // `count` signals, each sent once the one before is logged.
    ::testing::AssertionResult log_on(int count) const
    {
        for (int i = 0; i < count; ++i) {
            svc->signal(alternating_signal(i));
            if (auto idle = svc->wait_idle(); !idle) {
                return ::testing::AssertionFailure()
                       << "after signal " << i << " of " << count << ": " << idle.why();
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Empties the log as the row says, then logs on until the next line
    // would not fit in the block the log ends in.
    ::testing::AssertionResult empty_and_log_on() const
    {
        if (GetParam().emptied == Emptied::by_truncate) {
            std::filesystem::resize_file(log_path, 0);
        } else if (run({"sh", "-c", ": > \"$1\"", "sh", log_path}) != 0) {
            return ::testing::AssertionFailure() << "the shell could not empty the log";
        }
        return log_on(static_cast<int>(block) / static_cast<int>(line_for(SIGUSR1).size()));
    }

    // Ends the service by `signo`, and starts it again on the same disk.
    ::testing::AssertionResult restart(int signo)
    {
        svc->signal(signo);
        if (auto ended = killed_by(svc->wait_exit(), signo); !ended) {
            return ended;
        }
        options.initial_log.reset();
        start_service();
        return ::testing::AssertionSuccess();
    }
};

TEST_P(CutRoomOneLine, EveryLineOfTheServiceIsWhole)
{
    const CutRow &row = GetParam();
    ASSERT_TRUE(log_on(row.lines_before));
    if (row.emptied != Emptied::no) {
        ASSERT_TRUE(empty_and_log_on());
    }
    const std::string before = read_file(log_path);
    const auto room =
        static_cast<std::size_t>(block) - before.size() % static_cast<std::size_t>(block);
    ASSERT_LT(room, line_for(SIGUSR1).size()) << "the next line would not be cut";
    ASSERT_TRUE(fill_up(filler));
    svc->signal(SIGUSR1);
    ASSERT_TRUE(svc->wait_idle());
    const std::string head = line_for(SIGUSR1).substr(0, room);
    ASSERT_TRUE(holds(read_file(log_path), before, head)) << "on the full disk";
    if (row.restart_by != 0) {
        ASSERT_TRUE(restart(row.restart_by));
    }
    ASSERT_TRUE(std::filesystem::remove(filler));
    svc->signal(SIGUSR2);
    ASSERT_TRUE(svc->wait_idle());
    const std::string cut_line = row.restart_by != 0 ? head + "\n" : line_for(SIGUSR1);
    EXPECT_TRUE(holds(read_file(log_path), before, cut_line + line_for(SIGUSR2)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CutRoomOneLine,
    ::testing::Values(
        CutRow{.name = "NothingBefore"},
        CutRow{.name = "TruncatedAfterOneLine", .emptied = Emptied::by_truncate, .lines_before = 1},
        CutRow{.name = "TruncatedAfterTwentyLines",
               .emptied = Emptied::by_truncate,
               .lines_before = 20},
        CutRow{.name = "EmptiedByTheShell", .emptied = Emptied::by_shell, .lines_before = 1},
        CutRow{.name = "RestartedAfterSigterm", .restart_by = SIGTERM},
        CutRow{.name = "RestartedAfterSighup", .restart_by = SIGHUP}),
    [](const auto &test) { return std::string(test.param.name); });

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
