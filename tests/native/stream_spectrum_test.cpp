#include "native/spectrum_analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kTicksPerSecond = 1'000'000'000;

struct AnalyzerDeleter {
    void operator()(VLSpectrumAnalyzer* a) const { vl_spectrum_destroy(a); }
};
using AnalyzerPtr = std::unique_ptr<VLSpectrumAnalyzer, AnalyzerDeleter>;

// Feeds a signal in blocks with host times that advance like a 48 kHz clock.
struct Feeder {
    VLSpectrumAnalyzer* analyzer;
    std::uint32_t channels = 1;
    std::uint64_t frame = 0;
    std::uint64_t start = 5 * kTicksPerSecond;
    std::uint64_t offset = 0;  // extra host time (stalls)

    template <typename Pre, typename Post>
    void push(std::uint32_t frames, Pre pre, Post post) {
        std::vector<float> a(frames * channels), b(frames * channels);
        for (std::uint32_t i = 0; i < frames; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) {
                a[i * channels + c] = pre(frame + i, c);
                b[i * channels + c] = post(frame + i, c);
            }
        vl_spectrum_push(analyzer, a.data(), b.data(), frames, hostTime());
        frame += frames;
    }
    std::uint64_t hostTime() const { return start + offset + frame * kTicksPerSecond / 48'000; }
};

auto sine(double freq, double amplitude = 1.0) {
    return [=](std::uint64_t n, std::uint32_t) {
        return static_cast<float>(amplitude * std::sin(2 * kPi * freq * static_cast<double>(n) / 48'000.0));
    };
}
auto silence() {
    return [](std::uint64_t, std::uint32_t) { return 0.0f; };
}

VLSpectrumSnapshot readSpectrum(const VLSpectrumAnalyzer* a) {
    VLSpectrumSnapshot s{};
    EXPECT_EQ(vl_spectrum_read(a, &s), 1);
    return s;
}

TEST(Spectrum, FullScaleSineReadsZeroDecibelsInItsBand) {
    AnalyzerPtr a(vl_spectrum_create());
    ASSERT_TRUE(a);
    Feeder f{a.get()};
    VLSpectrumSnapshot s{};
    f.push(2048, silence(), silence());
    vl_spectrum_analyze(a.get());
    EXPECT_EQ(vl_spectrum_read(a.get(), &s), 0);  // no full window yet
    f.push(2048, silence(), silence());
    vl_spectrum_analyze(a.get());
    s = readSpectrum(a.get());
    EXPECT_EQ(s.spectrumSequence, 1u);
    EXPECT_EQ(s.channels, 1u);
    for (int k = 0; k < 128; ++k) EXPECT_FLOAT_EQ(s.preDB[k], -120.0f) << k;
    EXPECT_NEAR(s.frequencies[0], 20.0f, 1e-4);
    EXPECT_NEAR(s.frequencies[127], 20'000.0f, 0.05);
    EXPECT_NEAR(s.frequencies[64] / s.frequencies[63], 1.0558982, 1e-6);

    for (int band : {40, 80, 100, 120}) {
        SCOPED_TRACE(band);
        const double centre = s.frequencies[band];
        f.push(2048, sine(centre), sine(centre, 0.1));
        f.push(2048, sine(centre), sine(centre, 0.1));
        vl_spectrum_analyze(a.get());
        const VLSpectrumSnapshot t = readSpectrum(a.get());
        EXPECT_NEAR(t.preDB[band], 0.0, 1.5);
        EXPECT_NEAR(t.postDB[band], -20.0, 1.5);
        EXPECT_LT(t.preDB[band - 12], -60.0);
        if (band + 12 < 128) {
            EXPECT_LT(t.preDB[band + 12], -60.0);
        }
        EXPECT_EQ(t.invalid, 0u);
    }
}

// The lowest bands are narrower than a bin and all read bin 2 (23.4 Hz); the top
// band ends at bin 1,753. Sines exactly on a bin leak only into the next bins.
TEST(Spectrum, BandEdges) {
    auto levels = [](double freq) {
        AnalyzerPtr a(vl_spectrum_create());
        Feeder f{a.get()};
        f.push(2048, sine(freq), sine(freq));
        f.push(2048, sine(freq), sine(freq));
        vl_spectrum_analyze(a.get());
        return readSpectrum(a.get());
    };
    const double bin = 48'000.0 / 4096;
    const VLSpectrumSnapshot low = levels(2 * bin);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(low.preDB[k], 0.0, 0.01) << k;
    const VLSpectrumSnapshot bin4 = levels(4 * bin);
    EXPECT_LT(bin4.preDB[0], -100.0);  // bins 3..5 only: band 0 reads bin 2 alone
    EXPECT_NEAR(levels(1753 * bin).preDB[127], 0.0, 0.01);
    EXPECT_LT(levels(1755 * bin).preDB[127], -100.0);
    // Neighbouring bands share no bin: a sine on the first bin of band 127 leaves
    // band 126 at the level of the next bin down (-6 dB for the Hann window).
    const VLSpectrumSnapshot edge = levels(1661 * bin);
    EXPECT_NEAR(edge.preDB[127], 0.0, 0.01);
    EXPECT_NEAR(edge.preDB[126], -6.02, 0.05);
}

TEST(Spectrum, ChannelsAverageInPowerAndNonFiniteSamplesAreFlagged) {
    AnalyzerPtr a(vl_spectrum_create());
    ASSERT_EQ(vl_spectrum_configure_channels(a.get(), 2), 0);
    Feeder f{a.get(), 2};
    const double freq = 1000.0;
    auto left = [&](std::uint64_t n, std::uint32_t c) { return c == 0 ? sine(freq)(n, c) : 0.0f; };
    f.push(2048, left, left);
    f.push(2048, left, left);
    vl_spectrum_analyze(a.get());
    VLSpectrumSnapshot s = readSpectrum(a.get());
    EXPECT_EQ(s.channels, 2u);
    int band = 0;
    for (int k = 0; k < 128; ++k)
        if (s.preDB[k] > s.preDB[band]) band = k;
    EXPECT_NEAR(s.preDB[band], -3.0, 1.6);  // one of two channels at about 0 dB

    auto withNaN = [&](std::uint64_t n, std::uint32_t c) {
        return n == f.frame + 100 && c == 1 ? std::numeric_limits<float>::quiet_NaN() : left(n, c);
    };
    f.push(1024, withNaN, left);
    vl_spectrum_analyze(a.get());
    s = readSpectrum(a.get());
    EXPECT_EQ(s.invalid, 1u);
    EXPECT_EQ(s.spectrumSequence, 2u);
    // The hop holding the NaN reads -1.
    VLSpectrumPeaks p{};
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &p), 1);
    int missing = 0;
    for (std::uint32_t i = 0; i < p.count; ++i) missing += p.pre[i] == -1.0f;
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(vl_spectrum_configure_channels(a.get(), 0), -1);
    EXPECT_EQ(vl_spectrum_configure_channels(a.get(), 9), -1);
    EXPECT_EQ(vl_spectrum_configure_channels(nullptr, 2), -1);
}

TEST(Spectrum, GenerationChangeBlocksReadsUntilTheNextPublication) {
    AnalyzerPtr a(vl_spectrum_create());
    Feeder f{a.get()};
    auto publish = [&] {
        f.push(2048, sine(440), sine(440));
        f.push(2048, sine(440), sine(440));
        vl_spectrum_analyze(a.get());
    };
    publish();
    VLSpectrumSnapshot s{};
    VLSpectrumPeaks p{};
    ASSERT_EQ(vl_spectrum_read(a.get(), &s), 1);
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &p), 1);
    EXPECT_EQ(p.count, 8u);  // 4,096 frames: eight whole hops
    EXPECT_EQ(p.hopCount, 8u);
    EXPECT_NEAR(p.pre[0], 1.0f, 1e-3);

