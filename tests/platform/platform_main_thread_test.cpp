#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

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

// Each thread remembers its answer; a child forked from another thread runs on that
// thread, which is the child's main thread.
TEST(MainThread, AChildForkedFromAnotherThreadRunsOnItsMainThread) {
    int status = -1;
    std::thread([&] {
        EXPECT_FALSE(isMainThread());
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(isMainThread() ? 0 : 1);
        ::waitpid(pid, &status, 0);
        EXPECT_FALSE(isMainThread());
    }).join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(isMainThread());
}
