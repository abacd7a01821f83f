// Stopping a session of the real helper executable while it has a take: a recording
// take is finished before `final` (a complete, readable file), a take still waiting
// for its directory gets `final` at once, and a session whose app neither sends the
// directory nor acknowledges the final still ends.
#include "take_relay_support.h"


#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using namespace taketest;

vl::HelperFinalBody finalBody(const HelperEnvelope& e) { return vl::decodeRecord<vl::HelperFinalBody>(*e.body); }

class TakeRelayStop : public ::testing::TestWithParam<Op> {};

TEST_P(TakeRelayStop, ARecordingTakeIsFinishedBeforeTheFinal) {
    TAKE_REQUIRE_SNDFILE();
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.handOffTake();
    ASSERT_TRUE(take) << s.describe();
    s.awaitProgress(take->takeID(), 9600);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseProgress)) << s.describe();

    const std::uint64_t stop = s.app->send(GetParam());
    s.readUntil([&] { return s.count(Op::final) > 0 || s.faulted(); });
    TAKE_SKIP_IF_FAULTED(s);
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->requestID, stop);
    EXPECT_TRUE(finalBody(*final).shutdownConfirmed);
    // The stop finishes the take itself: progress and at most one "ended", no "finished".
    const std::string phases = s.phases(take->takeID());
    EXPECT_EQ(phases.find("finished"), std::string::npos) << phases;
    EXPECT_EQ(phases.find("failed"), std::string::npos) << phases;
    EXPECT_EQ(phases.find("ended"), phases.rfind("ended")) << phases;

    // Complete and readable by the time `final` came: every frame reported.
    const TakeFile file = readTakeFile(take->recordedFile());
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.channels, 4);
    EXPECT_GE(static_cast<std::uint64_t>(file.frames), s.lastReply(take->takeID(), vl::kTakePhaseProgress)->body.frames);
    expectPlayerAcceptsWhole(take->recordedFile(), file.frames);
    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

INSTANTIATE_TEST_SUITE_P(StopOrCancel, TakeRelayStop, ::testing::Values(Op::stop, Op::cancel),
                         [](const ::testing::TestParamInfo<Op>& info) {
                             return std::string(vl::helperOperationRawValue(info.param));
                         });

TEST(TakeRelayStopHeldBack, AStopWhileTheDirectoryIsHeldBackGetsItsFinalAtOnce) {
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    s.prepare(*take, 2);
    // The helper waits up to 3 s for the directory; the final does not wait for it.
    const std::uint64_t stop = s.app->send(Op::stop);
    s.readUntil([&] { return s.count(Op::final) > 0; });
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->requestID, stop);
    EXPECT_FALSE(finalBody(*final).shutdownConfirmed);
    EXPECT_FALSE(finalBody(*final).sourceLossAccepted.value_or(false));
    EXPECT_EQ(s.takeReplyCount(), 0u);
    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

TEST(TakeRelayStopHeldBack, NoDirectoryAndNoFinalAckStillEndTheHelper) {
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    s.prepare(*take, 2);
    s.app->send(Op::stop);
    s.readToEnd();
    const int code = s.waitExit();
    // The hand-off's 3 s or the stop watchdog's 2 s, whichever ends it first.
    EXPECT_TRUE(code == vl::kTakeHandoffExitCode || code == 76) << code;
    EXPECT_TRUE(directoryEntries(take->directory()).empty());
}

// Places the session's stop at one take step of the helper started next: the helper
// creates the mark file when it reaches the step and holds it until a stop is admitted.
struct HeldTakeStep {
    explicit HeldTakeStep(const char* step) : mark(std::filesystem::temp_directory_path() /
                                                  ("vl-take-hold-" + std::to_string(::getpid()) + "-" + step)) {
        std::filesystem::remove(mark);
        ::setenv("VL_HELPER_TAKE_HOLD", step, 1);
        ::setenv("VL_HELPER_TAKE_HOLD_MARK", mark.c_str(), 1);
    }
    ~HeldTakeStep() {
        ::unsetenv("VL_HELPER_TAKE_HOLD");
        ::unsetenv("VL_HELPER_TAKE_HOLD_MARK");
        std::filesystem::remove(mark);
    }
    // Reads events until the helper holds the step (or the session faulted).
    bool reached(TakeSession& s) {
        s.readUntil([&] { return std::filesystem::exists(mark) || s.faulted(); });
        return std::filesystem::exists(mark);
    }
    const std::filesystem::path mark;
};

