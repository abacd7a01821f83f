// Paired takes recorded through the real helper executable: a take from start to
// "finished" with the file read back, a second take after it, live control around
// the hand-off, and a helper killed while recording. Orders, numbers and file
// contents are asserted, never periods.
#include "take_relay_support.h"

#include <csignal>

#include "native/pair_playback.h"
#include "tests/native/caf_take_support.h"

namespace {

using namespace taketest;

constexpr std::uint32_t kStereo = 2;
constexpr int kFileRate = 48000;
// Frame counts here are in the file's 48000 Hz, whatever the input's rate. The shorter takes wait
// for a quarter of this, 12000 frames or 0.25 s.
constexpr std::uint64_t kRecordFrames = 48000;  // a second of audio before the stop
// Measurements start 4800 frames (0.1 s) into the file, so the gain's ramp does not pull the
// measured level away from its settled value.
constexpr long long kAfterRamp = 4800;          // well past the gain's 480-sample ramp

// A take recorded until `frames` were reported, then stopped; returns P and S.
struct Recorded {
    std::uint64_t prepare = 0;
    TakeSession::Stop stop;
    std::optional<Reply> finished;
};

// Runs one take in the order the helper needs: prepare, directory, wait for "active", wait for
// frames, stop. An early return leaves `finished` empty and the stop's ids at 0, so callers look
// for a fault first and then assert `finished`. The descriptor check is an EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value.
Recorded recordTake(TakeSession& s, const AppTake& take, std::uint64_t frames, bool replace = false) {
    Recorded r;
    r.prepare = s.prepare(take, kStereo, replace);
    EXPECT_EQ(s.sendDescriptor(take), vl::kTakeSendOK);
    if (!s.awaitPhase(take.takeID(), vl::kTakePhaseActive)) return r;
    // The wait hands back the latest progress reply even if it fell short of `frames`, for
    // instance after a fault. A caller that depends on the number has to compare it itself.
    if (!s.awaitProgress(take.takeID(), frames)) return r;
    r.stop = s.stopTake(take);
    r.finished = s.awaitPhase(take.takeID(), vl::kTakePhaseFinished);
    return r;
}

TEST(TakeRelayRecord, ATakeRecordsBothSignalsAndASecondTakeFollows) {
    // Without libsndfile readTakeFile returns an unopened file, so the test is skipped here
    // instead of failing at the first file check.
    TAKE_REQUIRE_SNDFILE();
    TakeSession s;
    // The input runs at 44100 Hz on purpose: the file is still expected at 48000 Hz, and the sine
    // must keep its frequency across that change of rate.
    ASSERT_TRUE(s.start({.rate = 44100, .channels = kStereo, .gainDB = -6}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);

    const Recorded r = recordTake(s, *take, kRecordFrames);
    // A fault ends every wait early and leaves replies missing. Checking for it before the
    // assertions lets a missed real-time deadline count as a skip, not as a failure of the take.
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(r.finished) << s.describe();
    const auto replies = s.replies(take->takeID());
    expectReplyEnvelopes(s, replies, r.prepare, r.stop.request);
    // "active", then progress with rising frames; one "ended" (state 4) only when the
    // stop's admission halted the writer first; "finished" last.
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies.front().body.phase, vl::kTakePhaseActive);
    EXPECT_EQ(replies.front().body.frames, 0u);
    std::uint64_t lastProgress = 0;
    std::size_t progress = 0;
    // Covers the replies between the first and the last. With four replies it visits 1 and 2, and
    // "ended" is allowed at 2 alone, since 2 + 2 equals the size.
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
        const auto& b = replies[i].body;
        if (b.phase == vl::kTakePhaseEnded) {
            EXPECT_EQ(b.state, 4u);
            EXPECT_EQ(i + 2, replies.size()) << "ended is the last reply before finished";
            continue;
        }
        EXPECT_EQ(b.phase, vl::kTakePhaseProgress);
        EXPECT_EQ(b.state, 0u);
        // Two progress replies may carry the same count, but the count must not fall.
        EXPECT_GE(b.frames, lastProgress);
        lastProgress = b.frames;
        ++progress;
    }
    EXPECT_GE(progress, 1u);
    EXPECT_GE(lastProgress, kRecordFrames);

