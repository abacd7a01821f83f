// The sourceless output against the simulated driver: the awaiting case, the silent
// output with its reservation and 8,192 frames, the withdrawn output without a
// grant, ready once the silent output is live, a report made stale by teardown, and
// the run-time losses (the driver detaching the output or dying).
#include <gtest/gtest.h>

#include <signal.h>

#include "native/driver_bridge.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

// Drives the engine's markAbsent path, where no input device is captured, and checks what is left
// of the output. A test builds a configuration with absent(), hands it to markAbsent, then lets
// simulated time run with runUntil or runFor until the fixture's readyCount_ and failures_ show
// the reports. Internal state such as the reservation and the frame counts is read through Access.
// Tests that obtain an output end with stop(true) followed by expectNothingLeft, in that order,
// because the stop is what releases the output.
class EngineSourceless : public vltest::EngineGraphTest {
protected:
    // Works on a copy, so config_ stays as the fixture made it. The measured format names the same
    // UID as inputUID, which lets markAbsent accept it as this source's format. matchSource picks
    // the outcome: false gives the silent output, true the withdrawn one.
    vl::PipelineConfiguration absent(bool matchSource) {
        vl::PipelineConfiguration c = config_;
        c.matchSource = matchSource;
        vl::MeasuredSourceFormat f;
        f.sourceUID = c.inputUID;
        f.sampleRate = 48000;
        f.channelCount = 2;
        f.bufferChannels = {2};
        f.layoutFingerprint = "00000000000000aa";
        c.measuredSourceFormat = f;
        return c;
    }
};

TEST_F(EngineSourceless, AUIDDifferingOnlyInNormalisationAwaitsItsFormat) {
    CaptureEngine& engine = makeEngine();
    vl::PipelineConfiguration c = absent(false);
    // Both strings display as the same word but differ in bytes: C3 A9 is one code point, while e
    // followed by CC 81 is two. The engine has to treat them as different sources, so the measured
    // format is not used and no output is made.
    c.inputUID = "caf\xC3\xA9";                       // precomposed
    c.measuredSourceFormat->sourceUID = "cafe\xCC\x81";  // decomposed
    engine.markAbsent(c);
    EXPECT_EQ(engine.diagnostics, "Source absent; awaiting its measured channel format before publishing.");
    EXPECT_FALSE(engine.sourceFormat);
    EXPECT_EQ(Access::output(engine), nullptr);
    EXPECT_EQ(grants_, 0);
}

TEST_F(EngineSourceless, SilentOutputReservesAndPublishes8192FramesThenReportsReadyOnce) {
    CaptureEngine& engine = makeEngine();
    engine.markAbsent(absent(false));
    EXPECT_EQ(engine.diagnostics, "Source disconnected; output supplies explicit silence.");
    EXPECT_EQ(grants_, 1);
    // The single grant covers the transport's local peak plus 1,048,576 bytes. The withdrawn
    // output reserves nothing, so this sum belongs to the silent output alone.
    EXPECT_EQ(Access::reservationBytes(engine), vl_output_transport_local_peak_bytes() + 1048576u);
    EXPECT_EQ(Access::negotiatedFrames(engine), 8192u);
    EXPECT_EQ(Access::publishedFrames(engine), 8192u);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    ASSERT_TRUE(runUntil([&] { return readyCount_ == 1; }));
    EXPECT_TRUE(engine.silentOutputReady());
    // A second ready report would need time to arrive, so the test runs on for 250 ms before it
    // checks that the count is still one.
    vl::platform::runFor(std::chrono::milliseconds(250));
    EXPECT_EQ(readyCount_, 1);
    EXPECT_TRUE(failures_.empty());
    engine.stop(true);
    EXPECT_FALSE(engine.silentOutputReady());
    expectNothingLeft();
}

TEST_F(EngineSourceless, WithdrawnOutputAsksNoGrantAndNeverReportsReady) {
    CaptureEngine& engine = makeEngine();
    engine.markAbsent(absent(true));
    EXPECT_EQ(engine.diagnostics, "Source disconnected; output withdrawn.");
    EXPECT_EQ(grants_, 0);
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    // The withdrawn output still exists and is configured, but with 1,280 frames instead of the
    // silent output's 8,192.
    EXPECT_EQ(Access::negotiatedFrames(engine), 1280u);
    EXPECT_NE(Access::output(engine), nullptr);
    vl::platform::runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(readyCount_, 0);
    EXPECT_TRUE(failures_.empty());
    engine.stop(true);
    expectNothingLeft();
}

TEST_F(EngineSourceless, AReportAfterTeardownIsSilent) {
    CaptureEngine& engine = makeEngine();
    engine.markAbsent(absent(false));
    ASSERT_TRUE(runUntil([&] { return readyCount_ == 1; }));
    // A report whose task runs after a teardown calls nothing.
    Access::report(engine, "stale", -1, 8);
    engine.stop(true);
    // Gives the task queued by the report a chance to run after the stop. Without this wait, an
    // empty failures_ would prove nothing.
    vl::platform::runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(failures_.empty());
    // The snapshot holds the report's code -1, so the failure was recorded even though its
    // callback was dropped by the teardown.
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->code, -1);
    expectNothingLeft();
}

