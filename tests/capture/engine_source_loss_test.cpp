// Confirmed source loss, one table: whose loss it is, which kind, and whether the
// teardown may accept it as clean.
#include <gtest/gtest.h>

#include "native/status.h"
#include "platform/os_status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::NativeSourceLossKind;
using vl::capture::NativeSourceLossResult;
using vl::capture::NativeStopDisposition;
using vl::capture::NativeStopFault;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

struct Loss {
    std::string uid;
    std::optional<std::uint32_t> object;  // nullopt: none; 0 here stands for the active device
    NativeSourceLossKind kind;
    bool retainDriver = false;
};

struct Row {
    const char* name;
    std::function<Loss(std::uint32_t device, const std::string& uid)> loss;
    bool vanish;
    NativeStopDisposition disposition;
    NativeStopFault failure;
    bool stoppedAnything;  // false: refused before anything was stopped
    bool detached;
};

class EngineSourceLoss : public vltest::ShortPeriodGraphTest {
protected:
    // An output of its own: the table's identity conflict keeps the shared one for
    // the life of the process.
    void ownOutput(const char* uuid) { config_.outputID = vl::platform::Uuid::parse(uuid); }

    CaptureEngine& startHelperGraph() {
        CaptureEngine& e = startToReady([] {
            return std::make_unique<CaptureEngine>(
                [](std::uint64_t b) { return b; },
                [](const vl::capture::InputDevice&) { return HelperSourceState::current; });
        });
        Access::setHelperControlMode(e, true);
        return e;
    }
};

TEST_F(EngineSourceLoss, Table) {
    using D = NativeStopDisposition;
    using F = NativeStopFault;
    const Row rows[] = {
        {"empty UID", [](std::uint32_t d, const std::string&) { return Loss{"", d, NativeSourceLossKind::absent()}; },
         false, D::refused, F::unknownEvidence, true, true},
        {"foreign object id", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d + 1000, NativeSourceLossKind::absent()};
         }, false, D::refused, F::unknownEvidence, true, true},
        {"logical replacement without a retained driver", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d, NativeSourceLossKind::logicalReplacement()};
         }, false, D::refused, F::unknownEvidence, false, false},
        {"unavailable", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d, NativeSourceLossKind::unavailable()};
         }, false, D::fullyStopped, F::none, true, true},
        {"superseded by the same id", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d, NativeSourceLossKind::superseded(d)};
         }, false, D::fullyStopped, F::none, true, true},
        {"absent, device vanished, driver retained", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d, NativeSourceLossKind::absent(), true};
         }, true, D::fullyStopped, F::none, true, true},
        // Last: the capture closed for good keeps its output, whose id the rows share.
        {"identity conflict", [](std::uint32_t d, const std::string& u) {
             return Loss{u, d, NativeSourceLossKind::identityConflict()};
         }, false, D::refused, F::identityConflict, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        addDevice(44100, 2, kShortPeriodFrames);
        CaptureEngine& engine = startHelperGraph();
        VL_SKIP_WITHOUT_REALTIME();
        if (row.vanish) {
            SimDevices::instance().vanish(device_);
            // The worker latches the source change before the session confirms the loss.
            runUntil([&] { return !failures_.empty(); });
        }
        const Loss loss = row.loss(device_, kInputUID);
        bool checkAll = true;
        const NativeSourceLossResult r =
            engine.stopForConfirmedSourceLoss(loss.uid, loss.object, loss.kind, loss.retainDriver, false, 0);
        const bool racesTheWorker = loss.kind.kind == NativeSourceLossKind::Case::unavailable ||
                                    loss.kind.kind == NativeSourceLossKind::Case::superseded;
        if (row.vanish) {
            // Whether the HAL still holds the vanished device's registration depends on
            // when it went; either way the loss is accepted.
            EXPECT_NE(r.disposition, D::refused) << engine.diagnostics;
        } else if (racesTheWorker && r.failure == F::worker) {
            // Without confirmed absence the worker is only asked to stop while the output
            // is deactivated; a send caught in between is a worker fault, never accepted.
            EXPECT_EQ(r.disposition, D::refused);
            EXPECT_EQ(engine.nonroutineRecoveryVeto(), F::worker);
            ASSERT_TRUE(engine.helperWorkerStopEvidence);
            checkAll = false;
        } else {
            EXPECT_EQ(r.disposition, row.disposition) << engine.diagnostics;
        }
        if (checkAll) {
            EXPECT_EQ(r.failure, row.failure) << engine.diagnostics;
        }
        EXPECT_EQ(r.localDeliveryDetached, row.detached);
        // An identity conflict stops at the hardware: the worker is asked to stop and kept.
        EXPECT_EQ(Access::worker(engine) != nullptr, !row.stoppedAnything || row.failure == F::identityConflict);
        EXPECT_EQ(engine.lastSourceLossResult.has_value(), row.stoppedAnything);
        if (row.failure == F::none && checkAll) {
            EXPECT_EQ(engine.diagnostics.rfind("App delivery detached: true; HAL registration retained: ", 0), 0u)
                << engine.diagnostics;
            EXPECT_EQ(r.driverRetainedForHelperExit, loss.retainDriver);
            EXPECT_EQ(Access::output(engine) != nullptr, loss.retainDriver);
        }
        if (row.failure == F::identityConflict) {
            EXPECT_EQ(engine.nonroutineRecoveryVeto(), F::identityConflict);
            EXPECT_NE(Access::hardware(engine), nullptr) << "closed for good";
            engine_.reset();
            // The kept worker was only asked to stop; the test joins its thread.
            EXPECT_EQ(vl_audio_worker_stop(CaptureEngine::retainedAnalysis().back().worker), 0);
            vl::capture::CaptureEngineLifecycleTestAccess::forgetReservations();
        } else {
            engine.stop(true);
            EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
            engine_.reset();
            expectNothingLeft();
        }
        failures_.clear();
        readyCount_ = 0;
    }
}

