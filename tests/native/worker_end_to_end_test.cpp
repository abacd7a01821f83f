// The native engine end to end on the simulated platform: a 44.1 kHz stereo input
// device captured into the ring, the worker running high pass, gain -6 dB and a
// peak ceiling, the shared region, and the simulated driver process reading it.
// The device runs on the injected host clock, one 10 ms cycle at a time, so that
// no deadline depends on how busy the machine is. The driver receives the device's signal at 48 kHz with the chain applied; the
// meters and the spectrum read it and a paired take records it.
#include <cmath>

#ifdef VL_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "native/pair_writer.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "platform/sim/sim_devices.h"
#include "tests/native/transport_fixture.h"
#include "tests/native/worker_support.h"
#include "tests/support/temp_dir.h"

using namespace vltest;
using namespace vl::platform;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;
constexpr std::uint32_t kTransport = 8192;  // generous: the machine may be loaded
// How far the driver's reader may fall behind the frames sent: half its 32,768-frame
// ring, so the sender never laps it however slowly the driver process is scheduled.
constexpr std::int64_t kReaderSlack = 16384;
constexpr double kHz[2] = {1000.0, 500.0};
constexpr double kAmplitude = 0.5;

double rms(const std::vector<float>& v, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// Frequency from the first and last rising zero crossings (linearly interpolated).
double frequency(const std::vector<float>& v, std::size_t from, std::size_t count) {
    double first = -1, last = -1;
    int cycles = -1;
    for (std::size_t i = from + 1; i < from + count; ++i) {
        if (v[i - 1] < 0 && v[i] >= 0) {
            const double t = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * 48000.0 / (last - first) : 0.0;
}

// 20 log10 of the second-order Butterworth high pass at 100 Hz.
double highPassDB(double hz) { return -10.0 * std::log10(1.0 + std::pow(100.0 / hz, 4.0)); }

class WorkerEndToEnd : public TransportTest {
protected:
    void TearDown() override {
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
        if (meter_ != nullptr) vl_signal_meter_destroy(meter_);
        if (spectrum_ != nullptr) vl_spectrum_destroy(spectrum_);
        TransportTest::TearDown();
    }

    TestThreadPolicy policy_;
    VLAudioProcessingWorker* worker_ = nullptr;
    VLHardwareCapture* capture_ = nullptr;
    VLCaptureRing* ring_ = nullptr;
    VLDSPPipeline* pipeline_ = nullptr;
    VLSignalMeter* meter_ = nullptr;
    VLSpectrumAnalyzer* spectrum_ = nullptr;
};

TEST_F(WorkerEndToEnd, TheDriverReceivesTheDeviceSignalThroughTheChain) {
    // The device: 441 frames hold whole cycles of both tones, looped.
    SimDeviceConfig device;
    device.sampleRate = kRate;
    device.bufferFrames = 441;
    device.manualClock = true;
    device.signal.resize(2 * 441);
    for (std::uint32_t i = 0; i < 441; ++i)
        for (std::uint32_t c = 0; c < 2; ++c)
            device.signal[2 * i + c] = static_cast<float>(kAmplitude * std::sin(2 * kPi * kHz[c] * i / kRate));
    const AudioObjectID dev = SimDevices::instance().add(device);

    // The output, configured as the capture engine does; the driver keeps its audio.
    behave("keepAudio", 131072);
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2, kTransport), 0);
    VLOutputStats baseline{};
    ASSERT_EQ(vl_output_get_stats(ctx_, &baseline), 0);
    TestHostClock clock(monotonicTicks());

    ring_ = vl_capture_ring_create_channels(1 << 15, 2, 1e9 / kRate);
    std::int32_t st = 1;
    capture_ = vl_hardware_capture_create(dev, ring_, kTransport, &st, kRate);
    ASSERT_NE(capture_, nullptr) << st;

    const VLDSPParameterValue gain[] = {{kVLDSPParamGainDB, -6.0}};
    const VLDSPBlockConfigV1 chain[] = {block(kVLDSPKindHighPass), block(kVLDSPKindGain, gain, 1),
                                        block(kVLDSPKindPeakCeiling)};
    char message[256];
    pipeline_ = VLDSPCreateChannelsV1(chain, 3, 2, message, sizeof message, 48000.0f);
    ASSERT_NE(pipeline_, nullptr) << message;
    meter_ = vl_signal_meter_create();
    spectrum_ = vl_spectrum_create();
    ASSERT_EQ(vl_spectrum_configure_channels(spectrum_, 2), 0);
    vl_spectrum_set_enabled(spectrum_, 1);

    VLAudioWorkerConfig config{};
    config.ring = ring_;
    config.hardware = capture_;
    config.pipeline = pipeline_;
    config.output = ctx_;
    config.transportFrames = kTransport;
    config.periodFrames = 441;
    config.blockCount = 3;
    config.channelCount = 2;
    config.sampleRate = kRate;
    for (std::uint32_t k = 0; k < 3; ++k) {
        config.blockKinds[k] = chain[k].kind;
        config.blockEnabled[k] = 1;
    }
    config.graphMeter = meter_;
    config.outputSpectrum = spectrum_;
    config.baselineStats = baseline.stats;
    worker_ = vl_audio_worker_create(&config, &st);
    ASSERT_NE(worker_, nullptr) << st;
    EXPECT_NEAR(vl_audio_worker_converter_latency_frames(worker_), 130, 10);
    ASSERT_EQ(vl_audio_worker_start(worker_), 0);
    vl_capture_ring_set_wake(ring_, vl_audio_worker_wake, worker_);

    ASSERT_EQ(vl_hardware_capture_start(capture_), 0);
    const std::uint64_t anchor = clock.now();
    vl_audio_worker_started(worker_, anchor);

    // A paired take, attached once audio flows.
    TempDir dir;
    std::int32_t error = 0;
    VLPairWriter* take = vl_pair_create_channels(dir.path().c_str(), 96000, 2, &error);
    ASSERT_NE(take, nullptr) << error;
    ASSERT_EQ(vl_pair_commit(take), 0);
    vl_pair_activate(take);

    auto stats = [&] {
        VLAudioWorkerStats s{};
        vl_audio_worker_stats(worker_, &s);
        return s;
    };
    // Runs device cycles (the clock at the end of each) until `done`, each one
    // through the worker, and read by the driver to within kReaderSlack frames,
    // before the next.
    std::uint64_t cycles = 0;
    auto run = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (vl_audio_worker_failure(worker_, nullptr) != 0) return false;
            clock.set(anchor + (cycles + 1) * 10'000'000ull);
            if (!SimDevices::instance().step(dev, 1)) return false;
            ++cycles;
            if (!eventually([&] {
                    const VLAudioWorkerStats s = stats();
                    return s.capturedFrames + s.startupExcludedFrames >= cycles * 441 || s.failed != 0;
                }))
                return false;
            const auto sent = static_cast<std::int64_t>(stats().deliveredFrames);
            if (!eventually([&] { return queryNumber("framesReceived") + kReaderSlack >= sent; })) return false;
            vl_pair_drain(take);
        }
        return true;
    };
    VLAudioWorkerFailure failure{};
    auto why = [&] {
        vl_audio_worker_failure(worker_, &failure);
        return testing::Message() << failure.code << " stage " << failure.stage;
    };
    ASSERT_TRUE(run([&] { return stats().deliveredFrames >= 9600; })) << why();
    ASSERT_EQ(vl_audio_worker_recording(worker_, take), 0);
    ASSERT_TRUE(run([&] { return vl_pair_frames(take) >= 24000; })) << why();
    ASSERT_EQ(vl_audio_worker_recording(worker_, nullptr), 0);
    ASSERT_TRUE(run([&] { return stats().deliveredFrames >= 60000; })) << why();
    ASSERT_EQ(vl_audio_worker_failure(worker_, &failure), 0) << why();
    ASSERT_TRUE(eventually([&] { return queryNumber("framesReceived") >= 50000; }));
    EXPECT_EQ(queryNumber("overruns"), 0);

    // Meters and spectrum, read while the audio flows.
    VLSignalLevels levels{};
    ASSERT_EQ(vl_signal_meter_read(meter_, &levels), 1);
    const double outDB = 20 * std::log10(levels.outputRMS / levels.inputRMS);
    EXPECT_NEAR(outDB, -6.0, 0.1);
    EXPECT_EQ(levels.channelCount, 2u);
    vl_spectrum_analyze(spectrum_);
    VLSpectrumSnapshot snap{};
    ASSERT_EQ(vl_spectrum_read(spectrum_, &snap), 1);
    std::uint32_t loudest = 0;
    for (std::uint32_t b = 1; b < 128; ++b)
        if (snap.postDB[b] > snap.postDB[loudest]) loudest = b;
    EXPECT_GT(snap.frequencies[loudest], 400.0f);
    EXPECT_LT(snap.frequencies[loudest], 1200.0f);
    EXPECT_NEAR(snap.preDB[loudest] - snap.postDB[loudest], 6.0, 0.2);

    const VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.realtimePolicy, 1u);
    EXPECT_EQ(s.driverReaderReady, 1u);
    EXPECT_EQ(s.ringDroppedFrames, 0u);
    EXPECT_GT(s.lastSendHostTime, 0u);
    EXPECT_GE(s.startupFreshWaitMS, 0.0);
    // The output volume passes through to the output while the worker runs.
    VLOutputVolumeSnapshot volume{};
    ASSERT_EQ(vl_output_get_volume(ctx_, &volume), 0);
    const std::uint64_t generation = volume.volumeWord >> 32;
    EXPECT_EQ(vl_audio_worker_output_volume(worker_, 0.5, volume.volumeWord, &volume), 0);
    EXPECT_EQ(volume.volumeWord >> 32, generation + 1);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(vl_audio_worker_output_volume(worker_, 1.0, 0, &volume), vl::kVLStatusMailbox);

    // The driver's audio: each channel's tone at 48 kHz, 6 dB down, after the
    // filters and the converter have settled.
    for (std::uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<float> got = driver_->received(c);
        ASSERT_GT(got.size(), 40000u);
        const std::size_t from = 9600, count = 28800;  // 0.2 s in, 0.6 s long
        const double level = 20 * std::log10(rms(got, from, count) / (kAmplitude / std::sqrt(2.0)));
        EXPECT_NEAR(level, -6.0 + highPassDB(kHz[c]), 0.1);
        EXPECT_NEAR(frequency(got, from, count), kHz[c], 0.01);
    }

    // The take: everything pushed reaches the file.
    ASSERT_EQ(vl_pair_finalize(take), 0);
    EXPECT_GE(vl_pair_written_frames(take), 24000u);
    EXPECT_EQ(vl_pair_written_frames(take), vl_pair_frames(take));
    EXPECT_EQ(vl_pair_error(take), 0);
    vl_pair_release(take);
#ifdef VL_HAVE_SNDFILE
    // Each frame of the file holds the chain's input, then its output.
    SF_INFO info{};
    SNDFILE* file = sf_open((dir.path() + "/" + kVLPairCurrentName).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 4);
    ASSERT_EQ(sf_readf_float(file, frames.data(), info.frames), info.frames);
    sf_close(file);
    for (std::uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        std::vector<float> pre, post;
        for (sf_count_t i = 0; i < info.frames; ++i) {
            pre.push_back(frames[static_cast<std::size_t>(i) * 4 + c]);
            post.push_back(frames[static_cast<std::size_t>(i) * 4 + 2 + c]);
        }
        EXPECT_NEAR(20 * std::log10(rms(pre, 0, pre.size()) / (kAmplitude / std::sqrt(2.0))), 0.0, 0.1);
        EXPECT_NEAR(20 * std::log10(rms(post, 0, post.size()) / rms(pre, 0, pre.size())), -6.0 + highPassDB(kHz[c]),
                    0.1);
        EXPECT_NEAR(frequency(post, 0, post.size()), kHz[c], 0.01);
    }
#endif
}

}  // namespace
