// The worker thread allocates nothing and takes no mutex over a long run at 8
// channels with a maximal chain, with meters, spectra, a paired take and live
// commands all active. Counting is scoped to the worker thread: the counting
// allocator of every test executable, and the pthread mutex interposer.
#include "native/pair_writer.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "tests/native/worker_support.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/lock_interposer.h"
#include "tests/support/temp_dir.h"

using namespace vltest;
using vl::platform::TestHostClock;

namespace {

// Index-parallel with kKinds: entry k holds the parameter pairs of chain block k, and an empty
// entry means the block is passed no parameters. The storage is static because block() keeps only
// a pointer into these vectors.
std::vector<VLDSPParameterValue> gParams[12] = {
    {{2, 80.0}},
    {{4, -60.0}, {9, 12.0}},
    {{2, 3000.0}, {1, 4.0}, {3, 2.0}},
    {{4, -24.0}, {5, 4.0}},
    {{1, -3.0}},
    {{4, -50.0}},
    {{10, 20.0}},
    {{2, 15000.0}},
    {{4, -70.0}, {9, 6.0}},
    {},
    {{2, 200.0}, {1, -3.0}, {3, 0.7}},
    {{11, -1.0}},
};
// Kinds 3 and 7 appear twice with different parameters. Index 4 is the block that the live updates
// below address by index and kind together, so reordering the chain means changing those calls
// too.
constexpr std::int32_t kKinds[12] = {2, 3, 7, 8, 1, 9, 4, 6, 3, 10, 7, 5};

std::vector<VLDSPBlockConfigV1> maximalChain() {
    std::vector<VLDSPBlockConfigV1> v;
    for (int k = 0; k < 12; ++k)
        v.push_back(block(kKinds[k], gParams[k].empty() ? nullptr : gParams[k].data(),
                          static_cast<std::uint32_t>(gParams[k].size())));
    return v;
}

// Positive control for the next test: a zero lock count there means something only if the
// interposer does see a lock taken on an armed thread.
TEST(WorkerLockCounting, TheInterposerSeesAMutex) {
#ifdef VL_LOCKS_UNCOUNTED
    GTEST_SKIP() << "the sanitizer owns the pthread interposition";
#else
    std::mutex m;
    // The counter is compared as a difference, so locks counted earlier in the process do not
    // matter. One lock and unlock pair must add exactly 1.
    const std::uint64_t before = countedLocks();
    armLockCounting();
    m.lock();
    m.unlock();
    disarmLockCounting();
    EXPECT_EQ(countedLocks() - before, 1u);
#endif
}

TEST_F(WorkerTest, NoAllocationAndNoMutexOnTheWorkerThread) {
#ifdef VL_LOCKS_UNCOUNTED
    const std::uint32_t seconds = 1;
#else
    const std::uint32_t seconds = 6;
#endif
    constexpr std::uint32_t kChannels = 8;
    constexpr std::uint32_t kBlock = 441;  // 10 ms at 44.1 kHz
    // Device time is in nanoseconds and moves only when the loop below sets it, here starting at
    // 200 s.
    TestHostClock clock(200'000'000'000ull);
    build(maximalChain(), kChannels, 44100.0, 8192);

    VLSignalMeter* graph = vl_signal_meter_create();
    std::vector<VLSignalMeter*> meters;
    // Each meter goes both into the configuration for the worker and into the vector, through
    // which the test reads and destroys it later. The configuration has to be complete before
    // startWorker().
    for (std::uint32_t k = 0; k < 12; ++k) meters.push_back(config_.blockMeters[k] = vl_signal_meter_create());
    config_.graphMeter = graph;
    VLSpectrumAnalyzer* outputSpectrum = vl_spectrum_create();
    VLSpectrumAnalyzer* selectedSpectrum = vl_spectrum_create();
    for (VLSpectrumAnalyzer* a : {outputSpectrum, selectedSpectrum}) {
        ASSERT_EQ(vl_spectrum_configure_channels(a, kChannels), 0);
        vl_spectrum_set_enabled(a, 1);
    }
    config_.outputSpectrum = outputSpectrum;
    config_.selectedSpectrum = selectedSpectrum;
    // Set after build(), so baselineStats holds ready 0 while the statistics the worker reads
    // report 1.
    transport_.ready.store(1);

    std::atomic<bool> armed{false};
    // The hook runs on the worker thread, which is where thread-scoped counting has to be armed.
    // The flag is stored last, so seeing it true means both counters are on.
    transport_.onThreadStarted = [&] {
        vltest::armAllocationCounting();
        armLockCounting();
        armed.store(true);
    };
    // Reset before the thread exists; a reset after the start could wipe out allocations already
    // counted.
    vltest::resetAllocationCounts();
    const std::uint64_t locksBefore = countedLocks();
    ASSERT_NE(startWorker(), nullptr);
    // Relies on the thread hook having run by the time the start returns.
    ASSERT_TRUE(armed.load());
    first_ = clock.now();
    vl_audio_worker_started(worker_, clock.now());

    TempDir dir;
    std::int32_t error = 0;
    VLPairWriter* take = vl_pair_create_channels(dir.path().c_str(), vl_pair_max_frames(kChannels), kChannels, &error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_EQ(vl_pair_commit(take), 0);
    vl_pair_activate(take);
    ASSERT_EQ(vl_audio_worker_recording(worker_, take), 0);
    ASSERT_EQ(vl_audio_worker_selection(worker_, 3), 0);

    // Speech-like input: a tone that comes and goes over low noise.
    std::vector<float> input(static_cast<std::size_t>(kBlock) * kChannels);
    // A fixed seed and wrapping 32-bit arithmetic give the same noise on every run. The top 24
    // bits scale to [0, 1), then to [-0.01, 0.01).
    std::uint32_t state = 1;
    const std::uint32_t blocks = seconds * 100;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t f = 0; f < kBlock; ++f) {
            const std::uint64_t n = static_cast<std::uint64_t>(b) * kBlock + f;
            // At 44.1 kHz, 22050 frames are half a second: frames 0 to 22049 carry the tone, the
            // next 22050 only noise, and so on.
            const float envelope = (n / 22050) % 2 == 0 ? 0.25f : 0.0f;
            for (std::uint32_t c = 0; c < kChannels; ++c) {
                state = state * 1664525u + 1013904223u;
                const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f;
                input[f * kChannels + c] = envelope * std::sin(0.06f * static_cast<float>(n) + static_cast<float>(c)) + noise;
            }
        }
        // Puts the clock 1 ms past the stamp push() is about to use, so a stamp is never in the
        // future. For the second block pushed_ is 441: the stamp is first_ + 10 ms and the clock
        // first_ + 11 ms.
        clock.set(first_ + static_cast<std::uint64_t>(static_cast<double>(pushed_) * 1e9 / 44100.0) + 1'000'000);
        push(kBlock, 0, input.data());
        const std::uint64_t want = pushed_;
        // Waiting for each block keeps the ring from filling however slow the machine is. A
        // failure also ends the wait, instead of letting it run into the timeout.
        ASSERT_TRUE(eventually([&] {
            VLAudioWorkerStats s{};
            vl_audio_worker_stats(worker_, &s);
            return s.capturedFrames >= want || s.failed != 0;
        }));
        // Every 250 ms of device time the gain steps through -3 to -8 dB and starts again.
        // Updates, analysis and draining run on the test thread, so their own allocations are not
        // counted.
        if (b % 25 == 0) {
            ASSERT_EQ(vl_audio_worker_update(worker_, 4, kVLDSPKindGain, kVLDSPParamGainDB, -3.0 - (b / 25) % 6, 0,
                                             nullptr, 0, nullptr, 0),
                      0);
            vl_spectrum_analyze(outputSpectrum);
            vl_spectrum_analyze(selectedSpectrum);
        }
        vl_pair_drain(take);
    }
    const VLAudioWorkerStats s = stats();
    // The counts are read before the worker is stopped, so they cover its running state and not
    // its shutdown.
    const std::uint64_t allocations = vltest::countedAllocations();
    const std::uint64_t frees = vltest::countedDeallocations();
    const std::uint64_t locks = countedLocks() - locksBefore;
    ASSERT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    EXPECT_EQ(s.capturedFrames, static_cast<std::uint64_t>(blocks) * kBlock);
    // A 441-frame block becomes 480 frames at 48 kHz. With 600 blocks the bound is 596 * 480 =
    // 286080 of 288000 frames, leaving 40 ms for the delay.
    EXPECT_GT(s.deliveredFrames, static_cast<std::uint64_t>(blocks - 4) * 480) << "all but the converter's delay";
    EXPECT_EQ(allocations, 0u) << "the worker thread allocated";
    EXPECT_EQ(frees, 0u) << "the worker thread freed";
    EXPECT_EQ(locks, 0u) << "the worker thread took a mutex";
    EXPECT_GT(vl_pair_frames(take), 0u);
    EXPECT_EQ(vl_pair_state(take), kVLPairStateRecording);
    VLSignalLevels levels{};
    EXPECT_EQ(vl_signal_meter_read(meters[11], &levels), 1);
    EXPECT_EQ(levels.channelCount, kChannels);

    // The worker goes first, because its configuration points at the meters and spectra and it was
    // handed the take. Clearing worker_ keeps TearDown() from stopping it again.
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    ASSERT_EQ(vl_audio_worker_destroy(worker_), 0);
    worker_ = nullptr;
    vl_pair_stop(take);
    vl_pair_finalize(take);
    vl_pair_release(take);
    vl_signal_meter_destroy(graph);
    for (VLSignalMeter* m : meters) vl_signal_meter_destroy(m);
    vl_spectrum_destroy(outputSpectrum);
    vl_spectrum_destroy(selectedSpectrum);
}

}  // namespace
