// Teardown rules of a running graph: the delivery watchdog's stop evidence is taken
// whether or not a hardware capture is still held when the worker goes.
#include <gtest/gtest.h>

#include "native/hardware_capture.h"
#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

class EngineTeardownRules : public vltest::LiveGraphTest {};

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

}  // namespace
