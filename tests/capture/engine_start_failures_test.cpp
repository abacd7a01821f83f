// Every start failure, one table: the refusals that touch nothing, and the failures
// from the output on, which leave a snapshot, no graph and no reservation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/os_status.h"
#include "tests/capture/engine_fixture.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::platform::SimCall;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

using Outcome = vltest::StartOutcome;

// Makes engine starts fail at chosen points and checks the error, the stage, the snapshot and what
// the engine still holds afterwards. Failures are injected through the simulated driver (behave),
// the simulated devices (failCall) or a stage hook that runs inside the start. failingStart is the
// common path for failures that must clean up fully. Tests in which a release stays unconfirmed
// call vltest::attemptStart directly, because there the engine keeps its reservation and a
// shutdownFailure that blocks later starts.
class EngineStartFailures : public vltest::EngineGraphTest {
protected:
    // Runs one start expected to fail; checks that nothing of a graph remains.
    Outcome failingStart(const vl::PipelineConfiguration& c) {
        // Works on engine_, so the engine under test must be the one made last. The start's error
        // comes back as an Outcome, which lets the checks below run after the failure.
        const Outcome o = vltest::attemptStart(*engine_, device(), c);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(Access::worker(*engine_), nullptr);
        // The streamed message is evaluated only when the check fails, so the optional is
        // dereferenced only while it holds a value.
        EXPECT_FALSE(engine_->shutdownFailure) << *engine_->shutdownFailure;
        EXPECT_EQ(Access::hardware(*engine_), nullptr);
        EXPECT_FALSE(Access::holdsRingOrDSP(*engine_));
        EXPECT_FALSE(Access::hasTimers(*engine_));
        EXPECT_EQ(Access::reservationBytes(*engine_), 0u);
        // This total is static and covers the whole process. An earlier test that leaves a
        // reservation behind would fail here, even though the current engine is not at fault.
        EXPECT_EQ(CaptureEngine::audioResourceUsage(), 0u);
        return o;
    }
};

constexpr const char* kVolumeMessage = "Output volume must be between 0 and 1 before capture starts.";

TEST_F(EngineStartFailures, RefusalsBeforeAnythingIsTouched) {
    CaptureEngine& engine = makeEngine();
    // Covers just above the range, below it, and NaN. NaN compares false with everything, so a
    // check that only asks whether the volume is below 0 or above 1 would let it through.
    for (double v : {1.0000001, std::numeric_limits<double>::quiet_NaN(), -0.5}) {
        vl::PipelineConfiguration c = config_;
        c.outputVolume = v;
        const Outcome o = failingStart(c);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.message, kVolumeMessage);
        EXPECT_EQ(grants_, 0);
        EXPECT_FALSE(engine.latestFailureSnapshot);
        EXPECT_EQ(engine.generation(), 0u) << "not even the clearing teardown ran";
    }
    // Both ends of the range are valid. Each start is stopped before the next one, so the second
    // volume meets an idle engine.
    for (double v : {0.0, 1.0}) {
        vl::PipelineConfiguration c = config_;
        c.outputVolume = v;
        EXPECT_FALSE(vltest::attemptStart(engine, device(), c).failed) << v;
        engine.stop(false);
    }
    Access::setHelperControlMode(engine, true);
    Outcome o = failingStart(config_);
    EXPECT_EQ(o.message, "This helper engine has already been enrolled and cannot start another worker.");
    Access::setHelperControlMode(engine, false);
    engine.shutdownFailure = "Earlier release unconfirmed.";
    // Calls attemptStart directly because failingStart demands an empty shutdownFailure, and here
    // one was set by hand. The start has to repeat that stored text as its own error.
    o = vltest::attemptStart(engine, device(), config_);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.message, "Earlier release unconfirmed.");
    EXPECT_FALSE(engine.latestFailureSnapshot);
}

TEST_F(EngineStartFailures, NoDriverAndWrongProtocolRecordNoSnapshot) {
    CaptureEngine& engine = makeEngine();
    behave("version", 5);
    Outcome o = failingStart(config_);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.message, "Install the matching protocol 6 app and driver before microphone permission or capture.");
    EXPECT_FALSE(engine.latestFailureSnapshot);
    // With the driver gone the start stops even earlier. It sets failureStage to 1 but records no
    // snapshot, unlike the changed output identity, which also fails at stage 1 and does record
    // one.
    driver_.reset();
    o = failingStart(config_);
    EXPECT_EQ(o.message,
              "Virtual microphone driver is not installed. Review and install the built driver before starting.");
    EXPECT_EQ(engine.failureStage, 1);
    EXPECT_FALSE(engine.latestFailureSnapshot);
}

