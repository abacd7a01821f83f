/*
 * Resamples interleaved float blocks to 48 kHz while holding the output a constant number of
 * source frames behind the input. Creation builds an engine, warms it with silence through the
 * normal process call, and derives the latency from the largest backlog seen. After that each
 * block passes from the engine into a scratch buffer, loses any leftover warm-up silence, enters a
 * circular queue, and leaves it only as fast as the running frame counts allow. The queue thus
 * evens out the engine's bursts. A converter made for 48 kHz has no engine or buffers and copies
 * its input.
 */
#include "native/realtime_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "native/status.h"
#include "platform/os_status.h"
#include "platform/resampler.h"
#include "platform/thread_role.h"

namespace {

constexpr double kOutputRate = 48'000.0;
constexpr std::uint32_t kConverterMaxChannels = 8;
constexpr std::uint32_t kMaxBlock = 512;
constexpr std::uint32_t kOutputCapacity = 2'048;
constexpr std::uint32_t kMaxTrailingFrames = 4'096;
// Engine output per call before it is queued.
constexpr std::size_t kScratchFrames = 4'096;
// Queue of converted frames held back to keep the latency constant. It holds at
// most the latency (under 4,096 / 44,100 x 48,000 frames) plus one call's output.
constexpr std::size_t kQueueFrames = 16'384;
// Single-frame calls at creation that find the engine's largest backlog.
constexpr std::uint32_t kProbeFrames = 8'192;
// Frames of latency added on top of the largest backlog seen.
constexpr double kLatencyMargin = 2.0;

}  // namespace

struct VLRealtimeConverter {
    std::unique_ptr<vl::platform::ResamplerEngine> engine;  // null at 48 kHz
    std::uint32_t channels = 0;
    std::uint32_t trailingFrames = 0;
    double sampleRate = 0;

    float* scratch = nullptr;  // kScratchFrames x channels
    float* queue = nullptr;    // kQueueFrames x channels, circular
    std::size_t queueStart = 0;
    std::size_t queueCount = 0;

    bool warming = false;         // creation: pass everything through, track the backlog
    double largestBacklog = 0;    // engine's largest pending output seen while warming
    std::uint32_t discard = 0;    // engine frames owed for time before the reset
    std::uint64_t inputFrames = 0;    // since the reset
    std::uint64_t emittedFrames = 0;  // since the reset

    vl::platform::ExclusiveRole processor;  // one thread at a time in process

    ~VLRealtimeConverter() {
        std::free(scratch);
        std::free(queue);
    }

    // Copies in at most two parts around the end of the ring. With queueStart 16,000 and
    // queueCount 300 the write begins at 16,300, so of 200 frames 84 fill the tail and 116 go to
    // index 0. Nothing here checks for space: the caller must keep queueCount + frames within
    // kQueueFrames, which process does through its room limit.
    void enqueue(const float* src, std::size_t frames) {
        const std::size_t end = (queueStart + queueCount) % kQueueFrames;
        const std::size_t first = std::min(frames, kQueueFrames - end);
        std::memcpy(queue + end * channels, src, first * channels * sizeof(float));
        std::memcpy(queue, src + first * channels, (frames - first) * channels * sizeof(float));
        queueCount += frames;
    }

    void dequeue(float* dst, std::size_t frames) {
        const std::size_t first = std::min(frames, kQueueFrames - queueStart);
        std::memcpy(dst, queue + queueStart * channels, first * channels * sizeof(float));
        std::memcpy(dst + first * channels, queue, (frames - first) * channels * sizeof(float));
        queueStart = (queueStart + frames) % kQueueFrames;
        queueCount -= frames;
    }

    // Frames that should have come out after `input` source frames.
    std::uint64_t target(std::uint64_t input) const {
        // Until the input passes the latency nothing is due, and the early return also keeps the
        // unsigned subtraction from wrapping. Working from the running total keeps rounding from
        // building up: at 44,100 Hz with 30 trailing frames, 512 input frames give floor(482 x
        // 48,000 / 44,100) = 524 and 1,024 give 1,081, so the second call owes 557.
        if (input <= trailingFrames) return 0;
        return static_cast<std::uint64_t>(
            std::floor(static_cast<double>(input - trailingFrames) * kOutputRate / sampleRate));
    }
};

namespace {

bool overlaps(const float* a, std::size_t aCount, const float* b, std::size_t bCount) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a);
    const auto b0 = reinterpret_cast<std::uintptr_t>(b);
    return a0 < b0 + bCount * sizeof(float) && b0 < a0 + aCount * sizeof(float);
}