    const auto& finished = r.finished->body;
    EXPECT_EQ(finished.code, 0);
    // The writer can still store frames after the last progress reply, so the final count may be
    // higher but not lower.
    EXPECT_GE(finished.frames, lastProgress);
    const TakeFile file = readTakeFile(take->recordedFile());
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.rate, kFileRate);
    ASSERT_EQ(file.channels, 4);  // pre left, pre right, post left, post right
    EXPECT_EQ(static_cast<std::uint64_t>(file.frames), finished.frames);
    // Leaves more than 4800 frames to measure once the first 4800 are skipped.
    ASSERT_GT(file.frames, kAfterRamp * 2);
    // Channel c before the gain is compared with channel 2 + c after it: 0 with 2, and 1 with 3.
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const double pre = file.rms(c, kAfterRamp), post = file.rms(2 + c, kAfterRamp);
        // A silent input would make the ratio below meaningless, or divide by zero, so the level
        // is asserted first.
        ASSERT_GT(pre, 0.01);
        // A gain of exactly -6 dB measures -6.00, inside the accepted range of -6.12 to -5.92.
        EXPECT_NEAR(20 * std::log10(post / pre), -6.02, 0.1);
        // The device's sine of channel c: 110 Hz times (c + 1).
        EXPECT_NEAR(file.frequency(c, kAfterRamp), 110.0 * (c + 1), 1.0);
    }

    // After "finished" the next take, with its own id, records too.
    AppTake* second = s.newTake();
    ASSERT_TRUE(second);
    const Recorded r2 = recordTake(s, *second, kRecordFrames / 4);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(r2.finished) << s.describe();
    expectReplyEnvelopes(s, s.replies(second->takeID()), r2.prepare, r2.stop.request);
    EXPECT_EQ(s.replies(second->takeID()).front().body.phase, vl::kTakePhaseActive);
    EXPECT_EQ(r2.finished->body.code, 0);
    const TakeFile file2 = readTakeFile(second->recordedFile());
    EXPECT_EQ(static_cast<std::uint64_t>(file2.frames), r2.finished->body.frames);
    EXPECT_GT(file2.frames, 0);
    expectConsecutiveEvents(s);
    // Finishing takes must not end the session: the link is still open after two of them.
    EXPECT_FALSE(s.app->ended());
}

// The answers of one live-control request, once `n` have come.
std::vector<HelperEnvelope> answers(TakeSession& s, std::uint64_t request, std::size_t n) {
    // Scans all recorded events afresh, so answers read during some other wait are found too, and
    // the same request can be asked about again with a larger `n`.
    auto collect = [&] {
        std::vector<HelperEnvelope> out;
        for (const auto& e : s.events)
            if (e.requestID == request && e.operation == Op::controlResult) out.push_back(e);
        return out;
    };
    // `n` is a minimum and not a promise: after a fault, a closed link or a timeout the result may
    // be shorter, so callers check its size or its phases.
    s.readUntil([&] { return collect().size() >= n || s.faulted(); });
    return collect();
}

std::vector<vl::HelperControlPhase> answerPhases(const std::vector<HelperEnvelope>& a) {
    std::vector<vl::HelperControlPhase> out;
    for (const auto& e : a) out.push_back(vl::decodeRecord<vl::HelperControlReplyBody>(*e.body).phase);
    return out;
}

