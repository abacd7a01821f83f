// The worker at the transport size the engine selects for a device: simulated
// devices with 10 ms buffers at 44.1, 48, 96 and 192 kHz and 512-frame buffers
// at 44.1 and 48 kHz, each captured into the ring and run through the worker and
// the shared region to the simulated driver process for 10 s of device time. The
// device runs on the injected host clock, one buffer at a time, each through the
// worker before the next, so no deadline depends on how busy the machine is.
#include <cstdio>

#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "native/hardware_format.h"
#include "platform/sim_devices.h"
#include "tests/native/transport_fixture.h"
#include "tests/native/worker_support.h"

using namespace vltest;
using namespace vl::platform;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeviceSeconds = 10.0;

// One simulated device; bufferFrames / rate is its period, for example 441 / 44100 = 10 ms.
struct SizeCase {
    double rate;
    std::uint32_t bufferFrames;
};

// Unlike WorkerTest, this installs no scripted hooks: the worker gets a real capture object and
// the output context ctx_ from the base fixture. The objects here last for one case, while ctx_
// serves all of them.
class WorkerTransportSizes : public TransportTest {
protected:
    // Releases the worker before the base class tears down, since the worker was given the base's
    // output context.
    void TearDown() override {
        release();
        TransportTest::TearDown();
    }

    // Runs at the end of each case and again from TearDown(), which also covers a case cut short
    // by a failed assertion. The ring and pipeline go last because the worker and the capture were
    // given them; clearing the pointers makes a second call harmless.
    void release() {
        if (worker_ != nullptr) {
            EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
            EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
        }
        if (capture_ != nullptr) {
            vl_hardware_capture_stop(capture_);
            EXPECT_EQ(vl_hardware_capture_destroy(capture_), 0);
        }
        SimDevices::instance().reset();
        if (ring_ != nullptr) vl_capture_ring_destroy(ring_);
        if (pipeline_ != nullptr) VLDSPDestroy(pipeline_);
        worker_ = nullptr;
        capture_ = nullptr;
        ring_ = nullptr;
        pipeline_ = nullptr;
    }

    TestThreadPolicy policy_;
    VLAudioProcessingWorker* worker_ = nullptr;
    VLHardwareCapture* capture_ = nullptr;
    VLCaptureRing* ring_ = nullptr;
    VLDSPPipeline* pipeline_ = nullptr;
};