// Starts the stream afresh on a warmed engine: whatever the engine still holds is
// silence from the warm-up, and the output runs trailingFrames behind the input.
void restart(VLRealtimeConverter* c) {
    const double backlog = c->engine->pendingOutputFrames();
    // The backlog is a double, so the count to drop is rounded; the error of up to half a frame
    // falls within kLatencyMargin. The engine itself is not reset here.
    c->discard = static_cast<std::uint32_t>(std::lround(backlog));
    c->queueStart = 0;
    c->queueCount = 0;
    c->inputFrames = 0;
    c->emittedFrames = 0;
}

// Runs silence through the public process call, so the stages used later are exercised too, and
// measures the backlog on the way. An early return leaves warming set, so a converter that failed
// here must be discarded, as creation does.
std::int32_t warmUp(VLRealtimeConverter* c) {
    const std::size_t samples = static_cast<std::size_t>(kOutputCapacity) * c->channels;
    std::unique_ptr<float[]> silence(new (std::nothrow) float[static_cast<std::size_t>(kMaxBlock) * c->channels]());
    std::unique_ptr<float[]> out(new (std::nothrow) float[samples]);
    if (!silence || !out) return vl::kVLStatusConverterMemory;
    c->warming = true;
    std::uint32_t produced = 0;
    auto run = [&](std::uint32_t frames) {
        return vl_realtime_converter_process(c, silence.get(), frames, out.get(), kOutputCapacity, &produced);
    };
    for (int i = 0; i < 64; ++i) {
        if (std::int32_t s = run(kMaxBlock)) return s;
    }
    for (std::uint32_t frames = 1; frames <= kMaxBlock; ++frames) {
        if (std::int32_t s = run(frames)) return s;
    }
    // The engine's backlog peaks just before it renders a burst; feeding single
    // frames visits every position of its cycle.
    for (std::uint32_t i = 0; i < kProbeFrames; ++i) {
        if (std::int32_t s = run(1)) return s;
    }
    c->warming = false;
    // Converts the backlog from 48 kHz frames to source frames and rounds up, so that the delay
    // covers it in full. A backlog of 30 at 44,100 Hz gives 32 x 0.91875 = 29.4, hence 30; at
    // 96,000 Hz it gives 64.
    const double trailing = std::ceil((c->largestBacklog + kLatencyMargin) * c->sampleRate / kOutputRate);
    // Written as a negated <= so that a NaN latency is refused too, before the cast to an integer.
    if (!(trailing <= kMaxTrailingFrames)) return vl::platform::kAudioPropertyError;
    c->trailingFrames = static_cast<std::uint32_t>(trailing);
    restart(c);
    return vl::kVLStatusOK;
}

}  // namespace

VLRealtimeConverter* vl_realtime_converter_create_channels(std::uint32_t channels, std::int32_t* status,
                                                           double sampleRate) noexcept {
    vl::platform::requireNotRealtimeWorker(__func__);
    auto report = [status](std::int32_t s) {
        if (status != nullptr) *status = s;
    };
    report(vl::kVLStatusConverterArgument);
    if (channels < 1 || channels > kConverterMaxChannels || !std::isfinite(sampleRate) || sampleRate < 44'100.0 ||
        sampleRate > 192'000.0) {
        return nullptr;
    }
    std::unique_ptr<VLRealtimeConverter> c(new (std::nothrow) VLRealtimeConverter);
    if (!c) {
        report(vl::kVLStatusConverterMemory);
        return nullptr;
    }
    c->channels = channels;
    c->sampleRate = sampleRate;
    if (sampleRate == kOutputRate) {
        report(vl::kVLStatusOK);
        return c.release();
    }
    std::int32_t s = vl::platform::kAudioNoError;
    c->engine = vl::platform::ResamplerEngine::create(sampleRate, kOutputRate, channels, &s);
    if (!c->engine) {
        // If the engine is missing yet no error was given, a general error is reported, so that a
        // null result does not come with status 0.
        report(s != vl::platform::kAudioNoError ? s : vl::platform::kAudioUnspecifiedError);
        return nullptr;
    }
    c->scratch = static_cast<float*>(std::malloc(kScratchFrames * channels * sizeof(float)));
    c->queue = static_cast<float*>(std::malloc(kQueueFrames * channels * sizeof(float)));
    if (c->scratch == nullptr || c->queue == nullptr) {
        report(vl::kVLStatusConverterMemory);
        return nullptr;
    }
    // Must come after channels, sampleRate, engine and both buffers are set, because warm-up calls
    // process on this object. On failure the unique_ptr frees everything.
    if ((s = warmUp(c.get())) != vl::kVLStatusOK) {
        report(s);
        return nullptr;
    }
    report(vl::kVLStatusOK);
    return c.release();
}

