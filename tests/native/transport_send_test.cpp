/*
 * Pushes audio blocks and volume changes through a configured output and checks what arrives at
 * the driver, which status each bad input gets and whether the output stays usable afterwards.
 * Capture times are judged against the host clock, so tests that depend on age install a
 * TestHostClock and move it with the blocks. Three kinds of refusal are told apart: those that
 * deactivate the output until the next configure(), those of a silent output, which stays active,
 * and an integrity fault, which lasts even past a disconnect. The volume tests follow one 64-bit
 * word that both processes change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/native/transport_fixture.h"
#include "tests/support/alloc_counter.h"

using namespace vltest;
using vl::platform::TestHostClock;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Pushes blocks whose capture times advance on a clock `ppm` away from the host clock;
// the injected host clock stands just after each block's capture time.
struct Feed {
    VLOutputContext* ctx;
    std::uint32_t channels;
    std::uint64_t t0;
    // At a true 48 kHz this is 20,833.33 ns; a capture clock that runs fast has a smaller value.
    double nsPerFrame;
    // Held by reference, so the clock has to be declared before the feed and outlive it.
    TestHostClock& clock;
    std::uint64_t pushed = 0;

    std::int32_t push(const std::vector<float>& block, std::uint32_t frames) {
        // The time is computed from the total pushed so far and rounded once, so rounding errors
        // do not add up over blocks. After 2,048 frames at 48 kHz it is t0 + 42,666,667.
        const std::uint64_t capture = t0 + static_cast<std::uint64_t>(std::llround(static_cast<double>(pushed) * nsPerFrame));
        // Set before the send, because the block's age is measured against this clock. One
        // millisecond is well inside the limit of about 26.67 ms.
        clock.set(capture + 1'000'000);
        const std::int32_t st = vl_output_send(ctx, block.data(), frames, frames * channels, capture);
        pushed += frames;
        return st;
    }
};

// Builds interleaved samples with the same value on every channel. `first` is the absolute index
// of the first frame, so successive blocks join without a jump in phase.
std::vector<float> sineBlock(std::uint64_t first, std::uint32_t frames, std::uint32_t channels, double hz) {
    std::vector<float> v(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float s = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(first + i) / 48000.0));
        for (std::uint32_t c = 0; c < channels; ++c) v[static_cast<std::size_t>(i) * channels + c] = s;
    }
    return v;
}

class SendTest : public TransportTest {
protected:
    // Waits until the driver's reader is within `slack` frames of what was pushed.
    void pace(std::uint64_t pushed, std::uint64_t slack = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A negative answer is taken as 0, since the cast would otherwise turn it into a huge
        // count and end the wait at once. slack is added on the left because pushed - slack would
        // wrap for the first blocks.
        while (static_cast<std::uint64_t>(queryNumber("framesReceived") < 0 ? 0 : queryNumber("framesReceived")) + slack < pushed) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "driver reader stalled";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(SendTest, DriverReaderRacingTheWriterNeverSeesATornFrameAndAllocatesNothing) {
    // Room for part of what is pushed: the reader keeps until full, then only counts.
    behave("keepAudio", 65536);
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(8), 0);
    TestHostClock clock(vl::platform::monotonicTicks());
    Feed feed{ctx_, 8, clock.now(), 1e9 / 48000.0, clock};
    const std::uint32_t frames = 2048;
    std::uint64_t allocations = 0;
    // 48 blocks of 2,048 are 98,304 frames, three times round a ring of 32,768 slots. With pace()
    // the writer is at most about 20,000 + 2,048 frames ahead, so it cannot lap the reader.
    for (int k = 0; k < 48; ++k) {
        // Built outside the counted scope, because the vector allocates; the count covers the push
        // alone.
        const auto block = sineBlock(feed.pushed, frames, 8, 440.0);
        {
            ScopedAllocationCount count;
            ASSERT_EQ(feed.push(block, frames), 0) << "block " << k;
            allocations += count.allocations();
        }
        pace(feed.pushed);
    }
    EXPECT_EQ(allocations, 0u);
    // The writer holds back the first 8,192 frames until its clock fit exists, so the driver can
    // never receive the full number pushed; the slack covers that and 200 more.
    pace(feed.pushed, 8192 + 200);
    auto q = driver_->query();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->number("tornFrames"), 0);
    EXPECT_EQ(q->number("overruns"), 0);
    // 98,304 - 8,192 - 2,048 = 88,064: all but the held-back start and one block must have
    // arrived.
    EXPECT_GT(q->number("framesReceived").value_or(0), 48 * 2048 - 8192 - 2048);
    EXPECT_EQ(q->number("keptFrames"), 65536);
    // Every received frame was either kept or counted as dropped, so filling the buffer did not
    // stop the reader.
    EXPECT_EQ(q->number("keepDropped").value_or(0) + 65536, q->number("framesReceived").value_or(0));
    // The driver's reader thread allocated and locked nothing (no lock count in sanitizer builds).
    EXPECT_EQ(q->number("readerAllocations"), 0);
    if (q->has("readerLocks")) {
        EXPECT_EQ(q->number("readerLocks"), 0);
    }
    // Each channel's kept frames are the pushed sine, frame after frame:
    // x[n-1] + x[n+1] = 2 cos(w) x[n] holds only where none is missing or out of place.
    const double twoCos = 2 * std::cos(2 * kPi * 440.0 / 48000.0);
    // The first and last channel are enough to show that the whole width of a frame was carried.
    for (std::uint32_t c : {0u, 7u}) {
        const std::vector<float> kept = driver_->received(c);
        ASSERT_EQ(kept.size(), 65536u) << c;
        double worst = 0, peak = 0;
        for (std::size_t i = 1; i + 1 < kept.size(); ++i) {
            worst = std::max(worst, std::fabs(kept[i - 1] + kept[i + 1] - twoCos * kept[i]));
            peak = std::max(peak, static_cast<double>(std::fabs(kept[i])));
        }
        EXPECT_LT(worst, 1e-3) << c;
        // Silence would satisfy the recurrence as well, so the peak must come close to the sine's
        // amplitude of 0.5.
        EXPECT_GT(peak, 0.49) << c;
    }
    VLOutputStats stats{};
    ASSERT_EQ(vl_output_get_stats(ctx_, &stats), 0);
    EXPECT_EQ(stats.stats.ready, 1u);
    EXPECT_EQ(stats.readerFeedingLow, 1u);
}

// Tests both sides of each limit one tick apart: too old is late and counted, too far ahead (more
// than 100 ms) is a discontinuity and is not counted as late.
TEST_F(SendTest, LateAndAheadLimits) {
    struct Case {
        std::int64_t offset;  // capture time minus now, in ticks
        std::int32_t status;
        bool counted;
    };
    // 1,280 frames at 48 kHz are 26,666,666.67 ticks: an age at or beyond that is late.
    for (const Case c : {Case{-26'666'667, vl::kVLStatusLate, true}, Case{-26'666'666, 0, false},
                         Case{100'000'000, 0, false}, Case{100'000'001, vl::kVLStatusDiscontinuity, false}}) {
        SCOPED_TRACE(c.offset);
        if (ctx_ == nullptr) {
            ASSERT_NE(create(), nullptr);
        }
        // Needed in each round, because a refused block leaves the output inactive. The new
        // session also starts its late count at 0, which the later cases depend on.
        ASSERT_EQ(configure(2), 0);
        // One second ahead of real time, so that even the oldest capture time lies after the
        // driver attached; a time before that would give a negative position and fail for another
        // reason.
        TestHostClock clock(vl::platform::monotonicTicks() + 1'000'000'000);
        const std::vector<float> block(2 * 256, 0.25f);
        // The sum is made in signed arithmetic because two of the offsets are negative.
        const auto capture = static_cast<std::uint64_t>(static_cast<std::int64_t>(clock.now()) + c.offset);
        EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, capture), c.status);
        VLOutputStats stats{};
        vl_output_get_stats(ctx_, &stats);
        EXPECT_EQ(stats.stats.latePackets, c.counted ? 1u : 0u);
        // A refused block deactivates the output.
        if (c.status != 0) {
            EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, clock.now()), vl::kVLStatusDriverNotReady);
        }
    }
}

TEST_F(SendTest, BadBlocksAreRefusedAndDeactivate) {
    ASSERT_NE(create(), nullptr);
    const std::vector<float> block(2 * 256, 0.25f);
    struct Case {
        const float* samples;
        std::uint32_t frames, count;
    };
    // In turn: no samples, a count that is not frames times channels (256 x 2 = 512), no frames,
    // and one frame more than the 2,048 that other tests send. The last has a matching count but a
    // buffer of just 512 values, so it must be refused before the samples are read.
    for (const Case c : {Case{nullptr, 256, 512}, Case{block.data(), 256, 511}, Case{block.data(), 0, 0},
                         Case{block.data(), 2049, 4098}}) {
        ASSERT_EQ(configure(2), 0);
        TestHostClock clock(vl::platform::monotonicTicks());
        EXPECT_EQ(vl_output_send(ctx_, c.samples, c.frames, c.count, clock.now()), vl::kVLStatusDiscontinuity);
        // A perfectly good block now fails, which shows that the refusal deactivated the output.
        EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, clock.now()), vl::kVLStatusDriverNotReady);
    }
    EXPECT_EQ(vl_output_send(nullptr, block.data(), 256, 512, 1), vl::kVLStatusTransport);
}

TEST_F(SendTest, SilentOutputRefusesEverySendAndStaysActive) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2, 1280, /*active=*/1, /*present=*/0), 0);
    const std::vector<float> block(2 * 256, 0.25f);
    const std::uint64_t now = vl::platform::hostTicksNow();
    EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, now), vl::kVLStatusDiscontinuity);
    // The same status again, not kVLStatusDriverNotReady, is the proof that the refusal did not
    // deactivate the output.
    EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, now), vl::kVLStatusDiscontinuity);
    VLOutputStats stats{};
    ASSERT_EQ(vl_output_get_stats(ctx_, &stats), 0);
    EXPECT_EQ(stats.silent, 1u);
    EXPECT_EQ(stats.stats.ready, 1u);
    EXPECT_EQ(stats.readerStateLow, 1u);
    EXPECT_EQ(stats.readerFeedingLow, 0u);
    // The volume can still be changed while silent; the result pointer may be null when the caller
    // does not want the snapshot.
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.5, 0, nullptr), 0);
}

