/*
 * Drives the capture ring through its C interface: frames of interleaved floats go in with a host
 * time, and come out in order with the host and arrival time of the first frame popped. Small
 * single-threaded cases fix the limits, the drop and wake rules and the handling of time jumps,
 * mostly with a ring built for that case. Arrival times come from a host clock that some tests
 * replace with a fixed value, set before the push it should stamp. The last tests use two threads,
 * one as producer and the other as consumer, wake setter or forbidden second producer.
 */
#include "native/capture_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "tests/support/alloc_counter.h"

namespace {

struct RingDeleter {
    // unique_ptr skips its deleter when it holds null, so a refused creation never reaches the
    // destroy call; CreationLimits therefore passes null to it directly.
    void operator()(VLCaptureRing* r) const { vl_capture_ring_destroy(r); }
};
using RingPtr = std::unique_ptr<VLCaptureRing, RingDeleter>;

RingPtr makeRing(std::uint32_t capacity, std::uint32_t channels, double tpf) {
    return RingPtr(vl_capture_ring_create_channels(capacity, channels, tpf));
}

// Passed as the wake context, so it must outlive the pushes that can wake it. A plain int is
// enough because the wake runs inside the push, on the pushing thread.
struct WakeCounter {
    int count = 0;
    static void fn(void* ctx) { ++static_cast<WakeCounter*>(ctx)->count; }
};

// Frames whose samples encode (frame, channel) so that order and layout show.
std::vector<float> ramp(std::uint32_t frames, std::uint32_t channels, std::uint32_t base = 0) {
    // Sample value is (base + frame) * 10 + channel, so ramp(3, 2, 5) starts 50, 51, 60, 61. Up to
    // 10 channels the values stay distinct, and a swapped channel or frame shows as a wrong
    // number.
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) v[i * channels + c] = static_cast<float>((base + i) * 10 + c);
    return v;
}

TEST(CaptureRing, CreationLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each limit is tried on both sides: capacity 1 to 1,048,576 frames, 1 to 8 channels, and
    // ticks per frame above 0 and up to 1e12. Infinity and NaN are listed separately because NaN
    // fails every ordered comparison, so a plain range check can let it through.
    struct Case {
        std::uint32_t capacity, channels;
        double tpf;
        bool ok;
    } cases[] = {
        {1, 1, 1.0, true},          {1'048'576, 1, 1.0, true}, {0, 1, 1.0, false},
        {1'048'577, 1, 1.0, false}, {16, 8, 1.0, true},        {16, 0, 1.0, false},
        {16, 9, 1.0, false},        {16, 1, 0.0, false},       {16, 1, -1.0, false},
        {16, 1, inf, false},        {16, 1, nan, false},       {16, 1, 1e12, true},
        {16, 1, 1.000001e12, false},
    };
    for (const auto& c : cases) {
        RingPtr r = makeRing(c.capacity, c.channels, c.tpf);
        EXPECT_EQ(r != nullptr, c.ok) << c.capacity << " " << c.channels << " " << c.tpf;
        if (r) {
            EXPECT_EQ(vl_capture_ring_channels(r.get()), c.channels);
        }
    }
    RingPtr mono(vl_capture_ring_create(4, 1.0));
    ASSERT_TRUE(mono);
    EXPECT_EQ(vl_capture_ring_channels(mono.get()), 1u);
    EXPECT_EQ(vl_capture_ring_channels(nullptr), 0u);
    EXPECT_EQ(vl_capture_ring_available(nullptr), 0u);
    vl_capture_ring_destroy(nullptr);
}

