// A session whose engine is ready: the engine reporting ready a second time (one
// recording gate and one ready per start, nothing more sent), a source-loss stop of the
// identity-conflict kind (the capture closes for good, the loss is refused), and a
// source-loss stop that meets a reader underrun nobody has reported yet.
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture_engine.h"
#include "native/audio_worker.h"
#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"
#include "tests/helper/session_fixture.h"
#include "tests/support/live_fault.h"

using namespace sessiontest;

namespace {

constexpr std::uint64_t kStop = 1001;
constexpr const char* kLate =
    "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.";

class SessionAfterReady : public SessionTest {
protected:
    // Starts the session on a stereo 48 kHz input and waits for ready; a live graph
    // that missed a real-time deadline skips, any other fault fails. An output of its
    // own (`output`) stays clear of the one an identity conflict keeps for good.
    void startToReady(std::optional<vl::platform::Uuid> output = std::nullopt) {
        launchDriver();
        addDevice(48000, 2);
        HelperIdentity id = identity();
        if (output) {
            id.outputID = *output;
            config.outputID = *output;
        }
        sendStart(startBody(config, true), id);
        ASSERT_TRUE(serveUntil([&] { return count(Op::ready) == 1 || count(Op::fault) > 0; })) << received();
        if (count(Op::fault) > 0) {
            if (faultBody(*first(Op::fault)).message == kLate) GTEST_SKIP() << "the live graph missed a real-time deadline";
            FAIL() << received();
        }
    }
};

TEST_F(SessionAfterReady, TheEngineReportingReadyTwiceSendsOneReady) {
    startToReady();
    if (IsSkipped() || HasFailure()) return;
    const auto ingress = [this] {
        std::lock_guard<std::mutex> guard(process->conditionLock);
        return process->recordingIngress;
    };
    const auto gate = ingress();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(process->engine && process->engine->ready);
    process->engine->ready();
    vl::platform::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(count(Op::ready), 1u) << received();
    EXPECT_EQ(ingress(), gate) << "the start's one recording gate";
    EXPECT_FALSE(process->readerReadyBindingInvalid);
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final) << received();
}

TEST_F(SessionAfterReady, AnIdentityConflictStopIsNotAccepted) {
    startToReady();
    if (IsSkipped() || HasFailure()) return;
    vl::HelperSourceLossStop loss;
    loss.oldObjectID = device;
    loss.snapshotSerial = 1;
    loss.runtimeGeneration = identity().generation;
    loss.identityConflict = true;
    const std::size_t retained = vl::capture::CaptureEngine::retainedAnalysis().size();
    const auto final = stopAndFinal(kStop, Op::stop, *vl::encodeRecord(loss));
    ASSERT_TRUE(final) << received();
    ASSERT_TRUE(final->body);
    const auto body = vl::decodeRecord<vl::HelperFinalBody>(*final->body);
    EXPECT_FALSE(body.sourceLossAccepted) << "present only when accepted";
    EXPECT_FALSE(body.sourceLossDriverRetained);
    ASSERT_TRUE(process->engine);
    // A graph that failed before the stop (a missed deadline on a loaded machine) vetoes
    // with that failure instead; the rule decides whether that is a skip.
    std::optional<vltest::LiveFault> prior;
    const auto& snapshot = process->engine->latestFailureSnapshot;
    if (process->engine->nonroutineRecoveryVeto() == vl::capture::NativeStopFault::priorFailure && snapshot) {
        prior = vltest::LiveFault{"(the engine's failure before the stop)", snapshot->code, snapshot->stage};
    }
    if (!prior) {
        EXPECT_EQ(process->engine->nonroutineRecoveryVeto(), vl::capture::NativeStopFault::identityConflict);
    }
    // The capture closed for good keeps its worker with the engine's release; the
    // test joins that worker's thread (the helper process would simply end).
    process.reset();
    vl::platform::runPending();
    if (prior) {
        if (vl::capture::CaptureEngine::retainedAnalysis().size() > retained)
            vl_audio_worker_stop(vl::capture::CaptureEngine::retainedAnalysis().back().worker);
        VL_END_ON_LIVE_FAULT(prior);
        return;
    }
    ASSERT_EQ(vl::capture::CaptureEngine::retainedAnalysis().size(), retained + 1);
    EXPECT_EQ(vl_audio_worker_stop(vl::capture::CaptureEngine::retainedAnalysis().back().worker), 0);
}

