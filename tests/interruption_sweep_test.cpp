// Every instruction of the loop as a delivery point. siglog runs under
// ptrace; a driver signal wakes its loop, the whole pass (the handler, its
// return, the interrupted read, the read of the byte, the line formatted by
// snprintf in the system library and its write, up to the next blocking
// read) is single-stepped, and in pass k the other user signal is sent at
// step k. The sweep ends with the
// first pass that has fewer than k steps: by then every instruction of the
// pass has been a delivery point once. No sampling, no timing.
//
// What it proves: a second delivery at any one instruction boundary of the
// pass of a single line gives exactly the two lines, whole, in the order the
// relay pipe got their bytes. What it does not: two deliveries at one point,
// a delivery inside a system call (the kernel's side), or passes with more
// than one line queued.
#include "error_text.hpp"
#include "proc.hpp"
#include "ptrace.hpp"
#include "traced_test.hpp"

#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// Bounds that only decide when a hang is called a failure.
constexpr long kMaxStepsPerPass = 200000;
constexpr long kMaxPasses = 20000;
constexpr std::chrono::seconds kPassTimeout{30};

// The relay pipe's two ends, as descriptors of the service.
struct RelayEnds {
    int read = -1;
    int write = -1;
};

// One pass of the loop, single-stepped, and everything booked about it. The
// driver signal wakes the loop, the injected one is sent at step k, and the
// pass ends where the tracee is about to block in read again with nothing
// left to deliver; it then runs freely.
class Pass {
public:
    Pass(const Service &svc, RelayEnds relay, int driver, int injected, long k)
        : svc_(svc), relay_(relay), driver_(driver), injected_(injected), k_(k)
    {
    }

    // Runs the pass to its end, bounded by kPassTimeout.
    ::testing::AssertionResult run()
    {
        const pid_t pid = svc_.pid();
        const Watchdog watchdog(kPassTimeout);
        svc_.signal(driver_);
        Event event = next_event(pid);
        while ((event.kind == Stop::delivery || event.kind == Stop::step) &&
               steps_ <= kMaxStepsPerPass) {
            if (event.kind == Stop::delivery) {
                at_delivery(event.signo);
            } else if (at_step()) {
                return let_run(pid) ? ::testing::AssertionSuccess()
                                    : ::testing::AssertionFailure() << "PTRACE_CONT refused";
            }
            event = resume(pid, PTRACE_SINGLESTEP, signal_at(event));
        }
        return stopped_early(event);
    }

    long steps() const { return steps_; }
    bool injected_sent() const { return injected_sent_; }            // step k was reached
    const std::string &relay_bytes() const { return relay_bytes_; }  // in the order written
    long driver_write_step() const { return driver_write_step_; }    // -1: never written

private:
    // At a delivery stop: a relay write that the tracee stood at is not made
    // yet, the handler comes first (and the write is made later).
    void at_delivery(int signo)
    {
        relay_write_ahead_.reset();
        if (signo == injected_) {
            injected_undelivered_ = false;
        }
    }

    // At a single-step stop: books a relay write that the step completed,
    // counts the step, sends the injected signal at step k, and looks at the
    // next instruction. True where the pass ends.
    bool at_step()
    {
        if (relay_write_ahead_) {
            if (*relay_write_ahead_ == driver_ && driver_write_step_ < 0) {
                driver_write_step_ = steps_;
            }
            relay_bytes_ += static_cast<char>(*relay_write_ahead_);
        }
        ++steps_;
        if (steps_ == k_) {
            svc_.signal(injected_);
            injected_sent_ = injected_undelivered_ = true;
        }
        const std::optional<SyscallAhead> call = syscall_ahead(svc_.pid());
        relay_write_ahead_ = call ? relay_write_byte(*call) : std::nullopt;
        return call && about_to_block(*call);
    }

