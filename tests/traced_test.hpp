// The fixture base of the cases that hold the service under ptrace: they
// skip where this process may not trace a child, and start it stopped at its
// exec.
#pragma once

#include "ptrace.hpp"
#include "service_test.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {

class TracedTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!ptrace_unavailable().empty()) {
            GTEST_SKIP() << ptrace_unavailable();
        }
    }

    // Options that start the service traced (StartOptions::traced), and so
    // without the wait for readiness, which the stop at exec would fail.
    static StartOptions traced(StartOptions options = {})
    {
        options.traced = true;
        options.wait_ready = false;
        return options;
    }

    // A service started with traced(): its stop at exec has been taken, and
    // it dies with the test, whatever ends it. Waits at most `limit`.
    static ::testing::AssertionResult stopped_at_exec(const Service &svc,
                                                      std::chrono::seconds limit)
    {
        const Watchdog watchdog(limit);
        if (const std::string why = take_exec_stop(svc.pid()); !why.empty()) {
            return ::testing::AssertionFailure() << why;
        }
        return ::testing::AssertionSuccess();
    }
};

template <class Param>
class TracedTestWithParam : public TracedTest, public ::testing::WithParamInterface<Param> {
    // Nothing more: the fixture, with GetParam() for the case's row.
};

}  // namespace siglog_test
