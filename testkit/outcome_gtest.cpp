// The tests' side of Outcome: a failure's why becomes the assertion's message.
#include "outcome.hpp"

#include <gtest/gtest.h>

namespace siglog_test {

Outcome::operator ::testing::AssertionResult() const
{
    if (held_) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << why_;
}

}  // namespace siglog_test
