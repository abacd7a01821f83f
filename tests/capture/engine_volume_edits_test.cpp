// Output volume against the simulated driver (compare-and-set, publishing each state
// once, the last state after the output is gone) and the direct blocking edits of a
// running chain (their refusals, the mirror restored, and that they rule ticketed
// control out).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native/driver_bridge.h"
#include "native/status.h"
#include "platform/error.h"
#include "platform/sim/sim_driver.h"
#include "tests/capture/engine_control_fixture.h"

using vl::OutputVolumeState;
using vl::capture::CaptureEngine;
using Access = vl::capture::CaptureEngineControlTestAccess;

namespace {

// These tests drive a capture engine's volume edits against a simulated driver, and its direct
// chain edits against a running worker. A volume edit names the state it expects; the engine
// writes only if that state still holds, then hands each new state to a callback that the fixture
// collects. The chain tests compare the engine's node list before and after an edit and count the
// commands that reached the worker. Order matters in both halves: an output must be detached from
// the engine before it is destroyed, and the worker must have stopped before its refusals are
// tested.
constexpr const char* kOutputUUID = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kVolumeChanged = "Output volume changed in another control. Review the current value and try again.";

// Turns a refusal into its sentence so that tests can compare text. A call that returns normally
// yields "no error", which matches none of the expected sentences. Only the platform error type is
// caught; another exception type escapes and fails the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vl::platform::Error& e) {
        EXPECT_EQ(e.code(), 1);
        return e.localizedDescription();
    }
    return "no error";
}

class EngineVolume : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        driver_ = vl::platform::SimDriver::launch({}, &error);
        ASSERT_TRUE(driver_) << error;
        plugin_ = vl_driver_find();
        // Starts nonzero, so a create that never wrote its status would fail the check below
        // instead of passing as success.
        std::int32_t status = 1;
        ctx_ = vl_output_create(plugin_, kOutputUUID, &status);
        ASSERT_EQ(status, 0);
        // The 0.5 is the starting volume that the first test reads back before any edit.
        ASSERT_EQ(vl_output_configure(ctx_, "Engine", 1, 0, 1, 1280, 0.5, 2, 1), 0);
        char uid[256];
        // The driver is told which device to change by this UID, not by the UUID the output was
        // created with.
        ASSERT_EQ(vl_output_copy_uid(kOutputUUID, uid, sizeof uid), 0);
        uid_ = uid;
        engine_.outputVolumeChanged = [this](const OutputVolumeState& s) { published_.push_back(s); };
        Access::setOutput(engine_, ctx_, plugin_);
    }
    // The engine lets go of the output first, so it never holds a pointer to a destroyed context.
    // The driver goes last because destroying the output must still succeed with status 0. The
    // null check covers a SetUp that ended early at a failed assertion.
    void TearDown() override {
        Access::setOutput(engine_, nullptr, 0);
        if (ctx_ != nullptr) {
            EXPECT_EQ(vl_output_destroy(ctx_), 0);
        }
        driver_.reset();
    }

    std::unique_ptr<vl::platform::SimDriver> driver_;
    std::uint32_t plugin_ = 0;
    VLOutputContext* ctx_ = nullptr;
    std::string uid_;
    CaptureEngine engine_;
    std::vector<OutputVolumeState> published_;
};

TEST_F(EngineVolume, CompareAndSetPublishesEachStateOnce) {
    const std::optional<OutputVolumeState> first = engine_.outputVolumeState();
    ASSERT_TRUE(first);
    EXPECT_FLOAT_EQ(static_cast<float>(first->value()), 0.5f);

    const OutputVolumeState set = engine_.queueOutputVolume(0.25, first);
    // An accepted edit stays in the same epoch and raises the revision by exactly one. The
    // returned state can therefore serve as the expectation of the next edit.
    EXPECT_EQ(set.epoch, first->epoch);
    EXPECT_EQ(set.revision(), first->revision() + 1);
    EXPECT_FLOAT_EQ(static_cast<float>(set.value()), 0.25f);
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_.back(), set);

    // The same value again: no new revision, nothing new published.
    EXPECT_EQ(engine_.queueOutputVolume(0.25, set), set);
    EXPECT_EQ(published_.size(), 1u);

    // Overtaken by the driver: refused, and the newest state is published.
    ASSERT_TRUE(driver_->driverSetVolume(uid_, 0.75));
    // The expectation still names the state holding 0.25, but the driver has moved to 0.75, so 0.1
    // is never written. The caller gets the newer state through the callback and can decide again
    // from there.
    EXPECT_EQ(messageOf([&] { engine_.queueOutputVolume(0.1, set); }), kVolumeChanged);
    ASSERT_EQ(published_.size(), 2u);
    EXPECT_FLOAT_EQ(static_cast<float>(published_.back().value()), 0.75f);
    EXPECT_EQ(engine_.outputVolumeState(), published_.back());

    // Without an expectation the state read at the call is the expectation; at or
    // below -96 dB the value is stored as 0.
    const OutputVolumeState silent = engine_.queueOutputVolume(1.0e-5, std::nullopt);
    // 1.0e-5 is 20 * log10(0.00001) = -100 dB, below the -96 dB floor. The low 32 bits of the word
    // carry the value, so they must be exactly zero, not merely small.
    EXPECT_EQ(static_cast<std::uint32_t>(silent.word), 0u);
    EXPECT_EQ(published_.back(), silent);

    // A value the output cannot hold is refused with its status and changes nothing.
    const std::string refused = messageOf([&] { engine_.queueOutputVolume(1.5, silent); });
    EXPECT_EQ(refused, "This output volume edit was not accepted (" + std::to_string(vl::kVLStatusVolumeInvalid) +
                           "). Audio continues unchanged.");
    EXPECT_EQ(engine_.outputVolumeState(), silent);
    // The three entries are 0.25, 0.75 and 0. The refused 1.5 adds none because the current state
    // had already been published.
    EXPECT_EQ(published_.size(), 3u);
}

