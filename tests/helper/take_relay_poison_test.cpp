// Take messages the real helper executable must refuse: each poisons the session
// (no reply to it, the link closes, exit 77). And hand-offs the helper itself refuses
// when a sender skips the app's own checks: the process ends with 87, without a
// reply and without a take file.
#include "take_relay_support.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace taketest;

// Records until "active"; false when the session faulted or no "active" came.
bool recordUntilActive(TakeSession& s, const AppTake& take) {
    // The prepare goes first, since it tells the helper what to expect from the hand-off that
    // follows. Its request id is not needed here.
    s.prepare(take, 2);
    if (s.sendDescriptor(take) != vl::kTakeSendOK) return false;
    return s.awaitPhase(take.takeID(), vl::kTakePhaseActive).has_value();
}

// One row of the table: how the session is set up, whether start waits for it to be ready, and the
// step that offends.
struct PoisonCase {
    const char* name;
    SessionSetup setup;
    bool ready = true;
    // Acts on the ready session; returns the offending request id (0: the row could
    // not get there, which fails the test unless the session faulted).
    std::function<std::uint64_t(TakeSession&, AppTake&)> act;
};
// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const PoisonCase& c, std::ostream* os) { *os << c.name; }

class TakeRelayPoison : public ::testing::TestWithParam<PoisonCase> {};

// The row sends its offending message, then the link is read until it closes. Earlier requests may
// have been answered properly, so silence is required only for the id that the row returns.
TEST_P(TakeRelayPoison, PoisonsWithoutAReply) {
    const PoisonCase& c = GetParam();
    TakeSession s;
    ASSERT_TRUE(s.start(c.setup, c.ready));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    const std::uint64_t offending = c.act(s, *take);
    // This check comes before the one for 0, because a row also returns 0 when the session faulted
    // on the way, and that is a skip and not a failure.
    TAKE_SKIP_IF_FAULTED(s);
    ASSERT_NE(offending, 0u) << s.describe();
    s.readToEnd();
    TAKE_SKIP_IF_FAULTED(s);
    EXPECT_TRUE(s.app->ended());
    EXPECT_FALSE(s.anyEventFor(offending));
    // A poisoned session does not go through the orderly ending, so there is no final to
    // acknowledge before the exit.
    EXPECT_EQ(s.count(Op::final), 0u);
    EXPECT_EQ(s.waitExit(), kPoisonedExit);
    expectConsecutiveEvents(s);
}

const SessionSetup kStereoSession{.rate = 48000, .channels = 2};
const SessionSetup kDenoiserSession{.rate = 48000, .channels = 2, .gainDB = 0, .denoiser = true};
// Used with ready set to false: without the grant, waiting for ready in start would not succeed.
const SessionSetup kUngranted{.rate = 48000, .channels = 2, .answerGrant = false};

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeRelayPoison,
    ::testing::Values(
        PoisonCase{"ChannelsOtherThanTheMeasuredCount", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) { return s.prepare(take, 1); }},
        PoisonCase{"PrepareWhileASelectionAwaitsItsContinuation", kDenoiserSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       const std::string json =
                           R"({"nodeID":")" + s.denoiserNode.string() + R"(","selectionEpoch":1})";
                       s.app->send(Op::selection, Bytes(json.begin(), json.end()), s.epoch);
                       // The prepare must arrive while the continuation is still owed, so the row
                       // waits until the helper asks for it and then deliberately does not answer.
                       s.readUntil([&] { return s.count(Op::continuationNeeded) > 0 || s.faulted(); });
                       if (s.count(Op::continuationNeeded) == 0) return 0;
                       return s.prepare(take, 2);
                   }},
        PoisonCase{"SecondPrepareWhileATakeExists", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       // The first take has to be active, otherwise the second prepare would not
                       // meet an existing take.
                       if (!recordUntilActive(s, take)) return 0;
                       AppTake* second = s.newTake();
                       return s.prepare(*second, 2);
                   }},
        PoisonCase{"PrepareBeforeReady", kUngranted, false,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       // No grant is sent: the session cannot be ready.
                       s.readUntil([&] { return s.count(Op::measurement) > 0 || s.faulted(); });
                       if (s.count(Op::measurement) == 0) return 0;
                       if (s.epoch == 0) s.epoch = 1;
                       return s.prepare(take, 2);
                   }},
        PoisonCase{"SecondTakeStop", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       if (!recordUntilActive(s, take)) return 0;
                       // This first stop is valid and may be answered, so its id is dropped; the
                       // row returns the id of the repeat.
                       s.stopTake(take);
                       return s.stopTake(take).request;
                   }},
        PoisonCase{"TakeStopForAnotherTake", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       if (!recordUntilActive(s, take)) return 0;
                       AppTake* other = s.newTake();
                       // The other take was created on the app's side but never prepared, so the
                       // stop names a take that the helper is not recording.
                       return s.stopTake(*other).request;
                   }},
        PoisonCase{"TakeStopWithItsOwnIdAsWitness", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       if (!recordUntilActive(s, take)) return 0;
                       // The id is fetched beforehand because the same number has to go into both
                       // the envelope and the body as witness.
                       const std::uint64_t id = s.app->nextRequestID();
                       return s.sendWithID(Op::takeStop, id, take.stopBody(id));
                   }},
        PoisonCase{"NextRequestNotAboveTheWitness", kStereoSession, true,
                   [](TakeSession& s, AppTake& take) -> std::uint64_t {
                       if (!recordUntilActive(s, take)) return 0;
                       // Above the stop's own id but not above its witness.
                       const auto stop = s.stopTake(take, 4);
                       const std::string json = R"({"nodeID":")" + s.gainNode.string() +
                                                R"(","key":"gainDB","value":-3})";
                       // If the stop went out as 10, this parameter carries 12. That is higher
                       // than the last id sent, yet not above the witness, so rising ids alone are
                       // not enough once a takeStop has named one.
                       return s.sendWithID(Op::parameter, stop.request + 2, Bytes(json.begin(), json.end()));
                   }}),
    [](const ::testing::TestParamInfo<PoisonCase>& info) { return std::string(info.param.name); });