// The driver's reader runs ahead of the written frames on a started graph: the worker
// latches a real reader underrun, the engine reports it, and the physical loss that
// follows is accepted with the underrun's evidence, the driver kept for the exit.
TEST_F(EngineSourceLoss, ARealReaderUnderrunBeforeTheLoss) {
    ownOutput("7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
    CaptureEngine& engine = startHelperGraph();
    VL_SKIP_WITHOUT_REALTIME();
    const auto epoch = static_cast<std::uint64_t>(driverNumber("epoch"));
    ASSERT_GT(epoch, 0u);
    behave("readLag", -4800);
    behave("readerMode", 1);
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    // The underrun is provoked here; a worker that was late before it still skips.
    VL_END_ON_LIVE_FAULT(reportedFault(),
                         [](const vltest::LiveFault& f) { return f.code == vl::kVLStatusReaderUnderrun; });
    VLAudioWorkerFailure latched{};
    ASSERT_EQ(vl_audio_worker_failure(Access::worker(engine), &latched), 1);
    ASSERT_EQ(latched.code, vl::kVLStatusReaderUnderrun) << failures_[0];
    const std::optional<vl::CaptureFailureSnapshot> first = engine.firstReaderUnderrunSnapshot;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, vl::kVLStatusReaderUnderrun);

    SimDevices::instance().vanish(device_);
    const NativeSourceLossResult r = engine.stopForConfirmedSourceLoss(
        kInputUID, device_, NativeSourceLossKind::absent(), true, true, epoch);
    EXPECT_NE(r.disposition, NativeStopDisposition::refused) << engine.diagnostics;
    EXPECT_EQ(r.failure, NativeStopFault::none) << engine.diagnostics;
    EXPECT_TRUE(r.driverRetainedForHelperExit);
    ASSERT_TRUE(engine.helperSourceLossReaderUnderrunEvidence) << engine.diagnostics;
    const auto& evidence = *engine.helperSourceLossReaderUnderrunEvidence;
    EXPECT_EQ(evidence.driverObservationEpoch, epoch);
    EXPECT_EQ(evidence.capturedInputFrames, first->capturedFrames);
    EXPECT_EQ(evidence.acceptedOutputFrames, first->acceptedFrames);
    EXPECT_EQ(evidence.droppedFrames, 0u);
    EXPECT_EQ(evidence.driverLatePackets, 0u);
    engine.stop(true);
    EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
    engine_.reset();
    expectNothingLeft();
}

