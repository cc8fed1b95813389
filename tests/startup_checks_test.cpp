// Each start-up check made to fail from outside the program: the exact
// report on stderr, death by SIGABRT, and no later step attempted. Run
// against the build under test and against one compiled with NDEBUG, so a
// check that a release build drops is caught.
#include "sandbox.hpp"

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

constexpr unsigned kFailWith(int err) { return SECCOMP_RET_ERRNO | static_cast<unsigned>(err); }
// A later step that is attempted kills the process with SIGSYS instead of
// letting it reach its abort, so the test sees that it was attempted.
constexpr unsigned kLaterStep = SECCOMP_RET_KILL_PROCESS;

struct Fault {
    const char *name;
    const char *condition;  // the condition text the report must carry
    std::function<void(const Sandbox &)> prepare;
    std::optional<long> nofile_limit;
    std::vector<SyscallRule> seccomp;
    bool log_made;  // whether the log file exists (empty) afterwards
};

std::vector<Fault> faults()
{
    return {
        {"LogIsADirectory",
         "outfile != ((void *)0)",
         [](const Sandbox &box) { std::filesystem::create_directory(box.log_path()); },
         {},
         {{SYS_pipe, {}, kLaterStep},
          {SYS_pipe2, {}, kLaterStep},
          {SYS_rt_sigaction, SIGUSR1, kLaterStep},
          {SYS_rt_sigaction, SIGUSR2, kLaterStep}},
         false},
        // 0, 1, 2 and the log leave no room for the two ends of the pipe.
        {"NoDescriptorsForThePipe",
         "pipe(pipefd) == 0",
         [](const Sandbox &) {},
         4,
         {{SYS_rt_sigaction, SIGUSR1, kLaterStep}, {SYS_rt_sigaction, SIGUSR2, kLaterStep}},
         true},
        {"Sigusr1Refused",
         "(sigaction(10,&sig,((void *)0))) == 0",
         [](const Sandbox &) {},
         {},
         {{SYS_rt_sigaction, SIGUSR1, kFailWith(EPERM)}, {SYS_rt_sigaction, SIGUSR2, kLaterStep}},
         true},
        {"Sigusr2Refused",
         "(sigaction(12,&sig,((void *)0))) == 0",
         [](const Sandbox &) {},
         {},
         {{SYS_rt_sigaction, SIGUSR2, kFailWith(EINVAL)}},
         true},
    };
}

struct Build {
    const char *name;
    const char *binary;
};

// Short names in test listings, in place of a byte dump.
void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.name; }
void PrintTo(const Build &build, std::ostream *out) { *out << build.name; }

const Build kBuilds[] = {{"UnderTest", SIGLOG_BINARY}, {"Ndebug", SIGLOG_NDEBUG_BINARY}};

std::string source_line(unsigned long number)
{
    std::ifstream in(std::string(SIGLOG_SOURCE_DIR) + "/src/service.cpp");
    std::string line;
    for (unsigned long i = 0; i < number && std::getline(in, line); ++i) {
    }
    return line;
}

class StartupCheck : public ::testing::TestWithParam<std::tuple<Build, Fault>> {
protected:
    void SetUp() override
    {
        if (!sandbox_unavailable().empty()) {
            GTEST_SKIP() << sandbox_unavailable();
        }
    }
};

TEST_P(StartupCheck, ReportsExactlyAndAbortsBeforeAnyLaterStep)
{
    const auto &[build, fault] = GetParam();
    Sandbox box;
    fault.prepare(box);
    StartOptions options;
    options.binary = build.binary;
    options.nofile_limit = fault.nofile_limit;
    options.seccomp = fault.seccomp;
    options.wait_ready = false;
    Service svc(box, options);

    const auto status = svc.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running: the check did not fail";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with status " << WEXITSTATUS(*status);
    ASSERT_EQ(WTERMSIG(*status), SIGABRT) << "SIGSYS means a later step was attempted";

    // siglog: src/service.cpp:NN: main: Assertion `...' failed.
    const std::string report = read_file(box.err_path());
    const std::string head = "siglog: src/service.cpp:";
    const std::string tail = std::string(": main: Assertion `") + fault.condition + "' failed.\n";
    ASSERT_EQ(report.rfind(head, 0), 0U) << report;
    ASSERT_GT(report.size(), head.size() + tail.size()) << report;
    ASSERT_EQ(report.substr(report.size() - tail.size()), tail) << report;
    const std::string number =
        report.substr(head.size(), report.size() - head.size() - tail.size());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << report;
    EXPECT_NE(source_line(std::stoul(number)).find("STARTUP_CHECK("), std::string::npos)
        << "the report's line " << number << " is not a check";

    EXPECT_EQ(read_file(box.out_path()), "");
    if (fault.log_made) {
        EXPECT_TRUE(std::filesystem::is_regular_file(box.log_path()));
        EXPECT_EQ(box.log(), "");
    } else {
        EXPECT_TRUE(std::filesystem::is_directory(box.log_path()));
        EXPECT_TRUE(std::filesystem::is_empty(box.log_path()));
    }
}

// With stderr closed at start, fopen would get descriptor 2 and a failed
// check would write its report into the log. The log must stay empty.
TEST(StartupCheckWithoutStderr, ReportNeverLandsInTheLog)
{
    if (!sandbox_unavailable().empty()) {
        GTEST_SKIP() << sandbox_unavailable();
    }
    Sandbox box;
    StartOptions options;
    options.closed_fds = {2};
    options.seccomp = {{SYS_rt_sigaction, SIGUSR1, kFailWith(EPERM)}};
    options.wait_ready = false;
    Service svc(box, options);
    const auto status = svc.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running: the check did not fail";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGABRT);
    EXPECT_EQ(box.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, StartupCheck,
                         ::testing::Combine(::testing::ValuesIn(kBuilds),
                                            ::testing::ValuesIn(faults())),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

}  // namespace
}  // namespace siglog_test