TEST_F(EngineVolume, RefusalsPublishFirstAndTheLastStateOutlivesTheOutput) {
    // The driver moved the word before anything was published: the refusal reports it.
    ASSERT_TRUE(driver_->driverSetVolume(uid_, 0.8));
    // With no expectation given, the edit would normally accept the 0.8 it reads and succeed. The
    // recorded shutdown failure is what makes it refuse, while the driver's 0.8 must still be
    // published.
    engine_.shutdownFailure = "unconfirmed";
    EXPECT_EQ(messageOf([&] { engine_.queueOutputVolume(0.3, std::nullopt); }), kVolumeChanged);
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(published_.back().value()), 0.8f);
    // Cleared so that the next refusal can come only from the missing output.
    engine_.shutdownFailure.reset();

    // The output is gone: the last published state answers, and a set is refused.
    Access::setOutput(engine_, nullptr, 0);
    EXPECT_EQ(engine_.outputVolumeState(), published_.back());
    // The expectation equals the last published state, so the refusal is not a mismatch: it
    // carries the driver-not-ready status instead of the "changed in another control" sentence.
    EXPECT_EQ(messageOf([&] { engine_.queueOutputVolume(0.3, published_.back()); }),
              "This output volume edit was not accepted (" + std::to_string(vl::kVLStatusDriverNotReady) +
                  "). Audio continues unchanged.");
    EXPECT_EQ(published_.size(), 1u);

    CaptureEngine fresh;
    EXPECT_EQ(fresh.outputVolumeState(), std::nullopt) << "nothing published, no output";
}

// ---- Direct edits --------------------------------------------------------------------------

class EngineDirectEdits : public vltest::EngineChainTest {};

TEST_F(EngineDirectEdits, SuccessfulEditsChangeTheMirror) {
    runChain();
    CaptureEngine& e = engine(false);
    // 24.0 is the highest gain accepted; the refusal table below tries 24.5.
    e.queueParameter(nodes_[0].id, "gainDB", 24.0);
    EXPECT_EQ(Access::nodes(e)[0].parameters.at("gainDB"), 24.0);
    EXPECT_TRUE(Access::legacyMailboxUsed(e));

    // -90 is the lower limit and is still allowed, whereas 90.0001 is refused in the next test.
    e.applyNoiseReference(nodes_[1].id, -90.0);
    ASSERT_TRUE(Access::nodes(e)[1].noiseReference);
    EXPECT_EQ(Access::nodes(e)[1].noiseReference->offsetDB, -90.0);
    // Clearing the profile also drops the manual reference.
    e.applyNoiseProfile(nodes_[1].id, std::nullopt);
    EXPECT_FALSE(Access::nodes(e)[1].noiseReference);

    e.beginNoiseLearning(nodes_[3].id);
    // Status 1 means learning is under way; cancelling brings it back to 0.
    EXPECT_EQ(e.noiseLearningCapture(nodes_[3].id).status, 1);
    e.cancelNoiseLearning(nodes_[3].id);
    e.cancelNoiseLearning(vl::Uuid::random());  // unknown: nothing, no error
    EXPECT_EQ(e.noiseLearningCapture(nodes_[3].id).status, 0);
    EXPECT_EQ(e.noiseLearningCapture(vl::Uuid::random()), vl::NoiseLearningCapture{}) << "unknown node: empty";
    e.attachTestRecording(nullptr);
    // The total covers the whole test, so a call that starts sending more or fewer commands shows
    // up here.
    EXPECT_EQ(commands_.load(), 8);
}

