// Black-box behaviour of the service: a line cut short on a full disk, then
// the log emptied or the service restarted, then room and one more line.
#include "fill_up.hpp"
#include "programs.hpp"
#include "small_disk.hpp"

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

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

}  // namespace
}  // namespace siglog_test
