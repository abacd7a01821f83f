// Teardown rules: the delivery watchdog's stop evidence is taken whether or not a
// hardware capture is still held when the worker goes, and a failed start's teardown
// keeps the configure's own unconfirmed clean-up sentence.
#include <gtest/gtest.h>

#include "native/hardware_capture.h"
#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

class EngineTeardownRules : public vltest::EngineGraphTest {};

// A watchdog stop whose hardware capture was already released still files the
// delivered-frames evidence. The test stops the worker and releases the capture
// itself, so that nothing of the graph touches the capture once it is gone.
TEST_F(EngineTeardownRules, WatchdogStopEvidenceWithoutAHeldCapture) {
    CaptureEngine& engine = startToReady();
    VL_SKIP_WITHOUT_REALTIME();
    Access::setHelperControlMode(engine, true);
    vl::platform::SimDevices::instance().stall(device_, true);
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    VL_SKIP_IF_LATE();
    ASSERT_TRUE(engine.latestFailureSnapshot);
    ASSERT_EQ(engine.latestFailureSnapshot->code, -70113);

    ASSERT_EQ(vl_audio_worker_stop(Access::worker(engine)), 0);
    VLHardwareCapture* hardware = Access::hardware(engine);
    ASSERT_NE(hardware, nullptr);
    ASSERT_EQ(vl_hardware_capture_stop(hardware), 0);
    VLHardwareTeardown record{};
    ASSERT_EQ(vl_hardware_capture_destroy_observed(hardware, &record), 0);
    Access::forgetHardware(engine);

    engine.stop(true);
    EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
    ASSERT_TRUE(engine.helperWatchdogStopEvidence);
    EXPECT_EQ(engine.helperWatchdogStopEvidence->version, 1u);
    EXPECT_GT(engine.helperWatchdogStopEvidence->acceptedFrames, 0u);
    EXPECT_EQ(engine.helperWatchdogStopEvidence->driverStatsStatus, 0);
    expectNothingLeft();
}

// The configure fails and its own clean-up is unconfirmed; the failure path's
// teardown then releases the output cleanly. The configure's sentence stays and
// refuses later starts, while the graph and the reservation are gone.
TEST_F(EngineTeardownRules, AFailedStartKeepsTheConfiguresCleanupSentence) {
    constexpr const char* kCleanup =
        "No physical capture started, but virtual transport cleanup is unconfirmed (-5). Quit before retrying.";
    CaptureEngine& engine = makeEngine();
    behave("badTicks", 1);
    behave("releaseStatus", -5);
    behave("releaseFailures", 1);
    std::string message;
    try {
        engine.start(device(), config_);
        ADD_FAILURE() << "the configure was expected to fail";
    } catch (const vl::platform::Error& e) {
        message = e.localizedDescription();
    }
    behave("badTicks", 0);
    behave("releaseStatus", 0);
    EXPECT_EQ(engine.failureStage, 4) << message;
    EXPECT_NE(message.find("cleanupStatus=-5)"), std::string::npos) << message;
    ASSERT_TRUE(engine.shutdownFailure);
    EXPECT_EQ(*engine.shutdownFailure, kCleanup);
    EXPECT_FALSE(engine.helperTeardownEvidence().transport) << "the teardown's own release was confirmed";
    EXPECT_EQ(Access::output(engine), nullptr);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_FALSE(Access::holdsRingOrDSP(engine));
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), 0u);
    try {
        engine.start(device(), config_);
        ADD_FAILURE() << "a later start was expected to be refused";
    } catch (const vl::platform::Error& e) {
        EXPECT_EQ(e.localizedDescription(), kCleanup);
    }
}

}  // namespace
