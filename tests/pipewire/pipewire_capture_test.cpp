// The IOProc of a PipeWire input device: whole 256-frame buffers of the captured tone
// with consistent sample and host times, at the graph's rate and at a forced 44.1 kHz,
// with no allocation or lock in the callback; a node removed mid-capture is the device
// going away. Lock and allocation counting are scoped to PipeWire's data thread: the
// counting allocator of every test executable for C++ allocations, and interposers of
// malloc and the pthread locks below.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/pipewire/pw_capture.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/lock_interposer.h"
#include "tests/support/pipewire_hal.h"
#include "tests/support/tone_source.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VL_SANITIZED 1
#endif
#endif

namespace {

thread_local bool tCounting = false;
std::atomic<std::uint64_t> gMallocs{0};

}  // namespace

#ifndef VL_SANITIZED
// The sanitizers interpose these calls themselves; elsewhere this executable's
// definitions come first and count the calls of the armed thread.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    if (tCounting) gMallocs.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    if (tCounting) gMallocs.fetch_add(1);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    if (tCounting) gMallocs.fetch_add(1);
    return __libc_realloc(p, n);
}
#endif

namespace {

using namespace vltest;
using vl::platform::AudioBufferList;
using vl::platform::AudioDeviceIOProcID;
using vl::platform::AudioTimeStamp;
using vl::platform::kSystemObject;

constexpr std::uint32_t kMaxCalls = 4096;
constexpr std::size_t kMaxSamples = 96000 * 3;

std::uint64_t monotonicNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// What the IOProc saw, in storage made before the capture starts.
struct Recorder {
    struct Call {
        std::uint32_t buffers, channels, bytes;
        double sampleTime;
        std::uint64_t hostTime, calledAt;
    };
    std::vector<Call> calls = std::vector<Call>(kMaxCalls);
    std::vector<float> channel0 = std::vector<float>(kMaxSamples);
    std::atomic<std::uint32_t> count{0};
    std::size_t samples = 0;
    // Counting runs on the callback's thread from call armAt to call disarmAt.
    std::uint32_t armAt = UINT32_MAX, disarmAt = UINT32_MAX;

    static vl::platform::OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                                       const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*, void* client) {
        auto* r = static_cast<Recorder*>(client);
        const std::uint32_t k = r->count.load(std::memory_order_relaxed);
        if (k == r->armAt) {
            tCounting = true;
            armLockCounting();
            armAllocationCounting();
        } else if (k == r->disarmAt) {
            tCounting = false;
            disarmLockCounting();
            disarmAllocationCounting();
        }
        if (k >= kMaxCalls) return 0;
        const vl::platform::AudioBuffer& b = in->mBuffers[0];
        r->calls[k] = {in->mNumberBuffers, b.mNumberChannels, b.mDataByteSize, time->mSampleTime, time->mHostTime,
                       monotonicNanos()};
        const auto* data = static_cast<const float*>(b.mData);
        const std::uint32_t frames = b.mDataByteSize / (4 * b.mNumberChannels);
        for (std::uint32_t i = 0; i < frames && r->samples < kMaxSamples; ++i) r->channel0[r->samples++] = data[i * b.mNumberChannels];
        r->count.store(k + 1, std::memory_order_release);
        return 0;
    }
};

// The longest run of calls whose buffers follow one another (no missed graph cycle
// between them), as [first, last) call indices.
std::pair<std::uint32_t, std::uint32_t> longestRun(const Recorder& r) {
    const std::uint32_t n = std::min(r.count.load(), kMaxCalls);
    std::pair<std::uint32_t, std::uint32_t> best{0, n == 0 ? 0 : 1};
    std::uint32_t start = 0;
    for (std::uint32_t k = 1; k <= n; ++k) {
        if (k == n || r.calls[k].sampleTime != r.calls[k - 1].sampleTime + 256) {
            if (k - start > best.second - best.first) best = {start, k};
            start = k;
        }
    }
    return best;
}

// The frequency of channel 0 over calls [first, last): the median period between its
// up-crossings (interpolated), which a glitch or two of the graph does not move.
double frequencyOf(const Recorder& r, std::pair<std::uint32_t, std::uint32_t> run, double rate) {
    std::vector<double> crossings, periods;
    const std::size_t end = std::min<std::size_t>(r.samples, run.second * 256ull);
    for (std::size_t i = run.first * 256ull + 1; i < end; ++i) {
        const float a = r.channel0[i - 1], b = r.channel0[i];
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
    for (std::size_t k = 1; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 1]);
    if (periods.size() < 10) return 0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return rate / periods[periods.size() / 2];
}

