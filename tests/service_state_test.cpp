// The kit's reading of ready and idle from a snapshot of the service: idle
// holds only when every condition does, and a snapshot that breaks one names
// that one; a bounded wait that gives up says after how long and carries its
// check's last why, not its first.
#include "bounded_wait.hpp"
#include "service_state.hpp"

#include <sys/syscall.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// Hand-built snapshots go to check_idle and check_ready, and small counting or constant conditions
// go to wait_until, so no service is started here. The idle cases take the good snapshot from
// idle_one(), let a table row spoil it, and look for that row's text in the outcome's why(). The
// ready case spoils its snapshot by hand in two steps. Wherever a why() is searched, an
// ASSERT_FALSE has first settled that the outcome is a failure.
constexpr int kRelayRead = 3;

// Asleep in read(2) on the relay pipe, nothing pending, nothing unread.
IdleSnapshot idle_one()
{
    IdleSnapshot seen;
    seen.state = 'S';
    // The ends are 3 and 4, and the blocked read below names the same 3. Rows of the table spell
    // this out as "(3)", so a new kRelayRead needs those texts changed too.
    seen.relay = {kRelayRead, kRelayRead + 1};
    seen.syscall = std::pair<long, long>{SYS_read, kRelayRead};
    seen.relay_unread = 0;
    return seen;
}

struct NotIdle {
    const char *name;
    // A plain function pointer, so a row's lambda can capture nothing and acts only on the
    // snapshot it is given.
    void (*break_it)(IdleSnapshot &);
    const char *cause;  // in the failure's why
};

void PrintTo(const NotIdle &row, std::ostream *out) { *out << row.name; }

using BrokenIdle = ::testing::TestWithParam<NotIdle>;

TEST(IdleSnapshotCheck, HoldsWhenEveryConditionDoes) { EXPECT_TRUE(check_idle(idle_one())); }

TEST_P(BrokenIdle, FailsNamingTheConditionBroken)
{
    const NotIdle &row = GetParam();
    IdleSnapshot seen = idle_one();
    row.break_it(seen);
    const Outcome idle = check_idle(seen);
    ASSERT_FALSE(idle);
    EXPECT_NE(idle.why().find(row.cause), std::string::npos) << idle.why();
}

// Rows spoil one field each, so the why can only come from that field. The system call rows split
// the read condition: write on 4 has the wrong call, read on 0 has the right call but the wrong
// descriptor. An unread count of -1 means unknown and must fail like 2 does, not pass as empty.
INSTANTIATE_TEST_SUITE_P(
    EachCondition, BrokenIdle,
    ::testing::Values(
        NotIdle{"gone", [](IdleSnapshot &s) { s.state = '\0'; }, "the process has ended"},
        NotIdle{"zombie", [](IdleSnapshot &s) { s.state = 'Z'; }, "the process has ended"},
        NotIdle{"held_by_a_tracer", [](IdleSnapshot &s) { s.state = 't'; },
                "not asleep: state 't'"},
        NotIdle{"running", [](IdleSnapshot &s) { s.state = 'R'; }, "not asleep: state 'R'"},
        NotIdle{"no_relay_pipe", [](IdleSnapshot &s) { s.relay = std::make_pair(-1, -1); },
                "no relay pipe"},
        NotIdle{"in_no_system_call", [](IdleSnapshot &s) { s.syscall.reset(); },
                "not in read(2) on the relay pipe (3): in no system call"},
        NotIdle{"in_write", [](IdleSnapshot &s) { s.syscall.emplace(SYS_write, 4); },
                "not in read(2) on the relay pipe (3): in system call write"},
        NotIdle{"reading_another_descriptor",
                [](IdleSnapshot &s) { s.syscall.emplace(SYS_read, 0); },
                "not in read(2) on the relay pipe (3): in system call read (first argument 0)"},
        NotIdle{"sigusr1_pending", [](IdleSnapshot &s) { s.usr1_pending = true; },
                "pending: SIGUSR1"},
        NotIdle{"sigusr2_pending", [](IdleSnapshot &s) { s.usr2_pending = true; },
                "pending: SIGUSR2"},
        NotIdle{"bytes_unread", [](IdleSnapshot &s) { s.relay_unread = 2; },
                "2 bytes still unread in the relay pipe"},
        NotIdle{"unread_bytes_unknown", [](IdleSnapshot &s) { s.relay_unread = -1; },
                "cannot be counted"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ReadySnapshotCheck, HoldsOnlyWithBothCaughtAndNamesTheOneMissing)
{
    // In the mask, signal n is bit n-1: 0xa00 has bits 9 and 11 set, which are signals 10 and 12.
    const ReadySnapshot both{
        .state = 'S', .caught = "0000000000000a00", .usr1_caught = true, .usr2_caught = true};
    EXPECT_TRUE(check_ready(both));
    ReadySnapshot one = both;
    // The mask text still shows both signals, so the failure expected here has to come from the
    // flag.
    one.usr2_caught = false;
    const Outcome waiting = check_ready(one);
    ASSERT_FALSE(waiting);
    EXPECT_NE(waiting.why().find("SIGUSR2 not yet caught"), std::string::npos) << waiting.why();
    // SIGUSR2 is still uncaught, but with the process a zombie the why must speak of its end
    // instead of waiting.
    one.state = 'Z';
    const Outcome ended = check_ready(one);
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.why().find("the process ended before SIGUSR2"), std::string::npos)
        << ended.why();
}

TEST(WaitUntil, GivingUpCarriesTheLastWhyAndTheTimeWaited)
{
    int checks = 0;
    const Outcome waited =
        wait_until([&] { return Outcome::failure("check " + std::to_string(++checks)); }, 20ms);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.why().find("after 0.02 s"), std::string::npos) << waited.why();
    // The counter holds the number of the last call, so after five calls the why must end its
    // search at "check 5", not "check 1".
    EXPECT_NE(waited.why().find(": check " + std::to_string(checks)), std::string::npos)
        << waited.why();
}

TEST(WaitUntil, HoldsOnceTheCheckDoes)
{
    int checks = 0;
    const auto third_check = [&] {
        return ++checks >= 3;
    };
    EXPECT_TRUE(wait_until("three checks", third_check, 10s));
    // Exactly three calls: two that fail, one that holds, and none after it.
    EXPECT_EQ(checks, 3);
}

TEST(WaitUntil, GivingUpOnAPlainConditionSaysWhatItWaitedFor)
{
    const auto never = [] {
        return false;
    };
    const Outcome waited = wait_until("the log on its third line", never, 20ms);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.why().find(": the log on its third line"), std::string::npos) << waited.why();
}

}  // namespace
}  // namespace siglog_test
