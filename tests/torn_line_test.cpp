// A line cut short on a full disk while someone else changes the log: the
// log is emptied (`: > log`, logrotate's copytruncate), or another process
// appends a line of its own. The service must never cut, pad or overwrite
// what is there: no NUL bytes, the other line whole and once, the old content
// intact, and its own line either finished or left as it was, never a rest
// without its head.
//
// The window is held open with ptrace, not by retrying: the service is
// stopped at a system call, the log is changed, and the service goes on. In
// a fresh service for every stop, from the delivery whose line the full disk
// cuts, through the write of that line (a line appended just before it takes
// some of the last free bytes and cuts the service's line shorter still), to
// the loop's next blocking read, and then, once there is room and the next
// signal is sent, every stop up to the first call that looks at the log
// again. The stops after that first call and before the write of the rest
// are left out: a process that only appends cannot keep another from
// appending between its check of the file's size and its write, so a line
// appended there lands between the head and its rest. That window is
// inherent, and not tested here.
#include "error_text.hpp"
#include "fill_up.hpp"
#include "proc.hpp"
#include "ptrace.hpp"
#include "traced_test.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

constexpr std::chrono::seconds kWalkTimeout{30};
constexpr long kMaxStops = 1000;  // a walk that long has lost its way

// Bytes of the line that fit before the disk is full.
constexpr long kLeftover = 7;

enum class Act { empty_log, append_foreign_line };

struct ActRow {
    const char *name;
    Act act;
    // The other process's line: one longer than what the cut line still
    // owes, and one shorter, after which the file's size alone would pass for
    // more of the cut line having landed.
    std::string_view foreign = {};
};

void PrintTo(const ActRow &row, std::ostream *out) { *out << row.name; }

// Where the walk is: up to the write of the line that is cut, between it and
// the loop's next read, in the next delivery up to its first call on the log,
// done.
enum class Phase { writing, after_write, next_delivery, done };

class TornLine : public TracedTestWithParam<ActRow> {
protected:
    // A traced service on a tmpfs of a few pages, its log the old content
    // ending kLeftover bytes short of a page boundary, the disk full, asleep
    // in its read.
    ::testing::AssertionResult start_on_full_disk()
    {
        const long page = sysconf(_SC_PAGESIZE);
        old = std::string(static_cast<std::size_t>(2 * page - kLeftover - 1), 'o') + "\n";
        svc = start(traced(
            {.faults = {.tmp_fs = small_tmpfs("64k")}, .initial_log = InitialLog{.content = old}}));
        if (auto stopped = stopped_at_exec(*svc, kWalkTimeout); !stopped) {
            return stopped;
        }
        if (!let_run(svc->pid())) {
            return ::testing::AssertionFailure() << error_text("PTRACE_CONT after the exec stop");
        }
        if (auto ready = svc->wait_ready(); !ready) {
            return ::testing::AssertionFailure() << "after start: " << ready.why();
        }
        if (auto idle = svc->wait_idle(); !idle) {
            return ::testing::AssertionFailure() << "after start: " << idle.why();
        }
        log_path = svc->tmp_via_proc() + "/mylog.txt";
        filler = svc->tmp_via_proc() + "/filler";
        log_fd = fd_of(svc->pid(), "/tmp/mylog.txt");
        relay_read = svc->relay_read_fd();
        if (log_fd < 0) {
            return ::testing::AssertionFailure() << "no descriptor of the service on its log";
        }
        if (relay_read < 0) {
            return ::testing::AssertionFailure() << "no relay pipe in the service";
        }
        if (auto full = fill_up(filler); !full) {
            return ::testing::AssertionFailure() << full.why();
        }
        return ::testing::AssertionSuccess();
    }

    // What the other process does, in `phase`.
    ::testing::AssertionResult change_log(Phase phase)
    {
        if (act == Act::empty_log) {
            std::filesystem::resize_file(log_path, 0);
            return ::testing::AssertionSuccess();
        }
        // Before the service's line is written, the disk's last free bytes
        // take a line shorter than them, and the service's line is then cut
        // shorter still; otherwise it needs room first.
        if (phase != Phase::writing || foreign.size() > static_cast<std::size_t>(kLeftover)) {
            std::filesystem::remove(filler);
        }
        return append_file(log_path, std::string(foreign))
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << "cannot append";
    }

    // Which phase a system-call stop ends, given the entry it belongs to;
    // makes room and sends the next signal where the loop reads again.
    Phase next_phase(Phase phase, const SyscallStop &stop, const SyscallStop &entry)
    {
        switch (phase) {
        case Phase::writing:
            if (!stop.entry && entry.nr == SYS_write && entry.args[0] == log_fd) {
                return Phase::after_write;
            }
            break;
        case Phase::after_write:
            if (stop.entry && stop.nr == SYS_read && stop.args[0] == relay_read) {
                std::filesystem::remove(filler);
                svc->signal(SIGUSR2);
                return Phase::next_delivery;
            }
            break;
        case Phase::next_delivery:
            // rt_sigreturn takes no arguments: whatever its first register holds.
            if (stop.entry && stop.nr != SYS_rt_sigreturn && stop.args[0] == log_fd) {
                return Phase::done;
            }
            break;
        case Phase::done:
            break;
        }
        return phase;
    }