TEST(TakeRelayRecord, ControlsDuringTheHandOffAreRefusedExceptTheVolumeAndAllAreAcceptedOnceActive) {
    using Phase = vl::HelperControlPhase;
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = kStereo, .gainDB = 0, .denoiser = true}));
    TAKE_SKIP_IF_FAULTED(s);
    // The request names the volume state it expects to change, taken from the latest outputVolume
    // event read so far. With epoch 3 and word 7, a value of 0.5 gives
    // {"value":0.500000,"expected":{"epoch":3,"word":7}}. One such event must have arrived before
    // the first call, which is asserted below.
    auto volumeRequest = [&](double value) {
        const auto state = vl::decodeRecord<vl::HelperVolumeBody>(*s.lastOf(Op::outputVolume)->body);
        const std::string json = R"({"value":)" + std::to_string(value) + R"(,"expected":{"epoch":)" +
                                 std::to_string(state.epoch) + R"(,"word":)" + std::to_string(state.word) + "}}";
        return s.app->send(Op::outputVolume, Bytes(json.begin(), json.end()), s.epoch);
    };
    auto parameter = [&](double db) {
        const std::string json =
            R"({"nodeID":")" + s.gainNode.string() + R"(","key":"gainDB","value":)" + std::to_string(db) + "}";
        return s.app->send(Op::parameter, Bytes(json.begin(), json.end()), s.epoch);
    };
    ASSERT_TRUE(s.lastOf(Op::outputVolume));
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);

    // The descriptor is held back: the take's window is open.
    const std::uint64_t prepare = s.prepare(*take, kStereo);
    const std::uint64_t gain = parameter(-3);
    const std::string status = R"({"nodeID":")" + s.denoiserNode.string() + "\"}";
    const std::uint64_t noise = s.app->send(Op::noiseStatus, Bytes(status.begin(), status.end()), s.epoch);
    const std::uint64_t volume = volumeRequest(0.5);
    // Has to stay behind the three control requests. Once the directory is handed over the take
    // can become active, and controls sent then would be accepted.
    ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);

    // A refusal is a single answer, while an accepted control gets two, "submitted" and
    // "accepted". Waiting for two answers to a refused request would run into the timeout.
    const auto gainAnswers = answers(s, gain, 1);
    const auto noiseAnswers = answers(s, noise, 1);
    const auto volumeAnswers = answers(s, volume, 2);
    s.awaitPhase(take->takeID(), vl::kTakePhaseActive);
    TAKE_SKIP_IF_FAULTED(s);
    for (const auto& a : {gainAnswers, noiseAnswers}) {
        ASSERT_EQ(a.size(), 1u);
        const auto body = vl::decodeRecord<vl::HelperControlReplyBody>(*a[0].body);
        EXPECT_EQ(body.phase, Phase::rejected);
        EXPECT_EQ(body.code, std::optional<std::int32_t>(-1));
    }
    EXPECT_EQ(answerPhases(volumeAnswers), (std::vector<Phase>{Phase::submitted, Phase::accepted}));
    ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseActive)) << s.describe();

    // Recording: both are accepted and the take goes on.
    const std::uint64_t gainLater = parameter(-9);
    const auto gainLaterAnswers = answers(s, gainLater, 2);
    const std::uint64_t volumeLater = volumeRequest(1.0);
    const auto volumeLaterAnswers = answers(s, volumeLater, 2);
    const auto before = s.lastReply(take->takeID(), vl::kTakePhaseProgress);
    // With no progress yet this is 0 and the next wait is for one frame; after 9600 it is for
    // 9601. Either way the take must have grown after the controls were answered.
    const std::uint64_t framesBefore = before ? before->body.frames : 0;
    const auto later = s.awaitProgress(take->takeID(), framesBefore + 1);
    TAKE_SKIP_IF_FAULTED(s);
    EXPECT_EQ(answerPhases(gainLaterAnswers), (std::vector<Phase>{Phase::submitted, Phase::accepted}));
    EXPECT_EQ(answerPhases(volumeLaterAnswers), (std::vector<Phase>{Phase::submitted, Phase::accepted}));
    ASSERT_TRUE(later) << s.describe();
    EXPECT_GT(later->body.frames, framesBefore);

    const auto stop = s.stopTake(*take);
    const auto finished = s.awaitPhase(take->takeID(), vl::kTakePhaseFinished);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->body.code, 0);
    EXPECT_GE(finished->body.frames, later->body.frames);
    const auto phases = s.phases(take->takeID());
    EXPECT_EQ(phases.find("failed"), std::string::npos) << phases;
    // The first and last positions match when "ended" occurs once, and also when it is absent, as
    // both are then npos.
    EXPECT_EQ(phases.find("ended"), phases.rfind("ended")) << phases;
    expectReplyEnvelopes(s, s.replies(take->takeID()), prepare, stop.request);
    expectConsecutiveEvents(s);
}

