/*
 * Checks that the semaphore counts posts, reports waits that fail through errno codes and wakes a
 * waiter on another thread.
 */
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(Semaphore, CountsPostsAndTimesOut) {
    vl::platform::Semaphore sem;
    ASSERT_TRUE(sem.valid());
    EXPECT_EQ(sem.tryWait(), EAGAIN);
    EXPECT_EQ(sem.waitFor(1'000'000), ETIMEDOUT);  // 1 ms
    EXPECT_EQ(sem.waitFor(0), ETIMEDOUT);
    // Posts made while nobody waits are kept, so the next two waits succeed, even with a zero
    // timeout.
    EXPECT_EQ(sem.post(), 0);
    EXPECT_EQ(sem.post(), 0);
    EXPECT_EQ(sem.waitFor(0), 0);
    EXPECT_EQ(sem.wait(), 0);
    EXPECT_EQ(sem.tryWait(), EAGAIN);
    vl::platform::Semaphore two(2);
    EXPECT_EQ(two.tryWait(), 0);
    EXPECT_EQ(two.tryWait(), 0);
    EXPECT_EQ(two.tryWait(), EAGAIN);
}

TEST(Semaphore, WakesAWaiterOnAnotherThread) {
    vl::platform::Semaphore request, reply;
    std::thread t([&] {
        // Generous timeout: only a lost post would make this fail.
        if (request.waitFor(10'000'000'000ull) == 0) reply.post();
    });
    request.post();
    EXPECT_EQ(reply.waitFor(10'000'000'000ull), 0);
    // The thread borrows both semaphores by reference, so it must end before they do.
    t.join();
}

}  // namespace