TEST_F(SendTest, NonFiniteAudioLatchesTheIntegrityFault) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    std::vector<float> block(2 * 256, 0.25f);
    // Index 301 is frame 150, channel 1, in the middle of the block, so a check of the first
    // samples alone would miss it.
    block[301] = std::nanf("");
    const std::uint64_t now = vl::platform::hostTicksNow();
    EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, now), vl::kVLStatusIntegrity);
    block[301] = 0.0f;
    // The sample is repaired, but the fault belongs to the output by now and not to the block.
    EXPECT_EQ(vl_output_send(ctx_, block.data(), 256, 512, now), vl::kVLStatusIntegrity);
    EXPECT_EQ(vl_output_heartbeat(ctx_), vl::kVLStatusIntegrity);
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.5, 0, nullptr), vl::kVLStatusIntegrity);
    VLOutputStats stats{};
    // The call reports the fault and still fills the structure, so the count can be read although
    // the status is not 0.
    EXPECT_EQ(vl_output_get_stats(ctx_, &stats), vl::kVLStatusIntegrity);
    EXPECT_EQ(stats.stats.integrityFaults, 1u);
    ASSERT_EQ(vl_output_disconnect(ctx_), 0);
    VLOutputStats kept{};
    EXPECT_EQ(vl_output_get_stats(ctx_, &kept), vl::kVLStatusIntegrity);
    EXPECT_EQ(kept.stats.integrityFaults, 1u);
    // The disconnect keeps the fault and its count but drops the ready flag.
    EXPECT_EQ(kept.stats.ready, 0u);
}

