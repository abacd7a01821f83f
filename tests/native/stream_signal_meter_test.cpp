/*
 * Exercises a signal meter through its C interface. The tests feed it blocks of input and output
 * samples stamped with a host time, then read the levels back for the whole signal or for one
 * channel and compare them with values worked out from the blocks. Each test creates its own
 * meter, so nothing carries over between tests, but within a test the steps build on one another.
 * The stress test shares one meter between a writing thread and two readers.
 */
#include "native/signal_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

// Releases the meter through the C destroy call, so it is also freed when a failed ASSERT leaves a
// test early.
struct MeterDeleter {
    void operator()(VLSignalMeter* m) const { vl_signal_meter_destroy(m); }
};
using MeterPtr = std::unique_ptr<VLSignalMeter, MeterDeleter>;

// A refused read is recorded as a failure but does not stop the test: ASSERT needs a function
// returning void, and this one returns the levels.
VLSignalLevels read(const VLSignalMeter* m) {
    VLSignalLevels l{};
    EXPECT_EQ(vl_signal_meter_read(m, &l), 1);
    return l;
}

TEST(SignalMeter, SquareWaveAndNonFiniteSamples) {
    MeterPtr m(vl_signal_meter_create());
    ASSERT_TRUE(m);
    std::vector<float> square(1024), half(1024);
    for (int i = 0; i < 1024; ++i) {
        // Runs of eight samples at -1 and eight at +1: every magnitude is 1, so RMS and peak are
        // both exactly 1.
        square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
        half[i] = 0.5f;
    }
    // The two sides differ in length, so each must be divided by its own count. Dividing the 512
    // output samples by 1024 would read about 0.354 instead of 0.5.
    vl_signal_meter_process(m.get(), square.data(), 1024, half.data(), 512, 100);
    VLSignalLevels l = read(m.get());
    EXPECT_EQ(l.hostTime, 100u);
    EXPECT_FLOAT_EQ(l.inputRMS, 1.0f);
    EXPECT_FLOAT_EQ(l.inputPeak, 1.0f);
    EXPECT_FLOAT_EQ(l.outputRMS, 0.5f);
    EXPECT_FLOAT_EQ(l.outputPeak, 0.5f);
    EXPECT_FLOAT_EQ(l.heldInputPeak, 1.0f);
    EXPECT_EQ(l.inputInvalid, 0u);
    EXPECT_EQ(l.channelCount, 1u);
    EXPECT_EQ(l.reserved, 0u);

    // One NaN and one infinity: flagged, skipped in the sums, counted in the divisor.
    std::vector<float> block(4, 0.5f);
    block[1] = std::numeric_limits<float>::quiet_NaN();
    block[2] = -std::numeric_limits<float>::infinity();
    vl_signal_meter_process(m.get(), half.data(), 4, block.data(), 4, 200);
    l = read(m.get());
    EXPECT_EQ(l.inputInvalid, 0u);
    EXPECT_EQ(l.outputInvalid, 1u);
    // The two finite samples add 0.25 each; 0.5 / 4 = 0.125, whose root is about 0.354. Dividing
    // by the finite samples alone would give 0.5.
    EXPECT_FLOAT_EQ(l.outputRMS, std::sqrt(0.5f * 0.5f * 2 / 4));
    EXPECT_FLOAT_EQ(l.outputPeak, 0.5f);
    // Hold time 0: held peaks follow the current peak down.
    EXPECT_FLOAT_EQ(l.heldInputPeak, 0.5f);
}

TEST(SignalMeter, ChannelsAndWholeSignal) {
    MeterPtr m(vl_signal_meter_create());
    // Two channels: left 0.6, right -0.8 with a NaN in the output's right channel.
    std::vector<float> in = {0.6f, -0.8f, 0.6f, -0.8f};
    std::vector<float> out = {0.3f, 0.4f, 0.3f, std::numeric_limits<float>::quiet_NaN()};
    // Lengths are in frames, not samples: 2 frames of 2 channels cover the four floats.
    vl_signal_meter_process_channels(m.get(), in.data(), 2, out.data(), 2, 2, 500);
    VLSignalLevels l = read(m.get());
    EXPECT_EQ(l.channelCount, 2u);
    EXPECT_FLOAT_EQ(l.inputPeak, 0.8f);
    // The whole signal pools the samples of both channels: (0.72 + 1.28) / 4 = 0.5, root about
    // 0.707. Averaging the channel values 0.6 and 0.8 would give 0.7.
    EXPECT_FLOAT_EQ(l.inputRMS, std::sqrt((0.36f * 2 + 0.64f * 2) / 4));
    EXPECT_EQ(l.outputInvalid, 1u);

    VLSignalLevels c{};
    ASSERT_EQ(vl_signal_meter_read_channel(m.get(), 1, &c), 1);
    EXPECT_FLOAT_EQ(c.inputRMS, 0.8f);
    EXPECT_FLOAT_EQ(c.inputPeak, 0.8f);
    EXPECT_FLOAT_EQ(c.outputPeak, 0.4f);
    EXPECT_FLOAT_EQ(c.outputRMS, std::sqrt(0.16f / 2));
    EXPECT_EQ(c.outputInvalid, 1u);
    EXPECT_EQ(c.hostTime, 500u);
    ASSERT_EQ(vl_signal_meter_read_channel(m.get(), 0, &c), 1);
    EXPECT_FLOAT_EQ(c.inputPeak, 0.6f);
    // The NaN flags the whole signal and channel 1, but not its neighbour.
    EXPECT_EQ(c.outputInvalid, 0u);
    // A marker no block carries, so a refused read that wrote to the struct would show.
    c.hostTime = 77;
    EXPECT_EQ(vl_signal_meter_read_channel(m.get(), 2, &c), 0);
    EXPECT_EQ(vl_signal_meter_read_channel(m.get(), 8, &c), 0);
    EXPECT_EQ(c.hostTime, 77u);  // untouched on refusal
    EXPECT_EQ(vl_signal_meter_read(nullptr, &c), 0);
    EXPECT_EQ(vl_signal_meter_read(m.get(), nullptr), 0);
}

