// Supervision through the heartbeat of a started graph: ready waits for the driver's
// reader, no stall counts before ready, and a worker failure wins over a stall that
// the same heartbeat sees.
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture_engine.h"
#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

class EngineSupervisionGraph : public vltest::ShortPeriodGraphTest {};

// The driver's reader is off: audio is captured and sent, but ready waits, and a
// delivery that stops meanwhile is no stall. Once the reader runs, ready comes once.
TEST_F(EngineSupervisionGraph, ReadyWaitsForTheDriversReaderAndNoStallCountsBeforeIt) {
    behave("readerMode", 2);
    {
        SCOPED_TRACE("no input for longer than the watchdog's limit before ready");
        CaptureEngine& engine = makeEngine();
        engine.start(device(), config_);
        ASSERT_TRUE(runUntil([&] { return engine.signalCounters().deliveredFrames > 0 || !failures_.empty(); }));
        VL_SKIP_IF_LATE();
        vl::platform::SimDevices::instance().stall(device_, true);
        vl::platform::runFor(std::chrono::milliseconds(600));
        EXPECT_EQ(readyCount_, 0);
        EXPECT_TRUE(failures_.empty()) << failures_[0];
        engine.stop(true);
        vl::platform::SimDevices::instance().stall(device_, false);
        failures_.clear();
    }
    SCOPED_TRACE("the reader starts late");
    // A graph that misses its deadline while the reader waits is replaced, at most
    // three times, as the fixture does before ready.
    for (int attempt = 0; attempt < 3; ++attempt) {
        failures_.clear();
        makeEngine().start(device(), config_);
        vl::platform::runFor(std::chrono::milliseconds(500));
        if (failures_.empty() || failures_[0] != kLateMessage) break;
        engine_->stop(true);
    }
    VL_SKIP_IF_LATE();
    CaptureEngine& engine = *engine_;
    ASSERT_TRUE(failures_.empty()) << failures_[0];
    EXPECT_GT(engine.signalCounters().deliveredFrames, 0u);
    EXPECT_EQ(readyCount_, 0);
    EXPECT_FALSE(Access::reportedReady(engine));
    behave("readerMode", 0);
    ASSERT_TRUE(runUntil([&] { return readyCount_ > 0 || !failures_.empty(); }));
    VL_SKIP_IF_LATE();
    EXPECT_TRUE(failures_.empty()) << failures_[0];
    vl::platform::runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(readyCount_, 1);
    engine.stop(true);
    expectNothingLeft();
}

// After ready the worker latches a failure and stops sending; the heartbeat is held
// off past the watchdog's limit, so its next tick sees both: the worker's failure is
// reported, once, and no stall follows.
TEST_F(EngineSupervisionGraph, AWorkerFailureWinsOverAStallOnTheSameTick) {
    CaptureEngine& engine = startToReady();
    VL_SKIP_WITHOUT_REALTIME();
    behave("lifecycleError", -70003);
    VLAudioWorkerFailure latched{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vl_audio_worker_failure(Access::worker(engine), &latched) != 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(vl_audio_worker_failure(Access::worker(engine), &latched), 1);
    if (latched.code == vl::kVLStatusLate) GTEST_SKIP() << "the graph missed a real-time deadline";
    EXPECT_EQ(latched.code, vl::kVLStatusDriverNotReady);
    ASSERT_TRUE(failures_.empty()) << "the heartbeat has not run meanwhile";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the 0.25 s limit
    Access::heartbeat(engine);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], vl::capture::workerFailureMessage(latched.code, latched.stage));
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->code, latched.code);
    EXPECT_NE(engine.latestFailureSnapshot->code, -70113);
    vl::platform::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(failures_.size(), 1u) << "no stall after the failure";
    engine.stop(true);
    expectNothingLeft();
}

}  // namespace