// The app stops the take and at once the session, which overtakes the takeStop (or
// comes between its check and its detach): the session's own stop finishes the take,
// answers the takeStop "finished" before its final, and finalAck ends with 0.
class TakeRelayStopAfterTakeStop : public ::testing::TestWithParam<const char*> {};

TEST_P(TakeRelayStopAfterTakeStop, ASessionStopRightBehindATakeStopStillGetsItsFinal) {
    TAKE_REQUIRE_SNDFILE();
    TakeSession s;
    HeldTakeStep held(GetParam());
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.handOffTake();
    ASSERT_TRUE(take) << s.describe();
    s.awaitProgress(take->takeID(), 4800);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseProgress)) << s.describe();

    const auto takeStop = s.stopTake(*take);
    // Held before its check, the takeStop is overtaken; held after it, the stop comes
    // between the check and the detach.
    const bool reached = held.reached(s);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(reached) << s.describe();
    const std::uint64_t stop = s.app->send(Op::stop);
    s.readUntil([&] { return s.count(Op::final) > 0 || s.faulted(); });
    TAKE_SKIP_IF_FAULTED(s);
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final) << s.describe();
    EXPECT_EQ(final->requestID, stop);
    const auto finished = s.lastReply(take->takeID(), vl::kTakePhaseFinished);
    ASSERT_TRUE(finished) << s.describe();
    EXPECT_EQ(finished->envelope.operation, Op::takeStop);
    EXPECT_EQ(finished->envelope.requestID, takeStop.request);
    EXPECT_LT(*finished->envelope.eventSequence, *final->eventSequence);
    const TakeFile file = readTakeFile(take->recordedFile());
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(finished->body.frames, static_cast<std::uint64_t>(file.frames));
    EXPECT_GE(static_cast<std::uint64_t>(file.frames), s.lastReply(take->takeID(), vl::kTakePhaseProgress)->body.frames);
    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

INSTANTIATE_TEST_SUITE_P(HeldAt, TakeRelayStopAfterTakeStop, ::testing::Values("takeStopCheck", "takeStopDetach"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A stop admitted between the check that the prepared take is still current and its
// attach: the attach is not made, the session's stop finishes the take (no frames)
// and sends its final.
TEST(TakeRelayStopBeforeAttach, AStopBetweenTheCheckAndTheAttachLeavesTheTakeToTheSessionStop) {
    TakeSession s;
    HeldTakeStep held("attach");
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.handOffTake();
    ASSERT_TRUE(take) << s.describe();
    const bool reached = held.reached(s);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(reached) << s.describe();
    const std::uint64_t stop = s.app->send(Op::stop);
    s.readUntil([&] { return s.count(Op::final) > 0; });
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final) << s.describe();
    EXPECT_EQ(final->requestID, stop);
    EXPECT_EQ(s.takeReplyCount(), 0u) << s.describe();
    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

// A helper held still while its take records misses its delivery deadline and reports
// the fault. The app's takeStop after it must not end the session: the session's stop
// finishes the take, sends its final and finalAck ends the process with 0; the file is
// either whole or holds no frames, never damaged.
TEST(TakeRelayStopAfterFault, ATakeStopAfterAFaultLeavesTheTakeToTheSessionStop) {
    TAKE_REQUIRE_SNDFILE();
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.handOffTake();
    ASSERT_TRUE(take) << s.describe();
    s.awaitProgress(take->takeID(), 4800);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseProgress)) << s.describe();

    constexpr auto kStall = std::chrono::milliseconds(400);  // far beyond the delivery deadline
    ASSERT_EQ(::kill(s.app->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(kStall);
    ASSERT_EQ(::kill(s.app->pid(), SIGCONT), 0);
    s.readUntil([&] { return s.faulted(); }, 10s);
    ASSERT_TRUE(s.faulted()) << "a 400 ms stall brought no fault: " << s.describe();
    // The stall's own fault is what the test asked for; any other fails it.
    VL_END_ON_LIVE_FAULT(s.fault(), vltest::isStallFault);

    s.stopTake(*take);
    const std::uint64_t stop = s.app->send(Op::stop);
    s.readUntil([&] { return s.count(Op::final) > 0; });
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final) << s.describe();
    EXPECT_EQ(final->requestID, stop);
    const TakeFile file = readTakeFile(take->recordedFile());
    ASSERT_TRUE(file.opened);
    if (file.frames > 0) expectPlayerAcceptsWhole(take->recordedFile(), file.frames);
    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

}  // namespace