// One failing start on a fresh engine per row.
struct Row {
    const char* name;
    // Runs before the engine is made, so it can change the device, the driver's behaviour or the
    // configuration copy. It receives the base fixture, and rows that need the table's own members
    // cast it back.
    std::function<void(vltest::EngineGraphTest&, vl::PipelineConfiguration&)> arrange;
    std::int64_t code;
    std::int32_t stage;
    // Only the start of the message is compared, because some messages go on with details such as
    // the cleanup status.
    const char* messageStart;
    bool passedThrough = false;  // an error of the grant: the snapshot has no code of its own
};

// Runs the rows of the failure table, each on a new engine. The using declarations make protected
// fixture members public, since the row lambdas live outside the class and could not reach them
// otherwise.
class EngineStartFailureTable : public EngineStartFailures {
public:
    using EngineGraphTest::addDevice;
    using EngineGraphTest::behave;
    using EngineGraphTest::device_;
    using EngineGraphTest::grantAnswer_;
    // The hook installed in the engine reads this member at each stage, so a row can replace or
    // clear it while a start is running.
    std::function<void(std::int32_t)> stageHook;
    // Must be set by the row's arrange step, because run looks at it once to decide whether the
    // engine needs a source-state callback.
    std::function<HelperSourceState()> sourceAnswer;

    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row set. A leftover hook or grant answer would make the next
        // row fail at the wrong stage.
        stageHook = nullptr;
        sourceAnswer = nullptr;
        grantAnswer_ = nullptr;
        vl::PipelineConfiguration c = config_;
        if (row.arrange) row.arrange(*this, c);
        makeEngine();
        Access::setStageHook(*engine_, [this](std::int32_t s) {
            if (stageHook) stageHook(s);
        });
        if (sourceAnswer) {
            // Replaces the engine just made, because the source-state callback is given at
            // construction. This one grants whatever is asked, so grantAnswer_ has no effect in a
            // row that sets sourceAnswer. The stage hook belonged to the replaced engine and has
            // to be installed again.
            engine_ = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                                      [this](const vl::capture::InputDevice&) { return sourceAnswer(); });
            Access::setStageHook(*engine_, [this](std::int32_t s) {
                if (stageHook) stageHook(s);
            });
        }
        const Outcome o = failingStart(c);
        EXPECT_EQ(o.code, row.code) << o.message;
        EXPECT_EQ(o.message.rfind(row.messageStart, 0), 0u) << o.message;
        EXPECT_EQ(engine_->failureStage, row.stage);
        ASSERT_TRUE(engine_->latestFailureSnapshot);
        // An error thrown by the grant callback reaches the caller with its own code, for example
        // -42, while the snapshot records 0. Other rows expect the same code in both places.
        EXPECT_EQ(engine_->latestFailureSnapshot->code, row.passedThrough ? 0 : static_cast<std::int32_t>(row.code));
        EXPECT_EQ(engine_->latestFailureSnapshot->stage, row.stage);
        EXPECT_EQ(Access::output(*engine_), nullptr) << "the failure path releases the driver output";
        engine_.reset();
        // Puts the injected device answers back to 0, so a failure set by one row is not met by a
        // later start.
        SimDevices::instance().failCall(device_, SimCall::CreateIOProc, 0, 0);
        SimDevices::instance().failCall(device_, SimCall::Start, 0, 0);
    }
};

