// GoogleTest's side of the kit: one fixture base that skips where no private
// /tmp can be made and shows the service's stderr when a case fails, and the
// checks the cases share.
#pragma once

#include "drive.hpp"
#include "log_watch.hpp"
#include "sandbox.hpp"
#include "service.hpp"

#include <sys/wait.h>

#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox_unavailable().empty()) {
            GTEST_SKIP() << sandbox_unavailable();
        }
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "service stderr:\n" << read_file(box.err_path());
        }
    }

    // One round trip, then the log must be exactly `expected`.
    void expect_line_after(const Service &svc, int signo, std::string &expected)
    {
        ASSERT_TRUE(send_and_wait_for_line(svc, watch, signo, expected))
            << "no line for signal " << signo;
        ASSERT_EQ(box.log(), expected);
    }

    Sandbox box;
    LogWatch watch{box.tmp()};
};

template <class Param>
class ServiceTestWithParam : public ServiceTest, public ::testing::WithParamInterface<Param> {
};

// The wait status is a death by `signo`.
inline ::testing::AssertionResult killed_by(const std::optional<int> &status, int signo)
{
    if (!status) {
        return ::testing::AssertionFailure() << "still running";
    }
    if (!WIFSIGNALED(*status)) {
        return ::testing::AssertionFailure() << "exited with status " << WEXITSTATUS(*status);
    }
    if (WTERMSIG(*status) != signo) {
        return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace siglog_test