TEST(SignalMeter, PeakHold) {
    MeterPtr m(vl_signal_meter_create());
    vl_signal_meter_hold_ticks(m.get(), 100);
    // Feeds one frame with the same value in both channels and on both sides, so the hold of the
    // whole signal and that of channel 1 must agree exactly. Returns the held input peak.
    auto feed = [&](float peak, std::uint64_t t) {
        const float x[2] = {peak, peak};
        vl_signal_meter_process_channels(m.get(), x, 1, x, 1, 2, t);
        VLSignalLevels whole = read(m.get()), ch{};
        EXPECT_EQ(vl_signal_meter_read_channel(m.get(), 1, &ch), 1);
        EXPECT_EQ(whole.heldInputPeak, ch.heldInputPeak);
        EXPECT_EQ(whole.heldOutputPeak, ch.heldOutputPeak);
        return whole.heldInputPeak;
    };
    // The steps run in order on one meter, and each held value depends on those before it. The 0.9
    // taken at 1060 holds until 1060 + 100 = 1160.
    struct Step {
        float peak;
        std::uint64_t time;
        float held;
    } steps[] = {
        {0.8f, 1000, 0.8f},  // first reading
        {0.5f, 1050, 0.8f},  // held
        {0.9f, 1060, 0.9f},  // a higher peak replaces it at once
        {0.2f, 1159, 0.9f},  // 99 ticks later: still held
        {0.2f, 1160, 0.2f},  // 100 ticks: released
        {0.7f, 1170, 0.7f},
        {0.1f, 900, 0.1f},  // time went backwards: follow the current peak
    };
    for (const auto& s : steps) EXPECT_FLOAT_EQ(feed(s.peak, s.time), s.held) << s.time;
}

TEST(SignalMeter, IgnoredArgumentsAndReset) {
    MeterPtr m(vl_signal_meter_create());
    // Far longer than the times used below (10 to 50), so a held peak cannot expire during this
    // test.
    vl_signal_meter_hold_ticks(m.get(), 1'000'000);
    // Room for 2049 frames of 8 channels, so even a case that was wrongly accepted would read
    // inside the buffer.
    std::vector<float> x(2049 * 8, 0.5f);
    vl_signal_meter_process_channels(m.get(), x.data(), 4, x.data(), 4, 2, 10);
    const VLSignalLevels before = read(m.get());
    // Louder than the first block, so an accepted case would show in the peak as well as in the
    // host time.
    std::vector<float> y(2049 * 8, 0.9f);
    // Each case spoils a single argument: a zero host time, a frame count of 0 or 2049, a channel
    // count of 0 or 9, or a null buffer.
    struct Case {
        const float *in, *out;
        std::uint32_t inFrames, outFrames, channels;
        std::uint64_t host;
    } ignored[] = {
        {y.data(), y.data(), 4, 4, 2, 0},    {y.data(), y.data(), 0, 4, 2, 20},    {y.data(), y.data(), 4, 0, 2, 20},
        {y.data(), y.data(), 2049, 4, 2, 20}, {y.data(), y.data(), 4, 2049, 2, 20}, {y.data(), y.data(), 4, 4, 0, 20},
        {y.data(), y.data(), 4, 4, 9, 20},    {nullptr, y.data(), 4, 4, 2, 20},     {y.data(), nullptr, 4, 4, 2, 20},
    };
    for (const auto& c : ignored) vl_signal_meter_process_channels(m.get(), c.in, c.inFrames, c.out, c.outFrames, c.channels, c.host);
    vl_signal_meter_process_channels(nullptr, y.data(), 4, y.data(), 4, 2, 20);
    const VLSignalLevels after = read(m.get());
    EXPECT_EQ(after.hostTime, before.hostTime);
    EXPECT_EQ(after.inputPeak, before.inputPeak);
    // The limits themselves are accepted.
    vl_signal_meter_process_channels(m.get(), y.data(), 2048, y.data(), 1, 8, 30);
    EXPECT_EQ(read(m.get()).channelCount, 8u);

    vl_signal_meter_reset(m.get());
    VLSignalLevels l = read(m.get());
    EXPECT_EQ(l.hostTime, 0u);
    EXPECT_EQ(l.channelCount, 0u);
    EXPECT_EQ(l.inputPeak, 0.0f);
    EXPECT_EQ(l.heldInputPeak, 0.0f);
    // With the channel count back at 0, even channel 0 is refused.
    EXPECT_EQ(vl_signal_meter_read_channel(m.get(), 0, &l), 0);
    // The hold time survives the reset; the held value does not.
    vl_signal_meter_process(m.get(), y.data(), 1, y.data(), 1, 40);
    // Only 10 ticks after the 0.9 block, so the old hold time keeps 0.9. Had the reset cleared it
    // to 0, this would read 0.5.
    vl_signal_meter_process(m.get(), x.data(), 1, x.data(), 1, 50);
    EXPECT_FLOAT_EQ(read(m.get()).heldInputPeak, 0.9f);
}

