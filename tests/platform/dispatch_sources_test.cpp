#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vl::platform::DispatchClock;
using vl::platform::DispatchTime;
using vl::platform::kDispatchDistantFuture;
using vl::platform::kDispatchNoRepeat;
using vl::platform::QualityOfService;
using vl::platform::ReadinessSource;
using vl::platform::TimerSource;

constexpr auto kPatience = std::chrono::seconds(10);  // only a lost wake-up reaches it
constexpr auto kTick = 20ms;

class DispatchTimers : public ::testing::Test {
protected:
    void SetUp() override { vl::platform::runPending(); }
    // Serves the main queue for a while; used where a test shows that nothing runs.
    static void serveMain(std::chrono::milliseconds d) { vl::platform::runFor(d); }
};

TEST_F(DispatchTimers, MissedTicksAfterABlockedMainQueueRunOnce) {
    // The handler cancels itself on its first run: any further expiry that was
    // queued during the block would show up as a second run.
    int runs = 0;
    TimerSource timer(vl::platform::mainQueue());
    timer.setEventHandler([&] {
        ++runs;
        timer.cancel();
    });
    timer.schedule(DispatchClock::now() + kTick, kTick, 2ms);
    timer.resume();
    vl::platform::mainQueue()->async([] { std::this_thread::sleep_for(1s); });  // 50 ticks missed
    vl::platform::runPending();
    serveMain(100ms);
    EXPECT_EQ(runs, 1);

    // Without the cancel: right after the block the handler runs once, and the next
    // tick is on the grid after now, not a burst of the missed ones.
    std::vector<DispatchTime> times;
    TimerSource steady(vl::platform::mainQueue());
    steady.setEventHandler([&] { times.push_back(DispatchClock::now()); });
    const DispatchTime start = DispatchClock::now();
    steady.schedule(start, kTick, 2ms);
    steady.resume();
    ASSERT_TRUE(vl::platform::runUntil([&] { return !times.empty(); }, kPatience));
    vl::platform::mainQueue()->async([] { std::this_thread::sleep_for(1s); });
    times.clear();
    vl::platform::runPending();
    // Between two runs a grid point always passes, so one poll sees at most two.
    ASSERT_GE(times.size(), 1u);
    EXPECT_LE(times.size(), 2u);
    ASSERT_TRUE(vl::platform::runUntil([&] { return times.size() >= 4; }, kPatience));
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Each later run waited for a grid point of its own.
        const auto slotBefore = (times[i - 1] - start) / kTick;
        const auto slotNow = (times[i] - start) / kTick;
        EXPECT_GT(slotNow, slotBefore);
    }
}

TEST_F(DispatchTimers, ParkedTimerWaitsUntilRescheduled) {
    int runs = 0;
    TimerSource timer(vl::platform::mainQueue());
    timer.setEventHandler([&] { ++runs; });
    timer.schedule(kDispatchDistantFuture, 10ms, 1ms);
    timer.resume();
    serveMain(60ms);
    EXPECT_EQ(runs, 0);
    timer.schedule(DispatchClock::now(), 10ms, 1ms);  // resumed: first deadline now
    ASSERT_TRUE(vl::platform::runUntil([&] { return runs >= 3; }, kPatience));
    timer.schedule(kDispatchDistantFuture, 10ms, 1ms);  // parked again
    const int parkedAt = runs;
    serveMain(60ms);
    EXPECT_EQ(runs, parkedAt);
}

TEST_F(DispatchTimers, InactiveTimerDoesNotFireUntilResumed) {
    int runs = 0;
    TimerSource timer(vl::platform::mainQueue());
    timer.setEventHandler([&] { ++runs; });
    timer.schedule(DispatchClock::now(), kDispatchNoRepeat, 0ms);
    serveMain(30ms);
    EXPECT_EQ(runs, 0);
    timer.resume();
    timer.resume();  // a second resume changes nothing
    ASSERT_TRUE(vl::platform::runUntil([&] { return runs == 1; }, kPatience));
    serveMain(30ms);
    EXPECT_EQ(runs, 1);  // one-shot
}