TEST_F(EngineStartFailureTable, EveryStageFailsCleanly) {
    using T = EngineStartFailureTable;
    const Row rows[] = {
        {"source not current", [](vltest::EngineGraphTest& t, auto&) {
             static_cast<T&>(t).sourceAnswer = [] { return HelperSourceState::unavailable; };
         }, vl::kVLStatusSourceChanged, 2, "The selected source local binding is unavailable."},
        {"source lost before the timing", [](vltest::EngineGraphTest& t, auto&) {
             auto& self = static_cast<T&>(t);
             // The answer depends on whether the stage hook is still set. It is current through
             // stage 2, then the hook clears itself on entering stage 3 and the next question gets
             // unavailable. The same error therefore appears at stage 3 instead of 2.
             self.sourceAnswer = [&self] {
                 return self.stageHook == nullptr ? HelperSourceState::unavailable : HelperSourceState::current;
             };
             self.stageHook = [&self](std::int32_t s) {
                 if (s == 3) self.stageHook = nullptr;
             };
         }, vl::kVLStatusSourceChanged, 3, "The selected source local binding is unavailable."},
        {"nine channels", [](vltest::EngineGraphTest& t, auto&) { static_cast<T&>(t).addDevice(48000, 9); },
         vl::platform::kAudioUnsupportedFormatError, 2, "The selected input must supply all 1–8 channels"},
        {"grant throws", [](vltest::EngineGraphTest& t, auto&) {
             static_cast<T&>(t).grantAnswer_ = [](std::uint64_t) -> std::uint64_t {
                 throw vl::platform::Error::velmora(-42, "The app refused the grant.");
             };
         }, -42, 2, "The app refused the grant.", true},
        {"grant too small", [](vltest::EngineGraphTest& t, auto&) {
             // One byte less than requested is the smallest possible shortfall, so this row pins
             // the exact limit of the grant check.
             static_cast<T&>(t).grantAnswer_ = [](std::uint64_t b) { return b - 1; };
         }, 1, 2, "The helper grant does not cover this configuration."},
        {"timing '!dat'", [](vltest::EngineGraphTest& t, auto&) {
             auto& self = static_cast<T&>(t);
             self.stageHook = [&self](std::int32_t s) {
                 // The rate changes only as the start enters stage 3, after stage 2 has accepted
                 // the device. Changing it earlier would not test the timing step.
                 if (s == 3) SimDevices::instance().setSampleRate(self.device_, 48000);
             };
         }, vl::platform::kAudioUnsupportedFormatError, 3, "The input timing could not be supported"},
        {"configure refused", [](vltest::EngineGraphTest& t, auto&) {
             static_cast<T&>(t).behave("refuse", vl::platform::kAudioIllegalOperationError);
         }, vl::platform::kAudioIllegalOperationError, 4, "Virtual microphone could not be activated (Core Audio "
                                                          "1852797029; stage="},
        {"a name of 201 bytes", [](vltest::EngineGraphTest&, vl::PipelineConfiguration& c) {
             // This name and the one with an embedded NUL fail with the same code and stage as a
             // driver that refuses the configuration, so a caller cannot tell the three apart by
             // code.
             c.outputName = std::string(201, 'n');
         }, 1852797029, 4, "Virtual microphone could not be activated (Core Audio 1852797029"},
        {"a name holding NUL", [](vltest::EngineGraphTest&, vl::PipelineConfiguration& c) {
             // The length must be given, since a plain C string would end at the NUL and leave
             // just "Mic". The 11 bytes are 3 letters, the NUL and 7 more letters.
             c.outputName = std::string("Mic\0rophone", 11);
         }, 1852797029, 4, "Virtual microphone could not be activated (Core Audio 1852797029"},
        {"baseline counters after the driver detached", [](vltest::EngineGraphTest& t, auto&) {
             auto& self = static_cast<T&>(t);
             self.stageHook = [&self](std::int32_t s) {
                 // Stage 7 comes before the hardware start at stage 6. Stage numbers are labels
                 // and do not follow the order of the start.
                 if (s == 7) self.behave("detach", 1);
             };
         }, vl::kVLStatusDriverNotReady, 7, "Virtual microphone lifecycle/statistics failed (-70003)."},
        {"hardware start", [](vltest::EngineGraphTest& t, auto&) {
             SimDevices::instance().failCall(static_cast<T&>(t).device_, SimCall::Start,
                                             vl::platform::kAudioUnspecifiedError);
         }, vl::platform::kAudioUnspecifiedError, 6, "Could not start the selected microphone (Core Audio "},
    };
    for (const Row& row : rows) {
        run(row);
        // Takes back the driver refusal, which would otherwise stop later rows at stage 4.
        behave("refuse", 0);
        if (SimDevices::instance().streams(device_).size() != 2 || true) addDevice(44100, 2);
    }
}

