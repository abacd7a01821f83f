// Whole graphs through start: a simulated stereo input, the simulated driver process
// and a filter chain; ready, delivery, the delivery watchdog, the driver's death and a
// clean teardown that leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>

#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::NativeStopFault;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

constexpr const char* kWatchdogMessage =
    "Audio delivery stopped advancing. This microphone is unavailable. Stop this microphone, then choose Retry.";

// Half a second of driver frames: longer than the delivery watchdog's limit (250 ms) and
// its 20 ms heartbeat, so that a stalled graph meets the watchdog before the driver's
// clock-mode reader misses a frame, and the watchdog's evidence stays clean.
constexpr std::int64_t kReadLagBeyondTheWatchdog = 24000;

class EngineGraph : public vltest::LiveGraphTest {};

TEST_F(EngineGraph, StartsDeliversStallsOnceAndTearsDownToNothing) {
    behave("readLag", kReadLagBeyondTheWatchdog);
    behave("keepAudio", 48000);
    CaptureEngine& engine = startToReady();
    VL_SKIP_WITHOUT_REALTIME();
    EXPECT_GE(grants_, 1);
    EXPECT_GT(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), Access::reservationBytes(engine));
    EXPECT_EQ(engine.diagnostics.rfind("Input: Lifecycle Input, 2 independent channels, 44100 Hz. Output: 2-channel "
                                       "Float32 resampled to 48 kHz. Transport: ",
                                       0),
              0u)
        << engine.diagnostics;
    ASSERT_EQ(readyCount_, 1);
    EXPECT_GT(engine.signalCounters().deliveredFrames, 0u);
    ASSERT_TRUE(runUntil([&] { return driverNumber("framesReceived") > 4800 || !failures_.empty(); }));
    VL_SKIP_IF_LATE();
    ASSERT_TRUE(failures_.empty()) << failures_[0];
    // The driver hears the processed sine, not silence.
    float peak = 0;
    for (float v : driver_->received(0)) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f);

    // The watchdog sees the stall in helper mode and files its evidence once.
    Access::setHelperControlMode(engine, true);
    vl::platform::SimDevices::instance().stall(device_, true);  // no input: no sends
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    VL_SKIP_IF_LATE();
    vl::platform::runFor(std::chrono::milliseconds(100));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], kWatchdogMessage);
    EXPECT_FALSE(missingFlags_[0]);
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->code, -70113);
    EXPECT_EQ(engine.latestFailureSnapshot->stage, 21);
    EXPECT_EQ(engine.nonroutineRecoveryVeto(), NativeStopFault::priorFailure);
    EXPECT_EQ(readyCount_, 1);

    engine.stop(true);
    EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
    ASSERT_TRUE(engine.helperWatchdogStopEvidence);
    EXPECT_EQ(engine.helperWatchdogStopEvidence->version, 1u);
    EXPECT_GT(engine.helperWatchdogStopEvidence->acceptedFrames, 0u);
    EXPECT_TRUE(engine.helperWatchdogStopEvidence->isValid());
    ASSERT_TRUE(engine.helperWorkerStopEvidence);
    EXPECT_EQ(engine.helperWorkerStopEvidence->shutdownOverlapCount, 0u);
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    EXPECT_EQ(Access::output(engine), nullptr);
    EXPECT_FALSE(Access::holdsRingOrDSP(engine));
    EXPECT_FALSE(Access::hasTimers(engine));
    EXPECT_EQ(engine.teardownFault(), NativeStopFault::none);
    EXPECT_NE(engine.diagnostics.find("prior nonroutine failure priorFailure remains retained"), std::string::npos)
        << engine.diagnostics;
    EXPECT_NE(engine.diagnostics.find("\nFirst non-source failure: code -70113, stage 21."), std::string::npos);
    expectNothingLeft();
    engine_.reset();
    driver_.reset();
    EXPECT_EQ(vltest::openDescriptors(), descriptorsBefore_);
}

TEST_F(EngineGraph, KilledDriverFailsOnceAndTearsDownCleanly) {
    CaptureEngine& engine = startToReady();
    VL_SKIP_WITHOUT_REALTIME();
    // A plain signal: the driver's process handle sees the death whoever reaps it.
    ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
    const bool failed = runUntil([&] { return !failures_.empty(); });
    driver_->kill();  // waits until it has been reaped
    ASSERT_TRUE(failed);
    VL_SKIP_IF_LATE();
    vl::platform::runFor(std::chrono::milliseconds(100));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], kWatchdogMessage);
    EXPECT_EQ(engine.latestFailureSnapshot->code, -70113);
    EXPECT_EQ(engine.latestFailureSnapshot->stage, 21);
    engine.stop(true);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    EXPECT_FALSE(Access::holdsRingOrDSP(engine));
    expectNothingLeft();
}

TEST_F(EngineGraph, StopKeepingTheDriverLeavesTheOutputConfiguredForTheNextStart) {
    CaptureEngine& engine = makeEngine();
    config_.outputVolume = 0.5;
    engine.start(device(), config_);
    EXPECT_EQ(driverReal("volume"), 0.5);
    const std::uint32_t frames = Access::publishedFrames(engine);
    EXPECT_GE(frames, 1280u);
    engine.stop(false);
    // A graph that missed its deadline before the stop leaves that failure in the stop's
    // sentence.
    VL_SKIP_IF_LATE();
    EXPECT_NE(Access::output(engine), nullptr);
    EXPECT_NE(Access::plugin(engine), 0u);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    EXPECT_FALSE(Access::holdsRingOrDSP(engine));
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(engine.diagnostics, "Stopped. No microphone capture.");

    // The same output is reconfigured without seeding the volume again, at the same size:
    // the driver keeps the first start's volume, and the engine publishes it.
    const std::int64_t configures = driverNumber("configures");
    config_.outputVolume = 0.25;
    engine.start(device(), config_);
    EXPECT_EQ(Access::publishedFrames(engine), frames);
    EXPECT_EQ(driverNumber("configures"), configures + 1);
    EXPECT_EQ(driverReal("volume"), 0.5);
    ASSERT_TRUE(engine.outputVolumeState());
    EXPECT_EQ(engine.outputVolumeState()->value(), 0.5);
    ASSERT_TRUE(runUntil([&] { return readyCount_ == 1 || !failures_.empty(); }));
    engine.stop(true);
    EXPECT_EQ(Access::output(engine), nullptr);
    expectNothingLeft();
}

}  // namespace