    using Change = void (*)(VLSpectrumAnalyzer*);
    const Change changes[] = {
        [](VLSpectrumAnalyzer* x) {
            vl_spectrum_set_enabled(x, 0);
            vl_spectrum_set_enabled(x, 1);
        },
        [](VLSpectrumAnalyzer* x) { vl_spectrum_reset(x); },
        [](VLSpectrumAnalyzer* x) { ASSERT_EQ(vl_spectrum_configure_channels(x, 1), 0); },
        [](VLSpectrumAnalyzer* x) {
            vl_spectrum_invalidate(x);
            vl_spectrum_set_enabled(x, 1);
        },
    };
    for (const Change change : changes) {
        change(a.get());
        EXPECT_EQ(vl_spectrum_read(a.get(), &s), 0);
        EXPECT_EQ(vl_spectrum_read_peaks(a.get(), &p), 0);
        // A partial window after the change is not enough: the analysis restarted.
        f.push(2048, sine(440), sine(440));
        vl_spectrum_analyze(a.get());
        EXPECT_EQ(vl_spectrum_read(a.get(), &s), 0);
        publish();
        EXPECT_EQ(vl_spectrum_read(a.get(), &s), 1);
        ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &p), 1);
        EXPECT_EQ(p.hopCount, 12u);
    }
    // Reset and configure restart the count; enabling does not.
    EXPECT_EQ(s.spectrumSequence, 2u);

    vl_spectrum_invalidate(a.get());
    f.push(2048, sine(440), sine(440));  // ignored while disabled
    vl_spectrum_analyze(a.get());
    EXPECT_EQ(vl_spectrum_read(a.get(), &s), 0);
    EXPECT_EQ(vl_spectrum_read_peaks(a.get(), &p), 0);
}

