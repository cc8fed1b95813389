// Black-box behaviour of the service: what a parent leaves it across exec.
// Blocked signals (one of them pending), ignored ones, and closed standard
// descriptors.
#include "proc.hpp"
#include "service_test.hpp"

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

using Logging = ServiceTest;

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

}  // namespace
}  // namespace siglog_test