TEST_F(DispatchTimers, CancelInsideTheHandlerStopsItAndReleasesTheHandler) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int runs = 0;
    auto timer = std::make_unique<TimerSource>(vl::platform::mainQueue());
    TimerSource* raw = timer.get();
    timer->setEventHandler([&, token] {
        ++runs;
        raw->cancel();
        raw->cancel();  // twice is harmless
        EXPECT_TRUE(raw->isCancelled());
    });
    token.reset();
    timer->schedule(DispatchClock::now(), 5ms, 0ms);
    timer->resume();
    ASSERT_TRUE(vl::platform::runUntil([&] { return runs == 1; }, kPatience));
    serveMain(50ms);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(watch.expired());  // the handler and what it held are gone
    // Scheduling or resuming a cancelled timer does nothing.
    timer->schedule(DispatchClock::now(), 5ms, 0ms);
    serveMain(30ms);
    EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTimers, RearmDiscardsAnExpiryAlreadyDue) {
    std::vector<DispatchTime> times;
    TimerSource timer(vl::platform::mainQueue());
    timer.setEventHandler([&] { times.push_back(DispatchClock::now()); });
    timer.schedule(DispatchClock::now(), kTick, 0ms);
    timer.resume();
    ASSERT_TRUE(vl::platform::runUntil([&] { return times.size() == 1; }, kPatience));
    // While the main queue is busy the next tick comes due; the block then re-arms
    // the timer further out. The due expiry must not run the handler.
    DispatchTime rearmedTo{};
    vl::platform::mainQueue()->async([&] {
        std::this_thread::sleep_for(3 * kTick);
        rearmedTo = DispatchClock::now() + 100ms;
        timer.schedule(rearmedTo, kTick, 0ms);
    });
    ASSERT_TRUE(vl::platform::runUntil([&] { return times.size() == 2; }, kPatience));
    EXPECT_GE(times[1], rearmedTo);
}

TEST_F(DispatchTimers, DestroyingTheHandleCancelsTheTimer) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.timer", QualityOfService::utility);
    std::atomic<int> runs{0};
    {
        TimerSource timer(queue);
        timer.setEventHandler([&] { ++runs; });
        timer.schedule(DispatchClock::now(), 1ms, 0ms);
        timer.resume();
        while (runs.load() < 3) std::this_thread::sleep_for(1ms);
    }
    queue->sync([] {});  // the cancel has reached the queue
    const int after = runs.load();
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(runs.load(), after);
}

TEST_F(DispatchTimers, TimerOnASerialQueueRunsThereAndCanBeRescheduledFromMain) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.analysis", QualityOfService::utility);
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{true};
    TimerSource timer(queue);
    timer.setEventHandler([&] {
        if (!queue->isCurrent()) onQueue = false;
        ++runs;
    });
    timer.schedule(kDispatchDistantFuture, 2ms, 0ms);
    timer.resume();
    // Flip between running and parked from this thread while the timer runs.
    for (int round = 0; round < 20; ++round) {
        timer.schedule(DispatchClock::now(), 2ms, 0ms);
        const int before = runs.load();
        const auto deadline = DispatchClock::now() + kPatience;
        while (runs.load() == before && DispatchClock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GT(runs.load(), before);
        timer.schedule(kDispatchDistantFuture, 2ms, 0ms);
    }
    queue->sync([] {});
    const int parked = runs.load();
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(runs.load(), parked);
    EXPECT_TRUE(onQueue.load());
}

