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
    StartOptions options;
    // The first error ends the run with status 99, so it can never pass
    // unnoticed. valgrind runs the service in its own process and catches
    // every signal itself, so readiness is the loop waiting in its read.
    options.wrapper = {"valgrind",
                       "--tool=memcheck",
                       "--error-exitcode=99",
                       "--exit-on-first-error=yes",
                       "--leak-check=no",
                       "--log-file=/tmp/memcheck.out",
                       "--"};
    options.wrapper_forks = false;
    options.wait_ready = false;
    Service svc(box, options);
    ASSERT_TRUE(svc.wait_idle(60s)) << read_file(box.tmp() + "/memcheck.out");

    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const int signo = i % 2 == 0 ? SIGUSR1 : SIGUSR2;
        svc.signal(signo);
        expected += "Received signal " + std::to_string(signo) + "\n";
        ASSERT_TRUE(wait_until([&] { return box.log().size() >= expected.size(); }))
            << "at delivery " << i;
    }
    ASSERT_TRUE(svc.wait_idle());
    svc.signal(SIGTERM);
    const auto status = svc.wait_exit(60s);
    const std::string report = read_file(box.tmp() + "/memcheck.out");
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status) << "\n" << report;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    EXPECT_EQ(box.log(), expected);
}

}  // namespace
}  // namespace siglog_test