// The driver confirms no release: neither the configure's own clean-up nor the
// failure path's. The unconfirmed transport keeps the reservation and refuses every
// later start until a teardown confirms it.
TEST_F(EngineStartFailures, UnconfirmedTransportCleanupRefusesEveryLaterStart) {
    CaptureEngine& engine = makeEngine();
    behave("badTicks", 1);
    behave("releaseStatus", -5);
    // Two faults work together: badTicks makes the configuration fail, and releaseStatus makes
    // each attempt to release the transport answer -5. failingStart cannot be used, because the
    // reservation and the shutdownFailure are meant to remain.
    const Outcome o = vltest::attemptStart(engine, device(), config_);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(engine.failureStage, 4) << o.message;
    EXPECT_NE(o.message.find("cleanupStatus=-5)"), std::string::npos) << o.message;
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_FALSE(Access::holdsRingOrDSP(engine));
    ASSERT_TRUE(engine.shutdownFailure) << o.message;
    EXPECT_EQ(*engine.shutdownFailure,
              "Physical capture stopped, but virtual transport release could not be confirmed (-5). Quit before "
              "retrying.");
    EXPECT_EQ(engine.helperTeardownEvidence().transport, -5);
    EXPECT_GT(CaptureEngine::audioResourceUsage(), 0u);

    behave("badTicks", 0);
    behave("releaseStatus", 0);
    // The driver behaves normally again here, so the next refusal can only come from the stored
    // shutdownFailure. An unchanged generation shows that the start did not first try a teardown
    // of its own.
    const std::uint64_t generation = engine.generation();
    const Outcome again = vltest::attemptStart(engine, device(), config_);
    EXPECT_TRUE(again.failed);
    EXPECT_EQ(again.message, *engine.shutdownFailure);
    EXPECT_EQ(engine.generation(), generation) << "refused before any teardown";

    // This stop repeats the release, which now answers 0. That clears shutdownFailure, drops the
    // output and returns the reservation.
    engine.stop(true);
    EXPECT_FALSE(engine.shutdownFailure);
    EXPECT_EQ(Access::output(engine), nullptr);
    EXPECT_EQ(engine.helperTeardownEvidence().transport, -5) << "the first failure stays";
    expectNothingLeft();
}

TEST_F(EngineStartFailures, OutputIdentityAndChannelCountCannotChangeWithinASession) {
    CaptureEngine& engine = makeEngine();
    engine.start(device(), config_);
    // stop(false) ends the capture but keeps the session, which is why a different output ID is
    // refused afterwards.
    engine.stop(false);
    vl::PipelineConfiguration other = config_;
    other.outputID = vl::platform::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    Outcome o = failingStart(other);
    EXPECT_EQ(o.message, "Output identity cannot change while a session exists.");
    EXPECT_EQ(engine.failureStage, 1);
    ASSERT_TRUE(engine.latestFailureSnapshot);

    // A new engine has no session yet, so the channel count can be tested separately from the
    // identity. failingStart below acts on this engine.
    CaptureEngine& second = makeEngine();
    second.start(device(), config_);
    second.stop(false);
    // The session began with another channel count, so a mono device is refused at stage 2 even
    // though the configuration is unchanged.
    addDevice(44100, 1);
    o = failingStart(config_);
    EXPECT_EQ(o.code, vl::kVLStatusChannelCount);
    EXPECT_EQ(second.failureStage, 2);
}

TEST_F(EngineStartFailures, TransportFramesArePublishedOnceAndNeverGrow) {
    CaptureEngine& engine = makeEngine();
    engine.start(device(), config_);
    // Read while the graph is running, as the reference for the later starts. The size fixed by
    // the first start is also the upper limit for the session.
    const std::uint32_t published = Access::publishedFrames(engine);
    engine.stop(false);
    // A smaller need reuses the published size.
    SimDevices::instance().setBufferFrames(device_, 256);
    engine.start(device(), config_);
    EXPECT_EQ(Access::negotiatedFrames(engine), published);
    engine.stop(false);
    // Buffers of 4,096 frames need more than the published size. It cannot grow within a session,
    // so the start fails at stage 3.
    SimDevices::instance().setBufferFrames(device_, 4096);
    const Outcome o = failingStart(config_);
    EXPECT_EQ(o.code, vl::kVLStatusCaptureTiming);
    EXPECT_EQ(engine.failureStage, 3);

    // An output that does not follow its source takes 8,192 on its first configuration.
    SimDevices::instance().setBufferFrames(device_, 512);
    CaptureEngine& unfollowed = makeEngine();
    vl::PipelineConfiguration c = config_;
    // Needs a new engine, because the earlier one has already fixed its size. Buffers of 512
    // frames would need far less, so 8,192 comes from matchSource being false and not from the
    // device.
    c.matchSource = false;
    unfollowed.start(device(), c);
    EXPECT_EQ(Access::negotiatedFrames(unfollowed), 8192u);
    unfollowed.stop(true);
}

