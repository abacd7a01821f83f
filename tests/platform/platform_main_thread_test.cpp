#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/main_thread.h"

using vl::platform::isMainThread;
using vl::platform::requireMainThread;

TEST(MainThread, TellsTheMainThreadFromOthers) {
    EXPECT_TRUE(isMainThread());
    bool other = true;
    std::thread([&] { other = isMainThread(); }).join();
    EXPECT_FALSE(other);
    requireMainThread();  // on the main thread: returns
}

// Off the main thread the process stops by abort and writes nothing to stderr.
TEST(MainThreadDeathTest, OffTheMainThreadStopsSilently) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::thread([] { requireMainThread(); }).join(), testing::KilledBySignal(SIGABRT), "^$");
}