// A source loss reported unavailable whose listener removal fails: the app's delivery is detached and the reservation returned, but the HAL
// still holds the registration, so the loss is refused with the hardware fault.
TEST_F(EngineSourceLoss, TheHALRegistrationRetained) {
    ownOutput("8b3c4d5e-6f7a-4b2c-9d3e-4f5a6b7c8d9e");
    CaptureEngine& engine = startHelperGraph();
    VL_SKIP_WITHOUT_REALTIME();
    vl::platform::SimHAL::instance().failListener(device_, vl::platform::kSelectorWildcard,
                                                  vl::platform::kAudioUnspecifiedError, 1);
    const NativeSourceLossResult r = engine.stopForConfirmedSourceLoss(
        kInputUID, device_, NativeSourceLossKind::unavailable(), false, false, 0);
    vl::platform::SimHAL::instance().clearFailures();
    VL_SKIP_IF_LATE();
    EXPECT_EQ(r.disposition, NativeStopDisposition::refused) << engine.diagnostics;
    EXPECT_EQ(r.failure, NativeStopFault::hardware) << engine.diagnostics;
    EXPECT_TRUE(r.localDeliveryDetached);
    EXPECT_EQ(r.hardware.registrationRetained, 1);
    EXPECT_EQ(r.hardware.listenerStatus, vl::platform::kAudioUnspecifiedError);
    ASSERT_TRUE(engine.shutdownFailure);
    EXPECT_EQ(*engine.shutdownFailure,
              "App audio delivery detached, but hardware registration cleanup remains unconfirmed. Retry Turn off "
              "before restarting.");
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), 0u);
    EXPECT_EQ(Access::worker(engine), nullptr);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    engine_.reset();
    EXPECT_EQ(vl_audio_worker_live_count(), workersBefore_);
}

// The capture saw its source change; a first teardown meets stop and destroy answering
// '!dev', a second one a listener removal answering '!obj', and each keeps the HAL
// registration. The confirmed absence that follows retires the capture with the
// registration still held, and keeps the uncertain-source-loss evidence of those answers.
TEST_F(EngineSourceLoss, UncertainLossEvidenceAfterTwoUnconfirmedTeardowns) {
    using vl::platform::SimCall;
    using vl::platform::SimHAL;
    ownOutput("9c4d5e6f-7a8b-4c3d-8e4f-5a6b7c8d9e0f");
    CaptureEngine& engine = startHelperGraph();
    VL_SKIP_WITHOUT_REALTIME();
    VL_SKIP_IF_LATE();
    SimDevices::instance().setAlive(device_, false);
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));

    SimDevices::instance().failCall(device_, SimCall::Stop, vl::platform::kAudioBadDeviceError, 1);
    SimDevices::instance().failCall(device_, SimCall::DestroyIOProc, vl::platform::kAudioBadDeviceError, 1);
    engine.stop(true);
    ASSERT_TRUE(engine.shutdownFailure);
    ASSERT_NE(Access::hardware(engine), nullptr);
    SimHAL::instance().failListener(device_, vl::platform::kSelectorWildcard, vl::platform::kAudioBadObjectError);
    engine.stop(true);
    ASSERT_TRUE(engine.shutdownFailure);
    ASSERT_NE(Access::hardware(engine), nullptr) << *engine.shutdownFailure;
    EXPECT_FALSE(engine.helperUncertainSourceLoss);

    const NativeSourceLossResult r =
        engine.stopForConfirmedSourceLoss(kInputUID, device_, NativeSourceLossKind::absent(), true, false, 0);
    SimHAL::instance().clearFailures();
    // The earlier teardowns' faults still refuse the loss as a clean one.
    EXPECT_EQ(r.disposition, NativeStopDisposition::refused) << engine.diagnostics;
    EXPECT_TRUE(r.localDeliveryDetached);
    EXPECT_EQ(Access::hardware(engine), nullptr);
    ASSERT_TRUE(engine.helperUncertainSourceLoss) << engine.diagnostics;
    const auto& e = *engine.helperUncertainSourceLoss;
    EXPECT_TRUE(e.isValid());
    EXPECT_EQ(e.firstStopStatus, vl::platform::kAudioBadDeviceError);
    EXPECT_EQ(e.firstDestroyStatus, vl::platform::kAudioBadDeviceError);
    EXPECT_EQ(e.firstListenerStatus, vl::platform::kAudioBadObjectError);
    EXPECT_TRUE(e.registrationRetained);
    engine.stop(true);
    engine_.reset();
    Access::forgetReservations();
}

}  // namespace

