// The bound-source check on a real capture of a simulated device, and the driver
// enrollment queries against the simulated driver process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "native/driver_bridge.h"
#include "native/status.h"
#include "platform/sim/sim_driver.h"
#include "tests/capture/engine_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::InputDevice;
using vl::capture::NativeStopFault;
using Access = vl::capture::CaptureEngineTestAccess;
using vl::platform::Error;

namespace {

// Errors are compared as a whole, including this text, so any change to the engine's wording has
// to be repeated here.
constexpr const char* kConflict = "The selected source identity conflicts with its local binding.";
constexpr const char* kUnavailable = "The selected source local binding is unavailable.";

// Turns the throwing check into a value: no value means the source was accepted. Other exception
// types pass through and fail the test.
std::optional<Error> check(CaptureEngine& e, const InputDevice& d) {
    try {
        Access::requireCurrentHelperSource(e, d);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// The verdict can only get worse, from current over unavailable to identity conflict. In the last
// row the answers unavailable, conflict, current give the messages unavailable, conflict,
// conflict: the late good answer does not bring the source back.
TEST(EngineSourceCheck, VerdictsStick) {
    struct Row {
        const char* name;
        std::vector<HelperSourceState> answers;
        // Runs parallel to the answers: entry i is what check i must report.
        std::vector<const char*> messages;  // null: the check passes
        HelperSourceState verdict;
    };
    using S = HelperSourceState;
    const Row rows[] = {
        {"current", {S::current, S::current}, {nullptr, nullptr}, S::current},
        {"unavailable, then current", {S::unavailable, S::current}, {kUnavailable, kUnavailable}, S::unavailable},
        {"conflict, then unavailable", {S::identityConflict, S::unavailable}, {kConflict, kConflict},
         S::identityConflict},
        {"unavailable, then conflict", {S::unavailable, S::identityConflict, S::current},
         {kUnavailable, kConflict, kConflict}, S::identityConflict},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t call = 0;
        // Each call takes the next answer, so the engine may ask at most once per check or the
        // index would run past the list. The counter and the row are captured by reference and
        // outlive the engine.
        CaptureEngine engine({}, [&](const InputDevice& d) {
            EXPECT_EQ(d.uid, "mic");
            return row.answers[call++];
        });
        for (std::size_t i = 0; i < row.answers.size(); ++i) {
            const std::optional<Error> error = check(engine, InputDevice{7, "mic", "Mic", false});
            if (row.messages[i] == nullptr) {
                EXPECT_FALSE(error);
            } else {
                ASSERT_TRUE(error);
                EXPECT_EQ(*error, Error("Velmora", vl::kVLStatusSourceChanged, row.messages[i]));
                EXPECT_EQ(engine.lastFailureCode, vl::kVLStatusSourceChanged);
            }
        }
        EXPECT_EQ(Access::helperSourceState(engine), row.verdict);
        EXPECT_EQ(Access::veto(engine), std::nullopt) << "no capture held";
    }
    CaptureEngine unchecked;
    EXPECT_FALSE(check(unchecked, InputDevice{7, "mic", "Mic", false})) << "no callback: every source is current";
}

// With hardware attached a conflict does more than throw: it also closes the capture and records a
// veto. The second answer is only unavailable, yet the check still reports the conflict.
TEST(EngineSourceCheck, ConflictClosesAHeldCapture) {
    vltest::SimCapture capture;
    ASSERT_NE(capture.hardware, nullptr);
    // Started before the engine gets it, so that there is a live registration for the conflict to
    // close.
    ASSERT_EQ(vl_hardware_capture_start(capture.hardware), 0);
    std::vector<HelperSourceState> answers{HelperSourceState::identityConflict, HelperSourceState::unavailable};
    std::size_t call = 0;
    CaptureEngine engine({}, [&](const InputDevice&) { return answers[call++]; });
    Access::setHardware(engine, capture.hardware, capture.ring);

    const InputDevice device{capture.device, "engine-sim-input", "Simulated Input", true};
    EXPECT_EQ(check(engine, device), Error("Velmora", vl::kVLStatusSourceChanged, kConflict));
    EXPECT_EQ(check(engine, device), Error("Velmora", vl::kVLStatusSourceChanged, kConflict));
    EXPECT_EQ(Access::veto(engine), NativeStopFault::identityConflict);
    EXPECT_TRUE(Access::hardwareEvidenceAvailable(engine));
    // Still 1 after two refused checks.
    EXPECT_EQ(Access::hardwareTeardown(engine).identityConflict, 1u);
    // Closed for good: the registration stays and every stop is refused.
    EXPECT_EQ(vl_hardware_capture_stop(capture.hardware), vl::kVLStatusRegistrationRetained);
    EXPECT_EQ(vl_hardware_capture_close_for_identity_conflict(capture.hardware, nullptr),
              vl::kVLStatusRegistrationRetained);
    // Since the capture can no longer be stopped, the fixture is told to keep it instead of taking
    // it down as usual.
    capture.keepCapture = true;
    Access::setHardware(engine, nullptr, nullptr);
}

class EngineEnrollment : public ::testing::Test {
protected:
    // The order matters: the driver process has to run before its plug-in can be found, and the
    // output is created on that plug-in.
    void SetUp() override {
        std::string error;
        driver_ = vl::platform::SimDriver::launch({}, &error);
        ASSERT_TRUE(driver_) << error;
        plugin_ = vl_driver_find();
        ASSERT_NE(plugin_, 0u);
        // Starts nonzero so that a call that never writes the status cannot pass as success.
        std::int32_t status = 1;
        ctx_ = vl_output_create(plugin_, "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", &status);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, and the output may not exist
        // then.
        if (ctx_ != nullptr) {
            // Destroyed before the driver is released. It must succeed even after the test has
            // killed the driver process.
            EXPECT_EQ(vl_output_destroy(ctx_), 0);
        }
        driver_.reset();
    }

    std::unique_ptr<vl::platform::SimDriver> driver_;
    std::uint32_t plugin_ = 0;
    // Owned by the fixture. The test lends it to an engine and takes it back before TearDown
    // destroys it.
    VLOutputContext* ctx_ = nullptr;
};

// Follows one output through its states in order: no context, an unconfigured candidate, pinned,
// configured, and finally a dead driver. Each step relies on the one before it.
TEST_F(EngineEnrollment, CandidatePinningAuthenticationAndPeerDeath) {
    CaptureEngine engine;
    EXPECT_EQ(engine.driverPoolCandidate(), std::nullopt) << "no output context";
    Access::setOutput(engine, ctx_, plugin_);

    const std::optional<vl::HelperDriverEnrollment> candidate = engine.driverPoolCandidate();
    ASSERT_TRUE(candidate);
    // An epoch of 0 marks a candidate. The enrollment has a nonzero one only after the output is
    // configured below.
    EXPECT_EQ(candidate->driverEpoch, 0u);
    EXPECT_EQ(candidate->peerPID, static_cast<std::uint32_t>(driver_->pid()));
    EXPECT_EQ(candidate->pluginID, plugin_);
    EXPECT_EQ(engine.authenticatedDriverEnrollment(), std::nullopt) << "not configured";

    // A candidate with an epoch passes the candidate check but is refused before the
    // driver layer, which would have accepted the same peer.
    vl::HelperDriverEnrollment withEpoch = *candidate;
    withEpoch.driverEpoch = 1;
    EXPECT_TRUE(withEpoch.isSupportedCandidate());
    EXPECT_FALSE(engine.pinDriverPoolPeer(withEpoch, std::nullopt));
    EXPECT_TRUE(engine.pinDriverPoolPeer(*candidate, std::nullopt));
    EXPECT_TRUE(engine.pinDriverPoolPeer(*candidate, candidate)) << "the same prior process keeps its user";

    ASSERT_EQ(vl_output_configure(ctx_, "Engine", 1, 0, 1, 1280, 1.0, 2, 1), 0);
    const std::optional<vl::HelperDriverEnrollment> enrolled = engine.authenticatedDriverEnrollment();
    ASSERT_TRUE(enrolled);
    EXPECT_NE(enrolled->driverEpoch, 0u);
    EXPECT_EQ(enrolled->peerPID, candidate->peerPID);
    EXPECT_FALSE(engine.transportPeerDead());
    ASSERT_TRUE(engine.outputLatencyMS());
    EXPECT_DOUBLE_EQ(*engine.outputLatencyMS(), 1345.0 / 48.0);

    driver_->kill();
    // Asked straight after the kill, so the death has to be noticed by the query itself, without
    // an event being delivered first.
    EXPECT_TRUE(engine.transportPeerDead());
    // The missing latency below follows from taking the output away, not from the driver's death.
    Access::setOutput(engine, nullptr, 0);
    EXPECT_EQ(engine.outputLatencyMS(), std::nullopt);
}

}  // namespace
