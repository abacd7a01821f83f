// Cost of the capture callback's work per buffer: the layout check and the copy
// into the ring (drained by the consumer in the same loop).
#include <benchmark/benchmark.h>

#include <vector>

#include "native/capture_ring.h"
#include "native/hardware_capture.h"

using namespace vl::platform;

static void BM_CaptureCopy(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto buffers = static_cast<std::uint32_t>(state.range(1));  // 1: interleaved stereo, 2: split
    VLCaptureRing* ring = vl_capture_ring_create_channels(1 << 15, 2, 1e9 / 48000.0);
    // The first vector is sized for interleaved stereo; the split layout uses just its first half,
    // with the second vector as the other channel.
    std::vector<float> a(frames * 2, 0.25f), b(frames, 0.5f), out(frames * 2);
    AudioBufferList8 list{};
    VLHardwareFormat format{};
    format.sampleRate = 48000;
    format.channelCount = 2;
    format.streamCount = 1;
    format.layoutFingerprint = 1;
    if (buffers == 1) {
        list.mNumberBuffers = 1;
        // Bytes are frames times 2 channels times 4 per float, so 512 frames make 4096 bytes; each
        // split buffer holds half that. The format's buffer counts must mirror the list, since the
        // layout check receives both.
        list.mBuffers[0] = {2, frames * 8, a.data()};
        format.bufferCount = 1;
        format.bufferChannels[0] = 2;
    } else {
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {1, frames * 4, a.data()};
        list.mBuffers[1] = {1, frames * 4, b.data()};
        format.bufferCount = 2;
        format.bufferChannels[0] = format.bufferChannels[1] = 1;
    }
    AudioTimeStamp t{};
    t.mFlags = kAudioTimeStampHostTimeValid;
    t.mHostTime = 1'000'000'000ull;
    for (auto _ : state) {
        std::uint32_t n = 0;
        benchmark::DoNotOptimize(vl_hardware_capture_validate_buffers(&format, list.list(), &n));
        benchmark::DoNotOptimize(vl_hardware_capture_copy(ring, list.list(), &t));
        // Host time advances by the buffer's duration, about 10,666,666 ns for 512 frames, so
        // successive buffers look continuous.
        t.mHostTime += static_cast<std::uint64_t>(frames * (1e9 / 48000.0));
        // Popping as many frames as were copied keeps the ring from filling across iterations; its
        // cost is part of the measured time.
        benchmark::DoNotOptimize(vl_capture_ring_pop(ring, out.data(), frames, nullptr));
    }
    // Items are frames, so the reported rate is comparable between buffer sizes.
    state.SetItemsProcessed(state.iterations() * frames);
    vl_capture_ring_destroy(ring);
}
BENCHMARK(BM_CaptureCopy)->Args({512, 1})->Args({512, 2})->Args({4096, 2});