TEST_F(EngineDirectEdits, RefusalsLeaveTheMirrorAndRuleOutTicketedControl) {
    runChain();
    CaptureEngine& e = engine(false);
    // A copy, not a reference, since the engine's own list is what the edits below could change.
    const std::vector<vl::FilterNode> before = Access::nodes(e);
    const char* unavailable = "This parameter cannot be adjusted in the current session. Turn the microphone off to edit it.";
    const char* gone = "The selected denoiser is no longer running.";
    struct Row {
        const char* what;
        std::function<void()> edit;
        std::string message;
    };
    // Each edit is only stored here and runs in the loop below. The lambdas capture by reference,
    // which works because the engine and the messages outlive the loop.
    const std::vector<Row> rows = {
        {"value above the maximum", [&] { e.queueParameter(nodes_[0].id, "gainDB", 24.5); }, unavailable},
        {"value not finite", [&] { e.queueParameter(nodes_[0].id, "gainDB", NAN); }, unavailable},
        {"key not live", [&] { e.queueParameter(nodes_[2].id, "slope", 1.0); }, unavailable},
        {"unknown node", [&] { e.queueParameter(vl::Uuid::random(), "gainDB", 0.0); }, unavailable},
        {"reference beyond 90 dB", [&] { e.applyNoiseReference(nodes_[1].id, 90.0001); }, gone},
        {"reference on a gain", [&] { e.applyNoiseReference(nodes_[0].id, 0.0); }, gone},
        {"profile on an unknown node", [&] { e.applyNoiseProfile(vl::Uuid::random(), std::nullopt); }, gone},
        {"profile of another chain",
         [&] {
             // The node itself can take a profile; only the source UID, which does not belong to
             // this chain, causes the refusal.
             vl::LearnedNoiseProfile p;
             p.sourceUID = "elsewhere";
             e.applyNoiseProfile(nodes_[1].id, p);
         },
         "The microphone or upstream processing changed. Learn noise again."},
        {"learning on a high pass", [&] { e.beginNoiseLearning(nodes_[2].id); },
         "Turn on this microphone and wait for audio before learning noise."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(messageOf(row.edit), row.message) << row.what;
        // Checked after each row, so a change is blamed on the edit that made it.
        EXPECT_EQ(Access::nodes(e), before) << row.what;
    }
    EXPECT_EQ(commands_.load(), 0) << "nothing reached the worker";

    // The worker refuses: the edit was applied to the mirror first and is taken back.
    vl_audio_worker_request_stop(worker_);
    // The request only asks the worker to stop. Without waiting for it, an edit could still be
    // accepted and the refusals below would depend on timing.
    ASSERT_TRUE(vltest::eventually([&] { return stats().running == 0; }));
    // 3.0 is within range and the key is live, so this edit passes the engine's own checks and
    // fails only at the worker. The same holds for the calls that follow, each with its own
    // sentence.
    EXPECT_EQ(messageOf([&] { e.queueParameter(nodes_[0].id, "gainDB", 3.0); }),
              "The running processor rejected this parameter. Its saved setting was preserved.");
    EXPECT_EQ(messageOf([&] { e.applyNoiseReference(nodes_[3].id, 3.0); }), "The running denoiser rejected this adjustment.");
    EXPECT_EQ(messageOf([&] { e.applyNoiseProfile(nodes_[3].id, std::nullopt); }), "The running denoiser rejected this profile.");
    EXPECT_EQ(messageOf([&] { e.beginNoiseLearning(nodes_[3].id); }), "Noise learning is unavailable for this session.");
    EXPECT_EQ(messageOf([&] { e.attachTestRecording(nullptr); }), "The recording producer could not confirm its attachment.");
    EXPECT_EQ(e.noiseLearningCapture(nodes_[3].id).failure, "Microphone stopped before noise learning completed.");
    EXPECT_EQ(Access::nodes(e), before);
    // The mark is set although no edit in this test succeeded, so a refusal by the worker does not
    // reopen the way to ticketed control.
    EXPECT_TRUE(Access::legacyMailboxUsed(e));
}

// The reverse of the previous test: once control is ticketed, direct edits are turned away before
// the worker or the mailbox mark is touched. The arguments are ones that could otherwise be
// accepted, so the mode alone decides.
TEST_F(EngineDirectEdits, TicketedControlRefusesEveryDirectEdit) {
    runChain();
    CaptureEngine& e = engine(true);
    Access::setControlMode(e, true);
    const char* ticketed = "This helper session requires ticketed control.";
    EXPECT_EQ(messageOf([&] { e.queueParameter(nodes_[0].id, "gainDB", 1.0); }), ticketed);
    EXPECT_EQ(messageOf([&] { e.applyNoiseReference(nodes_[1].id, 1.0); }), ticketed);
    EXPECT_EQ(messageOf([&] { e.applyNoiseProfile(nodes_[1].id, std::nullopt); }), ticketed);
    EXPECT_EQ(messageOf([&] { e.beginNoiseLearning(nodes_[1].id); }), ticketed);
    EXPECT_EQ(messageOf([&] { e.attachTestRecording(nullptr); }), ticketed);
    // Cancelling has no error to report, so it must return quietly here too; the capture query
    // answers with status 3 instead of throwing.
    e.cancelNoiseLearning(nodes_[1].id);
    EXPECT_EQ(e.noiseLearningCapture(nodes_[1].id).status, 3);
    EXPECT_EQ(commands_.load(), 0);
    EXPECT_FALSE(Access::legacyMailboxUsed(e));
}

}  // namespace
