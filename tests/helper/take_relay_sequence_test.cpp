// The replies one take gets through the real helper executable, by situation: a file
// set-up that fails, a stop while the app still holds the directory back, a stop
// right after "active", and a writer that reaches its frame limit. Each row gives the
// phases in order and the numbers of the replies that matter.
#include "take_relay_support.h"

#include <regex>

#include "native/pair_writer.h"
#include "tests/native/caf_take_support.h"

namespace {

using namespace taketest;

enum class StopAt {
    afterFailed,    // a take already in the directory and no confirmation
    heldBack,       // takeStop before the descriptor is sent
    afterActive,    // takeStop right after "active"
    afterEnded,     // takeStop after the writer ended on its own
};

struct Triple {
    std::uint64_t frames;
    std::uint32_t state;
    std::int32_t code;
};

struct SequenceCase {
    const char* name;
    std::uint32_t channels;
    StopAt stopAt;
    const char* phases;                  // a regular expression over the phases
    std::optional<Triple> failed;        // the "failed" reply, when one is expected
    std::optional<Triple> ended;         // the "ended" reply; frames 0 means "any"
    std::optional<Triple> finished;      // exact; absent: code 0 and the file's frames
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class TakeRelaySequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(TakeRelaySequence, RepliesInOrder) {
    const SequenceCase& c = GetParam();
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = c.channels}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    if (c.stopAt == StopAt::afterFailed) {
        ASSERT_EQ(vltest::writeTake(take->directoryFD(), c.channels, 480), 0);
    }

    const std::uint64_t prepare = s.prepare(*take, c.channels);
    TakeSession::Stop stop;
    switch (c.stopAt) {
        case StopAt::afterFailed:
            ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
            s.awaitPhase(take->takeID(), vl::kTakePhaseFailed);
            TAKE_SKIP_IF_FAULTED(s);
            ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseFailed)) << s.describe();
            break;
        case StopAt::heldBack:
            stop = s.stopTake(*take);
            ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
            break;
        case StopAt::afterActive:
            ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
            s.awaitPhase(take->takeID(), vl::kTakePhaseActive);
            TAKE_SKIP_IF_FAULTED(s);
            ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseActive)) << s.describe();
            break;
        case StopAt::afterEnded:
            ASSERT_EQ(s.sendDescriptor(*take), vl::kTakeSendOK);
            // The writer's limit is 15 s of audio at 8 channels.
            s.awaitPhase(take->takeID(), vl::kTakePhaseEnded, 90s);
            TAKE_SKIP_IF_FAULTED(s);
            ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseEnded)) << s.describe();
            break;
    }
    if (c.stopAt != StopAt::heldBack) stop = s.stopTake(*take);
    const auto finished = s.awaitPhase(take->takeID(), vl::kTakePhaseFinished);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(finished) << s.describe();

    const std::string phases = s.phases(take->takeID());
    EXPECT_TRUE(std::regex_match(phases, std::regex(c.phases))) << phases;
    expectReplyEnvelopes(s, s.replies(take->takeID()), prepare, stop.request);
    auto expectTriple = [](const HelperPairedReply& r, const Triple& t) {
        if (t.frames != 0 || r.phase != vl::kTakePhaseEnded) {
            EXPECT_EQ(r.frames, t.frames) << r.phase;
        }
        EXPECT_EQ(r.state, t.state) << r.phase;
        EXPECT_EQ(r.code, t.code) << r.phase;
    };
    if (c.failed) expectTriple(s.lastReply(take->takeID(), vl::kTakePhaseFailed)->body, *c.failed);
    if (c.ended) {
        for (const auto& r : s.replies(take->takeID())) {
            if (r.body.phase == vl::kTakePhaseEnded) expectTriple(r.body, *c.ended);
        }
    }
    if (c.finished) {
        expectTriple(finished->body, *c.finished);
    } else {
        EXPECT_EQ(finished->body.code, 0);
#ifdef VL_HAVE_SNDFILE
        const TakeFile file = readTakeFile(take->recordedFile());
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.channels, static_cast<int>(2 * c.channels));
        EXPECT_EQ(static_cast<std::uint64_t>(file.frames), finished->body.frames);
#endif
        if (c.stopAt == StopAt::afterEnded) {
            EXPECT_EQ(finished->body.frames, vl_pair_max_frames(c.channels));
        }
    }
    expectConsecutiveEvents(s);
    EXPECT_FALSE(s.app->ended());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeRelaySequence,
    ::testing::Values(
        SequenceCase{"FileSetUpFailed", 2, StopAt::afterFailed, "failed finished", Triple{0, 0, 5}, std::nullopt,
                     Triple{0, 4, 0}},
        SequenceCase{"StopWhileTheDescriptorIsHeldBack", 2, StopAt::heldBack, "finished", std::nullopt, std::nullopt,
                     Triple{0, 4, 0}},
        SequenceCase{"StopRightAfterActive", 2, StopAt::afterActive, "active( progress)*( ended)? finished",
                     std::nullopt, Triple{0, 4, 0}, std::nullopt},
        SequenceCase{"FrameLimitAtEightChannels", 8, StopAt::afterEnded, "active( progress)* ended finished",
                     std::nullopt, Triple{0, 1, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
