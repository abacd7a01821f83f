// Held live-test results: a failure held beside a skip is still reported.
#include "tests/support/live_fault.h"

#include <gtest/gtest-spi.h>

namespace {

void skipInAHelper() { GTEST_SKIP() << "held skip"; }

void failAfterAHeldSkip() {
    vltest::HeldResults held;
    skipInAHelper();
    ADD_FAILURE() << "a check after the skip";
    held.release({});
}

TEST(HeldResults, AFailureAfterAHeldSkipIsReported) {
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(failAfterAHeldSkip(), "a check after the skip");
}

}  // namespace