class DispatchReadiness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(DispatchReadiness, ReadSourceFiresAgainWhileDataStaysUnread) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.read", QualityOfService::userInitiated);
    std::atomic<int> events{0};
    std::atomic<int> consumed{0};
    std::atomic<bool> drain{false};
    ReadinessSource source(fds_[0], ReadinessSource::Kind::read, queue);
    ASSERT_TRUE(source.valid());
    source.setEventHandler([&] {
        ++events;
        if (!drain) return;  // leave the byte in place
        char buffer[16];
        const ssize_t n = ::recv(fds_[0], buffer, sizeof buffer, 0);
        if (n > 0) consumed += static_cast<int>(n);
    });
    source.resume();
    ASSERT_EQ(::send(fds_[1], "x", 1, MSG_NOSIGNAL), 1);
    const auto deadline = DispatchClock::now() + kPatience;
    while (events.load() < 5 && DispatchClock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(events.load(), 5);  // level-triggered: fired repeatedly for one byte
    drain = true;
    while (consumed.load() < 1 && DispatchClock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(consumed.load(), 1);
    queue->sync([] {});
    const int quiet = events.load();
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_LE(events.load(), quiet + 1);  // at most one event already on its way
    // New data wakes it again; nothing is lost between re-arming and arrival.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(::send(fds_[1], "y", 1, MSG_NOSIGNAL), 1);
        while (consumed.load() < 2 + i && DispatchClock::now() < deadline) std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(consumed.load(), 201);
    source.cancel();
}

TEST_F(DispatchReadiness, WriteSourceFiresWhileWritableAndHangUpCountsAsReady) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.write", QualityOfService::userInitiated);
    std::promise<void> writable;
    std::atomic<int> events{0};
    ReadinessSource source(fds_[0], ReadinessSource::Kind::write, queue);
    ASSERT_TRUE(source.valid());
    source.setEventHandler([&] {
        if (++events == 3) writable.set_value();
    });
    source.resume();
    ASSERT_EQ(writable.get_future().wait_for(kPatience), std::future_status::ready);
    source.cancel();
    queue->sync([] {});

    // A read source sees the peer's close as readable (recv then returns 0).
    std::promise<ssize_t> ended;
    bool reported = false;
    ReadinessSource reader(fds_[0], ReadinessSource::Kind::read, queue);
    reader.setEventHandler([&] {
        if (reported) return;
        char c;
        reported = true;
        ended.set_value(::recv(fds_[0], &c, 1, 0));
    });
    reader.resume();
    ::shutdown(fds_[1], SHUT_WR);
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    reader.cancel();
    queue->sync([] {});
}

TEST_F(DispatchReadiness, ReadAndWriteSourcesShareOneDescriptor) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.both", QualityOfService::userInitiated);
    std::promise<void> bothFired;
    std::atomic<int> reads{0}, writes{0};
    std::atomic<bool> told{false};
    auto check = [&] {
        if (reads > 0 && writes > 0 && !told.exchange(true)) bothFired.set_value();
    };
    ReadinessSource reader(fds_[0], ReadinessSource::Kind::read, queue);
    ReadinessSource writer(fds_[0], ReadinessSource::Kind::write, queue);
    ASSERT_TRUE(reader.valid());
    ASSERT_TRUE(writer.valid());
    reader.setEventHandler([&] { ++reads; check(); });
    writer.setEventHandler([&] { ++writes; check(); writer.cancel(); });
    reader.resume();
    writer.resume();
    ASSERT_EQ(::send(fds_[1], "z", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(bothFired.get_future().wait_for(kPatience), std::future_status::ready);
    reader.cancel();
    queue->sync([] {});
}

TEST_F(DispatchReadiness, DescriptorsThatCannotBeWatchedAreRefused) {
    auto queue = vl::platform::makeSerialQueue("org.velmora.test.refused", QualityOfService::utility);
    vltest::TempDir dir;
    const std::string path = dir.path() + "/plain";
    const int file = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(ReadinessSource(file, ReadinessSource::Kind::read, queue).valid());
    ::close(file);
    EXPECT_FALSE(ReadinessSource(file, ReadinessSource::Kind::read, queue).valid());  // closed now
    ReadinessSource refused(-1, ReadinessSource::Kind::write, queue);
    refused.resume();  // does nothing
    EXPECT_FALSE(refused.valid());
}

}  // namespace