TEST(SignalMeter, ProcessAndReadAllocateNothing) {
    MeterPtr m(vl_signal_meter_create());
    std::vector<float> x(2048 * 8, 0.25f);
    VLSignalLevels l{};
    // Counting starts once the meter and the buffer exist, so their own allocations stay out of
    // the total.
    vltest::ScopedAllocationCount count;
    // Starts at 1 because a block with host time 0 is ignored.
    for (std::uint64_t t = 1; t < 50; ++t) {
        vl_signal_meter_process_channels(m.get(), x.data(), 2048, x.data(), 2048, 8, t);
        vl_signal_meter_read(m.get(), &l);
        vl_signal_meter_read_channel(m.get(), 7, &l);
    }
    vl_signal_meter_reset(m.get());
    EXPECT_EQ(count.allocations(), 0u);
}

// One writer publishes blocks whose every value derives from the host time;
// readers on other threads must only ever see whole publications.
TEST(SignalMeter, SeqlockWriterReaderStress) {
    MeterPtr m(vl_signal_meter_create());
    constexpr std::uint32_t kChannels = 4;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0}, reads{0};
    // Runs on two threads, each with its own levels and last time; only the counters are shared.
    auto reader = [&] {
        VLSignalLevels l{};
        std::uint64_t lastTime = 0;
        while (!done.load(std::memory_order_acquire)) {
            if (vl_signal_meter_read(m.get(), &l) == 1 && l.hostTime != 0) {
                // The same expression as the writer's, so exact comparison works: time 20,250
                // gives 0.25 on the input and 0.125 on the output. No hold time is set, so held
                // peaks must match too.
                const float v = static_cast<float>(l.hostTime % 1000) / 1000.0f;
                if (l.inputPeak != v || l.inputRMS != v || l.outputPeak != v / 2 || l.heldOutputPeak != v / 2 ||
                    l.channelCount != kChannels || l.hostTime < lastTime) {
                    torn.fetch_add(1);
                }
                lastTime = l.hostTime;
                reads.fetch_add(1, std::memory_order_relaxed);
            }
            const std::uint32_t ch = static_cast<std::uint32_t>(reads.load(std::memory_order_relaxed) % kChannels);
            // A separate read that may see a newer block than the one above, so it is checked
            // against its own host time and leaves lastTime alone.
            if (vl_signal_meter_read_channel(m.get(), ch, &l) == 1 && l.hostTime != 0) {
                const float v = static_cast<float>(l.hostTime % 1000) / 1000.0f;
                if (l.inputPeak != v || l.outputRMS != v / 2 || l.heldInputPeak != v) torn.fetch_add(1);
            }
        }
    };
    std::thread r1(reader), r2(reader);
    std::vector<float> in(64 * kChannels), out(64 * kChannels);
    for (std::uint64_t t = 1; t <= 20'000; ++t) {
        const float v = static_cast<float>(t % 1000) / 1000.0f;
        std::fill(in.begin(), in.end(), v);
        std::fill(out.begin(), out.end(), v / 2);
        vl_signal_meter_process_channels(m.get(), in.data(), 64, out.data(), 64, kChannels, t);
    }
    // Keep publishing until both readers got through at least once.
    for (std::uint64_t t = 20'001; reads.load() < 2 && t < 20'000'000; ++t) {
        const float v = static_cast<float>(t % 1000) / 1000.0f;
        // One frame is published here, so only the first kChannels samples need refilling.
        std::fill(in.begin(), in.begin() + kChannels, v);
        std::fill(out.begin(), out.begin() + kChannels, v / 2);
        vl_signal_meter_process_channels(m.get(), in.data(), 1, out.data(), 1, kChannels, t);
        // Gives the readers a chance to run when there are few cores.
        if (t % 64 == 0) std::this_thread::yield();
    }
    // Must come before the joins, since the readers loop until they see it.
    done.store(true, std::memory_order_release);
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0u);
    // Without this the test would pass even if no reader had ever checked a block.
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