// Each row starts from a fresh ring with 4 of 8 frames free, so rows can't affect one another. A
// push is taken whole or dropped whole: 4 frames fit exactly, while 5 are all counted as dropped
// and the queue stays at 4.
TEST(CaptureRing, PushValidityTable) {
    // 3-channel ring of 8 frames, 4 frames already queued.
    const float a[16] = {};
    const float b[32] = {};
    struct Case {
        const char* name;
        std::vector<const float*> buffers;
        std::vector<std::uint32_t> channels;
        std::uint32_t frames;
        std::uint64_t hostTime;
        bool accepted;
    } cases[] = {
        {"exact free space", {a, b}, {1, 2}, 4, 100, true},
        {"one frame more than free", {a, b}, {1, 2}, 5, 100, false},
        {"single 3-channel buffer", {b}, {3}, 2, 100, true},
        {"channel total 4", {a, b, a}, {1, 2, 1}, 2, 100, false},
        {"channel total 2", {b}, {2}, 2, 100, false},
        {"null buffer", {a, nullptr}, {1, 2}, 2, 100, false},
        {"buffer with 0 channels", {a, b, a}, {0, 2, 1}, 2, 100, false},
        {"buffer with 9 channels", {b}, {9}, 2, 100, false},
        {"zero host time", {b}, {3}, 2, 0, false},
        {"no buffers", {}, {}, 2, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::platform::TestHostClock clock(5000);
        RingPtr r = makeRing(8, 3, 1.0);
        WakeCounter wake;
        vl_capture_ring_set_wake(r.get(), &WakeCounter::fn, &wake);
        const auto pre = ramp(4, 3);
        vl_capture_ring_push(r.get(), pre.data(), 4, 10);
        ASSERT_EQ(vl_capture_ring_available(r.get()), 4u);
        clock.set(6000);
        vl_capture_ring_push_buffers(r.get(), c.buffers.empty() ? nullptr : c.buffers.data(),
                                     c.channels.empty() ? nullptr : c.channels.data(),
                                     static_cast<std::uint32_t>(c.buffers.size()), c.frames, c.hostTime);
        // One wake from the preparing push and one from the push under test: a refused
        // push_buffers call wakes the consumer too.
        EXPECT_EQ(wake.count, 2);
        EXPECT_EQ(vl_capture_ring_available(r.get()), 4u + (c.accepted ? c.frames : 0));
        EXPECT_EQ(vl_capture_ring_dropped(r.get()), c.accepted ? 0u : c.frames);
        // The clock moved from 5000 to 6000 between the pushes, so 5000 here proves that a dropped
        // push leaves the latest arrival alone.
        EXPECT_EQ(vl_capture_ring_latest_arrival(r.get()), c.accepted ? 6000u : 5000u);
    }
    // Null arrays with a count: dropped, nothing read.
    RingPtr r = makeRing(8, 3, 1.0);
    vl_capture_ring_push_buffers(r.get(), nullptr, nullptr, 1, 3, 100);
    EXPECT_EQ(vl_capture_ring_dropped(r.get()), 3u);
    vl_capture_ring_push_buffers(nullptr, nullptr, nullptr, 1, 3, 100);
}

// Channels are numbered across the buffers in array order: the mono buffer gives channel 0 and the
// stereo buffer channels 1 and 2, so frame 0 becomes 1, 10, 11.
TEST(CaptureRing, BuffersInterleaveIntoConsecutiveChannels) {
    RingPtr r = makeRing(8, 3, 2.0);
    const float mono[3] = {1, 2, 3};
    const float stereo[6] = {10, 11, 20, 21, 30, 31};
    const float* buffers[2] = {mono, stereo};
    const std::uint32_t channels[2] = {1, 2};
    vl_capture_ring_push_buffers(r.get(), buffers, channels, 2, 3, 1000);
    float out[9] = {};
    std::uint64_t host = 0;
    ASSERT_EQ(vl_capture_ring_pop(r.get(), out, 8, &host), 3u);
    EXPECT_EQ(host, 1000u);
    const float expect[9] = {1, 10, 11, 2, 20, 21, 3, 30, 31};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expect[i]) << i;
}

TEST(CaptureRing, StridedPushWithOtherChannelCountIsOnlyCounted) {
    RingPtr r = makeRing(8, 2, 1.0);
    WakeCounter wake;
    vl_capture_ring_set_wake(r.get(), &WakeCounter::fn, &wake);
    const auto data = ramp(4, 2);
    // Unlike a refused push_buffers call, this mismatch adds its 4 frames to the dropped count
    // without waking. The correct push after it brings the wake count to 1, not 2.
    vl_capture_ring_push_strided(r.get(), data.data(), 4, 1, 100);
    EXPECT_EQ(vl_capture_ring_dropped(r.get()), 4u);
    EXPECT_EQ(wake.count, 0);
    vl_capture_ring_push_strided(r.get(), data.data(), 4, 2, 100);
    EXPECT_EQ(vl_capture_ring_available(r.get()), 4u);
    EXPECT_EQ(wake.count, 1);
}