// Disconnect frees the session the send path is reading: the worker must have stopped.
// A clock that disconnects from inside the send path stands for a teardown racing a
// running worker; debug builds stop there instead of reading freed memory.
TEST_F(SendTest, TeardownWhileTheWorkerIsInsideTheSendPathStops) {
#ifdef NDEBUG
    GTEST_SKIP() << "the teardown order is checked in debug builds";
#endif
    // This style starts the test program anew for the child instead of only forking it, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    const std::vector<float> block(2 * 256, 0.25f);
    struct Racer {
        VLOutputContext* ctx;
        bool fired = false;
        static std::uint64_t now(void* self) {
            auto* r = static_cast<Racer*>(self);
            // The flag is set before the call, so a clock read made during the disconnect would
            // return the time and not recurse.
            if (!r->fired) {
                r->fired = true;
                vl_output_disconnect(r->ctx);
            }
            return vl::platform::monotonicTicks();
        }
    };
    // The statement runs in a child process. The replaced clock and the aborted session exist
    // there, so the parent's context is untouched and can be disconnected normally afterwards.
    EXPECT_DEATH(
        {
            Racer racer{ctx_};
            const std::uint64_t capture = vl::platform::monotonicTicks();
            vl::platform::setHostClockForTesting(&Racer::now, &racer);
            vl_output_send(ctx_, block.data(), 256, 512, capture);
        },
        "worker must stop sending");
    // Outside the send path the same disconnect is allowed.
    EXPECT_EQ(vl_output_disconnect(ctx_), 0);
}