VLRealtimeConverter* vl_realtime_converter_create(std::int32_t* status, double sampleRate) noexcept {
    return vl_realtime_converter_create_channels(1, status, sampleRate);
}

std::int32_t vl_realtime_converter_process(VLRealtimeConverter* c, const float* input, std::uint32_t frames,
                                           float* output, std::uint32_t outputCapacity,
                                           std::uint32_t* outputFrames) noexcept {
    // Cleared before validation, so a caller sees 0 frames after any failure.
    if (outputFrames != nullptr) *outputFrames = 0;
    if (outputFrames == nullptr || outputCapacity != kOutputCapacity || frames < 1 || frames > kMaxBlock ||
        c == nullptr || input == nullptr || output == nullptr) {
        return vl::kVLStatusConverterArgument;
    }
    const vl::platform::ExclusiveRole::Scope processor(c->processor, __func__);
    const std::size_t channels = c->channels;
    if (overlaps(input, frames * channels, output, kOutputCapacity * channels)) {
        return vl::kVLStatusConverterArgument;
    }
    if (!c->engine) {
        std::memcpy(output, input, frames * channels * sizeof(float));
        *outputFrames = frames;
        return vl::kVLStatusOK;
    }

    // Never let the engine produce more than the queue can take.
    const std::size_t room = std::min(kScratchFrames, kQueueFrames - c->queueCount);
    // Checked before the engine sees the block, so this refusal leaves the stream unchanged.
    if (c->engine->inputLimit(room) < frames) return vl::kVLStatusConverterAmount;
    std::size_t consumed = 0, produced = 0;
    const std::int32_t s = c->engine->process(input, frames, &consumed, c->scratch, room, &produced);
    if (s != vl::platform::kAudioNoError) return s;
    if (consumed != frames || produced > room) return vl::kVLStatusConverterAmount;
    if (c->warming) c->largestBacklog = std::max(c->largestBacklog, c->engine->pendingOutputFrames());

    const float* fresh = c->scratch;
    // Drops the warm-up silence first, over several calls if needed: with 30 to discard and 12
    // produced, all 12 go, 18 remain to discard and enqueue gets 0 frames.
    if (c->discard > 0) {
        const std::size_t skip = std::min<std::size_t>(c->discard, produced);
        c->discard -= static_cast<std::uint32_t>(skip);
        fresh += skip * channels;
        produced -= skip;
    }
    c->enqueue(fresh, produced);
    c->inputFrames += frames;

    std::size_t n = c->queueCount;
    if (!c->warming) {
        // emittedFrames never exceeds the target, which only grows with the input, so the
        // subtraction cannot wrap. When the queue holds less than is owed, it is emptied and the
        // shortfall stays in the counts for a later call.
        const std::uint64_t owed = c->target(c->inputFrames) - c->emittedFrames;
        if (owed < n) n = static_cast<std::size_t>(owed);
    }
    n = std::min<std::size_t>(n, kOutputCapacity);
    c->dequeue(output, n);
    c->emittedFrames += n;
    *outputFrames = static_cast<std::uint32_t>(n);
    return vl::kVLStatusOK;
}

void vl_realtime_converter_destroy(VLRealtimeConverter* converter) noexcept {
    vl::platform::requireNotRealtimeWorker(__func__);
    if (converter != nullptr) converter->processor.requireIdle(__func__);
    delete converter;
}

std::uint32_t vl_realtime_converter_channels(const VLRealtimeConverter* converter) noexcept {
    return converter == nullptr ? 0 : converter->channels;
}

std::uint32_t vl_realtime_converter_trailing_frames(const VLRealtimeConverter* converter) noexcept {
    return converter == nullptr ? 0 : converter->trailingFrames;
}

double vl_realtime_converter_latency_frames(const VLRealtimeConverter* converter) noexcept {
    if (converter == nullptr) return 0;
    // The result need not be whole: 30 trailing frames at 44,100 Hz are about 32.65 output frames.
    return static_cast<double>(converter->trailingFrames) * kOutputRate / converter->sampleRate;
}
