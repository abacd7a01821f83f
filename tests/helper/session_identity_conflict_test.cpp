// A source-loss stop of the identity-conflict kind: the engine closes its capture for
// good and refuses the loss, and the final says the loss was not accepted.
#include <gtest/gtest.h>

#include "capture/capture_engine.h"
#include "native/audio_worker.h"
#include "tests/helper/session_fixture.h"

using namespace sessiontest;

namespace {

constexpr std::uint64_t kStop = 1001;
constexpr const char* kLate =
    "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.";

TEST_F(SessionTest, AnIdentityConflictStopIsNotAccepted) {
    launchDriver();
    addDevice(48000, 2);
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::ready) == 1 || count(Op::fault) > 0; })) << received();
    if (count(Op::fault) > 0) {
        if (faultBody(*first(Op::fault)).message == kLate) GTEST_SKIP() << "the live graph missed a real-time deadline";
        FAIL() << received();
    }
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
    EXPECT_EQ(process->engine->nonroutineRecoveryVeto(), vl::capture::NativeStopFault::identityConflict);
    // The capture closed for good keeps its worker with the engine's release; the
    // test joins that worker's thread (the helper process would simply end).
    process.reset();
    vl::platform::runPending();
    ASSERT_EQ(vl::capture::CaptureEngine::retainedAnalysis().size(), retained + 1);
    EXPECT_EQ(vl_audio_worker_stop(vl::capture::CaptureEngine::retainedAnalysis().back().worker), 0);
}

}  // namespace