// ---- hand-offs the helper refuses ----

enum class BadSender { wrongNonce, openDirectory, notTheParent };

struct HandoffCase {
    const char* name;
    BadSender sender;
};
void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class TakeRelayHandoffRefused : public ::testing::TestWithParam<HandoffCase> {};

// Each sender breaks one condition of the hand-off. The refusal shows in the helper's exit code,
// the missing replies and the empty take directory, not in the sender's own result.
TEST_P(TakeRelayHandoffRefused, EndsTheHelperWith87) {
    TakeSession s;
    ASSERT_TRUE(s.start(kStereoSession));
    TAKE_SKIP_IF_FAULTED(s);
    AppTake* take = s.newTake();
    ASSERT_TRUE(take);
    // A local copy of the prepare's facts. Changing it alters what the sender presents, while
    // s.prepare tells the helper the take's own values.
    vl::HelperPairedPrepare facts = take->prepare(2, false);
    const vl::Uuid epoch = s.app->identity().helperEpoch;

    switch (GetParam().sender) {
        case BadSender::wrongNonce: {
            s.prepare(*take, 2);
            // Exclusive or with a nonzero value is certain to change the byte, so the nonce
            // differs from the prepared one whatever it was.
            facts.nonce[0] ^= 0x5A;
            EXPECT_TRUE(rawHandoff(take->listenSocket(), take->directoryFD(), facts, epoch));
            break;
        }
        case BadSender::openDirectory:
            // Mode 0755 lets group and others read and enter the directory. It is set before the
            // prepare, so the helper finds it open however early it looks.
            ASSERT_EQ(::chmod(take->directory().c_str(), 0755), 0);
            s.prepare(*take, 2);
            EXPECT_TRUE(rawHandoff(take->listenSocket(), take->directoryFD(), facts, epoch));
            break;
        case BadSender::notTheParent: {
            // Another process of the same user listens and sends everything right.
            facts.socketPath = take->socketPath() + "n";
            // The child reports through this pipe whether it is listening, so the prepare is not
            // sent before there is a socket to connect to.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t helper = s.app->pid();
            // The child is a sibling of the helper, not its parent. The nonce, epoch and file
            // facts are all the right ones, which leaves the sender's process as the reason for
            // refusal.
            const pid_t child = ::fork();
            if (child == 0) {
                const int listener = vl::vl_take_listen(facts.socketPath.c_str());
                const char c = listener >= 0 ? 'l' : 'x';
                // Leaves through _exit on both paths, so the forked copy does not run the test's
                // destructors or go on with the remaining tests.
                if (::write(ready[1], &c, 1) != 1 || listener < 0) ::_exit(2);
                vl::withTakeWire(facts, epoch, [&](const std::uint8_t* t, const std::uint8_t* e, const std::uint8_t* n) {
                    return vl::vl_take_send(listener, helper, take->directoryFD(), t, e, n, facts.device, facts.inode);
                });
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            char c = 0;
            ASSERT_EQ(::read(ready[0], &c, 1), 1);
            ::close(ready[0]);
            ::close(ready[1]);
            ASSERT_EQ(c, 'l');
            // Sent by hand because s.prepare would name the take's own socket; this one must carry
            // the changed path.
            s.sendWithID(Op::takePrepare, s.app->nextRequestID(), *vl::encodeRecord(facts));
            // The wait only reaps the child. Its status is not checked, since the helper's exit
            // code below decides the test.
            int status = 0;
            ::waitpid(child, &status, 0);
            ::unlink(facts.socketPath.c_str());
            break;
        }
    }
    s.readToEnd();
    TAKE_SKIP_IF_FAULTED(s);
    EXPECT_EQ(s.waitExit(), vl::kTakeHandoffExitCode);
    EXPECT_EQ(s.takeReplyCount(), 0u);
    // An empty directory shows that the helper refused before it created a take file, not that it
    // wrote one and gave up.
    EXPECT_TRUE(directoryEntries(take->directory()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeRelayHandoffRefused,
                         ::testing::Values(HandoffCase{"WrongNonce", BadSender::wrongNonce},
                                           HandoffCase{"DirectoryNotPrivate", BadSender::openDirectory},
                                           HandoffCase{"SenderIsNotTheParent", BadSender::notTheParent}),
                         [](const ::testing::TestParamInfo<HandoffCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