TEST(CaptureRing, EmptyPushOnlyRecordsArrival) {
    vl::platform::TestHostClock clock(777);
    RingPtr r = makeRing(8, 1, 1.0);
    WakeCounter wake;
    vl_capture_ring_set_wake(r.get(), &WakeCounter::fn, &wake);
    const float x = 0;
    vl_capture_ring_push(r.get(), &x, 0, 100);
    EXPECT_EQ(vl_capture_ring_latest_arrival(r.get()), 777u);
    EXPECT_EQ(wake.count, 0);
    EXPECT_EQ(vl_capture_ring_available(r.get()), 0u);
    // An empty push does not arm discontinuity detection.
    vl_capture_ring_push(r.get(), &x, 1, 5000);
    // Had the empty push at 100 set an expected next time of 100, this push at 5000 would be far
    // beyond the 2-tick tolerance and count as a jump.
    EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), 0u);
}

TEST(CaptureRing, DiscontinuityThreshold) {
    // ticksPerFrame 10.5: after a push of 4 frames at 1000, 1042 is expected.
    struct Case {
        std::int64_t offset;
        std::uint64_t discontinuities;
    } cases[] = {{0, 0}, {21, 0}, {-21, 0}, {22, 1}, {-22, 1}, {-1042 + 1, 1}, {1'000'000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        RingPtr r = makeRing(64, 1, 10.5);
        const auto data = ramp(4, 1);
        vl_capture_ring_push(r.get(), data.data(), 4, 1000);
        EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), 0u);
        vl_capture_ring_push(r.get(), data.data(), 4, static_cast<std::uint64_t>(1042 + c.offset));
        EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), c.discontinuities);
    }
}

TEST(CaptureRing, PopSplitsAtTimeJumpAndReportsTimes) {
    vl::platform::TestHostClock clock(50);
    RingPtr r = makeRing(16, 2, 100.0);
    const auto a = ramp(5, 2, 0);
    const auto b = ramp(3, 2, 5);
    vl_capture_ring_push(r.get(), a.data(), 5, 1000);  // expected next: 1500
    clock.set(60);
    vl_capture_ring_push(r.get(), b.data(), 3, 9000);
    EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), 1u);

    std::vector<float> out(32, -1.0f);
    std::uint64_t host = 0, arrival = 0;
    // Room for 16 frames is offered and 8 are queued, yet 5 come back: one pop never crosses a
    // time jump, because a single host time could not describe both sides. The -1 after the fifth
    // frame shows that nothing was written past the returned count.
    ASSERT_EQ(vl_capture_ring_pop_timed(r.get(), out.data(), 16, &host, &arrival), 5u);
    EXPECT_EQ(host, 1000u);
    EXPECT_EQ(arrival, 50u);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(out[i], a[i]);
    EXPECT_EQ(out[a.size()], -1.0f);
    ASSERT_EQ(vl_capture_ring_pop_timed(r.get(), out.data(), 16, &host, &arrival), 3u);
    EXPECT_EQ(host, 9000u);
    EXPECT_EQ(arrival, 60u);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(out[i], b[i]);

    // A jump within tolerance (exactly 2 x ticksPerFrame) is not a split.
    vl_capture_ring_push(r.get(), a.data(), 2, 20000);
    vl_capture_ring_push(r.get(), b.data(), 2, 20400);
    // The first push ends at 20000 + 2 x 100 = 20200, and the second is 200 ticks later than that,
    // exactly the tolerance, so both leave in one pop under the first push's time.
    EXPECT_EQ(vl_capture_ring_pop(r.get(), out.data(), 16, &host), 4u);
    EXPECT_EQ(host, 20000u);
}