// Follows one word through its rules. The upper 32 bits are a generation that rises with each
// change, the lower 32 the bits of the float value; the steps depend on the generation the one
// before left.
TEST_F(SendTest, VolumeWordRules) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2, 1280, 1, 1, 0.5), 0);
    VLOutputVolumeSnapshot s{};
    ASSERT_EQ(vl_output_get_volume(ctx_, &s), 0);
    EXPECT_EQ(s.volumeWord, vlshared::volumeWord(1, 0.5f));
    EXPECT_EQ(s.ackWord, 0u);
    // Below -96 dB stores 0 with a new generation; the value in place changes nothing.
    ASSERT_EQ(vl_output_set_volume(ctx_, 1e-5, 0, &s), 0);
    // 1e-5 is -100 dB, so it is stored as 0. The bits of 0.0f are all zero, which leaves just
    // generation 2 in the word.
    EXPECT_EQ(s.volumeWord, (2ull << 32));
    ASSERT_EQ(vl_output_set_volume(ctx_, 0.0, 0, &s), 0);
    EXPECT_EQ(s.volumeWord >> 32, 2u);
    // The third argument is the word the caller believes is in place, with 0 meaning no
    // expectation. The word is at generation 2 by now, so a caller still holding generation 1 is
    // refused.
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.7, vlshared::volumeWord(1, 0.5f), &s), vl::kVLStatusVolumeMismatch);
    EXPECT_EQ(vl_output_set_volume(ctx_, 1.5, 0, &s), vl::kVLStatusVolumeInvalid);
    EXPECT_EQ(vl_output_set_volume(ctx_, std::nan(""), 0, &s), vl::kVLStatusVolumeInvalid);
    ASSERT_EQ(vl_output_set_volume(ctx_, 0.7, 2ull << 32, &s), 0);
    EXPECT_EQ(s.volumeWord, vlshared::volumeWord(3, 0.7f));
    vl_output_ack_volume(ctx_, s.volumeWord);
    vl_output_ack_volume(ctx_, 0);  // invalid words are ignored
    ASSERT_EQ(vl_output_get_volume(ctx_, &s), 0);
    EXPECT_EQ(s.ackWord, vlshared::volumeWord(3, 0.7f));
    // Words no writer of ours produces: an exhausted generation cannot change, an
    // invalid word is reported and left alone.
    ASSERT_TRUE(driver_->driverStoreVolumeWord(outputUID(), vlshared::volumeWord(0xFFFFFFFFu, 0.7f)));
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.2, 0, &s), vl::kVLStatusVolumeGeneration);
    // The value is already 0.7, so no new generation is needed and the exhausted one does no harm.
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.7, 0, &s), 0);
    EXPECT_EQ(s.volumeWord >> 32, 0xFFFFFFFFu);
    // Generation 0 marks a word as invalid, even with a sound value in the lower half.
    ASSERT_TRUE(driver_->driverStoreVolumeWord(outputUID(), vlshared::volumeWord(0, 0.7f)));
    EXPECT_EQ(vl_output_get_volume(ctx_, &s), vl::kVLStatusVolumeInvalid);
    EXPECT_EQ(vl_output_set_volume(ctx_, 0.2, 0, &s), vl::kVLStatusVolumeInvalid);
    // A valid word is put back before the disconnect, because that word is the one kept for the
    // reads that follow.
    ASSERT_TRUE(driver_->driverStoreVolumeWord(outputUID(), vlshared::volumeWord(3, 0.7f)));
    // After disconnect the kept snapshot answers.
    ASSERT_EQ(vl_output_disconnect(ctx_), 0);
    VLOutputVolumeSnapshot kept{};
    ASSERT_EQ(vl_output_get_volume(ctx_, &kept), 0);
    EXPECT_EQ(kept.volumeWord, vlshared::volumeWord(3, 0.7f));
    VLOutputStats stats{};
    EXPECT_EQ(vl_output_get_stats(ctx_, &stats), vl::kVLStatusTransport);
}