// The take's window ends with its hand-off: once the prepare is answered "failed",
// shared controls and noiseStatus are answered as usual while the take awaits its
// takeStop.
TEST(TakeRelayRecord, AfterAFailedPrepareControlsAreAnsweredAsUsual) {
    using Phase = vl::HelperControlPhase;
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = kStereo, .gainDB = 0, .denoiser = true}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    // A take already in the directory: the file set-up fails.
    ASSERT_EQ(vltest::writeTake(take->directoryFD(), kStereo, 480), 0);
    // `replace` stays false, so the file already there is not confirmed for replacement. The
    // hand-off itself still succeeds; the failure arrives later as a reply.
    const std::uint64_t prepare = s.prepare(*take, kStereo);
    ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
    const auto failed = s.awaitPhase(take->takeID(), vl::kTakePhaseFailed);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(failed) << s.describe();
    EXPECT_EQ(failed->body.code, 5);

    // The first answer tells a refusal apart; the second follows an accepted control.
    const std::string gain = R"({"nodeID":")" + s.gainNode.string() + R"(","key":"gainDB","value":-3})";
    const std::uint64_t gainRequest = s.app->send(Op::parameter, Bytes(gain.begin(), gain.end()), s.epoch);
    ASSERT_EQ(answerPhases(answers(s, gainRequest, 1)).front(), Phase::submitted) << s.describe();
    const auto gainAnswers = answers(s, gainRequest, 2);
    const std::string status = R"({"nodeID":")" + s.denoiserNode.string() + "\"}";
    const std::uint64_t noiseRequest = s.app->send(Op::noiseStatus, Bytes(status.begin(), status.end()), s.epoch);
    ASSERT_EQ(answerPhases(answers(s, noiseRequest, 1)).front(), Phase::submitted) << s.describe();
    const auto noiseAnswers = answers(s, noiseRequest, 2);
    TAKE_SKIP_IF_FAULTED(s);
    EXPECT_EQ(answerPhases(gainAnswers), (std::vector<Phase>{Phase::submitted, Phase::accepted}));
    EXPECT_EQ(answerPhases(noiseAnswers), (std::vector<Phase>{Phase::submitted, Phase::accepted}));

    // A failed take still needs its takeStop: "finished" is sent under that request's id, which
    // the envelope check compares.
    const auto stop = s.stopTake(*take);
    const auto finished = s.awaitPhase(take->takeID(), vl::kTakePhaseFinished);
    ASSERT_TRUE(finished) << s.describe();
    expectReplyEnvelopes(s, s.replies(take->takeID()), prepare, stop.request);
    expectConsecutiveEvents(s);
}

TEST(TakeRelayRecord, AKilledHelperLeavesATakeOfNoFramesThatALaterSessionReplaces) {
    TAKE_REQUIRE_SNDFILE();
    std::string directory;
    // The directory outlives the first take, whatever ends the test.
    struct RemoveAtEnd {
        // A reference, because the path is filled in later. If the test ends before that, it is
        // empty and nothing is removed. The later session is declared after this guard and so
        // destroyed before it, which means its helper is gone when the directory is deleted.
        const std::string& path;
        ~RemoveAtEnd() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } removeAtEnd{directory};
    {
        TakeSession s;
        ASSERT_TRUE(s.start({.rate = 48000, .channels = kStereo}));
        TAKE_SKIP_IF_FAULTED(s);
        AppTake* take = s.newTake();
        ASSERT_TRUE(take);
        // Without this the take would remove its directory at the end of the inner scope, and the
        // second session would have nothing to replace.
        take->setKeepDirectory(true);
        directory = take->directory();
        s.prepare(*take, kStereo);
        ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
        s.awaitProgress(take->takeID(), kRecordFrames / 4);
        TAKE_SKIP_IF_FAULTED(s);
        ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseProgress)) << s.describe();
        // SIGKILL cannot be caught, so the helper gets no chance to complete the file.
        s.app->signal(SIGKILL);
        // Signal 9 shows as exit code 137. Waiting for the exit also ensures that the file is no
        // longer being written when it is read.
        ASSERT_EQ(s.waitExit(), 128 + SIGKILL);

        const TakeFile file = readTakeFile(take->recordedFile());
        ASSERT_TRUE(file.opened);
        // Progress had already reported frames, yet the interrupted file opens and holds none. The
        // player must refuse it with an error.
        EXPECT_EQ(file.frames, 0);
        std::int32_t error = 0;
        VLPairPlayback* player = vl_pair_playback_load(take->recordedFile().c_str(), &error);
        EXPECT_EQ(player, nullptr);
        // Reached with a player only if the expectation above failed; it is then still released.
        if (player) vl_pair_playback_destroy(player);
        EXPECT_NE(error, 0);
    }

    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = kStereo}));
    TAKE_SKIP_IF_FAULTED(s);
    std::string why;
    AppTake* replacement = s.newTake({.directory = directory}, &why);
    ASSERT_TRUE(replacement) << why;
    // `replace` is true because the killed take's file is still in the directory; unconfirmed, the
    // prepare would be answered "failed" as in the test before.
    const Recorded r = recordTake(s, *replacement, kRecordFrames / 4, true);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(r.finished) << s.describe();
    EXPECT_EQ(r.finished->body.code, 0);
    const TakeFile file = readTakeFile(replacement->recordedFile());
    EXPECT_EQ(static_cast<std::uint64_t>(file.frames), r.finished->body.frames);
    // More than zero frames shows that the file read here is the new take and not the empty one
    // left behind.
    EXPECT_GT(file.frames, 0);
    expectConsecutiveEvents(s);
}

}  // namespace
