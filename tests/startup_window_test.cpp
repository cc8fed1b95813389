// Between the two installations the service is half ready, and that is
// shown deterministically under ptrace: stopped right after its SIGUSR1
// installation has returned, a SIGUSR1 sent then is logged once the loop
// runs, while a SIGUSR2 sent then ends it by SIGUSR2, its default action.
#include "error_text.hpp"
#include "ptrace.hpp"
#include "traced_test.hpp"

#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// Bounds every wait on the tracee.
constexpr std::chrono::seconds kTimeout{30};

struct Window {
    const char *name;
    int sent;
    bool logged;  // the line is logged; otherwise the service dies by the signal
};

void PrintTo(const Window &window, std::ostream *out) { *out << window.name; }

using StartupWindow = TracedTestWithParam<Window>;

// Runs the tracee through its system-call stops to the exit of
// rt_sigaction(SIGUSR1); success if that installation returned 0.
::testing::AssertionResult stop_after_first_installation(const Service &svc)
{
    SyscallStop entry;
    for (int stops = 0; stops < 10000; ++stops) {
        const Event event = resume(svc.pid(), PTRACE_SYSCALL, 0);
        const auto stop = event.kind == Stop::syscall ? syscall_stop(svc.pid()) : std::nullopt;
        if (!stop) {
            return ::testing::AssertionFailure() << "got " << describe(event.kind);
        }
        if (stop->entry) {
            entry = *stop;
        } else if (entry.nr == SYS_rt_sigaction && entry.args[0] == SIGUSR1) {
            return stop->result == 0 ? ::testing::AssertionSuccess()
                                     : ::testing::AssertionFailure() << "installation failed";
        }
    }
    return ::testing::AssertionFailure() << "no installation for SIGUSR1";
}

TEST_P(StartupWindow, BetweenTheInstallations)
{
    const Window &window = GetParam();
    Service svc = start(traced());
    ASSERT_TRUE(stopped_at_exec(svc, kTimeout));
    Event after{Stop::hung};
    {
        const Watchdog watchdog(kTimeout);
        ASSERT_TRUE(stop_after_first_installation(svc));
        svc.signal(window.sent);
        const Event delivery = resume(svc.pid(), PTRACE_CONT, 0);
        ASSERT_EQ(delivery.kind, Stop::delivery) << describe(delivery.kind);
        ASSERT_EQ(delivery.signo, window.sent);
        ASSERT_TRUE(let_run(svc.pid(), window.sent)) << error_text("PTRACE_CONT");
        if (!window.logged) {
            after = next_event(svc.pid());
        }
    }
    if (window.logged) {
        ASSERT_TRUE(svc.wait_idle()) << "the loop never logged it";
        EXPECT_EQ(box.log(), line_for(window.sent));
    } else {
        ASSERT_EQ(after.kind, Stop::ended) << describe(after.kind);
        ASSERT_TRUE(killed_by(after.status, window.sent));
        EXPECT_EQ(box.log(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StartupWindow,
    ::testing::Values(Window{.name = "Usr1IsLogged", .sent = SIGUSR1, .logged = true},
                      Window{.name = "Usr2EndsIt", .sent = SIGUSR2, .logged = false}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace siglog_test