// A steady stream of restarts must not keep the spectrum away: frames pushed
// after a restart count even when the analyser notices it late, frames pushed
// before it never do, and a full window since the restart publishes whatever
// the analysis cadence.
TEST(Spectrum, EveryRestartPublishesOnceAFullWindowFollowsIt) {
    using Change = void (*)(VLSpectrumAnalyzer*);
    const Change changes[] = {
        [](VLSpectrumAnalyzer* x) { vl_spectrum_reset(x); },
        [](VLSpectrumAnalyzer* x) {
            vl_spectrum_set_enabled(x, 0);
            vl_spectrum_set_enabled(x, 1);
        },
        [](VLSpectrumAnalyzer* x) {
            vl_spectrum_invalidate(x);
            vl_spectrum_set_enabled(x, 1);
        },
    };
    for (const int cadence : {1, 5, 0}) {  // analyse after every n-th push; 0: only at the end
        for (std::size_t kind = 0; kind < std::size(changes); ++kind) {
            SCOPED_TRACE(testing::Message() << "cadence " << cadence << " change " << kind);
            AnalyzerPtr a(vl_spectrum_create());
            Feeder f{a.get()};
            VLSpectrumSnapshot s{};
            for (int round = 0; round < 8; ++round) {
                for (int i = 0; i < 7; ++i) f.push(512, sine(440), sine(440));  // left unanalysed
                changes[kind](a.get());
                std::uint64_t lastPush = 0;
                for (int i = 1; i <= 16; ++i) {
                    lastPush = f.hostTime();
                    f.push(256, sine(1000), sine(1000));
                    if (cadence != 0 && i % cadence == 0 && i < 16) {
                        vl_spectrum_analyze(a.get());
                        EXPECT_EQ(vl_spectrum_read(a.get(), &s), 0) << round << " " << i;
                    }
                }
                vl_spectrum_analyze(a.get());
                ASSERT_EQ(vl_spectrum_read(a.get(), &s), 1) << round;
                EXPECT_EQ(s.hostTime, lastPush);
            }
        }
    }
}

