// Every instruction of the loop as a delivery point. siglog runs under
// ptrace; a driver signal wakes its loop, the whole pass (the handler, its
// return, the interrupted read, the read of the byte, fprintf and fflush in
// the system library, up to the next blocking read) is single-stepped, and
// in pass k the other user signal is sent at step k. The sweep ends with the
// first pass that has fewer than k steps: by then every instruction of the
// pass has been a delivery point once. No sampling, no timing.
//
// What it proves: a second delivery at any one instruction boundary of the
// pass of a single line gives exactly the two lines, whole, in the order the
// relay pipe got their bytes. What it does not: two deliveries at one point,
// a delivery inside a system call (the kernel's side), or passes with more
// than one line queued.
#include "proc.hpp"
#include "ptrace.hpp"
#include "service_test.hpp"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// Bounds that only decide when a hang is called a failure.
constexpr long kMaxStepsPerPass = 200000;
constexpr long kMaxPasses = 20000;
constexpr std::chrono::seconds kPassTimeout{30};

// The service under ptrace, stopped at its exec until the test resumes it.
class Traced : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        StartOptions options;
        options.traced = true;
        try {
            svc = std::make_unique<Service>(box, options);
        } catch (const std::runtime_error &refused) {
            if (std::string(refused.what()).find("PTRACE_TRACEME") != std::string::npos) {
                GTEST_SKIP() << "ptrace is refused here: " << refused.what();
            }
            throw;
        }
        // The tracee dies with the test, whatever ends it.
        const Watchdog watchdog(kPassTimeout);
        ASSERT_EQ(take_exec_stop(svc->pid()), "");
    }

    std::unique_ptr<Service> svc;
};

// What one pass did.
struct Pass {
    long steps = 0;               // instruction boundaries it stopped at
    bool injected = false;        // step k was reached, and the signal sent
    std::string relay;            // the bytes written to the relay pipe, in order
    long driver_write_step = -1;  // the step at which the driver's byte was written
    int write_about = -1;         // the byte of a relay write the tracee stands at
    std::string failure;          // why it did not end asleep in read
};

class Sweep : public Traced, public ::testing::WithParamInterface<std::pair<int, int>> {
protected:
    // Runs the tracee freely until it sleeps in read with both signals
    // caught and none blocked.
    ::testing::AssertionResult run_until_idle()
    {
        if (ptrace(PTRACE_CONT, svc->pid(), nullptr, 0) != 0) {
            return ::testing::AssertionFailure() << "PTRACE_CONT: " << std::strerror(errno);
        }
        if (!svc->wait_ready() || signal_blocked(svc->pid(), SIGUSR1) ||
            signal_blocked(svc->pid(), SIGUSR2) || !svc->wait_idle()) {
            return ::testing::AssertionFailure() << "not asleep in read, both signals caught";
        }
        return ::testing::AssertionSuccess();
    }

    // Looks at the instruction the tracee stands at: a relay write about to
    // be made is noted (it counts once the step over it completes; a
    // delivery may come first, and the write is then made later); a read of
    // the empty relay pipe with nothing left to deliver is where the pass
    // ends.
    bool pass_ends_here(Pass &pass, bool delivery_due)
    {
        const user_regs_struct regs = registers(svc->pid());
        pass.write_about = -1;
        if (!at_syscall(svc->pid(), regs.rip)) {
            return false;
        }
        if (regs.rax == SYS_write && static_cast<int>(regs.rdi) == relay_write) {
            pass.write_about = peek_byte(svc->pid(), regs.rsi);
        }
        return regs.rax == SYS_read && static_cast<int>(regs.rdi) == relay_read && !delivery_due &&
               pipe_bytes_waiting(svc->pid(), relay_read) == 0;
    }

    // At a single-step stop: counts the step, books a relay write that the
    // step completed, and sends `injected` at step k. True where the pass
    // ends (the next instruction would block in read).
    bool on_step(Pass &pass, int driver, int injected, long k, bool &delivery_due)
    {
        if (pass.write_about >= 0) {  // the step over the relay write completed
            if (pass.write_about == driver && pass.driver_write_step < 0) {
                pass.driver_write_step = pass.steps;
            }
            pass.relay += static_cast<char>(pass.write_about);
        }
        ++pass.steps;
        if (pass.steps == k) {
            svc->signal(injected);
            pass.injected = delivery_due = true;
        }
        return pass_ends_here(pass, delivery_due);
    }

    static std::string stopped_early(const Event &event, long steps)
    {
        std::string why = std::string("stopped at ") + describe(event.kind) + " after " +
                          std::to_string(steps) + " steps";
        if (event.kind == Stop::ended) {
            why += " (wait status " + std::to_string(event.status) + ")";
        }
        return why;
    }

    // One pass: wake the loop with `driver`, step through it, send `injected`
    // at step k, and let it go once it is about to block in read again.
    Pass run_pass(int driver, int injected, long k)
    {
        Pass pass;
        const pid_t pid = svc->pid();
        const Watchdog watchdog(kPassTimeout);
        svc->signal(driver);
        Event event = next_event(pid);
        int hand_over = event.signo;
        bool delivery_due = false;  // injected was sent and not yet handed over
        while ((event.kind == Stop::delivery || event.kind == Stop::step) &&
               pass.steps <= kMaxStepsPerPass) {
            if (event.kind == Stop::delivery) {
                pass.write_about = -1;  // not made yet: the handler comes first
                delivery_due = delivery_due && event.signo != injected;
            } else if (on_step(pass, driver, injected, k, delivery_due)) {
                if (ptrace(PTRACE_CONT, pid, nullptr, 0) != 0) {
                    pass.failure = "PTRACE_CONT refused";
                }
                return pass;
            }
            event = resume(pid, PTRACE_SINGLESTEP, hand_over);
            hand_over = event.kind == Stop::delivery ? event.signo : 0;
        }
        pass.failure = stopped_early(event, pass.steps);
        return pass;
    }