    // The byte a system call about to be made writes to the relay pipe.
    std::optional<int> relay_write_byte(const SyscallAhead &call) const
    {
        if (call.nr != SYS_write || static_cast<int>(call.args[0]) != relay_.write) {
            return std::nullopt;
        }
        const std::optional<unsigned char> byte = peek_byte(svc_.pid(), call.args[1]);
        return byte ? std::optional<int>(*byte) : std::nullopt;
    }

    // A read of the relay pipe, which is empty, with no delivery to come.
    bool about_to_block(const SyscallAhead &call) const
    {
        return call.nr == SYS_read && static_cast<int>(call.args[0]) == relay_.read &&
               !injected_undelivered_ && pipe_bytes_waiting(svc_.pid(), relay_.read) == 0;
    }

    ::testing::AssertionResult stopped_early(const Event &event) const
    {
        auto failure = ::testing::AssertionFailure()
                       << "stopped at " << describe(event.kind) << " after " << steps_ << " steps";
        if (event.kind == Stop::ended) {
            failure << " (wait status " << event.status << ")";
        }
        return failure;
    }

    const Service &svc_;
    const RelayEnds relay_;
    const int driver_;
    const int injected_;
    const long k_;

    long steps_ = 0;                        // instruction boundaries it stopped at
    bool injected_sent_ = false;            // step k was reached, and the signal sent
    bool injected_undelivered_ = false;     // sent, and its delivery stop not seen yet
    std::optional<int> relay_write_ahead_;  // the byte of a relay write the tracee stands at
    std::string relay_bytes_;               // the bytes written to the relay pipe, in order
    long driver_write_step_ = -1;           // the step at which the driver's byte was written
};

using Sweep = TracedTestWithParam<std::pair<int, int>>;

// Runs the tracee freely until it sleeps in read with both signals caught
// and none blocked.
::testing::AssertionResult runs_until_idle(const Service &svc)
{
    if (!let_run(svc.pid())) {
        return ::testing::AssertionFailure() << error_text("PTRACE_CONT");
    }
    if (auto ready = svc.wait_ready(); !ready) {
        return ::testing::AssertionFailure() << ready.why();
    }
    for (const int signo : {SIGUSR1, SIGUSR2}) {
        if (signal_blocked(svc.pid(), signo)) {
            return ::testing::AssertionFailure() << "signal " << signo << " still blocked";
        }
    }
    if (auto idle = svc.wait_idle(); !idle) {
        return ::testing::AssertionFailure() << idle.why();
    }
    return ::testing::AssertionSuccess();
}

TEST_P(Sweep, ASecondDeliveryAtEveryInstructionOfAPassGivesExactlyBothLines)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' checks make every pass several times longer; the sweep "
                    "runs in the default build";
#endif
    const auto [driver, injected] = GetParam();
    const Service svc = start(traced());
    ASSERT_TRUE(stopped_at_exec(svc, kPassTimeout));
    ASSERT_TRUE(runs_until_idle(svc));
    const RelayEnds relay{svc.relay_read_fd(), svc.relay_write_fd()};
    ASSERT_GE(relay.read, 0);

    const auto started = Clock::now();
    std::string expected;  // the log so far
    long injected_first = 0;
    long k = 1;
    long longest = 0;
    for (; k <= kMaxPasses; ++k) {
        Pass pass(svc, relay, driver, injected, k);
        ASSERT_TRUE(pass.run()) << "pass " << k;
        if (!pass.injected_sent()) {
            break;  // fewer than k steps: every point has been swept
        }
        longest = pass.steps() > longest ? pass.steps() : longest;
        ASSERT_TRUE(svc.wait_idle()) << "pass " << k << ": not asleep in read afterwards";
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
        ASSERT_EQ(first, k <= pass.driver_write_step())
            << "pass " << k << ": the driver's byte was written at step "
            << pass.driver_write_step();
        // ...and in the order in which the relay pipe got their bytes.
        const std::string order = {static_cast<char>(first ? injected : driver),
                                   static_cast<char>(first ? driver : injected)};
        ASSERT_EQ(pass.relay_bytes(), order) << "pass " << k;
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

}  // namespace
}  // namespace siglog_test
