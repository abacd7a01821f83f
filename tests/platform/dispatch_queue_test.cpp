#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace {

using namespace std::chrono_literals;
using vl::platform::DispatchClock;
using vl::platform::DispatchQueue;
using vl::platform::QualityOfService;

constexpr auto kPatience = std::chrono::seconds(10);  // only a lost wake-up reaches it

// A gate a queue's block waits on, so that a test controls when the queue is busy.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open{opened.get_future().share()};
    void release() { opened.set_value(); }
    void wait() const { open.wait(); }
};

class DispatchQueues : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        vl::platform::runPending();  // nothing left over from another test
    }
};

TEST_F(DispatchQueues, MainQueueRunsPostedWorkInOrderOnTheMainThread) {
    EXPECT_TRUE(vl::platform::isMainThread());
    EXPECT_TRUE(vl::platform::mainQueue()->isCurrent());
    std::vector<int> order;
    std::vector<bool> onMain;
    for (int i = 0; i < 5; ++i) {
        vl::platform::mainQueue()->async([&, i] {
            order.push_back(i);
            onMain.push_back(vl::platform::isMainThread());
        });
    }
    // Posted from another thread too: still on the main thread, after the others.
    std::thread([&] { vl::platform::mainQueue()->async([&] { order.push_back(5); }); }).join();
    EXPECT_TRUE(order.empty());  // nothing runs until the main queue is served
    EXPECT_EQ(vl::platform::runPending(), 6u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(onMain, std::vector<bool>(5, true));
    EXPECT_EQ(vl::platform::runPending(), 0u);
}

TEST_F(DispatchQueues, SerialQueueRunsInOrderOnItsOwnThread) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.serial", QualityOfService::utility);
    EXPECT_EQ(queue->label(), "org.velmora.test.serial");
    EXPECT_FALSE(queue->isCurrent());
    std::vector<int> order;
    std::atomic<bool> allOnQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] {
            order.push_back(i);
            if (!queue->isCurrent() || vl::platform::isMainThread()) allOnQueue = false;
        });
    }
    // A synchronous call is a FIFO post and a wait: it sees every earlier post done.
    const std::size_t seen = queue->syncResult([&] { return order.size(); });
    EXPECT_EQ(seen, 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnQueue.load());
}

TEST_F(DispatchQueues, WorkPostedFromTheQueueItselfStaysAheadOfLaterCalls) {
    // A block posts more work to its own queue and then lets another thread go on;
    // what that thread then asks of the queue must come after the posted work.
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.order", QualityOfService::standard);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> order;
        std::promise<void> posted;
        queue->async([&] {
            queue->async([&] { order.push_back(1); });
            posted.set_value();
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 == 0 ? 200 : 0));
        });
        posted.get_future().wait();
        queue->sync([&] { order.push_back(2); });
        ASSERT_EQ(order, (std::vector<int>{1, 2})) << "round " << round;
    }
}

TEST_F(DispatchQueues, SyncReturnsValuesAndRethrows) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.sync", QualityOfService::standard);
    EXPECT_EQ(queue->syncResult([] { return std::string("done"); }), "done");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("refused"); }), std::runtime_error);
    // The queue is still serving after the exception went back to the caller.
    EXPECT_EQ(queue->syncResult([] { return 7; }), 7);
    // The global queue may be called synchronously too, even from its own threads.
    EXPECT_EQ(vl::platform::globalQueue()->syncResult([] {
        return vl::platform::globalQueue()->syncResult([] { return 3; });
    }), 3);
}

TEST_F(DispatchQueues, SyncOnItsOwnQueueStopsTheProcessSilently) {
    EXPECT_EXIT(
        {
            auto queue = vl::platform::makeSerialQueue("org.velmora.test.self", QualityOfService::standard);
            queue->sync([&] { queue->sync([] {}); });
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(vl::platform::mainQueue()->sync([] {}), ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(DispatchQueues, ThreadChecksStopTheProcessSilently) {
    vl::platform::requireMainThread();  // passes here
    EXPECT_EXIT(
        {
            auto queue = vl::platform::makeSerialQueue("org.velmora.test.role", QualityOfService::standard);
            queue->sync([] { vl::platform::requireMainThread(); });
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(
        {
            auto queue = vl::platform::makeSerialQueue("org.velmora.test.role", QualityOfService::standard);
            queue->requireCurrent();
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
    // An exception escaping a queued block is a fault: the process stops.
    EXPECT_EXIT(
        {
            auto queue = vl::platform::makeSerialQueue("org.velmora.test.throw", QualityOfService::standard);
            queue->async([] { throw std::runtime_error("escaped"); });
            std::this_thread::sleep_for(kPatience);
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(
        {
            vl::platform::mainQueue()->async([] { throw std::runtime_error("escaped"); });
            vl::platform::runMainLoop();
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(DispatchQueues, GlobalDelayedWorkFiresWhileMainAndSerialQueuesBlock) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.blocked", QualityOfService::userInitiated);
    Gate serialGate;
    queue->async([&] { serialGate.wait(); });
    // The main thread blocks too: here, in this wait.
    std::promise<bool> fired;
    const auto asked = DispatchClock::now();
    vl::platform::globalQueue()->asyncAfter(50ms, [&] {
        fired.set_value(!vl::platform::isMainThread() && !queue->isCurrent());
    });
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_GE(DispatchClock::now() - asked, 50ms);
    serialGate.release();
    queue->sync([] {});
}

TEST_F(DispatchQueues, DelayedWorkOnTheMainQueueWaitsForItsTime) {
    bool ran = false;
    const auto asked = DispatchClock::now();
    vl::platform::mainQueue()->asyncAfter(30ms, [&] { ran = true; });
    vl::platform::runPending();
    ASSERT_TRUE(vl::platform::runUntil([&] { return ran; }, kPatience));
    EXPECT_GE(DispatchClock::now() - asked, 30ms);
    // runFor serves for the whole duration.
    const auto before = DispatchClock::now();
    vl::platform::runFor(20ms);
    EXPECT_GE(DispatchClock::now() - before, 20ms);
}

TEST_F(DispatchQueues, QueueReleasedOnItsOwnThreadFinishesItsWork) {
    std::promise<void> finished;
    std::atomic<int> ran{0};
    Gate gate;
    {
        auto queue = vl::platform::makeSerialQueue("org.velmora.test.release", QualityOfService::background);
        queue->async([&ran, &gate] {
            gate.wait();
            ++ran;
        });
        // The last reference goes with this block, on the queue's own thread.
        queue->async([&ran, &finished, q = queue]() mutable {
            ++ran;
            q.reset();
            finished.set_value();
        });
        queue.reset();
        gate.release();
    }
    ASSERT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(DispatchQueues, ReleasingASerialQueueRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        auto queue = vl::platform::makeSerialQueue("org.velmora.test.drain", QualityOfService::utility);
        for (int i = 0; i < 50; ++i) queue->async([&] { ++ran; });
    }  // joins the thread once its queued work has run
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