TEST(CaptureRing, EmptyPopTouchesNothingAndWrapKeepsOrder) {
    RingPtr r = makeRing(5, 1, 1.0);
    float out[8];
    for (float& f : out) f = -7.0f;
    std::uint64_t host = 42, arrival = 43;
    EXPECT_EQ(vl_capture_ring_pop_timed(r.get(), out, 8, &host, &arrival), 0u);
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(arrival, 43u);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(vl_capture_ring_pop(nullptr, out, 8, &host), 0u);
    EXPECT_EQ(vl_capture_ring_pop(r.get(), nullptr, 8, &host), 0u);

    // Walk the positions across the wrap several times.
    std::uint64_t t = 100;
    std::uint32_t base = 0;
    // Seven rounds of 3 frames send 21 frames through 5 slots, so blocks fall across the end of
    // the storage. Time advances 3 ticks per 3 frames, which keeps the stream continuous and the
    // discontinuity count at 0.
    for (int round = 0; round < 7; ++round) {
        const auto data = ramp(3, 1, base);
        vl_capture_ring_push(r.get(), data.data(), 3, t);
        ASSERT_EQ(vl_capture_ring_pop(r.get(), out, 2, &host), 2u);
        EXPECT_EQ(host, t);
        ASSERT_EQ(vl_capture_ring_pop(r.get(), out + 2, 8, &host), 1u);
        // A pop that starts inside a pushed block gets a time worked out from the block's own: two
        // frames in at 1 tick per frame is t + 2.
        EXPECT_EQ(host, t + 2);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], data[i]);
        t += 3;
        base += 3;
    }
    EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), 0u);
    EXPECT_EQ(vl_capture_ring_dropped(r.get()), 0u);
}

TEST(CaptureRing, PushAndPopAllocateNothing) {
    RingPtr r = makeRing(1024, 8, 1.0);
    const auto data = ramp(256, 8);
    std::vector<float> out(512 * 8);
    std::uint64_t host = 0, arrival = 0, t = 1000;
    // Counting starts after the ring and both vectors exist, so their allocations stay out of the
    // total.
    vltest::ScopedAllocationCount count;
    for (int i = 0; i < 64; ++i) {
        vl_capture_ring_push(r.get(), data.data(), 256, t);
        t += 256;
        vl_capture_ring_pop_timed(r.get(), out.data(), 512, &host, &arrival);
    }
    EXPECT_EQ(count.allocations(), 0u);
}

// The callback and its context change together: while one thread switches between
// two pairs, a producer never runs a callback with the other pair's context.
TEST(CaptureRing, WakeCallbackAndContextChangeTogether) {
    struct Target {
        std::atomic<std::uint64_t> calls{0};
        std::atomic<std::uint64_t> foreign{0};
    };
    // A lambda must capture nothing to convert to a plain function pointer, so the two callbacks
    // find their expected targets through statics.
    static Target* a = nullptr;
    static Target* b = nullptr;
    Target ta, tb;
    a = &ta;
    b = &tb;
    const VLCaptureRingWakeFn wakeA = [](void* ctx) {
        (ctx == a ? a->calls : a->foreign).fetch_add(1, std::memory_order_relaxed);
    };
    const VLCaptureRingWakeFn wakeB = [](void* ctx) {
        (ctx == b ? b->calls : b->foreign).fetch_add(1, std::memory_order_relaxed);
    };
    RingPtr r = makeRing(64, 1, 1.0);
    vl_capture_ring_set_wake(r.get(), wakeA, &ta);

    constexpr std::uint64_t kSwitches = 1'000'000;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (std::uint64_t i = 0; i < kSwitches; ++i) {
            // The ring starts with pair A, so even steps install B and odd steps A; every call
            // really changes the pair.
            if (i % 2 == 0) {
                vl_capture_ring_set_wake(r.get(), wakeB, &tb);
            } else {
                vl_capture_ring_set_wake(r.get(), wakeA, &ta);
            }
        }
        done.store(true, std::memory_order_release);
    });
    // The producer keeps pushing (an oversized push is dropped but still wakes)
    // until the setter has finished all its switches.
    const float x[2] = {};
    while (!done.load(std::memory_order_acquire)) vl_capture_ring_push(r.get(), x, 65, 1);
    setter.join();
    EXPECT_EQ(ta.foreign.load() + tb.foreign.load(), 0u)
        << "calls: " << ta.calls.load() << " + " << tb.calls.load();
    // The targets are locals; clearing the statics leaves no pointer to them after the test
    // returns.
    a = b = nullptr;
}

