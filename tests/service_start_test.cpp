// The kit's start of a service: options that mean nothing together are
// refused before anything runs, and a step of the child that fails comes
// back as that step and its errno, for a case to match.
#include "child.hpp"
#include "files.hpp"
#include "service_test.hpp"

#include <cerrno>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

struct Refused {
    const char *name;
    StartOptions options;
};

void PrintTo(const Refused &row, std::ostream *out) { *out << row.name; }

using RefusedStart = ServiceTestWithParam<Refused>;

TEST_P(RefusedStart, ThrowsInvalidArgument)
{
    EXPECT_THROW((void)start(GetParam().options), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedStart,
    ::testing::Values(Refused{.name = "TracedAndWaitedFor", .options = {.traced = true}},
                      Refused{.name = "WrapperWithoutSayingWhetherItForks",
                              .options = {.wrapper = {"strace", "--"}}},
                      Refused{.name = "ForksWithoutAWrapper", .options = {.wrapper_forks = false}}),
    [](const auto &test) { return std::string(test.param.name); });

using Start = ServiceTest;

TEST_F(Start, AFailedStepComesBackAsItsStepAndErrno)
{
    const std::string binary = box.bound_dir() + "/not-executable";
    write_file(binary, "#!/bin/sh\n");  // no execute bit: exec refuses it, as root too
    try {
        (void)start({.binary = binary});
        FAIL() << "a file without an execute bit was started";
    } catch (const StartError &failed) {
        EXPECT_EQ(failed.step(), ChildStep::exec) << failed.what();
        EXPECT_EQ(failed.error(), EACCES) << failed.what();
    }
}

}  // namespace
}  // namespace siglog_test