float peakOf(const Recorder& r) {
    float peak = 0;
    for (std::size_t i = 0; i < r.samples; ++i) peak = std::max(peak, std::fabs(r.channel0[i]));
    return peak;
}

class PipeWireCapture : public PipeWireHalTest {
protected:
    // A tone source and its device.
    AudioObjectID addTone(const std::string& name) {
        tones_.push_back(std::make_unique<ToneSource>(ToneSource::Options{.name = name, .description = name}));
        if (!tones_.back()->ok()) {
            ADD_FAILURE() << tones_.back()->error();
            return 0;
        }
        const auto id = static_cast<AudioObjectID>(tones_.back()->serial());
        EXPECT_TRUE(eventually([&] { return deviceForUID(name) == id; }));
        return id;
    }
    // Checks what every call received: one interleaved buffer of 256 stereo frames,
    // sample times counting every frame (cycles the graph ran without the capture come
    // as silence, so nothing skips), host times following them at `rate` and lying in
    // the recent past of the call (unless `checkTimes` is false: the times start afresh at
    // a quantum change, dropping the buffer that was filling).
    static void expectWholeBuffers(const Recorder& r, double rate, bool checkTimes = true) {
        const std::uint32_t n = std::min(r.count.load(), kMaxCalls);
        EXPECT_GT(n, 10u);
        if (n == 0) return;
        const Recorder::Call& c0 = r.calls[0];
        EXPECT_EQ(c0.sampleTime, 0.0);
        for (std::uint32_t k = 0; k < n; ++k) {
            const Recorder::Call& c = r.calls[k];
            EXPECT_EQ(c.buffers, 1u) << "call " << k;
            EXPECT_EQ(c.channels, 2u) << "call " << k;
            EXPECT_EQ(c.bytes, 256u * 2 * 4) << "call " << k;
            if (!checkTimes) continue;
            if (k > 0) {
                const Recorder::Call& p = r.calls[k - 1];
                EXPECT_EQ(c.sampleTime, p.sampleTime + 256) << "call " << k << ": frames the capture dropped";
                // The engine takes buffers whose host times follow within two frames.
                EXPECT_NEAR(static_cast<double>(c.hostTime - p.hostTime), 256 * 1e9 / rate, 2 * 1e9 / rate)
                    << "call " << k;
            }
            const double expected = static_cast<double>(c0.hostTime) + (c.sampleTime - c0.sampleTime) * 1e9 / rate;
            EXPECT_NEAR(static_cast<double>(c.hostTime), expected, 1e6) << "call " << k;
            EXPECT_LE(c.hostTime, c.calledAt) << "call " << k;
            EXPECT_LT(c.calledAt - c.hostTime, 200'000'000u) << "call " << k;
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The tone's frequency over the longest stretch without a dropped frame.
    static std::optional<double> toneFrequency(const Recorder& r, double rate) {
        const auto run = longestRun(r);
        if ((run.second - run.first) * 256.0 < rate / 4) return std::nullopt;
        return frequencyOf(r, run, rate);
    }
    // Where the frames of the capture streams ended since `before` went: dropped by the
    // capture fails; cycles the graph ran without it are the live graph's missed deadline.
    static std::string ledger(const vl::pw::CaptureCounts& before) {
        const vl::pw::CaptureCounts now = vl::pw::captureCounts();
        return std::to_string(now.received - before.received) + " frames received, " +
               std::to_string(now.delivered - before.delivered) + " delivered, " +
               std::to_string(now.dropped - before.dropped) + " dropped by the capture, " +
               std::to_string(now.filled - before.filled) + " filled with silence; the graph ran " +
               std::to_string(now.graphMissedFrames - before.graphMissedFrames) + " frames in " +
               std::to_string(now.graphGaps - before.graphGaps) + " gaps without it";
    }
    // Frames dropped, or silence filled beyond the cycles the graph ran without the
    // capture (frames it received and lost).
    static bool captureDropped(const vl::pw::CaptureCounts& before) {
        const vl::pw::CaptureCounts now = vl::pw::captureCounts();
        return now.dropped != before.dropped ||
               now.filled - before.filled > now.graphMissedFrames - before.graphMissedFrames;
    }
    static bool graphMissed(const vl::pw::CaptureCounts& before) {
        return vl::pw::captureCounts().graphGaps != before.graphGaps;
    }
    std::vector<std::unique_ptr<ToneSource>> tones_;
};

// The graph's nodes named vl-capture (the capture streams).
std::size_t captureNodes(PrivatePipeWire& pw) {
    const auto [status, nodes] = pw.runTool("pw-cli", {"ls", "Node"});
    std::size_t n = 0;
    for (std::size_t at = 0; (at = nodes.find("node.name = \"vl-capture\"", at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST_F(PipeWireCapture, TheIOProcGetsWholeBuffersOfTheToneWithoutAllocatingOrLocking) {
    const AudioObjectID device = addTone("vl-capture-tone");
    ASSERT_NE(device, 0u);
    auto r = std::make_unique<Recorder>();
    r->armAt = 40;
    r->disarmAt = 240;
    [[maybe_unused]] const std::uint64_t locksBefore = countedLocks();
    const vl::pw::CaptureCounts countsBefore = vl::pw::captureCounts();
    gMallocs.store(0);
    resetAllocationCounts();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(vl::platform::AudioDeviceCreateIOProcID(device, &Recorder::proc, r.get(), &proc), 0);
    const std::uint64_t startedAt = monotonicNanos();
    ASSERT_EQ(vl::platform::AudioDeviceStart(device, proc), 0);
    ASSERT_TRUE(eventually([&] { return r->count.load() > 260; }, std::chrono::seconds(10)))
        << "calls: " << r->count.load();
    // The first buffer comes soon after the start (the engine allows 100 ms for its first
    // fresh frame), and its frames were captured after the start.
    std::printf("first buffer %.1f ms after the start, its first frame %.1f ms after it\n",
                (r->calls[0].calledAt - startedAt) / 1e6, (static_cast<double>(r->calls[0].hostTime) - startedAt) / 1e6);
    ASSERT_EQ(vl::platform::AudioDeviceStop(device, proc), 0);
    const std::uint32_t stopped = r->count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r->count.load(), stopped) << "an IOProc was called after its stop returned";
    EXPECT_EQ(vl::platform::AudioDeviceDestroyIOProcID(device, proc), 0);
    EXPECT_TRUE(eventually([&] { return captureNodes(pipewire()) == 0; })) << "the capture stream stayed";

    expectWholeBuffers(*r, 48000);
    EXPECT_NEAR(peakOf(*r), 0.5f, 0.01f);
    EXPECT_EQ(countedAllocations(), 0u) << "C++ allocations in the capture callback";
#ifndef VL_SANITIZED
    EXPECT_EQ(gMallocs.load(), 0u) << "malloc calls in the capture callback";
    EXPECT_EQ(countedLocks() - locksBefore, 0u) << "locks taken in the capture callback";
#endif
    EXPECT_FALSE(captureDropped(countsBefore)) << ledger(countsBefore);
    const auto frequency = toneFrequency(*r, 48000);
    ASSERT_TRUE(frequency) << "no 0.25 s without a dropped frame: " << ledger(countsBefore);
    // Silence in place of many missed cycles moves the median period.
    if (std::fabs(*frequency - 440.0) > 1.0 && graphMissed(countsBefore))
        GTEST_SKIP() << "the live graph missed real-time deadlines: " << ledger(countsBefore);
    EXPECT_NEAR(*frequency, 440.0, 1.0) << ledger(countsBefore);
}

TEST_F(PipeWireCapture, AtAForcedGraphRateTheDeviceReportsItAndCapturesAtIt) {
    const AudioObjectID device = addTone("vl-capture-44k");
    ASSERT_NE(device, 0u);
    {
        ListenerLog rate(device, globalAddress(fourCC("nsrt")));
        ASSERT_EQ(pipewire().setSetting("clock.force-rate", "44100"), "");
        EXPECT_TRUE(rate.waitBeyond(0));
    }
    EXPECT_EQ(rateProperty(device), 44100.0);
    const auto format = inputFormat(device);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->mSampleRate, 44100.0);

    auto r = std::make_unique<Recorder>();
    const vl::pw::CaptureCounts countsBefore = vl::pw::captureCounts();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(vl::platform::AudioDeviceCreateIOProcID(device, &Recorder::proc, r.get(), &proc), 0);
    ASSERT_EQ(vl::platform::AudioDeviceStart(device, proc), 0);
    ASSERT_TRUE(eventually([&] { return r->count.load() > 200; }, std::chrono::seconds(10)));
    ASSERT_EQ(vl::platform::AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(vl::platform::AudioDeviceDestroyIOProcID(device, proc), 0);
    expectWholeBuffers(*r, 44100);
    const auto frequency = toneFrequency(*r, 44100);

    ListenerLog back(device, globalAddress(fourCC("nsrt")));
    ASSERT_EQ(pipewire().setSetting("clock.force-rate", "0"), "");
    EXPECT_TRUE(back.waitBeyond(0));
    EXPECT_EQ(rateProperty(device), 48000.0);
    EXPECT_FALSE(captureDropped(countsBefore)) << ledger(countsBefore);
    ASSERT_TRUE(frequency) << "no 0.25 s without a dropped frame: " << ledger(countsBefore);
    if (std::fabs(*frequency - 440.0) > 1.0 && graphMissed(countsBefore))
        GTEST_SKIP() << "the live graph missed real-time deadlines: " << ledger(countsBefore);
    EXPECT_NEAR(*frequency, 440.0, 1.0) << ledger(countsBefore);
}

TEST_F(PipeWireCapture, AQuantumTheLatencyNoLongerCoversIsToldAndOneItCoversChangesNothing) {
    const AudioObjectID device = addTone("vl-capture-quantum");
    ASSERT_NE(device, 0u);
    EXPECT_EQ(u32Property(device, inputAddress(fourCC("ltnc"))).value, 0u);
    auto r = std::make_unique<Recorder>();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(vl::platform::AudioDeviceCreateIOProcID(device, &Recorder::proc, r.get(), &proc), 0);
    ASSERT_EQ(vl::platform::AudioDeviceStart(device, proc), 0);
    {
        ListenerLog latency(device, inputAddress(fourCC("ltnc")));
        ListenerLog size(device, globalAddress(fourCC("fsiz")));
        ASSERT_EQ(pipewire().setSetting("clock.force-quantum", "1024"), "");
        EXPECT_TRUE(latency.waitBeyond(0));
        EXPECT_EQ(u32Property(device, inputAddress(fourCC("ltnc"))).value, 1024u - 256u);
        EXPECT_EQ(u32Property(device, globalAddress(fourCC("fsiz"))).value, 256u);
        EXPECT_EQ(size.count(), 0);
    }
    {
        ListenerLog latency(device, inputAddress(fourCC("ltnc")));
        const std::uint32_t before = r->count.load();
        ASSERT_EQ(pipewire().setSetting("clock.force-quantum", "128"), "");
        ASSERT_TRUE(eventually([&] { return r->count.load() > before + 100; }));
        EXPECT_EQ(latency.count(), 0) << "a quantum the latency covers was told";
    }
    ASSERT_EQ(pipewire().setSetting("clock.force-quantum", "0"), "");
    ASSERT_EQ(vl::platform::AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(vl::platform::AudioDeviceDestroyIOProcID(device, proc), 0);
    // Whatever quantum ran, every buffer held 256 frames. (A tone source's timeline jumps
    // at a quantum change: its cycle then covers more frames than time passed.)
    expectWholeBuffers(*r, 48000, false);
}

TEST_F(PipeWireCapture, ANodeRemovedMidCaptureIsTheDeviceGoingAway) {
    const AudioObjectID device = addTone("vl-capture-removed");
    ASSERT_NE(device, 0u);
    auto r = std::make_unique<Recorder>();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(vl::platform::AudioDeviceCreateIOProcID(device, &Recorder::proc, r.get(), &proc), 0);
    ASSERT_EQ(vl::platform::AudioDeviceStart(device, proc), 0);
    ASSERT_TRUE(eventually([&] { return r->count.load() > 20; }, std::chrono::seconds(10)));

    ListenerLog alive(device, globalAddress(fourCC("livn")));
    ListenerLog list(kSystemObject, globalAddress(fourCC("dev#")));
    const int listed = list.count();
    tones_.back()->remove();
    EXPECT_TRUE(alive.waitBeyond(0));
    EXPECT_TRUE(list.waitBeyond(listed));
    const auto ids = deviceList();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), device), ids.end());
    EXPECT_EQ(u32Property(device, globalAddress(fourCC("livn"))).status, vl::platform::kAudioBadDeviceError);
    const std::uint32_t after = r->count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r->count.load(), after) << "the IOProc was called after its device went away";

    // The IOProc of a device gone is still stopped and destroyed, and the stream goes.
    EXPECT_EQ(vl::platform::AudioDeviceStart(device, proc), vl::platform::kAudioBadDeviceError);
    EXPECT_EQ(vl::platform::AudioDeviceStop(device, proc), vl::platform::kAudioBadDeviceError);
    EXPECT_EQ(vl::platform::AudioDeviceDestroyIOProcID(device, proc), vl::platform::kAudioBadDeviceError);
    EXPECT_TRUE(eventually([&] { return captureNodes(pipewire()) == 0; })) << "the capture stream stayed";
}

}  // namespace
