// Whether a check or a bounded wait of the kit held and, when it did not,
// why: the cause and the last snapshot of what it looked at. The kit does not
// depend on GoogleTest, so that the benchmark links it without; in the tests
// an Outcome converts to ::testing::AssertionResult (outcome_gtest.cpp), and
// ASSERT_TRUE(svc.wait_idle()) prints the why.
#pragma once

#include <string>
#include <utility>

namespace testing {
class AssertionResult;
}  // namespace testing

namespace siglog_test {

class Outcome {
public:
    static Outcome success() { return Outcome(true, {}); }
    static Outcome failure(std::string why) { return Outcome(false, std::move(why)); }

    explicit operator bool() const { return held_; }
    const std::string &why() const { return why_; }  // empty once it held
    // Defined only in the library the tests link (siglog_testkit_gtest).
    operator ::testing::AssertionResult() const;

private:
    Outcome(bool held, std::string why) : held_(held), why_(std::move(why)) {}

    bool held_;
    std::string why_;
};

}  // namespace siglog_test