    // Sends SIGUSR1, whose line the full disk cuts short, and steps the
    // service from one system-call stop to the next, handing over every
    // signal, until the next delivery's first call on the log. It acts at
    // the stop numbered `at`, counted from the first after the delivery;
    // then lets the service run freely. `stops` is how many stops were
    // counted.
    ::testing::AssertionResult walk(long at, long &stops)
    {
        const pid_t pid = svc->pid();
        const Watchdog watchdog(kWalkTimeout);
        svc->signal(SIGUSR1);
        Event event = next_event(pid);
        Phase phase = Phase::writing;
        SyscallStop entry;
        stops = 0;
        while (phase != Phase::done && stops < kMaxStops) {
            event = resume(pid, PTRACE_SYSCALL, signal_at(event));
            if (event.kind == Stop::delivery) {
                continue;
            }
            const auto stop = event.kind == Stop::syscall ? syscall_stop(pid) : std::nullopt;
            if (!stop) {
                return ::testing::AssertionFailure()
                       << "got " << describe(event.kind) << " after " << stops << " stops";
            }
            entry = stop->entry ? *stop : entry;
            phase = next_phase(phase, *stop, entry);
            if (stops++ == at) {
                if (auto done = change_log(phase); !done) {
                    return done;
                }
            }
        }
        if (!detach(pid, signal_at(event))) {
            return ::testing::AssertionFailure() << "PTRACE_DETACH refused";
        }
        return ::testing::AssertionSuccess();
    }

    // The log as the act must leave it, whatever the stop.
    ::testing::AssertionResult intact(const std::string &text) const
    {
        if (text.find('\0') != std::string::npos) {
            return ::testing::AssertionFailure() << "NUL bytes: the file was extended";
        }
        std::string rest = text;
        if (act == Act::append_foreign_line) {
            const auto at = text.find(foreign);
            if (text.compare(0, old.size(), old) != 0 || at == std::string::npos ||
                text.find(foreign, at + 1) != std::string::npos) {
                return ::testing::AssertionFailure()
                       << "the old content or the other line is not there, or not once: "
                       << ::testing::PrintToString(text.substr(old.size()));
            }
            // Between the old content and the other line: the head of the
            // cut line, left as it was.
            const std::string head = text.substr(old.size(), at - old.size());
            if (line_for(SIGUSR1).compare(0, head.size(), head) != 0) {
                return ::testing::AssertionFailure()
                       << "before the other line: " << ::testing::PrintToString(head);
            }
            rest = text.substr(at + foreign.size());
        }
        const LineTally tally = tally_lines(rest);
        if (tally.bad > 0 || tally.usr2 != 1) {
            return ::testing::AssertionFailure() << "not only whole lines, one of them the next: "
                                                 << ::testing::PrintToString(rest);
        }
        return ::testing::AssertionSuccess();
    }

    const Act act = GetParam().act;
    const std::string_view foreign = GetParam().foreign;
    std::optional<Service> svc;
    std::string old;
    std::string log_path;
    std::string filler;
    int log_fd = -1;
    int relay_read = -1;
};

TEST_P(TornLine, ChangedByAnotherProcessAtAnyStopTheLogIsNeverCutOrPadded)
{
    // Each service has a tmpfs of its own; what each wrote is shown if the
    // case fails.
    for (long at = 0; at < kMaxStops; ++at) {
        svc.reset();
        ASSERT_TRUE(start_on_full_disk()) << "stop " << at;
        long stops = 0;
        ASSERT_TRUE(walk(at, stops)) << "stop " << at;
        ASSERT_TRUE(svc->wait_idle()) << "stop " << at;
        const std::string text = read_file(log_path);
        if (at >= stops) {
            // Past the last stop, nothing was done to it: the cut line is
            // finished before the next.
            EXPECT_EQ(text.substr(std::min(old.size(), text.size())),
                      line_for(SIGUSR1) + line_for(SIGUSR2));
            EXPECT_GE(at, 2) << "too few stops: the walk lost its way";
            std::cout << GetParam().name << " at each of " << at << " system-call stops\n";
            return;
        }
        ASSERT_TRUE(intact(text)) << "acted at stop " << at << " of " << stops;
    }
    FAIL() << "the walk never ended";
}

INSTANTIATE_TEST_SUITE_P(Acts, TornLine,
                         ::testing::Values(ActRow{"Emptied", Act::empty_log},
                                           ActRow{"ForeignLineAppended", Act::append_foreign_line,
                                                  "a line of another process\n"},
                                           ActRow{"ShortForeignLineAppended",
                                                  Act::append_foreign_line, "ok\n"}),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace siglog_test
