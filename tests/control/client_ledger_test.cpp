/*
 * Tests the ledger that lets one control request at a time be outstanding, and the value types it
 * works with. begin issues a request with a rising id and a deadline; receive, expire, retire or
 * transportFailed ends it as accepted, rejected or unknown. An unknown outcome from a missed
 * deadline leaves the ledger stuck, and retirement closes it for good. Much of the file checks
 * what must not happen: an ignored reply or a refused begin has to leave the pending request, the
 * state and the next id as they were. The last test covers the check against two threads inside
 * one control object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>

#include "control/control_ledger.h"
#include "control/owner_check.h"
#include "tests/control/client_fixture.h"

using namespace vltest;
using vl::ControlDisposition;
using vl::ControlLedger;
using vl::ControlOutcome;
using Kind = vl::ControlError::Kind;

namespace {

// The two spellings of "é": canonically equivalent, different bytes.
const std::string kPrecomposed = "Caf\xC3\xA9";
const std::string kDecomposed = "Cafe\xCC\x81";

TEST(ControlFence, ValidityAndConstruction) {
    struct Case {
        const char* what;
        std::function<void(ControlFence&)> change;
        bool valid;
    };
    // Each row starts from a valid fence and breaks or stretches one rule, with limits tried from
    // both sides: a source UID of 1,024 bytes passes and one of 1,025 does not.
    const Case cases[] = {
        {"as built", [](ControlFence&) {}, true},
        {"nil UUIDs are not checked", [](ControlFence& f) { f.outputID = f.helperEpoch = Uuid::nil(); }, true},
        {"source UID of 1,024 bytes", [](ControlFence& f) { f.sourceUID = std::string(1'024, 'u'); }, true},
        {"source UID of 1 byte", [](ControlFence& f) { f.sourceUID = "u"; }, true},
        {"version 2", [](ControlFence& f) { f.version = 2; }, false},
        {"version 0", [](ControlFence& f) { f.version = 0; }, false},
        {"empty source UID", [](ControlFence& f) { f.sourceUID.clear(); }, false},
        {"source UID of 1,025 bytes", [](ControlFence& f) { f.sourceUID = std::string(1'025, 'u'); }, false},
        {"source UID not UTF-8", [](ControlFence& f) { f.sourceUID = "mic\xC3"; }, false},
        {"source object 0 (no source)", [](ControlFence& f) { f.sourceObjectID = 0; }, false},
        {"generation 0", [](ControlFence& f) { f.generation = 0; }, false},
        {"configuration revision 0", [](ControlFence& f) { f.configurationRevision = 0; }, false},
        {"driver epoch 0", [](ControlFence& f) { f.driverEpoch = 0; }, false},
        {"peer pid 0", [](ControlFence& f) { f.peerPID = 0; }, false},
        {"peer pid -1", [](ControlFence& f) { f.peerPID = -1; }, false},
    };
    for (const auto& c : cases) {
        ControlFence fence = validFence();
        c.change(fence);
        EXPECT_EQ(fence.valid(), c.valid) << c.what;
        // The constructor applies the same rule as valid(), so a ledger can never hold an invalid
        // fence and the later tests need not consider one.
        const auto error = errorOf([&] { ControlLedger ledger(fence); });
        EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(Kind::invalid)) << c.what;
    }
}

TEST(ControlFence, EqualityIsFieldByFieldAndByteForByte) {
    // There is an entry for each field that validFence sets. A field added to the fence needs one
    // too, since a comparison that left it out would otherwise go unnoticed.
    const std::function<void(ControlFence&)> changes[] = {
        [](ControlFence& f) { f.version = 2; },
        [](ControlFence& f) { f.outputID = fixedUuid(0x11); },
        [](ControlFence& f) { f.sourceUID += "x"; },
        [](ControlFence& f) { f.sourceObjectID += 1; },
        [](ControlFence& f) { f.generation += 1; },
        [](ControlFence& f) { f.configurationRevision += 1; },
        [](ControlFence& f) { f.helperEpoch = fixedUuid(0x41); },
        [](ControlFence& f) { f.driverEpoch += 1; },
        [](ControlFence& f) { f.peerPID += 1; },
        // Canonically equivalent text, other bytes.
        [](ControlFence& f) { f.sourceUID = "AppleUSBAudioEngine:" + kDecomposed + ":1"; },
    };
    EXPECT_EQ(validFence(), validFence());
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        ControlFence other = validFence();
        // Each change is applied to a fresh copy, so a difference comes from that one field alone.
        changes[i](other);
        EXPECT_NE(other, validFence()) << "change " << i;
    }
}

// Errors are values: usable as set members and keys, equal exactly by kind.
TEST(ControlError, HashableByKind) {
    const Kind kinds[] = {Kind::invalid, Kind::busy, Kind::unknownPriorOutcome, Kind::retired, Kind::exhausted};
    std::unordered_set<vl::ControlError> seen;
    for (const Kind k : kinds) {
        // The second insert is refused only if the two separately built errors have equal hashes
        // and also compare equal. The size check afterwards shows that the five kinds stay
        // distinct.
        EXPECT_TRUE(seen.insert(vl::ControlError(k)).second);
        EXPECT_FALSE(seen.insert(vl::ControlError(k)).second);
        EXPECT_EQ(std::hash<vl::ControlError>{}(vl::ControlError(k)), std::hash<vl::ControlError>{}(vl::ControlError(k)));
    }
    EXPECT_EQ(seen.size(), std::size(kinds));
    EXPECT_EQ(seen.count(vl::ControlError::invalid()), 1u);
}

TEST(ControlOperation, Validity) {
    struct Case {
        const char* what;
        ControlOperation operation;
        bool valid;
    };
    // A volume must lie within 0 and 1 and is not clamped: 1.0000001 is refused. The NUL row
    // passes the length 5 explicitly, because a string built from the bare literal would stop
    // after "ga". The last row builds the state from a raw word, with revision 7 in the upper 32
    // bits, to get a value that is not a number beside a good revision.
    const Case cases[] = {
        {"plain key", gain(0.5), true},
        {"key of 64 bytes", gain(0.5, std::string(64, 'k')), true},
        {"key of 64 bytes in 32 two-byte characters", gain(0.5, [] {
             // Thirty-two copies of a two-byte character make 64 bytes, the longest key accepted
             // here.
             std::string k;
             for (int i = 0; i < 32; ++i) k += "\xC3\xA9";
             return k;
         }()), true},
        {"key of 65 bytes", gain(0.5, std::string(65, 'k')), false},
        {"empty key", gain(0.5, ""), false},
        {"key with a tab", gain(0.5, "ga\tin"), false},
        {"key with a zero-width joiner", gain(0.5, "ga\xE2\x80\x8Din"), false},
        {"key with a NUL", gain(0.5, std::string("ga\0in", 5)), false},
        {"key not UTF-8", gain(0.5, "gain\xFF"), false},
        {"NaN value", gain(kNaN), false},
        {"infinite value", gain(-kInfinity), false},
        {"volume 1.0", volume(1.0), true},
        {"volume 0", volume(0.0), true},
        {"volume 0.00001 (normalizes to 0)", volume(0.00001), true},
        {"volume 1.0000001", volume(1.0000001), false},
        {"volume -0.1", volume(-0.1), false},
        {"volume NaN", volume(kNaN), false},
        {"expected state of revision 0", volume(0.5, volumeState(0.5, 0)), false},
        {"expected state of epoch 0", volume(0.5, volumeState(0.5, 7, 0)), false},
        {"expected state holding NaN", volume(0.5, OutputVolumeState(kDriverEpoch, (7ull << 32) | 0x7FC00000u)),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.operation.valid(), c.valid) << c.what;
    // Shows why the tiny volume above is valid: it is rounded to 0, a value in range.
    EXPECT_EQ(OutputVolumeState::normalized(0.00001), 0.0);
}

TEST(ControlOperation, EqualityComparesKeysAsTextAndValuesNumerically) {
    // Keys compare as text, so both spellings of é are equal. The source UID of a fence does the
    // opposite and compares bytes.
    EXPECT_EQ(gain(0.5, kPrecomposed), gain(0.5, kDecomposed));
    EXPECT_EQ(gain(0.0), gain(-0.0));
    // NaN is unequal to itself, so an operation that holds one does not even equal an identical
    // operation.
    EXPECT_NE(gain(kNaN), gain(kNaN));
    EXPECT_NE(gain(0.5), gain(0.5, "gain", kOtherNode));
    EXPECT_NE(gain(0.5), volume(0.5));
    EXPECT_EQ(volume(0.5), volume(0.5));
    EXPECT_NE(volume(0.5, volumeState(0.5, 7)), volume(0.5, volumeState(0.5, 8)));
}

TEST(ControlLedger, IssuesRisingIdsFromOne) {
    ControlLedger ledger(validFence());
    EXPECT_EQ(ledger.state(), ControlLedger::State::idle);
    const auto first = ledger.begin(gain(0.25), 10.0, 2.0);
    // The deadline is the start time plus the timeout: 10.0 and 2.0 give 12.0.
    EXPECT_EQ(first, (vl::ControlRequest{validFence(), 1, gain(0.25), 12.0}));
    EXPECT_EQ(ledger.pending(), first);
    EXPECT_EQ(ledger.state(), ControlLedger::State::inFlight);
    // Request 1 has to be answered first, as a second begin would otherwise be refused as busy.
    ASSERT_TRUE(ledger.receive(rejected(1, -1), kPeerPID, 11.0));
    EXPECT_EQ(ledger.begin(gain(0.5), 11.0, 1.0).requestID, 2u);
}

TEST(ControlLedger, BeginRefusesInTheFixedOrder) {
    enum class Setup { idle, busy, stuck, retired, retiredInFlight };
    struct Case {
        Setup setup;
        std::uint64_t nextID;
        ControlOperation operation;
        std::optional<Kind> expected;
    };
    const auto invalidOp = gain(kNaN);
    // Several rows break more than one rule at once, and the error shows which check comes first:
    // retired, then unknownPriorOutcome, busy, invalid and last exhausted. For example, a NaN gain
    // with no ids left is invalid, not exhausted.
    const Case cases[] = {
        {Setup::retired, 1, invalidOp, Kind::retired},
        {Setup::retiredInFlight, 1, invalidOp, Kind::retired},
        {Setup::stuck, 1, invalidOp, Kind::unknownPriorOutcome},
        {Setup::busy, 1, invalidOp, Kind::busy},
        {Setup::idle, 1, invalidOp, Kind::invalid},
        {Setup::idle, kU64Max, invalidOp, Kind::invalid},
        {Setup::idle, kU64Max, gain(0.5), Kind::exhausted},
        {Setup::idle, kU64Max - 1, gain(0.5), std::nullopt},
        {Setup::busy, kU64Max, gain(0.5), Kind::busy},
        {Setup::retired, kU64Max, gain(0.5), Kind::retired},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ControlLedger ledger(validFence());
        // The set-ups other than idle and retired need a request in flight. Its deadline is 1.0,
        // which the expiry below hits exactly to make the ledger stuck.
        if (c.setup != Setup::idle && c.setup != Setup::retired) (void)ledger.begin(gain(0.1), 0.0, 1.0);
        if (c.setup == Setup::stuck) {
            ASSERT_TRUE(ledger.expire(1.0));
        }
        if (c.setup == Setup::retired || c.setup == Setup::retiredInFlight) (void)ledger.retire();
        // The id is set last, because with kU64Max already in place the begin of the set-up would
        // itself be refused.
        vl::ControlLedgerTestAccess::setNextID(ledger, c.nextID);
        // Taken after the set-up, so that the comparison below shows only what the refused begin
        // did.
        const auto pendingBefore = ledger.pending();
        const auto stateBefore = ledger.state();
        std::optional<vl::ControlRequest> issued;
        const auto error = errorOf([&] { issued = ledger.begin(c.operation, 5.0, 1.0); });
        EXPECT_EQ(error, c.expected) << "case " << i;
        if (c.expected) {
            EXPECT_EQ(ledger.pending(), pendingBefore) << "case " << i;
            EXPECT_EQ(ledger.state(), stateBefore) << "case " << i;
        } else {
            ASSERT_TRUE(issued) << "case " << i;
            // One row is accepted. It uses the last id that can be issued, so the next begin must
            // be refused even though the ledger is idle again.
            EXPECT_EQ(issued->requestID, kU64Max - 1);
            // The largest id is never issued.
            ASSERT_TRUE(ledger.receive(rejected(issued->requestID, 5), kPeerPID, 5.5));
            EXPECT_EQ(errorOf([&] { (void)ledger.begin(gain(0.5), 6.0, 1.0); }), Kind::exhausted);
            EXPECT_FALSE(ledger.pending());
        }
    }
}

TEST(ControlLedger, BeginChecksTimesAndTheVolumeEpoch) {
    struct Case {
        double now;
        double timeout;
        bool accepted;
    };
    // The timeout must be above 0 and at most 5 seconds, and the start time finite and not
    // negative. At 1e308 adding 5 does not change the double, so the deadline equals the start;
    // the request is accepted all the same, because the sum is still finite.
    const Case cases[] = {
        {0.0, 5.0, true},        {0.0, 5.000001, false}, {0.0, 0.0, false},      {0.0, kNaN, false},
        {0.0, -1.0, false},      {0.0, kInfinity, false}, {-0.5, 1.0, false},    {kInfinity, 1.0, false},
        {kNaN, 1.0, false},      {1e308, 5.0, true},     {0.0, 1e-9, true},
    };
    for (const auto& c : cases) {
        ControlLedger ledger(validFence());
        const auto error = errorOf([&] { (void)ledger.begin(gain(0.5), c.now, c.timeout); });
        EXPECT_EQ(error, c.accepted ? std::nullopt : std::optional(Kind::invalid)) << c.now << " + " << c.timeout;
        if (!c.accepted) {
            // The same ledger must still hand out id 1, which shows that the refusal neither took
            // an id nor left a request pending.
            EXPECT_EQ(ledger.begin(gain(0.5), 1.0, 1.0).requestID, 1u) << "a refusal used an id";
        }
    }
    ControlLedger ledger(validFence());
    // The expected state must belong to the fence's driver epoch. The operation does not know the
    // fence, so this is for begin to check and not for valid().
    EXPECT_EQ(errorOf([&] { (void)ledger.begin(volume(0.8, volumeState(0.5, 7, kDriverEpoch + 1)), 0, 1); }),
              Kind::invalid);
    EXPECT_EQ(errorOf([&] { (void)ledger.begin(volume(1.0000001), 0, 1); }), Kind::invalid);
    EXPECT_EQ(errorOf([&] { (void)ledger.begin(volume(-0.1), 0, 1); }), Kind::invalid);
    EXPECT_EQ(ledger.begin(volume(0.00001), 0, 1).operation, volume(0.00001));
}

// A ledger with parameter request 1 (gain "Café" = 0.25) pending until 12.0.
struct PendingParameter : ::testing::Test {
    // The ledger must stay declared first: the initialiser of request already calls begin on it.
    ControlLedger ledger{validFence()};
    vl::ControlRequest request = ledger.begin(gain(0.25, kPrecomposed), 10.0, 2.0);

    // A message that is ignored must leave the request itself untouched, not just the state.
    void expectStillPending(const char* what) {
        EXPECT_EQ(ledger.pending(), request) << what;
        EXPECT_EQ(ledger.state(), ControlLedger::State::inFlight) << what;
    }
};

TEST_F(PendingParameter, IgnoresRepliesThatDoNotAnswerIt) {
    ControlFence otherFence = validFence();
    otherFence.generation += 1;
    ControlFence equivalentUID = validFence();
    equivalentUID.sourceUID = "AppleUSBAudioEngine:" + kDecomposed + ":1";
    struct Case {
        const char* what;
        ControlReply reply;
        std::int32_t pid;
        double now;
    };
    // Apart from the pid and time rows, which carry a good reply, each row holds a reply that
    // fails to fit the request. All run against one ledger, so a row that wrongly ended the
    // request would also upset those after it. A NaN or infinite time makes the reply ignored
    // rather than late, since treating it as late would leave the ledger stuck for good.
    const Case cases[] = {
        {"another process", queued(1, 0.25, kPrecomposed), kPeerPID + 1, 11.0},
        {"another fence", reply(1, ControlReplyValue::Rejected{-5}, otherFence), kPeerPID, 11.0},
        {"canonically equivalent source UID", reply(1, ControlReplyValue::Rejected{-5}, equivalentUID), kPeerPID,
         11.0},
        {"another id", queued(2, 0.25, kPrecomposed), kPeerPID, 11.0},
        {"id 0", rejected(0, -5), kPeerPID, 11.0},
        {"largest id", rejected(kU64Max, -5), kPeerPID, 11.0},
        {"NaN time", rejected(1, -5), kPeerPID, kNaN},
        {"negative time", rejected(1, -5), kPeerPID, -1.0},
        {"infinite time", rejected(1, -5), kPeerPID, kInfinity},
        {"rejection code 0", rejected(1, 0), kPeerPID, 11.0},
        {"another node", queued(1, 0.25, kPrecomposed, kOtherNode), kPeerPID, 11.0},
        {"another key", queued(1, 0.25, "Cafe"), kPeerPID, 11.0},
        {"another value", queued(1, 0.5, kPrecomposed), kPeerPID, 11.0},
        {"NaN value", queued(1, kNaN, kPrecomposed), kPeerPID, 11.0},
        {"volume reply to a parameter", volumeAccepted(1, volumeState(0.25, 8)), kPeerPID, 11.0},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ledger.receive(c.reply, c.pid, c.now)) << c.what;
        expectStillPending(c.what);
    }
    // Asking too early or with a NaN time must not end the request either.
    EXPECT_FALSE(ledger.expire(11.999)) << "before the deadline";
    EXPECT_FALSE(ledger.expire(kNaN));
    expectStillPending("after early expire");
}

TEST_F(PendingParameter, QueuedReplyWithAnEquivalentKeyIsAccepted) {
    // The key in the answer may be spelt with other bytes, as operations compare keys as text. The
    // same difference in the source UID makes a reply count as belonging to another fence.
    const auto outcome = ledger.receive(queued(1, 0.25, kDecomposed), kPeerPID, 11.0);
    ASSERT_TRUE(outcome);
    // A queued reply only says that the worker took the value, so the disposition is unconfirmed
    // and both volume fields are empty.
    EXPECT_EQ(*outcome, (ControlOutcome::Accepted{request.operation, ControlDisposition::workerAcceptedUnconfirmed,
                                                   std::nullopt, std::nullopt}));
    EXPECT_FALSE(ledger.pending());
    EXPECT_EQ(ledger.state(), ControlLedger::State::idle);
    // The first answer cleared the pending request, so a duplicate finds nothing to answer and
    // cannot produce a second outcome.
    EXPECT_FALSE(ledger.receive(queued(1, 0.25, kDecomposed), kPeerPID, 11.0)) << "answered twice";
}

TEST_F(PendingParameter, RejectionEndsTheRequest) {
    const auto outcome = ledger.receive(rejected(1, -70109), kPeerPID, 11.0);
    ASSERT_TRUE(outcome);
    // The rejection code is passed on as it came.
    EXPECT_EQ(*outcome, (ControlOutcome::Rejected{request.operation, -70109}));
    // A rejection is a definite answer, so the next request can go out at the same moment, unlike
    // after an unknown outcome.
    EXPECT_EQ(ledger.begin(gain(0.3), 11.0, 1.0).requestID, 2u);
}

TEST_F(PendingParameter, ReplyAtTheDeadlineIsUnknownForGood) {
    // The reply fits the request in every way, but its time equals the deadline of 12.0, and from
    // there on even an acceptance counts as unknown.
    const auto outcome = ledger.receive(queued(1, 0.25, kPrecomposed), kPeerPID, 12.0);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ControlOutcome::Unknown{request.operation});
    EXPECT_TRUE(ledger.unknownPriorOutcome());
    EXPECT_EQ(ledger.state(), ControlLedger::State::stuck);
    // The request is no longer pending although its outcome is unknown. That is why a second
    // expire or receive has nothing to report.
    EXPECT_FALSE(ledger.pending());
    EXPECT_FALSE(ledger.expire(20.0));
    EXPECT_FALSE(ledger.receive(queued(1, 0.25, kPrecomposed), kPeerPID, 12.0));
    for (double now : {12.0, 100.0})
        EXPECT_EQ(errorOf([&] { (void)ledger.begin(gain(0.5), now, 1.0); }), Kind::unknownPriorOutcome);
    // Retiring a stuck ledger reports nothing more.
    EXPECT_FALSE(ledger.retire());
    // Retiring is still possible from the stuck state.
    EXPECT_TRUE(ledger.retired());
}

TEST_F(PendingParameter, ExpiresExactlyAtTheDeadline) {
    // The largest double below 12.0, so no earlier moment is left untested between this call and
    // the next.
    EXPECT_FALSE(ledger.expire(std::nextafter(12.0, 0.0)));
    const auto outcome = ledger.expire(12.0);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ControlOutcome::Unknown{request.operation});
    EXPECT_TRUE(ledger.unknownPriorOutcome());
}

TEST_F(PendingParameter, TransportFailureMakesItUnknownAndRetires) {
    // The request may or may not have taken effect, so its outcome is unknown. Both flags are set
    // afterwards, and begin reports retired because that check comes first.
    const auto outcome = ledger.transportFailed();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ControlOutcome::Unknown{request.operation});
    EXPECT_TRUE(ledger.retired());
    EXPECT_TRUE(ledger.unknownPriorOutcome());
    EXPECT_FALSE(ledger.pending());
    // The outcome is handed out once; a repeated failure returns nothing.
    EXPECT_FALSE(ledger.transportFailed());
    EXPECT_EQ(errorOf([&] { (void)ledger.begin(gain(0.5), 11.0, 1.0); }), Kind::retired);
}

TEST(ControlLedger, VolumeAcceptanceRule) {
    const auto e7 = volumeState(0.5, 7);
    const auto eMax = volumeState(0.5, kU32Max);
    struct Case {
        const char* what;
        OutputVolumeState expected;
        double requested;
        OutputVolumeState answer;
        bool accepted;
    };
    // An answer is accepted in two forms. Either the requested value is already in force and the
    // state comes back unchanged, or the revision is exactly one higher and holds the requested
    // value after normalization, as from 7 to 8 with 0.8. Revisions do not wrap: after the largest
    // one a step would give 0, which is refused.
    const Case cases[] = {
        {"one step to the new value", e7, 0.8, volumeState(0.8, 8), true},
        {"two steps", e7, 0.8, volumeState(0.8, 9), false},
        {"one step, old value", e7, 0.8, volumeState(0.5, 8), false},
        {"older revision", e7, 0.8, volumeState(0.8, 6), false},
        {"unchanged word for the value in force", e7, 0.5, e7, true},
        {"a step without a change", e7, 0.5, volumeState(0.5, 8), false},
        {"another epoch", volumeState(0.5, 7), 0.8, volumeState(0.8, 8, kDriverEpoch + 1), false},
        {"invalid answer", e7, 0.8, OutputVolumeState(kDriverEpoch, (8ull << 32) | 0x7FC00000u), false},
        {"answer of revision 0", e7, 0.8, volumeState(0.8, 0), false},
        {"requested value normalized to 0", e7, 0.00001, volumeState(0.0, 8), true},
        {"requested value as a 32-bit float", e7, 0.1, volumeState(0.1, 8), true},
        {"largest revision, unchanged word", eMax, 0.5, eMax, true},
        {"largest revision, wrapped step", eMax, 0.8, OutputVolumeState(kDriverEpoch, 0x3F4CCCCDull), false},
    };
    for (const auto& c : cases) {
        ControlLedger ledger(validFence());
        // Sent at 1.0 with 2 seconds to run, so the answer at 2.0 is in time and only its content
        // decides.
        const auto request = ledger.begin(volume(c.requested, c.expected), 1.0, 2.0);
        const auto outcome = ledger.receive(volumeAccepted(request.requestID, c.answer), kPeerPID, 2.0);
        EXPECT_EQ(outcome.has_value(), c.accepted) << c.what;
        if (!c.accepted) {
            // An answer that breaks the rule is ignored, not taken as a failure, so the request
            // can still be answered or expire.
            EXPECT_EQ(ledger.pending(), request) << c.what;
            continue;
        }
        // Nothing newer has been observed on this ledger, so the accepted and the current volume
        // are the same state.
        EXPECT_EQ(*outcome, (ControlOutcome::Accepted{request.operation, ControlDisposition::driverConfirmed,
                                                       c.answer, c.answer}))
            << c.what;
        EXPECT_EQ(ledger.latestVolume(), c.answer) << c.what;
    }
    // A parameter reply never answers a volume request.
    ControlLedger ledger(validFence());
    const auto request = ledger.begin(volume(0.8, e7), 1.0, 2.0);
    // The ignored reply must leave the request open, which the rejection with the same id then
    // shows by ending it.
    EXPECT_FALSE(ledger.receive(queued(request.requestID, 0.8), kPeerPID, 1.5));
    EXPECT_EQ(ledger.receive(rejected(request.requestID, -1), kPeerPID, 1.5),
              ControlOutcome(ControlOutcome::Rejected{request.operation, -1}));
}

TEST(ControlLedger, AcceptedVolumeReportsANewerStateAlreadySeen) {
    ControlLedger ledger(validFence());
    const auto request = ledger.begin(volume(0.8, volumeState(0.5, 7)), 1.0, 2.0);
    const auto newer = volumeState(0.3, 12);
    // A state of revision 12 is seen while the request is still waiting for its answer.
    ASSERT_TRUE(ledger.observeVolume(newer, kPeerPID, validFence()));
    // The answer is judged against the state the request expected, 7, and not against the 12 seen
    // since, so revision 8 is still accepted. The outcome then gives both: what the request
    // achieved and what is in force now. latestVolume must not fall back to 8.
    const auto outcome = ledger.receive(volumeAccepted(request.requestID, volumeState(0.8, 8)), kPeerPID, 1.5);
    ASSERT_TRUE(outcome && outcome->asAccepted());
    EXPECT_EQ(outcome->asAccepted()->acceptedVolume, volumeState(0.8, 8));
    EXPECT_EQ(outcome->asAccepted()->currentVolume, newer);
    EXPECT_EQ(ledger.latestVolume(), newer);
}

TEST(ControlLedger, ObserveVolumeKeepsTheNewestRevision) {
    ControlFence otherFence = validFence();
    // Only the process id inside the fence differs. The pid passed along with the state is the
    // right one, so it is the comparison of fences that refuses it.
    otherFence.peerPID += 1;
    ControlLedger ledger(validFence());
    const auto v5 = volumeState(0.4, 5);
    EXPECT_TRUE(ledger.observeVolume(v5, kPeerPID, validFence()));
    struct Case {
        const char* what;
        OutputVolumeState state;
        std::int32_t pid;
        ControlFence fence;
    };
    // The last four rows use revision 6, which would be new enough, so each is refused for the
    // fault in its name alone.
    const Case refused[] = {
        {"same revision", volumeState(0.9, 5), kPeerPID, validFence()},
        {"older revision", volumeState(0.9, 4), kPeerPID, validFence()},
        {"another process", volumeState(0.9, 6), kPeerPID + 1, validFence()},
        {"another fence", volumeState(0.9, 6), kPeerPID, otherFence},
        {"another epoch", volumeState(0.9, 6, kDriverEpoch + 1), kPeerPID, validFence()},
        {"invalid state", volumeState(1.5, 6), kPeerPID, validFence()},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(ledger.observeVolume(c.state, c.pid, c.fence)) << c.what;
        EXPECT_EQ(ledger.latestVolume(), v5) << c.what;
    }
    // A stuck ledger still follows the driver's volume.
    (void)ledger.begin(gain(0.5), 0.0, 1.0);
    ASSERT_TRUE(ledger.expire(1.0));
    // Revisions may skip ahead when observed, here from 5 straight to the largest. No higher one
    // exists, and an equal one is refused on the next line.
    EXPECT_TRUE(ledger.observeVolume(volumeState(0.9, kU32Max), kPeerPID, validFence()));
    EXPECT_FALSE(ledger.observeVolume(volumeState(0.1, kU32Max), kPeerPID, validFence()));
    // A retired one does not.
    EXPECT_FALSE(ledger.transportFailed());
    EXPECT_FALSE(ledger.observeVolume(volumeState(0.9, kU32Max), kPeerPID, validFence()));
}

TEST(ControlLedger, IdleTransportFailureRetiresQuietly) {
    // Both ways of closing an idle ledger must behave alike.
    for (bool useRetire : {false, true}) {
        ControlLedger ledger(validFence());
        EXPECT_FALSE(useRetire ? ledger.retire() : ledger.transportFailed());
        EXPECT_TRUE(ledger.retired());
        // No request was lost, so there is no unknown outcome; a ledger can be retired without
        // that flag.
        EXPECT_FALSE(ledger.unknownPriorOutcome());
        EXPECT_FALSE(ledger.observeVolume(volumeState(0.5, 1), kPeerPID, validFence()));
        EXPECT_EQ(errorOf([&] { (void)ledger.begin(gain(0.5), 0.0, 1.0); }), Kind::retired);
        // However late it is, nothing was pending and nothing can expire.
        EXPECT_FALSE(ledger.expire(1e9));
    }
}

}  // namespace

#ifndef NDEBUG
namespace {

// Debug builds stop when a second thread enters an object that one is still in.
TEST(ControlOwnerCheckDeathTest, SecondThreadInsideStopsTheProcess) {
    // This style starts the test program anew for the child process instead of only forking, which
    // matters because the statement under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first scope is still open when the other thread enters, so the process must stop inside
    // that thread and join never returns. The final argument is matched against what the child
    // writes to standard error, so the check's message must keep these words.
    EXPECT_DEATH(
        {
            vl::control_detail::OwnerCheck check;
            vl::control_detail::OwnerCheck::Scope first(check);
            std::thread([&] { vl::control_detail::OwnerCheck::Scope second(check); }).join();
        },
        "inside one control object");
    // One after the other is fine.
    vl::control_detail::OwnerCheck check;
    { vl::control_detail::OwnerCheck::Scope first(check); }
    // The block above has closed the first scope before this thread starts. The object is
    // therefore not tied to the thread that used it first; only overlapping use stops the process.
    // The join keeps check alive until the thread is done with it.
    std::thread([&] { vl::control_detail::OwnerCheck::Scope second(check); }).join();
}

}  // namespace
#endif
