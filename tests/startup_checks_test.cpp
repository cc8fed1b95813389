// Each start-up check made to fail from outside the program: the exact
// report on stderr, death by SIGABRT, and no later step attempted. Run
// against the build under test and against one compiled with NDEBUG, so a
// check that a release build drops is caught.
#include "service_test.hpp"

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

// A later step that is attempted is killed (SIGSYS) instead of letting the
// process reach its abort, so the test sees that it was attempted.
std::vector<SyscallRule> any_later_installation()
{
    return {kills(SYS_rt_sigaction, SIGUSR1), kills(SYS_rt_sigaction, SIGUSR2)};
}

// The condition texts of the README's table (*When it cannot start*), in its
// order, which is the start-up's: the one place they are written out, so
// that the reports and what users are told cannot drift apart.
std::vector<std::string> readme_conditions()
{
    std::ifstream in(std::string(SIGLOG_SOURCE_DIR) + "/README.md");
    std::vector<std::string> conditions;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| condition in the report |", 0) == 0) {
            in_table = true;
        } else if (in_table && line.rfind("| `", 0) == 0) {
            // | `outfile != ((void *)0)` | meaning |
            conditions.push_back(line.substr(3, line.find("` |", 3) - 3));
        } else if (in_table && line.rfind("|---", 0) != 0) {
            break;
        }
    }
    return conditions;
}

// Row `i` of the README's table, or a text no report carries if it has none.
std::string readme_condition(const std::vector<std::string> &conditions, std::size_t i)
{
    return i < conditions.size() ? conditions[i]
                                 : "(no row " + std::to_string(i + 1) + " in the README's table)";
}

struct Fault {
    const char *name;
    std::string condition;  // the condition text the report must carry
    std::function<void(const Sandbox &)> prepare = [](const Sandbox & /*box*/) {
    };
    Faults faults = {};
    bool log_created = true;  // whether the log exists (empty) afterwards
};

std::vector<Fault> faults()
{
    std::vector<SyscallRule> after_open = any_later_installation();
    after_open.insert(after_open.begin(), {kills(SYS_pipe), kills(SYS_pipe2)});
    const std::vector<std::string> readme = readme_conditions();
    return {
        {.name = "LogIsADirectory",
         .condition = readme_condition(readme, 0),
         .prepare = [](const Sandbox &box) { std::filesystem::create_directory(box.log_path()); },
         .faults = {.seccomp = after_open},
         .log_created = false},
        // 0, 1, 2 and the log leave no room for the two ends of the pipe.
        {.name = "NoDescriptorsForThePipe",
         .condition = readme_condition(readme, 1),
         .faults = {.nofile_limit = 4, .seccomp = any_later_installation()}},
        {.name = "Sigusr1Refused",
         .condition = readme_condition(readme, 2),
         .faults = {.seccomp = {fails(SYS_rt_sigaction, SIGUSR1, EPERM),
                                kills(SYS_rt_sigaction, SIGUSR2)}}},
        {.name = "Sigusr2Refused",
         .condition = readme_condition(readme, 3),
         .faults = {.seccomp = {fails(SYS_rt_sigaction, SIGUSR2, EINVAL)}}},
    };
}

struct Build {
    const char *name;
    const char *binary;
};

// Short names in test listings, in place of a byte dump.
void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.name; }
void PrintTo(const Build &build, std::ostream *out) { *out << build.name; }

std::vector<Build> builds()
{
    return {{"UnderTest", siglog_binary()}, {"Ndebug", SIGLOG_NDEBUG_BINARY}};
}

std::string source_path() { return std::string(SIGLOG_SOURCE_DIR) + "/src/service.cpp"; }

std::string source_line(unsigned long number)
{
    std::ifstream in(source_path());
    std::string line;
    for (unsigned long i = 0; i < number && std::getline(in, line); ++i) {
    }
    return line;
}

using StartupCheck = ServiceTestWithParam<std::tuple<Build, Fault>>;

TEST_P(StartupCheck, ReportsExactlyAndAbortsBeforeAnyLaterStep)
{
    const auto &[build, fault] = GetParam();
    fault.prepare(box);
    Service svc = start({.binary = build.binary, .wait_ready = false, .faults = fault.faults});

    ASSERT_TRUE(killed_by(svc.wait_exit(), SIGABRT))
        << "still running: the check did not fail; SIGSYS: a later step was attempted";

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
    if (fault.log_created) {
        EXPECT_TRUE(std::filesystem::is_regular_file(box.log_path()));
        EXPECT_EQ(box.log(), "");
    } else {
        EXPECT_TRUE(std::filesystem::is_directory(box.log_path()));
        EXPECT_TRUE(std::filesystem::is_empty(box.log_path()));
    }
}

// A check the service gains needs its row in the README's table and its fault
// above; a row the table loses leaves its fault a text no report carries.
TEST(StartupChecksReadme, HasARowForEachCheckOfTheSource)
{
    std::ifstream in(source_path());
    std::size_t checks = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("STARTUP_CHECK(") != std::string::npos &&
            line.find("#define") == std::string::npos) {
            ++checks;
        }
    }
    ASSERT_GT(checks, 0U) << "no check found in " << source_path();
    EXPECT_EQ(readme_conditions().size(), checks)
        << "rows in the README's table, checks in the source";
    EXPECT_EQ(faults().size(), checks) << "faults made here, checks in the source";
}

// With stderr closed at start, fopen would get descriptor 2 and a failed
// check would write its report into the log. The log must stay empty, also
// where there is no /dev/null to fill the gap with (a chroot or container
// without /dev).
struct WithoutStderr {
    const char *name;
    std::vector<std::string> hidden_dirs;
};

void PrintTo(const WithoutStderr &row, std::ostream *out) { *out << row.name; }

using StartupCheckWithoutStderr = ServiceTestWithParam<WithoutStderr>;

TEST_P(StartupCheckWithoutStderr, ReportNeverLandsInTheLog)
{
    Service svc = start({.wait_ready = false,
                         .faults = {.seccomp = {fails(SYS_rt_sigaction, SIGUSR1, EPERM)},
                                    .closed_fds = {2},
                                    .hidden_dirs = GetParam().hidden_dirs}});
    ASSERT_TRUE(killed_by(svc.wait_exit(), SIGABRT)) << "the check did not fail";
    EXPECT_EQ(box.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, StartupCheckWithoutStderr,
                         ::testing::Values(WithoutStderr{"WithDevNull", {}},
                                           WithoutStderr{"WithoutDev", {"/dev"}}),
                         [](const auto &test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(Faults, StartupCheck,
                         ::testing::Combine(::testing::ValuesIn(builds()),
                                            ::testing::ValuesIn(faults())),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    std::get<1>(test.param).name;
                         });

}  // namespace
}  // namespace siglog_test
