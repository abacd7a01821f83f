// A session whose engine is ready: the engine reporting ready a second time (one
// recording gate and one ready per start, nothing more sent), and a source-loss stop
// of the identity-conflict kind (the capture closes for good, the loss is refused).
#include <gtest/gtest.h>

#include "capture/capture_engine.h"
#include "native/audio_worker.h"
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
    // that missed a real-time deadline skips, any other fault fails.
    void startToReady() {
        launchDriver();
        addDevice(48000, 2);
        sendStart(startBody(config, true));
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

}  // namespace