    int relay_read = -1;
    int relay_write = -1;
};

TEST_P(Sweep, ASecondDeliveryAtEveryInstructionOfAPassGivesExactlyBothLines)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' checks make every pass several times longer; the sweep "
                    "runs in the default build";
#endif
    const auto [driver, injected] = GetParam();
    ASSERT_TRUE(run_until_idle());
    relay_read = svc->relay_read_fd();
    relay_write = svc->relay_write_fd();
    ASSERT_GE(relay_read, 0);

    const auto started = Clock::now();
    std::string expected;  // the log so far
    long injected_first = 0;
    long k = 1;
    long longest = 0;
    for (; k <= kMaxPasses; ++k) {
        const Pass pass = run_pass(driver, injected, k);
        ASSERT_EQ(pass.failure, "") << "pass " << k;
        if (!pass.injected) {
            break;  // fewer than k steps: every point has been swept
        }
        longest = pass.steps > longest ? pass.steps : longest;
        ASSERT_TRUE(svc->wait_idle()) << "pass " << k << ": not asleep in read afterwards";
        // Exactly the two lines, whole, in either order...
        const std::string log = box.log();
        ASSERT_EQ(log.substr(0, expected.size()), expected) << "pass " << k;
        const std::string added = log.substr(expected.size());
        const std::string usual = line_for(driver) + line_for(injected);
        const std::string nested = line_for(injected) + line_for(driver);
        ASSERT_TRUE(added == usual || added == nested) << "pass " << k << " added: " << added;
        const bool first = added == nested;
        // ...the injected one first exactly where it interrupted the
        // driver's handler before that handler's write...
        ASSERT_EQ(first, k <= pass.driver_write_step)
            << "pass " << k << ": the driver's byte was written at step " << pass.driver_write_step;
        // ...and in the order in which the relay pipe got their bytes.
        const std::string order = {static_cast<char>(first ? injected : driver),
                                   static_cast<char>(first ? driver : injected)};
        ASSERT_EQ(pass.relay, order) << "pass " << k;
        expected = log;
        injected_first += first ? 1 : 0;
    }
    ASSERT_LE(k, kMaxPasses) << "the sweep never ended";
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "swept signal " << injected << " through the pass of signal " << driver << ": "
              << k - 1 << " delivery points, one pass each (up to " << longest
              << " steps with the second line), " << injected_first
              << " nested before the driver's write, in " << seconds << " s\n";
    // The nesting case happens, and at the earliest points.
    EXPECT_GE(injected_first, 1);
    EXPECT_EQ(box.log().rfind(line_for(injected), 0), 0U) << "pass 1 did not nest";
}

INSTANTIATE_TEST_SUITE_P(BothWays, Sweep,
                         ::testing::Values(std::pair{SIGUSR1, SIGUSR2},
                                           std::pair{SIGUSR2, SIGUSR1}),
                         [](const auto &test) {
                             return test.param.first == SIGUSR1 ? "Usr1DrivesUsr2Injected"
                                                                : "Usr2DrivesUsr1Injected";
                         });

// Between the two installations the service is half ready, and that is
// shown deterministically: stopped right after its SIGUSR1 installation has
// returned, a SIGUSR1 sent then is logged once the loop runs, while a SIGUSR2
// sent then ends it by SIGUSR2, its default action.
struct Window {
    const char *name;
    int sent;
    bool logged;  // the line is logged; otherwise the service dies by the signal
};

void PrintTo(const Window &window, std::ostream *out) { *out << window.name; }

class StartupWindow : public Traced, public ::testing::WithParamInterface<Window> {
protected:
    // Runs through system call stops to the exit of rt_sigaction(SIGUSR1).
    ::testing::AssertionResult stop_after_first_installation()
    {
        bool entering = true;
        for (int stops = 0; stops < 10000; ++stops) {
            const Event event = resume(svc->pid(), PTRACE_SYSCALL, 0);
            if (event.kind != Stop::syscall) {
                return ::testing::AssertionFailure() << "got " << describe(event.kind);
            }
            const user_regs_struct regs = registers(svc->pid());
            if (!entering && regs.orig_rax == SYS_rt_sigaction && regs.rdi == SIGUSR1) {
                return regs.rax == 0 ? ::testing::AssertionSuccess()
                                     : ::testing::AssertionFailure() << "installation failed";
            }
            entering = !entering;
        }
        return ::testing::AssertionFailure() << "no installation for SIGUSR1";
    }
};

TEST_P(StartupWindow, BetweenTheInstallations)
{
    const Window &window = GetParam();
    Event after{Stop::hung};
    {
        const Watchdog watchdog(kPassTimeout);
        ASSERT_TRUE(stop_after_first_installation());
        svc->signal(window.sent);
        const Event delivery = resume(svc->pid(), PTRACE_CONT, 0);
        ASSERT_EQ(delivery.kind, Stop::delivery) << describe(delivery.kind);
        ASSERT_EQ(delivery.signo, window.sent);
        ASSERT_EQ(ptrace(PTRACE_CONT, svc->pid(), nullptr, window.sent), 0);
        if (!window.logged) {
            after = next_event(svc->pid());
        }
    }
    if (window.logged) {
        ASSERT_TRUE(svc->wait_idle()) << "the loop never logged it";
        EXPECT_EQ(box.log(), line_for(window.sent));
    } else {
        ASSERT_EQ(after.kind, Stop::ended) << describe(after.kind);
        ASSERT_TRUE(WIFSIGNALED(after.status));
        EXPECT_EQ(WTERMSIG(after.status), window.sent);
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