// The driver's reader runs ahead of the written frames, the worker latches the reader
// underrun, and the source is lost before the engine's supervision (on the main queue,
// which the test does not serve meanwhile) has seen it: the stop reports the underrun
// as the start's fault, bound to the ready reader's epoch, and the final accepts the
// loss with the underrun's evidence under that epoch.
TEST_F(SessionAfterReady, ASourceLossStopMeetingAnUnreportedReaderUnderrunReportsItFirst) {
    using Access = vl::capture::CaptureEngineLifecycleTestAccess;
    startToReady(vl::platform::Uuid::parse("2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a"));
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(process->engine);
    VLAudioProcessingWorker* worker = Access::worker(*process->engine);
    ASSERT_NE(worker, nullptr);
    const auto epoch = static_cast<std::uint64_t>(driver->query()->number("epoch").value_or(0));
    ASSERT_GT(epoch, 0u);
    vl::platform::Dictionary ahead;
    ahead.set("readLag", std::int64_t{-4800});
    ahead.set("readerMode", std::int64_t{1});
    ASSERT_TRUE(driver->setBehaviour(ahead));
    VLAudioWorkerFailure latched{};
    for (int i = 0; i < 10000 && vl_audio_worker_failure(worker, &latched) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(latched.code, 0) << "no worker failure";
    // The underrun is provoked here; a worker that was late before it still skips.
    VL_END_ON_LIVE_FAULT(std::optional<vltest::LiveFault>(vltest::LiveFault{"(the worker's latched failure)",
                                                                             latched.code, latched.stage}),
                         [](const vltest::LiveFault& f) { return f.code == vl::kVLStatusReaderUnderrun; });
    ASSERT_EQ(count(Op::fault), 0u) << received();

    vl::platform::SimDevices::instance().vanish(device);
    vl::HelperSourceLossStop loss;
    loss.oldObjectID = device;
    loss.snapshotSerial = 1;
    loss.runtimeGeneration = identity().generation;
    process->stop(envelope(Op::stop, kStop, *vl::encodeRecord(loss), std::nullopt, startIdentity));
    ASSERT_TRUE(serveUntil([&] { return count(Op::final) == 1; })) << received();
    vl::platform::runFor(std::chrono::milliseconds(100));

    ASSERT_EQ(count(Op::fault), 1u) << received();
    const auto fault = first(Op::fault);
    EXPECT_EQ(fault->requestID, 1u) << "the start's fault";
    EXPECT_EQ(fault->driverEpoch, std::optional<std::uint64_t>(epoch));
    const auto f = faultBody(*fault);
    EXPECT_EQ(f.message,
              "The virtual microphone reported missing audio while a client was reading. Processing stopped to protect "
              "recording integrity.");
    EXPECT_EQ(f.code, vl::kVLStatusReaderUnderrun);
    EXPECT_EQ(f.stage, 8);
    EXPECT_EQ(process->readerUnderrunFaultEpoch, std::optional<std::uint64_t>(epoch));

    const auto final = first(Op::final);
    EXPECT_LT(fault->eventSequence, final->eventSequence);
    EXPECT_EQ(final->requestID, kStop);
    EXPECT_EQ(final->driverEpoch, std::optional<std::uint64_t>(epoch));
    const auto body = finalBody(*final);
    EXPECT_EQ(body.sourceLossAccepted, std::optional<bool>(true)) << process->engine->diagnostics;
    EXPECT_EQ(body.sourceLossDriverRetained, std::optional<bool>(true));
    ASSERT_TRUE(body.sourceLossReaderUnderrun) << process->engine->diagnostics;
    EXPECT_EQ(body.sourceLossReaderUnderrun->driverObservationEpoch, epoch);
    EXPECT_EQ(body.sourceLossReaderUnderrun->acceptedOutputFrames, latched.acceptedFrames);
}

}  // namespace