TEST_F(SendTest, VolumeChangesRacingTheDriverRaiseTheGenerationOncePerChange) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    constexpr std::uint32_t kDriverChanges = 20000;
    ASSERT_TRUE(driver_->startVolumeStorm(outputUID(), kDriverChanges));
    std::uint64_t applied = 0, contended = 0;
    for (int i = 0; i < 4000; ++i) {
        // Values the driver never writes (it alternates 0.5 and 0.75), each different from
        // the last: setting the value already in place is no change and raises nothing, so a
        // value the driver may have just stored would be counted without a new generation.
        const double v = 0.1 + 0.0001 * (i % 2000) + (i >= 2000 ? 0.2 : 0.0);
        // The largest value is 0.1 + 0.1999 + 0.2 = 0.4999. The two halves run from 0.1 to 0.2999
        // and from 0.3 to 0.4999, so no value comes twice.
        ASSERT_LT(static_cast<float>(v), 0.5f);
        const std::int32_t st = vl_output_set_volume(ctx_, v, 0, nullptr);
        // Contention is a legal outcome while the driver keeps changing the word; such a call has
        // changed nothing and is left out of the sum below.
        ASSERT_TRUE(st == 0 || st == vl::kVLStatusVolumeContention) << st;
        (st == 0 ? applied : contended) += 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The final generation is exact only when the driver has made all its changes, so the test
    // waits for that before reading.
    while (driver_->query()->boolean("stormDone") != true) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    VLOutputVolumeSnapshot s{};
    ASSERT_EQ(vl_output_get_volume(ctx_, &s), 0);
    // Generation 1 from configure, 20,000 driver changes and one for each applied call here: a
    // lost update or a double step on either side would break the sum.
    EXPECT_EQ(s.volumeWord >> 32, 1 + kDriverChanges + applied);
    EXPECT_TRUE(vlshared::volumeWordValid(s.volumeWord));
}

TEST_F(SendTest, RetainedObservationNeedsTheExactSizeAndEpoch) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    VLDriverPeerDescriptorV1 peer{};
    ASSERT_EQ(vl_output_authenticated_peer_v1(ctx_, &peer, sizeof peer), 0);
    VLOutputRetainedObservationV1 obs{};
    // The size must be exactly 72, so both neighbours are refused, the larger one included.
    EXPECT_EQ(vl_output_retained_observation_v1(ctx_, peer.driverEpoch, &obs, 71), vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_retained_observation_v1(ctx_, peer.driverEpoch, &obs, 73), vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_retained_observation_v1(ctx_, peer.driverEpoch + 1, &obs, 72), vl::kVLStatusTransport);
    ASSERT_EQ(vl_output_retained_observation_v1(ctx_, peer.driverEpoch, &obs, 72), 0);
    EXPECT_EQ(obs.version, 1u);
    EXPECT_EQ(obs.source, 1u);
    EXPECT_EQ(obs.epoch, peer.driverEpoch);
    EXPECT_EQ(obs.attached, 1u);
    EXPECT_EQ(obs.active, 1u);
    EXPECT_EQ(obs.stats.deviceLatencyFrames, 1345u);
    // Deactivating stops the output but keeps the session, so the same epoch can still be observed
    // afterwards.
    vl_output_deactivate(ctx_);
    ASSERT_EQ(vl_output_retained_observation_v1(ctx_, peer.driverEpoch, &obs, 72), 0);
    EXPECT_EQ(obs.active, 0u);
}

}  // namespace