TEST_F(EngineSourceless, TheNativeHeartbeatRunsOnceASecond) {
    CaptureEngine& engine = makeEngine();
    engine.markAbsent(absent(false));
    ASSERT_TRUE(runUntil([&] { return readyCount_ == 1; }));
    // Ten timer ticks per second, one heartbeat word per second.
    int changes = 0;
    std::int64_t last = driverNumber("heartbeat");
    // Samples 25 times at 100 ms, about 2.5 seconds. One beat per second gives two or three
    // changes, while a beat on each timer tick would give about 25 and break the upper bound of 4.
    for (int i = 0; i < 25; ++i) {
        vl::platform::runFor(std::chrono::milliseconds(100));
        const std::int64_t now = driverNumber("heartbeat");
        if (now != last) ++changes;
        last = now;
    }
    EXPECT_GE(changes, 1);
    EXPECT_LE(changes, 4) << "at most one native heartbeat per second (and scheduling slack)";
    engine.stop(true);
    expectNothingLeft();
}

// What a live silent output loses at run time, each reported once with its code and stage.
enum class Loss { detach, kill, readerStop };
// One row of the loss table. The name also becomes the suffix of the generated test name, so it
// must be unique and hold only letters, digits or underscores.
struct RunTimeLoss {
    const char* name;
    Loss loss;
    const char* message;
    std::int32_t code;
    std::int32_t stage;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// output instead of its raw bytes.
void PrintTo(const RunTimeLoss& c, std::ostream* os) { *os << c.name; }

class EngineSourcelessLoss : public EngineSourceless, public ::testing::WithParamInterface<RunTimeLoss> {};

TEST_P(EngineSourcelessLoss, IsReportedOnce) {
    const RunTimeLoss& c = GetParam();
    CaptureEngine& engine = makeEngine();
    engine.markAbsent(absent(false));
    ASSERT_TRUE(runUntil([&] { return readyCount_ == 1; }));
    switch (c.loss) {
        case Loss::kill:
            // A plain signal: the handle sees the death whoever reaps the process.
            ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
            break;
        case Loss::detach: behave("detach", 1); break;
        case Loss::readerStop: behave("readerStop", 1); break;  // attached, but nobody reads
    }
    // The result is kept rather than asserted at once, so that a killed driver is still reaped
    // below before a failed assertion can leave the test.
    const bool failed = runUntil([&] { return !failures_.empty(); });
    // Leaves time for the same loss to be reported again; a repeat would make failures_ larger
    // than one.
    vl::platform::runFor(std::chrono::milliseconds(1200));
    if (c.loss == Loss::kill) driver_->kill();  // waits until it has been reaped
    ASSERT_TRUE(failed);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], c.message);
    EXPECT_FALSE(missingFlags_[0]);
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->code, c.code);
    EXPECT_EQ(engine.latestFailureSnapshot->stage, c.stage);
    // A dead driver's region still reads as ready: there the fault is what tells.
    if (c.loss != Loss::kill) {
        EXPECT_FALSE(engine.silentOutputReady());
    }
    engine.stop(true);
    expectNothingLeft();
}

// A killed driver and a stopped reader give the same message, code and stage, so the engine's
// report does not tell them apart. Only the detach has its own code, -70003 at stage 8.
INSTANTIATE_TEST_SUITE_P(
    Rows, EngineSourcelessLoss,
    ::testing::Values(
        RunTimeLoss{"driverDetached", Loss::detach, "Virtual microphone lifecycle failed (-70003).", -70003, 8},
        RunTimeLoss{"driverKilled", Loss::kill, "Silent output availability was lost.", -70004, 12},
        RunTimeLoss{"readerStopped", Loss::readerStop, "Silent output availability was lost.", -70004, 12}),
    [](const ::testing::TestParamInfo<RunTimeLoss>& i) { return std::string(i.param.name); });

TEST_F(EngineSourceless, RefusalsRecordNoSnapshot) {
    CaptureEngine& engine = makeEngine();
    Access::setHelperControlMode(engine, true);
    try {
        engine.markAbsent(absent(false));
        ADD_FAILURE() << "refused expected";
    } catch (const vl::platform::Error& e) {
        EXPECT_EQ(e.localizedDescription(),
                  "This helper engine has already been enrolled and cannot publish another output.");
        EXPECT_EQ(e.code(), 1);
    }
    // Helper control mode has to be switched off first, or the second call would meet the same
    // refusal again and never get as far as the missing driver.
    Access::setHelperControlMode(engine, false);
    driver_.reset();
    try {
        engine.markAbsent(absent(false));
        ADD_FAILURE() << "refused expected";
    } catch (const vl::platform::Error& e) {
        EXPECT_EQ(e.localizedDescription(), "The virtual microphone driver disappeared.");
    }
    EXPECT_FALSE(engine.latestFailureSnapshot);
}

}  // namespace
