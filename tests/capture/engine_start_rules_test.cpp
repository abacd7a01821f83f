// Start rules beyond the per-stage failures: the driver found once serves the whole
// start, the process-wide limits of outputs and workers, a refused scheduling policy
// and the start summary's number forms.
#include <gtest/gtest.h>

#include <array>

#include "native/driver_bridge.h"
#include "native/status.h"
#include "platform/audio_hal.h"
#include "platform/os_status.h"
#include "platform/thread_policy.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::platform::SimDevices;
using vl::platform::SimHAL;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

// Drives the engine through starts that hit a process-wide limit, are refused a policy or lose a
// lookup halfway, and checks the outcome. Refused starts go through attemptStart into
// expectCleanFailure, which compares the code, sentence and stage with the state left in the
// engine; successful ones are stopped and end in expectNothingLeft. Outputs, workers and reserved
// bytes are counted across the process, so a test gives back what it took before that last check.
constexpr std::int32_t kStageTiming = 3;

using Outcome = vltest::StartOutcome;

class EngineStartRules : public vltest::EngineGraphTest {
protected:
    // A failed start leaves no graph, no reservation and a snapshot of its stage.
    // `othersReserved`: what other engines of the process hold.
    void expectCleanFailure(const Outcome& o, std::int64_t code, const std::string& message, std::int32_t stage,
                            std::uint64_t othersReserved = 0) {
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.code, code) << o.message;
        EXPECT_EQ(o.message, message);
        EXPECT_EQ(engine_->failureStage, stage);
        // An ASSERT, because the next line dereferences the optional snapshot.
        ASSERT_TRUE(engine_->latestFailureSnapshot);
        EXPECT_EQ(engine_->latestFailureSnapshot->stage, stage);
        EXPECT_EQ(Access::worker(*engine_), nullptr);
        EXPECT_EQ(Access::hardware(*engine_), nullptr);
        EXPECT_FALSE(Access::holdsRingOrDSP(*engine_));
        EXPECT_EQ(Access::output(*engine_), nullptr);
        // The dereference after << runs only when the expectation fails, that is when a sentence
        // exists, so an empty optional is never read.
        EXPECT_FALSE(engine_->shutdownFailure) << *engine_->shutdownFailure;
        // The usage is a static total over the process. With another engine running it must fall
        // back to exactly that engine's bytes, not to zero.
        EXPECT_EQ(CaptureEngine::audioResourceUsage(), othersReserved);
    }
};

// The legacy output is configured with the driver that was found and checked first,
// even when the driver can no longer be looked up later in the same start.
TEST_F(EngineStartRules, TheDriverFoundFirstServesTheWholeStart) {
    config_.outputID.reset();
    const std::uint32_t found = vl_driver_find();
    ASSERT_NE(found, 0u);
    CaptureEngine& engine = makeEngine();
    // From the moment the hook reports stage 3, the system object refuses the property, so a
    // second driver lookup in this start could not succeed. A start that passes must have reused
    // the earlier result.
    Access::setStageHook(engine, [](std::int32_t s) {
        if (s == kStageTiming) {
            SimHAL::instance().failProperty(vl::platform::kSystemObject, vl::platform::fourCC("bidp"),
                                            vl::platform::kAudioUnspecifiedError);
        }
    });
    const Outcome o = vltest::attemptStart(engine, device(), config_);
    // The simulated HAL is a shared instance, so the injected failure would otherwise reach the
    // teardown below and later tests.
    SimHAL::instance().clearFailures();
    EXPECT_FALSE(o.failed) << o.message;
    EXPECT_EQ(Access::plugin(engine), found);
    engine.stop(true);
    EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
    expectNothingLeft();
}

TEST_F(EngineStartRules, AllEightOutputsInUse) {
    std::array<VLOutputContext*, 8> others{};
    for (std::size_t i = 0; i < others.size(); ++i) {
        // The single digit completes the last group to twelve characters: i = 0 ends in 1 and i =
        // 7 in 8. The eight ids are therefore distinct.
        std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
        std::int32_t status = 1;
        others[i] = vl_output_create(vl_driver_find(), uuid.c_str(), &status);
        ASSERT_NE(others[i], nullptr) << status;
    }
    makeEngine();
    // othersReserved stays at its default of 0 although eight outputs are alive, because outputs
    // created directly through the native call add nothing to the engine's reservation total.
    expectCleanFailure(vltest::attemptStart(*engine_, device(), config_), vl::kVLStatusOutputsExhausted,
                       "Could not allocate an independent virtual output (-70005).", 1);
    for (VLOutputContext* ctx : others) EXPECT_EQ(vl_output_destroy(ctx), 0);
    // With one slot free again the same engine starts.
    EXPECT_FALSE(vltest::attemptStart(*engine_, device(), config_).failed);
    engine_->stop(true);
    expectNothingLeft();
}

