/*
 * Tests a streaming converter that takes interleaved float blocks of 1 to 512 frames at 44.1 to
 * 192 kHz and writes 48 kHz frames into a buffer of fixed size. Most tests push a whole signal
 * through convert(), which carries the converter's state from block to block and collects the
 * output, then compare it with a rendering computed directly at 48 kHz. Nothing is flushed at the
 * end, so the output stays short by the latency and signals are made longer than the part
 * measured. The malloc family is replaced for the whole program, but counts just on a thread that
 * has armed it.
 */
#include "native/realtime_converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "native/status.h"
#include "tests/support/alloc_counter.h"

// libsoxr allocates with malloc, which the counting operator new does not see.
// Outside the sanitizer builds (whose runtimes own malloc) this test counts
// malloc-family calls on an armed thread as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VL_COUNT_MALLOC 0
#endif
#endif
#ifndef VL_COUNT_MALLOC
// Reached when no branch above has set the macro, which includes a compiler that knows
// __has_feature but has none of these sanitizers switched on.
#define VL_COUNT_MALLOC 1
#endif

#if VL_COUNT_MALLOC
namespace {
// The flag is per thread, so allocations made by other threads during a measurement are not
// counted; the total is shared and therefore atomic.
thread_local bool tMallocArmed = false;
std::atomic<std::uint64_t> gMallocCalls{0};
// Runs inside every allocation call, so it must not allocate: doing so on an armed thread would
// come straight back here without end.
inline void noteMalloc() {
    if (tMallocArmed) gMallocCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
// Defined with C linkage in the test program, these take the place of the C library's own
// functions, also for calls from shared libraries. They forward to the __libc_ entry points
// because calling malloc from here would recurse.
void* malloc(std::size_t n) {
    noteMalloc();
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
    noteMalloc();
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    noteMalloc();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    noteMalloc();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    noteMalloc();
    return __libc_memalign(align, n);
}
// POSIX returns the error code from this function instead of setting a pointer result, so on
// failure *out keeps its old value.
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    noteMalloc();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
// Freeing null does no heap work and is not counted. Any other free counts like an allocation, so
// a release during processing fails the test too.
void free(void* p) {
    if (p != nullptr) noteMalloc();
    __libc_free(p);
}
}
#endif

namespace {

// Output room in frames that a process call must be given exactly; ProcessArgumentTable shows 2047
// and 2049 both being refused.
constexpr std::uint32_t kCapacity = 2048;
constexpr double kPi = 3.14159265358979323846;

struct ConverterDeleter {
    void operator()(VLRealtimeConverter* c) const { vl_realtime_converter_destroy(c); }
};
using ConverterPtr = std::unique_ptr<VLRealtimeConverter, ConverterDeleter>;

ConverterPtr makeConverter(std::uint32_t channels, double rate) {
    // Starts at a non-zero value, so the check below passes only if creation really writes 0. A
    // failure is recorded but does not stop the test; callers that need the converter assert on
    // the pointer.
    std::int32_t status = 1;
    ConverterPtr c(vl_realtime_converter_create_channels(channels, &status, rate));
    EXPECT_EQ(status, 0) << rate;
    return c;
}

// Runs `input` (interleaved) through the converter in blocks whose sizes come from
// `nextBlock`; returns the output stream. `afterCall` sees the totals of each call.
template <typename NextBlock, typename AfterCall>
std::vector<float> convert(VLRealtimeConverter* c, const std::vector<float>& input, std::uint32_t channels,
                           NextBlock nextBlock, AfterCall afterCall) {
    std::vector<float> out;
    std::vector<float> buffer(kCapacity * channels);
    const std::size_t frames = input.size() / channels;
    std::size_t pos = 0;
    while (pos < frames) {
        // The last block is cut to what is left. nextBlock has to return 1 to 512: a block of 0
        // frames is refused by the converter and ends the run as a failure.
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(nextBlock(), frames - pos));
        std::uint32_t produced = 0;
        const std::int32_t s =
            vl_realtime_converter_process(c, input.data() + pos * channels, n, buffer.data(), kCapacity, &produced);
        EXPECT_EQ(s, 0);
        // pos does not advance after an error, and repeating the same call could loop forever.
        if (s != 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + produced * channels);
        pos += n;
        // Both arguments are running totals in frames, not samples, and cover the call just made.
        afterCall(pos, out.size() / channels);
    }
    return out;
}

std::vector<float> convert(VLRealtimeConverter* c, const std::vector<float>& input, std::uint32_t channels,
                           std::uint32_t block) {
    return convert(c, input, channels, [block] { return block; }, [](std::size_t, std::size_t) {});
}

// A band-limited burst defined in continuous time, so that it can be sampled at
// the source rate and at 48 kHz alike.
struct Burst {
    // 48 tones between 200 Hz and 15 kHz, well under half of the lowest source rate, so the burst
    // can be sampled at every tested rate without aliasing. The fixed seed makes each Burst
    // identical. It lasts from 0.05 s to 0.25 s.
    std::vector<double> freq, phase;
    double start = 0.05, length = 0.2;
    Burst() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> f(200.0, 15'000.0), p(0.0, 2 * kPi);
        for (int i = 0; i < 48; ++i) {
            freq.push_back(f(rng));
            phase.push_back(p(rng));
        }
    }
    double at(double t) const {
        const double u = (t - start) / length;
        if (u <= 0 || u >= 1) return 0;
        double s = 0;
        for (std::size_t i = 0; i < freq.size(); ++i) s += std::sin(2 * kPi * freq[i] * t + phase[i]);
        // The raised cosine fades the burst from 0 at both ends to full level in the middle (t =
        // 0.15 s, u = 0.5), avoiding clicks with wide spectra. The factor 0.05 bounds the sum of
        // 48 sines to 2.4.
        return 0.05 * s * (0.5 - 0.5 * std::cos(2 * kPi * u));
    }
};

TEST(RealtimeConverter, CreationArgumentTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint32_t channels;
        double rate;
    } refused[] = {{0, 48'000}, {9, 48'000}, {1, 44'099.9}, {1, 192'000.1}, {1, nan}, {1, inf}, {1, -48'000}, {1, 0}};
    for (const auto& c : refused) {
        // Preset to the success value, so a refusal that forgot to write its status would be
        // noticed.
        std::int32_t status = 0;
        EXPECT_EQ(vl_realtime_converter_create_channels(c.channels, &status, c.rate), nullptr) << c.rate;
        EXPECT_EQ(status, vl::kVLStatusConverterArgument) << c.channels << " " << c.rate;
    }
    // The status pointer is optional, both for a refused creation here and for a successful one on
    // the next line.
    EXPECT_EQ(vl_realtime_converter_create_channels(0, nullptr, 48'000), nullptr);
    ConverterPtr mono(vl_realtime_converter_create(nullptr, 48'000));
    ASSERT_TRUE(mono);
    EXPECT_EQ(vl_realtime_converter_channels(mono.get()), 1u);
    EXPECT_EQ(vl_realtime_converter_channels(nullptr), 0u);
    EXPECT_EQ(vl_realtime_converter_trailing_frames(nullptr), 0u);
    EXPECT_EQ(vl_realtime_converter_latency_frames(nullptr), 0.0);
    vl_realtime_converter_destroy(nullptr);
}

TEST(RealtimeConverter, ProcessArgumentTable) {
    // 48 kHz is passed through as a copy while 44.1 kHz is resampled; both must refuse the same
    // arguments.
    for (double rate : {48'000.0, 44'100.0}) {
        SCOPED_TRACE(rate);
        ConverterPtr c = makeConverter(2, rate);
        ASSERT_TRUE(c);
        // 600 input frames, so the 513-frame row has real memory behind it and is refused for its
        // length alone.
        std::vector<float> in(600 * 2, 0.25f), out(kCapacity * 2);
        // One region holding both, to place the output inside the input.
        std::vector<float> shared((kCapacity + 600) * 2);
        // The two overlap rows share exactly one frame. Input frames 0 to 15 meet an output
        // starting at frame 15, and an input starting at frame 2047 meets the last of the 2048
        // output frames. The call after the table moves the output to frame 16, where nothing
        // overlaps.
        struct Case {
            const char* name;
            VLRealtimeConverter* converter;
            const float* input;
            std::uint32_t frames;
            float* output;
            std::uint32_t capacity;
        } cases[] = {
            {"0 frames", c.get(), in.data(), 0, out.data(), kCapacity},
            {"513 frames", c.get(), in.data(), 513, out.data(), kCapacity},
            {"capacity 2047", c.get(), in.data(), 16, out.data(), 2047},
            {"capacity 2049", c.get(), in.data(), 16, out.data(), 2049},
            {"null converter", nullptr, in.data(), 16, out.data(), kCapacity},
            {"null input", c.get(), nullptr, 16, out.data(), kCapacity},
            {"null output", c.get(), in.data(), 16, nullptr, kCapacity},
            {"output starts inside input", c.get(), shared.data(), 16, shared.data() + 2 * 15, kCapacity},
            {"input starts inside output", c.get(), shared.data() + 2 * 2047, 16, shared.data(), kCapacity},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            // Preset to 99 to show that a refused call still sets the count to 0, even when the
            // converter itself is null.
            std::uint32_t produced = 99;
            EXPECT_EQ(vl_realtime_converter_process(k.converter, k.input, k.frames, k.output, k.capacity, &produced),
                      vl::kVLStatusConverterArgument);
            EXPECT_EQ(produced, 0u);
        }
        EXPECT_EQ(vl_realtime_converter_process(c.get(), in.data(), 16, out.data(), kCapacity, nullptr),
                  vl::kVLStatusConverterArgument);
        // Adjacent regions are fine.
        std::uint32_t produced = 0;
        EXPECT_EQ(vl_realtime_converter_process(c.get(), shared.data(), 16, shared.data() + 2 * 16, kCapacity,
                                                &produced),
                  0);
    }
}

TEST(RealtimeConverter, At48kHzIsABitExactCopy) {
    ConverterPtr c = makeConverter(3, 48'000);
    ASSERT_TRUE(c);
    EXPECT_EQ(vl_realtime_converter_latency_frames(c.get()), 0.0);
    EXPECT_EQ(vl_realtime_converter_trailing_frames(c.get()), 0u);
    std::vector<float> in(3 * 2000);
    std::mt19937 rng(5);
    // Gives values from -4 to just under 4, so clipping at full scale would show. The tiny addend
    // is lost in rounding except where the sum would be 0.
    for (float& x : in) x = std::ldexp(static_cast<float>(rng() % 65536) - 32768.0f, -13) + 1e-30f;
    in[7] = std::numeric_limits<float>::denorm_min();
    in[8] = -0.0f;
    std::vector<float> out = convert(c.get(), in, 3, [&] { return 1 + rng() % 512; }, [](std::size_t, std::size_t) {});
    ASSERT_EQ(out.size(), in.size());
    // Compared as bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
}

// The output count after every call is N x 48,000 / rate minus the latency, the
// latency is within the engine's limits, and the output is the same whatever the
// block sizes.
TEST(RealtimeConverter, ConstantLatencyAndBlockSizeIndependence) {
    struct Case {
        double rate;
        std::uint32_t channels;
    } cases[] = {{44'100, 2}, {88'200, 1}, {96'000, 8}, {192'000, 3}, {47'999.5, 1}, {176'400, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rate);
        // Two converters, since each keeps state from its earlier input: one gets blocks of 512,
        // the other random sizes over the same signal.
        ConverterPtr a = makeConverter(k.channels, k.rate);
        ConverterPtr b = makeConverter(k.channels, k.rate);
        ASSERT_TRUE(a && b);
        const std::uint32_t trailing = vl_realtime_converter_trailing_frames(a.get());
        EXPECT_GT(trailing, 0u);
        EXPECT_LE(trailing, 4096u);
        const double latency = vl_realtime_converter_latency_frames(a.get());
        // Trailing frames are counted at the input rate and latency at 48 kHz. At 96 kHz, for
        // example, 100 trailing frames would mean a latency of 50.
        EXPECT_NEAR(latency, trailing * 48'000.0 / k.rate, 1e-9);

        const std::size_t frames = static_cast<std::size_t>(k.rate * 0.6);
        std::vector<float> in(frames * k.channels);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (float& x : in) x = noise(rng);

        const std::vector<float> whole = convert(a.get(), in, k.channels, 512);
        double worst = 0;
        std::mt19937 sizes(17);
        const std::vector<float> pieces = convert(
            b.get(), in, k.channels, [&] { return 1 + sizes() % 512; },
            [&](std::size_t consumed, std::size_t produced) {
                const double expected = static_cast<double>(consumed) * 48'000.0 / k.rate - latency;
                // Until the input has covered the latency the formula is negative, and the right
                // output count is then 0.
                worst = std::max(worst, std::fabs(static_cast<double>(produced) - std::max(0.0, expected)));
            });
        EXPECT_LE(worst, 2.0);
        ASSERT_EQ(whole.size(), pieces.size());
        EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float)), 0);
    }
}

// A band-limited burst comes out lined up with its 48 kHz rendering (output frame
// k shows input time k / 48,000), so placed at the times each call returned, the
// output trails the input by exactly the reported latency.
TEST(RealtimeConverter, CrossCorrelationDelayEqualsLatency) {
    for (double rate : {44'100.0, 96'000.0, 192'000.0}) {
        SCOPED_TRACE(rate);
        ConverterPtr c = makeConverter(1, rate);
        ASSERT_TRUE(c);
        const double latency = vl_realtime_converter_latency_frames(c.get());
        const Burst burst;
        const std::size_t frames = static_cast<std::size_t>(rate * 0.4);
        std::vector<float> in(frames);
        for (std::size_t i = 0; i < frames; ++i) in[i] = static_cast<float>(burst.at(i / rate));
        std::vector<double> reference(static_cast<std::size_t>(48'000 * 0.4));
        for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = burst.at(i / 48'000.0);

        std::vector<std::pair<std::size_t, std::size_t>> calls;  // totals after each call
        std::mt19937 sizes(23);
        const std::vector<float> out = convert(
            c.get(), in, 1, [&] { return 1 + sizes() % 512; },
            [&](std::size_t consumed, std::size_t produced) { calls.emplace_back(consumed, produced); });

        // The output as heard: each call's frames end where the input consumed so
        // far ends on the 48 kHz time line.
        std::vector<double> heard(reference.size() + 8192, 0.0);
        std::size_t emitted = 0;
        for (const auto& [consumed, produced] : calls) {
            // At 96 kHz, 1,000 consumed frames end at position 500, so the last frame this call
            // produced lands at 499 and the others directly before it. Positions before time 0 are
            // skipped.
            const auto end = static_cast<std::ptrdiff_t>(std::llround(consumed * 48'000.0 / rate));
            for (std::size_t k = emitted; k < produced; ++k) {
                const std::ptrdiff_t at = end - static_cast<std::ptrdiff_t>(produced - k);
                if (at >= 0 && static_cast<std::size_t>(at) < heard.size()) heard[at] = out[k];
            }
            emitted = produced;
        }
        // Returns the lag at which y matches the reference best. Indexes outside y are left out of
        // the sum, which makes negative lags possible; on a tie the smallest lag wins.
        auto bestLag = [&](const std::vector<double>& y, int from, int to) {
            int best = from;
            double bestValue = -1e300;
            for (int lag = from; lag <= to; ++lag) {
                double s = 0;
                for (std::size_t i = 0; i < reference.size(); ++i) {
                    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
                    if (j >= 0 && static_cast<std::size_t>(j) < y.size()) s += reference[i] * y[j];
                }
                if (s > bestValue) {
                    bestValue = s;
                    best = lag;
                }
            }
            return best;
        };
        const int expected = static_cast<int>(std::lround(latency));
        EXPECT_NEAR(bestLag(heard, expected - 64, expected + 64), latency, 2.0);
        const std::vector<double> stream(out.begin(), out.end());
        // Without the call timing the output already lines up with the reference: the converter
        // withholds output at the start instead of filling the delay with silence.
        EXPECT_EQ(bestLag(stream, -8, 8), 0);
    }
}

TEST(RealtimeConverter, SineKeepsFrequencyAndLevelWithoutSpurs) {
    ConverterPtr c = makeConverter(2, 44'100);
    ASSERT_TRUE(c);
    const double amplitude = 0.5;
    const std::size_t frames = 44'100 * 3 / 2;
    std::vector<float> in(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * kPi * 1000.0 * i / 44'100.0);
        in[2 * i] = static_cast<float>(v);
        // The second channel is the first inverted, so mixing the channels together would cancel
        // the tone and fail the level check.
        in[2 * i + 1] = static_cast<float>(-v);
    }
    const std::vector<float> out = convert(c.get(), in, 2, 512);
    // One second (exactly 1,000 periods) well clear of the start.
    const std::size_t start = 9'600, n = 48'000;
    ASSERT_GE(out.size() / 2, start + n);
    for (int ch = 0; ch < 2; ++ch) {
        double sc = 0, cc = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * kPi * 1000.0 * i / 48'000.0;
            // The phase at the start of the window is unknown; sine and cosine sums together
            // recover the level whatever it is.
            sc += out[2 * (start + i) + ch] * std::sin(w);
            cc += out[2 * (start + i) + ch] * std::cos(w);
        }
        sc *= 2.0 / n;
        cc *= 2.0 / n;
        const double level = std::sqrt(sc * sc + cc * cc);
        EXPECT_NEAR(20 * std::log10(level / amplitude), 0.0, 0.1);
        double residual = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * kPi * 1000.0 * i / 48'000.0;
            const double e = out[2 * (start + i) + ch] - (sc * std::sin(w) + cc * std::cos(w));
            residual += e * e;
        }
        // Total energy of a sine over n samples, level squared / 2 * n, to match the residual,
        // which is a sum and not a mean.
        const double tonePower = level * level / 2 * n;
        EXPECT_LT(10 * std::log10(residual / tonePower), -90.0);
    }
}

// Least-squares fit of a tone at `hz` over out[start, start + n): its amplitude
// and the mean power of what remains.
struct ToneFit {
    double amplitude, residualPower;
};
// Expects one channel at 48 kHz and a window holding whole periods of hz. Sine and cosine are then
// orthogonal and the two scaled sums are the exact fit; with a broken period, part of the tone
// would leak into the residual.
ToneFit fitTone(const std::vector<float>& out, std::size_t start, std::size_t n, double hz) {
    double sc = 0, cc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * kPi * hz * static_cast<double>(i) / 48'000.0;
        sc += out[start + i] * std::sin(w);
        cc += out[start + i] * std::cos(w);
    }
    sc *= 2.0 / static_cast<double>(n);
    cc *= 2.0 / static_cast<double>(n);
    double residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * kPi * hz * static_cast<double>(i) / 48'000.0;
        const double e = out[start + i] - (sc * std::sin(w) + cc * std::cos(w));
        residual += e * e;
    }
    return {std::sqrt(sc * sc + cc * cc), residual / static_cast<double>(n)};
}

// At every supported rate other than 48 kHz: the delay measured by
// cross-correlating a burst with its 48 kHz rendering equals the reported latency
// within one frame and stays under 3 ms; a 1 kHz sine keeps 130 dB of SNR; tones
// whose images or aliases land in the output band are 130 dB down; 20 kHz loses
// at most 0.2 dB. The measured figures are printed as a table.
TEST(RealtimeConverter, LatencyAndQualityTable) {
    constexpr double kAmplitude = 0.5;
    // The window is half a second, so any tone with an even number of hertz fits: 21,500 Hz gives
    // 10,750 periods. It ends at frame 36,000, while 0.8 s of input yields 38,400 less the
    // latency.
    constexpr std::size_t kStart = 12'000, kLength = 24'000;  // whole periods of every tone below
    std::printf("rate      latency ms  reported fr  measured fr  SNR dB  rejection dB  20 kHz dB\n");
    for (double rate : {44'100.0, 88'200.0, 96'000.0, 176'400.0, 192'000.0}) {
        SCOPED_TRACE(rate);
        // A new converter for each signal keeps the tail of one tone out of the next measurement.
        auto run = [&](const std::function<double(double)>& signal, double seconds) {
            ConverterPtr c = makeConverter(1, rate);
            std::vector<float> in(static_cast<std::size_t>(rate * seconds));
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(signal(i / rate));
            std::mt19937 sizes(41);
            return convert(c.get(), in, 1, [&] { return 1 + sizes() % 512; }, [](std::size_t, std::size_t) {});
        };
        auto tone = [&](double hz) {
            return run([hz](double t) { return kAmplitude * std::sin(2 * kPi * hz * t); }, 0.8);
        };

        // Latency: the burst as heard (each call's output ending where its input
        // ends on the 48 kHz time line) against the burst rendered at 48 kHz.
        ConverterPtr c = makeConverter(1, rate);
        ASSERT_TRUE(c);
        const double reported = vl_realtime_converter_latency_frames(c.get());
        const Burst burst;
        std::vector<float> in(static_cast<std::size_t>(rate * 0.4));
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(burst.at(i / rate));
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        std::mt19937 sizes(43);
        const std::vector<float> out = convert(
            c.get(), in, 1, [&] { return 1 + sizes() % 512; },
            [&](std::size_t consumed, std::size_t produced) { calls.emplace_back(consumed, produced); });
        // The extra 4,096 frames keep heard[i + lag] in range below: the highest index is 19,199 +
        // 480.
        std::vector<double> heard(static_cast<std::size_t>(48'000 * 0.4) + 4'096, 0.0);
        std::size_t emitted = 0;
        for (const auto& [consumed, produced] : calls) {
            const auto end = static_cast<std::ptrdiff_t>(std::llround(consumed * 48'000.0 / rate));
            for (std::size_t k = emitted; k < produced; ++k) {
                const std::ptrdiff_t at = end - static_cast<std::ptrdiff_t>(produced - k);
                if (at >= 0 && static_cast<std::size_t>(at) < heard.size()) heard[at] = out[k];
            }
            emitted = produced;
        }
        std::vector<double> reference(static_cast<std::size_t>(48'000 * 0.4));
        for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = burst.at(i / 48'000.0);
        int measured = 0;
        double best = -1e300;
        for (int lag = 0; lag <= 480; ++lag) {  // up to 10 ms
            double sum = 0;
            for (std::size_t i = 0; i < reference.size(); ++i) sum += reference[i] * heard[i + lag];
            if (sum > best) {
                best = sum;
                measured = lag;
            }
        }
        EXPECT_NEAR(measured, reported, 1.0);
        EXPECT_LE(reported / 48.0, 3.0);

        const std::vector<float> sine = tone(1'000.0);
        const ToneFit s = fitTone(sine, kStart, kLength, 1'000.0);
        // A sine's mean power is half its squared amplitude; the residual is already a mean, so
        // the two compare directly.
        const double snr = 10 * std::log10(s.amplitude * s.amplitude / 2 / s.residualPower);
        EXPECT_GE(snr, 130.0);

        // Below 48 kHz: tones near the input Nyquist, whose images fall in the
        // output band. Above: tones over 24 kHz, which must not alias into it.
        const std::vector<double> rejected = rate < 48'000.0 ? std::vector<double>{20'000, 21'000, 21'500, 22'000}
                                                             : std::vector<double>{24'500, 25'000, 30'000, rate * 0.45};
        // Ends as the smallest rejection over the tones, so the worst one decides.
        double rejection = 1e300;
        for (double hz : rejected) {
            const std::vector<float> y = tone(hz);
            double power = 0;
            if (rate < 48'000.0) {
                // At 44.1 kHz the tone itself belongs in the output, so it is fitted and removed
                // first. A 22,000 Hz tone has its image at 44,100 - 22,000 = 22,100 Hz, which
                // stays in the residual.
                power = fitTone(y, kStart, kLength, hz).residualPower;
            } else {
                // These tones lie above 24 kHz and should vanish, so all remaining power counts.
                // With an input power of 0.125, 130 dB of rejection leaves at most 1.25e-14.
                for (std::size_t i = kStart; i < kStart + kLength; ++i) power += static_cast<double>(y[i]) * y[i];
                power /= kLength;
            }
            rejection = std::min(rejection, 10 * std::log10(kAmplitude * kAmplitude / 2 / power));
        }
        EXPECT_GE(rejection, 130.0);

        // Level at 20 kHz relative to the input: -0.2 dB allows the amplitude to fall from 0.5 to
        // about 0.489, and the upper bound rules out a boost.
        const double droop = 20 * std::log10(fitTone(tone(20'000.0), kStart, kLength, 20'000.0).amplitude / kAmplitude);
        EXPECT_GE(droop, -0.2);
        EXPECT_LE(droop, 0.01);
        std::printf("%-9.0f %-11.2f %-12.2f %-12d %-7.1f %-13.1f %.3f\n", rate, reported / 48.0, reported, measured,
                    snr, rejection, droop);
    }
}

TEST(RealtimeConverter, ProcessAllocatesNothingAfterCreation) {
#if VL_COUNT_MALLOC
    // The malloc counter itself works.
    gMallocCalls.store(0);
    tMallocArmed = true;
    // The volatile pointer keeps the compiler from removing a malloc and free pair whose result is
    // unused. One call each makes the expected count 2.
    void* volatile probe = std::malloc(16);
    std::free(probe);
    tMallocArmed = false;
    ASSERT_EQ(gMallocCalls.load(), 2u);
#endif
    for (double rate : {44'100.0, 192'000.0, 48'000.0}) {
        SCOPED_TRACE(rate);
        ConverterPtr c = makeConverter(8, rate);
        ASSERT_TRUE(c);
        std::vector<float> in(512 * 8, 0.1f), out(kCapacity * 8);
        std::mt19937 sizes(31);
        // Errors are tallied and checked after the loop, because a failing assertion inside it
        // could allocate and spoil the counts.
        std::uint64_t failures = 0;
        vltest::ScopedAllocationCount count;
#if VL_COUNT_MALLOC
        gMallocCalls.store(0);
        tMallocArmed = true;
#endif
        for (int i = 0; i < 3000; ++i) {
            std::uint32_t produced = 0;
            if (vl_realtime_converter_process(c.get(), in.data(), 1 + sizes() % 512, out.data(), kCapacity,
                                              &produced) != 0) {
                ++failures;
            }
        }
#if VL_COUNT_MALLOC
        // Disarmed before the checks so that allocations made by the test framework are not
        // counted.
        tMallocArmed = false;
        EXPECT_EQ(gMallocCalls.load(), 0u);
#endif
        EXPECT_EQ(count.allocations(), 0u);
        EXPECT_EQ(failures, 0u);
    }
}

}  // namespace