TEST_F(WorkerTransportSizes, TenSecondsOfDeviceTimeAtTheSelectedTransport) {
    const SizeCase cases[] = {{44'100, 441}, {48'000, 480}, {96'000, 960},
                              {192'000, 1'920}, {44'100, 512}, {48'000, 512}};
    std::printf("rate      buffer  transport  delivered  fault\n");
    for (const SizeCase& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.bufferFrames << " frames");
        std::uint32_t transport = 0;
        // The transport size is picked from the device's buffer and rate, and the same value then
        // goes to the output, the capture and the worker, which have to agree on it.
        ASSERT_EQ(vl_hardware_capture_select_transport(k.bufferFrames, 0, 0, &transport, k.rate), 0);

        SimDeviceConfig device;
        device.sampleRate = k.rate;
        device.bufferFrames = k.bufferFrames;
        device.manualClock = true;
        device.signal.resize(2 * static_cast<std::size_t>(k.bufferFrames));
        // Channel c holds c + 1 whole cycles per buffer, so the signal repeats without a jump at
        // the buffer's edge. With 441 frames at 44.1 kHz that is 100 Hz on the left and 200 Hz on
        // the right.
        for (std::uint32_t i = 0; i < k.bufferFrames; ++i)
            for (std::uint32_t c = 0; c < 2; ++c)
                device.signal[2 * i + c] = static_cast<float>(0.25 * std::sin(2 * kPi * (c + 1) * i / k.bufferFrames));
        const AudioObjectID dev = SimDevices::instance().add(device);

        // The context is created in the first case only; later cases configure it again with their
        // own transport size.
        if (ctx_ == nullptr) {
            ASSERT_NE(create(), nullptr);
        }
        ASSERT_EQ(configure(2, transport), 0);
        // The context outlives a case, so its counters may already be above zero. The worker gets
        // this reading as its starting point.
        VLOutputStats baseline{};
        ASSERT_EQ(vl_output_get_stats(ctx_, &baseline), 0);
        TestHostClock clock(monotonicTicks());

        ring_ = vl_capture_ring_create_channels(1 << 15, 2, 1e9 / k.rate);
        std::int32_t st = 1;
        capture_ = vl_hardware_capture_create(dev, ring_, transport, &st, k.rate);
        ASSERT_NE(capture_, nullptr) << st;
        char message[256];
        // No blocks at all: the chain is empty, so the frame count depends on the rate conversion
        // and not on any processing.
        pipeline_ = VLDSPCreateChannelsV1(nullptr, 0, 2, message, sizeof message, 48000.0f);
        ASSERT_NE(pipeline_, nullptr) << message;

        VLAudioWorkerConfig config{};
        config.ring = ring_;
        config.hardware = capture_;
        config.pipeline = pipeline_;
        config.output = ctx_;
        config.transportFrames = transport;
        config.periodFrames = k.bufferFrames;
        config.channelCount = 2;
        config.sampleRate = k.rate;
        config.baselineStats = baseline.stats;
        worker_ = vl_audio_worker_create(&config, &st);
        ASSERT_NE(worker_, nullptr) << st;
        ASSERT_EQ(vl_audio_worker_start(worker_), 0);
        // From here a push into the ring wakes the worker directly. It is set before the capture
        // starts, so no buffer arrives without a wake.
        vl_capture_ring_set_wake(ring_, vl_audio_worker_wake, worker_);
        ASSERT_EQ(vl_hardware_capture_start(capture_), 0);
        const std::uint64_t anchor = clock.now();
        vl_audio_worker_started(worker_, anchor);

        auto stats = [&] {
            VLAudioWorkerStats s{};
            vl_audio_worker_stats(worker_, &s);
            return s;
        };
        const double period = k.bufferFrames / k.rate;
        // Rounded up to cover at least ten seconds: 1000 cycles for the 10 ms buffers, 862 for 512
        // frames at 44.1 kHz and 938 at 48 kHz.
        const auto cycles = static_cast<std::uint64_t>(std::ceil(kDeviceSeconds / period));
        bool flowing = true;
        for (std::uint64_t n = 1; n <= cycles && flowing; ++n) {
            // The time comes from the cycle number, not from adding up rounded periods, so it does
            // not drift over the run.
            clock.set(anchor + static_cast<std::uint64_t>(std::llround(static_cast<double>(n) * period * 1e9)));
            flowing = SimDevices::instance().step(dev, 1) && eventually([&] {
                          const VLAudioWorkerStats s = stats();
                          // Frames left out at startup are counted apart from the captured ones,
                          // so only the sum can reach the total the device has produced.
                          return s.capturedFrames + s.startupExcludedFrames >= n * k.bufferFrames || s.failed != 0;
                      });
            // A failure also satisfies the wait above, so it is checked again here to end the
            // loop.
            flowing = flowing && stats().failed == 0;
        }
        VLAudioWorkerFailure failure{};
        // The result is collected and printed before the checks, so a failing case still gets its
        // row in the table.
        const bool failed = vl_audio_worker_failure(worker_, &failure) != 0;
        const VLAudioWorkerStats s = stats();
        std::printf("%-9.0f %-7u %-10u %-10llu %s\n", k.rate, k.bufferFrames, transport,
                    static_cast<unsigned long long>(s.deliveredFrames),
                    failed ? (std::to_string(failure.code) + " stage " + std::to_string(failure.stage)).c_str()
                           : "none");
        EXPECT_FALSE(failed) << failure.code << " stage " << failure.stage;
        EXPECT_TRUE(flowing);
        // Everything captured came out at 48 kHz, less the converter's latency.
        const double expected = (static_cast<double>(s.capturedFrames) * 48'000.0 / k.rate) -
                                vl_audio_worker_converter_latency_frames(worker_);
        // 441000 frames captured at 44.1 kHz should give 480000 at 48 kHz minus the latency,
        // within two frames.
        EXPECT_NEAR(static_cast<double>(s.deliveredFrames), expected, 2.0);
        // An absolute floor of 9.9 s, or 475200 frames. The check above scales with the captured
        // count and would still pass if most of the input had been excluded at startup.
        EXPECT_GE(s.deliveredFrames, static_cast<std::uint64_t>(48'000 * (kDeviceSeconds - 0.1)));
        EXPECT_EQ(s.ringDroppedFrames, 0u);
        EXPECT_EQ(s.driverUnderrunFrames, 0u);
        release();
    }
}

}  // namespace