// Debug builds stop a second producer that pushes while the first is inside a push
// (here: from the wake, which runs inside the push).
TEST(CaptureRingDeathTest, SecondProducerInsideAPushIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "thread rules are checked only without NDEBUG";
#else
    // The statement starts a thread, and the threadsafe style runs it in a freshly started process
    // instead of a bare fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static VLCaptureRing* target = nullptr;
    EXPECT_DEATH(
        {
            RingPtr r = makeRing(64, 1, 1.0);
            target = r.get();
            vl_capture_ring_set_wake(
                r.get(),
                [](void*) {
                    // Joining here holds the outer push open until the inner one has run, so the
                    // overlap happens every time and does not depend on scheduling.
                    std::thread([] {
                        const float x = 0;
                        vl_capture_ring_push(target, &x, 1, 5);
                    }).join();
                },
                nullptr);
            const float x = 0;
            vl_capture_ring_push(r.get(), &x, 1, 1);
        },
        "thread rule broken: vl_capture_ring_push: another thread");
#endif
}

// Producer and consumer on two threads: every frame comes out once, in order, with
// its own host time and an arrival time no earlier than the previous one.
TEST(CaptureRing, TwoThreadStress) {
    constexpr std::uint32_t kChannels = 3;
    constexpr std::uint64_t kTotal = 200'000;
    constexpr double kTpf = 2.5;
    RingPtr r = makeRing(1000, kChannels, kTpf);
    std::atomic<int> wakes{0};
    vl_capture_ring_set_wake(
        r.get(), [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1, std::memory_order_relaxed); },
        &wakes);

    std::thread producer([&] {
        std::mt19937 rng(7);
        std::vector<float> block(300 * kChannels);
        std::uint64_t next = 0;
        while (next < kTotal) {
            std::uint32_t n = 1 + rng() % 300;
            if (next + n > kTotal) n = static_cast<std::uint32_t>(kTotal - next);
            // The producer alone adds frames, so the free space seen here can only grow before the
            // push. That makes the final check for 0 drops valid.
            if (vl_capture_ring_available(r.get()) + n > 1000) {
                std::this_thread::yield();
                continue;
            }
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::uint32_t c = 0; c < kChannels; ++c)
                    block[i * kChannels + c] = static_cast<float>((next + i) % 1'000'000) + 0.25f * c;
            // The cast cuts off half ticks: frame 3 gives 7.5 and is pushed as 1,000,007. The
            // error stays below one tick, well inside the 5-tick tolerance, so no jump is counted.
            const std::uint64_t host = 1'000'000 + static_cast<std::uint64_t>(static_cast<double>(next) * kTpf);
            vl_capture_ring_push(r.get(), block.data(), n, host);
            next += n;
        }
    });

    std::vector<float> out(512 * kChannels);
    std::uint64_t got = 0, lastArrival = 0;
    bool ok = true;
    std::mt19937 rng(11);
    while (got < kTotal && ok) {
        std::uint64_t host = 0, arrival = 0;
        const std::uint32_t n = vl_capture_ring_pop_timed(r.get(), out.data(), 1 + rng() % 512, &host, &arrival);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        // The time is derived from the count of frames received, so a lost or repeated frame shows
        // up here as well as in the samples. One tick of slack covers the producer's rounding.
        const double expectHost = 1'000'000 + static_cast<double>(got) * kTpf;
        if (std::fabs(static_cast<double>(host) - expectHost) > 1.0 || arrival < lastArrival) ok = false;
        lastArrival = arrival;
        for (std::uint32_t i = 0; i < n && ok; ++i)
            for (std::uint32_t c = 0; c < kChannels; ++c)
                if (out[i * kChannels + c] != static_cast<float>((got + i) % 1'000'000) + 0.25f * c) ok = false;
        got += n;
    }
    producer.join();
    EXPECT_TRUE(ok) << "at frame " << got;
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(vl_capture_ring_dropped(r.get()), 0u);
    EXPECT_EQ(vl_capture_ring_discontinuities(r.get()), 0u);
    EXPECT_GT(wakes.load(), 0);
}

}  // namespace