TEST_F(EngineStartFailures, TheFiveSecondAllowanceOnTheInjectedClock) {
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "at the deadline" : "one tick before");
        // The clock is injected once the driver has attached: the deadline is taken
        // on it, and the hardware start is moved to one tick before or at it.
        std::unique_ptr<vl::platform::TestHostClock> clock;
        CaptureEngine& engine = makeEngine();
        const std::uint64_t allowance = vl::platform::secondsToHostTicks(5.0);
        Access::setStageHook(engine, [&](std::int32_t s) {
            // Stage 7 is reached before stage 6, so the clock exists by the time it is advanced.
            // It starts from the current tick count, so time does not jump when it takes over.
            if (s == 7) clock = std::make_unique<vl::platform::TestHostClock>(vl::platform::monotonicTicks());
            // The limit itself already counts as late: an elapsed time equal to the allowance
            // fails with stage 18, while one tick less still starts.
            if (s == 6) clock->advance(late ? allowance : allowance - 1);
        });
        if (late) {
            const Outcome o = failingStart(config_);
            EXPECT_EQ(o.code, vl::kVLStatusStartupDeadline);
            EXPECT_EQ(o.message,
                      "Physical input startup exceeded the bounded five-second allowance. No audio was published.");
            EXPECT_EQ(engine.failureStage, 18);
        } else {
            EXPECT_FALSE(vltest::attemptStart(engine, device(), config_).failed);
            engine.stop(true);
        }
        // The engine goes first, while the clock it started on still exists. Its stage hook also
        // refers to the local clock variable.
        engine_.reset();
        clock.reset();
    }
    expectNothingLeft();
}

// Runs last: the capture whose IOProc could not be created keeps its slot for good,
// and the engine keeps what that capture may still reference.
TEST_F(EngineStartFailures, ZzHardwareCreateFailureKeepsTheUnconfirmedCapture) {
    // Uses an output ID of its own, because the unconfirmed capture is never given up and would
    // otherwise hold on to the ID that other tests share.
    config_.outputID = vl::platform::Uuid::parse("5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716");
    CaptureEngine& engine = makeEngine();
    SimDevices::instance().failCall(device_, SimCall::CreateIOProc, vl::platform::kAudioUnspecifiedError, 1);
    // failingStart does not fit here: it expects no hardware and an empty reservation, and this
    // failure keeps both.
    const Outcome o = vltest::attemptStart(engine, device(), config_);
    EXPECT_EQ(o.code, vl::platform::kAudioUnspecifiedError);
    EXPECT_EQ(o.message.rfind("Could not prepare hardware input (Core Audio 2003329396).", 0), 0u) << o.message;
    EXPECT_EQ(engine.failureStage, 5);
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->stage, 5);
    EXPECT_NE(Access::hardware(engine), nullptr);
    ASSERT_TRUE(engine.shutdownFailure);
    EXPECT_EQ(engine.shutdownFailure->rfind("Hardware shutdown could not be confirmed (", 0), 0u);
    EXPECT_GT(Access::reservationBytes(engine), 0u) << "kept while a release is unconfirmed";
    EXPECT_EQ(engine.teardownFault(), vl::capture::NativeStopFault::hardware);
    // A later stop retries from the top and stays unconfirmed.
    engine.stop(true);
    // The injected failure was set for one call only and has been used up. The stop still cannot
    // confirm the release, so the state comes from the kept capture and not from a repeated device
    // error.
    EXPECT_TRUE(engine.shutdownFailure);
    EXPECT_GT(CaptureEngine::audioResourceUsage(), 0u);
    // The kept capture leaves bytes in the process-wide total. Without this reset, the zero check
    // in failingStart would fail in tests that run later.
    vl::capture::CaptureEngineTestAccess::resetProcessReservations();
}

}  // namespace
