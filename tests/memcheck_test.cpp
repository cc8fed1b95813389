// The service under valgrind's memcheck, errors fatal: start, a few hundred
// deliveries, SIGTERM.
#include "sandbox.hpp"

#include <sys/wait.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

TEST(Memcheck, DeliveriesAndSigtermRunWithoutAnyError)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
#endif
    if (!sandbox_unavailable().empty()) {
        GTEST_SKIP() << sandbox_unavailable();
    }
    if (!on_path("valgrind")) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    Sandbox box;
    // The first error ends the run with status 99, so it can never pass
    // unnoticed.
    Service svc(box, under_memcheck(
                         {"--error-exitcode=99", "--exit-on-first-error=yes", "--leak-check=no"}));
    ASSERT_TRUE(svc.wait_idle(60s)) << memcheck_report(box);

    std::string expected;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(round_trip(svc, box, i % 2 == 0 ? SIGUSR1 : SIGUSR2, expected))
            << "at delivery " << i;
    }
    ASSERT_TRUE(svc.wait_idle());
    svc.signal(SIGTERM);
    const auto status = svc.wait_exit(60s);
    const std::string report = memcheck_report(box);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status) << "\n" << report;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    EXPECT_EQ(box.log(), expected);
}

}  // namespace
}  // namespace siglog_test