TEST_F(EngineStartRules, EightLiveWorkersRefuseTheNinth) {
    // A first graph holds one worker; seven more are made on its resources.
    CaptureEngine& first = makeEngine();
    ASSERT_FALSE(vltest::attemptStart(first, device(), config_).failed);
    // Moving the pointer keeps the first engine alive while makeEngine refills engine_. The
    // reference `first` stays valid because the object itself does not move.
    std::unique_ptr<CaptureEngine> firstEngine = std::move(engine_);
    VLAudioWorkerConfig c{};
    c.ring = Access::ring(first);
    c.hardware = Access::hardware(first);
    c.pipeline = Access::dsp(first);
    c.transportFrames = Access::negotiatedFrames(first);
    c.periodFrames = 512;
    c.blockCount = static_cast<std::uint32_t>(config_.filterNodes->size());
    c.channelCount = 2;
    c.sampleRate = 44100;
    std::vector<VLAudioProcessingWorker*> extra;
    // The count covers the whole process, the first engine's own worker included, so the loop ends
    // exactly at the limit.
    while (vl_audio_worker_live_count() < static_cast<std::int32_t>(kVLAudioWorkerMaxWorkers)) {
        std::int32_t status = 1;
        extra.push_back(vl_audio_worker_create(&c, &status));
        ASSERT_NE(extra.back(), nullptr) << status;
    }
    vl::PipelineConfiguration second = config_;
    // The second start gets its own output id, so the worker limit is what refuses it.
    second.outputID = vl::platform::Uuid::parse("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d");
    makeEngine();
    expectCleanFailure(vltest::attemptStart(*engine_, device(), second), vl::kVLStatusWorkerState,
                       "Could not prepare the bounded native audio worker (-70108). No physical capture started.", 19,
                       Access::reservationBytes(first));
    // The extra workers were configured with the first engine's ring, hardware and pipeline, so
    // they go before that engine is stopped.
    for (VLAudioProcessingWorker* w : extra) EXPECT_EQ(vl_audio_worker_destroy(w), 0);
    engine_.reset();
    firstEngine->stop(true);
    firstEngine.reset();
    expectNothingLeft();
}

TEST_F(EngineStartRules, RefusedSchedulingPolicy) {
    vl::platform::TestThreadPolicy policy;
    policy.refuse(EPERM);
    makeEngine();
    // Code and stage equal those of the ninth worker's refusal; only the sentence tells the two
    // causes apart.
    expectCleanFailure(vltest::attemptStart(*engine_, device(), config_), vl::kVLStatusWorkerState,
                       "Real-time audio scheduling/workgroup setup failed (-70108). No physical capture started.", 19);
    engine_.reset();
    expectNothingLeft();
}

// Two channels at 48 kHz with 1,280 transport frames and no rate conversion.
TEST_F(EngineStartRules, StartSummaryNumberForms) {
    addDevice(48000.0, 2, 256);
    CaptureEngine& engine = makeEngine();
    ASSERT_FALSE(vltest::attemptStart(engine, device(), config_).failed);
    ASSERT_EQ(Access::negotiatedFrames(engine), 1280u);
    const std::string dsp = std::to_string(VLDSPLatencyFrames(Access::dsp(engine)));
    // The delay is 1280 / 48000 s, printed as 26.666666666666668 ms with the full digits of a
    // double. Whole rates appear as 48000 without a decimal, while the SRC latency keeps its 0.0.
    // The reported input latency, 1345, is 65 frames more than the transport.
    EXPECT_EQ(engine.diagnostics,
              "Input: Lifecycle Input, 2 independent channels, 48000 Hz. Output: 2-channel Float32 resampled to 48 kHz. "
              "Transport: 1280 frames (26.666666666666668 ms); reported input latency: 1345 frames. DSP latency: " +
                  dsp +
                  " frames. Declared SRC through latency: 0.0 frames at48k (separate from transport/DSP; no EOS tail "
                  "flush). Transport is experimental; live fidelity and recovery are unverified.");
    engine.stop(true);
    expectNothingLeft();
}

}  // namespace