TEST(Spectrum, StallOf200msRecordsAboutTwentyMissingHops) {
    AnalyzerPtr a(vl_spectrum_create());
    Feeder f{a.get()};
    for (int i = 0; i < 10; ++i) f.push(480, sine(1000, 0.5), sine(1000, 0.25));
    vl_spectrum_analyze(a.get());
    f.offset += 200'000'000;  // the clock runs on 200 ms while no frames arrive
    for (int i = 0; i < 10; ++i) f.push(480, sine(1000, 0.5), sine(1000, 0.25));
    vl_spectrum_analyze(a.get());
    VLSpectrumPeaks p{};
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &p), 1);
    EXPECT_EQ(p.channels, 1u);
    EXPECT_EQ(p.hopCount, p.count);
    int missing = 0;
    for (std::uint32_t i = 0; i < p.count; ++i) {
        if (p.pre[i] == -1.0f) {
            ++missing;
            EXPECT_EQ(p.post[i], -1.0f);
        } else {
            EXPECT_NEAR(p.pre[i], 0.5f, 1e-3);
            EXPECT_NEAR(p.post[i], 0.25f, 1e-3);
        }
    }
    EXPECT_GE(missing, 19);
    EXPECT_LE(missing, 21);
    EXPECT_EQ(p.count - missing, 20u);
    // The last hop ended with the last frame.
    EXPECT_EQ(p.endHostTime, f.hostTime() - 480 * kTicksPerSecond / 48'000);

    // A history that overflows drops whole pushes; the gap shows as missing hops.
    for (int i = 0; i < 40; ++i) f.push(480, sine(1000, 0.5), sine(1000, 0.25));  // the last 6 do not fit
    vl_spectrum_analyze(a.get());
    for (int i = 0; i < 5; ++i) f.push(480, sine(1000, 0.5), sine(1000, 0.25));
    vl_spectrum_analyze(a.get());
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &p), 1);
    int missingAfter = 0;
    for (std::uint32_t i = 0; i < p.count; ++i) missingAfter += p.pre[i] == -1.0f;
    EXPECT_EQ(missingAfter, missing + 6);
}

TEST(Spectrum, PushAnalyzeAndReadAllocateNothing) {
    AnalyzerPtr a(vl_spectrum_create());
    ASSERT_EQ(vl_spectrum_configure_channels(a.get(), 8), 0);
    std::vector<float> x(2048 * 8, 0.25f);
    VLSpectrumSnapshot s{};
    VLSpectrumPeaks p{};
    std::uint64_t t = 1'000'000;
    vltest::ScopedAllocationCount count;
    for (int i = 0; i < 8; ++i) {
        vl_spectrum_push(a.get(), x.data(), x.data(), 2048, t);
        t += 2048 * kTicksPerSecond / 48'000;
        vl_spectrum_analyze(a.get());
        vl_spectrum_read(a.get(), &s);
        vl_spectrum_read_peaks(a.get(), &p);
    }
    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_EQ(s.channels, 8u);
}

