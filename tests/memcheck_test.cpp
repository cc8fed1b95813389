// The service under valgrind's memcheck, errors fatal: start, a few hundred
// deliveries, SIGTERM.
#include "memcheck.hpp"
#include "programs.hpp"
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
    const MemcheckRun memcheck = run_under_memcheck(
        300, {"--error-exitcode=99", "--exit-on-first-error=yes", "--leak-check=no"});
    // The run has a sandbox of its own, which this fixture does not see.
    show_on_failure("the service under valgrind", [output = memcheck.output] { return output; });
    show_on_failure("valgrind's report", [report = memcheck.report] { return report; });
    ASSERT_TRUE(memcheck.ready);
    ASSERT_EQ(memcheck.delivered, 300) << "at delivery " << memcheck.delivered;
    ASSERT_TRUE(memcheck.idle_after);
    ASSERT_TRUE(memcheck.status.has_value());
    ASSERT_TRUE(killed_by(memcheck.status, SIGTERM));
    EXPECT_NE(memcheck.report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos);
    EXPECT_EQ(memcheck.log, memcheck.expected);
}

}  // namespace
}  // namespace siglog_test
