#include "native/spectrum_analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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

// Worker, analysis thread, readers and a control thread at once. Post is pre
// scaled by a per-round gain, so a consistent spectrum shows the same pre/post
// difference in every band and consistent peaks the same ratio in every entry.
TEST(Spectrum, SeqlockStress) {
    AnalyzerPtr a(vl_spectrum_create());
    ASSERT_EQ(vl_spectrum_configure_channels(a.get(), 2), 0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0}, spectra{0}, peaks{0};

    std::thread worker([&] {
        std::vector<float> pre(256 * 2), post(256 * 2);
        std::uint64_t frame = 0;
        std::uint32_t state = 1;
        while (!done.load(std::memory_order_acquire)) {
            for (std::size_t i = 0; i < pre.size(); ++i) {
                state = state * 1664525u + 1013904223u;
                pre[i] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
                post[i] = pre[i] * 0.5f;
            }
            vl_spectrum_push(a.get(), pre.data(), post.data(), 256, 1'000'000 + frame * 20'833);
            frame += 256;
            std::this_thread::yield();
        }
    });
    std::thread analysis([&] {
        while (!done.load(std::memory_order_acquire)) {
            vl_spectrum_analyze(a.get());
            std::this_thread::yield();
        }
    });
    std::thread control([&] {
        for (int i = 0; !done.load(std::memory_order_acquire); ++i) {
            if (i % 3 == 0) vl_spectrum_reset(a.get());
            vl_spectrum_set_enabled(a.get(), i % 5 != 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        vl_spectrum_set_enabled(a.get(), 1);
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
            }
            if (vl_spectrum_read_peaks(a.get(), &p) == 1) {
                peaks.fetch_add(1, std::memory_order_relaxed);
                for (std::uint32_t i = 0; i < p.count; ++i)
                    if (p.pre[i] != -1.0f && p.post[i] != p.pre[i] * 0.5f) torn.fetch_add(1);
                if (p.count == 0 || p.count > 300) torn.fetch_add(1);
            }
        }
    };
    std::thread r1(reader), r2(reader);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while ((spectra.load() == 0 || peaks.load() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true, std::memory_order_release);
    for (std::thread* t : {&worker, &analysis, &control, &r1, &r2}) t->join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(spectra.load(), 0u);
    EXPECT_GT(peaks.load(), 0u);
}

}  // namespace
