// The service under valgrind's memcheck, errors fatal: start, a few hundred
// deliveries, SIGTERM.
#include "memcheck.hpp"
#include "service_test.hpp"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

using Memcheck = ServiceTest;

TEST_F(Memcheck, DeliveriesAndSigtermRunWithoutAnyError)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
#endif
    if (!on_path("valgrind")) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    // The first error ends the run with status 99, so it can never pass
    // unnoticed.
    const MemcheckRun run = run_under_memcheck(
        300, {"--error-exitcode=99", "--exit-on-first-error=yes", "--leak-check=no"});
    // The run has a sandbox of its own, which this fixture does not see.
    show_on_failure("the service under valgrind", [output = run.output] { return output; });
    show_on_failure("valgrind's report", [report = run.report] { return report; });
    ASSERT_TRUE(run.ready);
    ASSERT_EQ(run.delivered, 300) << "at delivery " << run.delivered;
    ASSERT_TRUE(run.idle_after);
    ASSERT_TRUE(run.status.has_value());
    ASSERT_TRUE(killed_by(run.status, SIGTERM));
    EXPECT_NE(run.report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos);
    EXPECT_EQ(run.log, run.expected);
}

}  // namespace
}  // namespace siglog_test