// Worker, analysis thread and two readers at once, with the test thread restarting
// the analyser, all paced by counts alone. Post is pre halved, so a consistent
// spectrum shows the same pre/post difference in every band and consistent peaks
// the same ratio in every entry. Each round restarts the analyser (reset or an
// enable change) after a varying number of pushes, many of them short of a
// window; every fourth enabled round also holds off the next restart until the
// readers have seen a spectrum of the new generation, giving up only after every
// thread has made plenty of progress without one.
TEST(Spectrum, SeqlockStress) {
    constexpr std::uint32_t kBlock = 256;
    constexpr std::uint64_t kBaseHostTime = 1'000'000;
    constexpr std::uint64_t kTicksPerFrame = 20'833;
    constexpr int kRounds = 240;
    constexpr std::uint64_t kMaxRoundPushes = 32;  // 8,192 frames: 2 windows
    // Progress without a publication after which a waiting round gives up.
    constexpr std::uint64_t kGiveUpPushes = 4'096;  // 256 windows
    constexpr std::uint64_t kGiveUpCalls = 1'000;   // analyses and reads each

    AnalyzerPtr a(vl_spectrum_create());
    ASSERT_EQ(vl_spectrum_configure_channels(a.get(), 2), 0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0}, spectra{0}, peaks{0};
    std::atomic<std::uint64_t> pushes{0}, analyses{0}, reads{0};
    std::atomic<std::uint64_t> newestSpectrumHostTime{0};

    std::thread worker([&] {
        std::vector<float> pre(kBlock * 2), post(kBlock * 2);
        std::uint32_t state = 1;
        for (std::uint64_t frame = 0; !done.load(std::memory_order_acquire); frame += kBlock) {
            for (std::size_t i = 0; i < pre.size(); ++i) {
                state = state * 1664525u + 1013904223u;
                pre[i] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
                post[i] = pre[i] * 0.5f;
            }
            vl_spectrum_push(a.get(), pre.data(), post.data(), kBlock, kBaseHostTime + frame * kTicksPerFrame);
            pushes.fetch_add(1, std::memory_order_acq_rel);
            std::this_thread::yield();
        }
    });
    std::thread analysis([&] {
        while (!done.load(std::memory_order_acquire)) {
            vl_spectrum_analyze(a.get());
            analyses.fetch_add(1, std::memory_order_acq_rel);
            std::this_thread::yield();
        }
    });
    auto reader = [&] {
        VLSpectrumSnapshot s{};
        VLSpectrumPeaks p{};
        while (!done.load(std::memory_order_acquire)) {
            if (vl_spectrum_read(a.get(), &s) == 1) {
                spectra.fetch_add(1, std::memory_order_relaxed);
                for (int k = 40; k < 128; ++k)
                    if (std::fabs((s.preDB[k] - s.postDB[k]) - 6.0206f) > 0.01f) torn.fetch_add(1);
                if (s.hostTime == 0 || s.channels != 2) torn.fetch_add(1);
                std::uint64_t newest = newestSpectrumHostTime.load();
                while (newest < s.hostTime && !newestSpectrumHostTime.compare_exchange_weak(newest, s.hostTime)) {
                }
            }
            if (vl_spectrum_read_peaks(a.get(), &p) == 1) {
                peaks.fetch_add(1, std::memory_order_relaxed);
                for (std::uint32_t i = 0; i < p.count; ++i)
                    if (p.pre[i] != -1.0f && p.post[i] != p.pre[i] * 0.5f) torn.fetch_add(1);
                if (p.count == 0 || p.count > 300) torn.fetch_add(1);
            }
            if (reads.fetch_add(1, std::memory_order_acq_rel) % 16 == 0) std::this_thread::yield();
        }
    };
    std::thread r1(reader), r2(reader);

    int unpublishedRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 3 == 0) vl_spectrum_reset(a.get());
        const bool enabled = round % 5 != 0;
        vl_spectrum_set_enabled(a.get(), enabled ? 1 : 0);
        const std::uint64_t pushStart = pushes.load(), analysisStart = analyses.load(), readStart = reads.load();
        // A push still under way may belong to the old generation; every later one
        // carries a later host time than any frame of it.
        const std::uint64_t oldHostTime = kBaseHostTime + pushStart * kBlock * kTicksPerFrame;
        const std::uint64_t roundPushes = 1 + static_cast<std::uint64_t>(round) * 7 % kMaxRoundPushes;
        while (pushes.load() - pushStart < roundPushes) std::this_thread::yield();
        if (!enabled || round % 4 != 1) continue;
        auto gaveUp = [&] {
            return pushes.load() - pushStart >= kGiveUpPushes && analyses.load() - analysisStart >= kGiveUpCalls &&
                   reads.load() - readStart >= kGiveUpCalls;
        };
        while (newestSpectrumHostTime.load() <= oldHostTime && !gaveUp()) std::this_thread::yield();
        if (newestSpectrumHostTime.load() <= oldHostTime) ++unpublishedRounds;
    }
    done.store(true, std::memory_order_release);
    for (std::thread* t : {&worker, &analysis, &r1, &r2}) t->join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(unpublishedRounds, 0);
    EXPECT_GT(spectra.load(), 0u);
    EXPECT_GT(peaks.load(), 0u);
}

}  // namespace
