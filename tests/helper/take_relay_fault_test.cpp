// A take through the real helper executable when its microphone faults while it
// records: the driver process killed, the device stalled, the device gone (stopped as
// a source loss, or with a bare stop). The session's stop finishes the take before
// its final, a takeStop sent after the fault is answered "finished" under its own id,
// and the file holds at least every frame reported, its header counting its data.
#include "take_relay_support.h"

#include <csignal>
#include <regex>


namespace {

using namespace taketest;

enum class Cause { driverKilled, deviceStalled, deviceVanished };
enum class Stop { plain, sourceLoss };

struct FaultCase {
    const char* name;
    Cause cause;
    Stop stop;
    bool takeStop;  // the app stops the take after the fault, before the session
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The pid of the helper's driver process, from the scripting channel.
pid_t driverPID(TakeSession& s) {
    const std::string answer = s.app->script("lookup").value_or("");
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex(" pid=([0-9]+)"))) return 0;
    return static_cast<pid_t>(std::stol(m[1].str()));
}

class TakeRelayFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TakeRelayFault, TheSessionStopFinishesTheTakeWithEveryReportedFrame) {
    TAKE_REQUIRE_SNDFILE();
    const FaultCase& c = GetParam();
    TakeSession s;
    ASSERT_TRUE(s.start({.rate = 48000, .channels = 2}));
    TAKE_SKIP_IF_FAULTED(s);
    const pid_t driver = driverPID(s);
    ASSERT_GT(driver, 0);
    std::uint64_t prepare = 0;
    AppTake* take = s.handOffTake(2, &prepare);
    ASSERT_TRUE(take) << s.describe();
    s.awaitProgress(take->takeID(), 4800);
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_TRUE(s.lastReply(take->takeID(), vl::kTakePhaseProgress)) << s.describe();

    // The fault this test is about.
    switch (c.cause) {
        case Cause::driverKilled:
            ASSERT_EQ(::kill(driver, SIGKILL), 0);
            break;
        case Cause::deviceStalled:
            ASSERT_EQ(s.app->script(std::string("stall ") + kInput + " 1"), std::optional<std::string>("ok"));
            break;
        case Cause::deviceVanished:
            ASSERT_EQ(s.app->script(std::string("vanish ") + kInput), std::optional<std::string>("ok"));
            break;
    }
    s.readUntil([&] { return s.faulted(); }, 10s);
    ASSERT_TRUE(s.faulted()) << s.describe();
    EXPECT_EQ(s.count(Op::fault), 1u);
    const std::uint64_t reported = s.lastReply(take->takeID(), vl::kTakePhaseProgress)->body.frames;

    std::optional<TakeSession::Stop> takeStop;
    if (c.takeStop) takeStop = s.stopTake(*take);
    vl::HelperSourceLossStop loss;
    loss.oldObjectID = s.app->identity().sourceObjectID;
    loss.snapshotSerial = 1;
    loss.runtimeGeneration = s.app->identity().generation;
    const std::uint64_t stop =
        c.stop == Stop::sourceLoss ? s.app->send(Op::stop, vl::encodeRecord(loss)) : s.app->send(Op::stop);
    s.readUntil([&] { return s.count(Op::final) > 0; });
    const auto final = s.lastOf(Op::final);
    ASSERT_TRUE(final) << s.describe();
    EXPECT_EQ(final->requestID, stop);

    // The takeStop is answered "finished" under its own id, before the final; nothing
    // under it says "failed".
    const auto finished = s.lastReply(take->takeID(), vl::kTakePhaseFinished);
    if (takeStop) {
        ASSERT_TRUE(finished) << s.describe();
        EXPECT_LT(*finished->envelope.eventSequence, *final->eventSequence);
        expectReplyEnvelopes(s, s.replies(take->takeID()), prepare, takeStop->request);
    } else {
        EXPECT_FALSE(finished) << s.describe();
    }
    for (const auto& r : s.replies(take->takeID())) {
        EXPECT_NE(r.body.phase, vl::kTakePhaseFailed) << s.describe();
    }

    // The file: every reported frame, and a header that counts exactly the data.
    const TakeFile file = readTakeFile(take->recordedFile());
    ASSERT_TRUE(file.opened) << take->recordedFile();
    EXPECT_EQ(file.channels, 4);
    EXPECT_GE(static_cast<std::uint64_t>(file.frames), reported);
    if (finished) {
        EXPECT_EQ(finished->body.frames, static_cast<std::uint64_t>(file.frames));
    }
    expectPlayerAcceptsWhole(take->recordedFile(), file.frames);

    s.app->send(Op::finalAck);
    EXPECT_EQ(s.waitExit(), 0);
    expectConsecutiveEvents(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeRelayFault,
    ::testing::Values(FaultCase{"DriverKilledThenTakeStop", Cause::driverKilled, Stop::plain, true},
                      FaultCase{"DriverKilled", Cause::driverKilled, Stop::plain, false},
                      FaultCase{"DeviceStalledThenTakeStop", Cause::deviceStalled, Stop::plain, true},
                      FaultCase{"DeviceVanishedSourceLossStop", Cause::deviceVanished, Stop::sourceLoss, true},
                      FaultCase{"DeviceVanishedBareStop", Cause::deviceVanished, Stop::plain, false},
                      FaultCase{"DeviceVanishedThenTakeStopBareStop", Cause::deviceVanished, Stop::plain, true}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
