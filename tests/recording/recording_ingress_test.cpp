// The recording admission gate: its transition table, the malformed take messages
// that retire it, the writer it publishes, and stops racing activation.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "native/pair_writer.h"
#include "recording/recording_ingress.h"
#include "tests/native/caf_take_support.h"
#include "tests/recording/recording_support.h"

namespace {

using vl::HelperOperation;
using vl::HelperRecordingIngress;
using Kind = HelperRecordingIngress::StateKind;
using AKind = HelperRecordingIngress::Admission::Kind;
using HKind = HelperRecordingIngress::Handoff::Kind;

// Builds a gate from valid arguments; FailableInit breaks them one at a time. Tests take a fresh
// gate for each case because a retired one cannot be used again.
std::shared_ptr<HelperRecordingIngress> makeGate() {
    return HelperRecordingIngress::make(vltest::sessionIdentity(), vltest::kDriverEpoch, 100, 200);
}

vl::HelperEnvelope prepareEnv(std::uint64_t requestID, const vl::HelperPairedPrepare& p = vltest::samplePrepare()) {
    return vltest::takeEnvelope(HelperOperation::takePrepare, requestID, vltest::bodyBytes(p));
}

// In an acceptable stop the take matches the pending prepare, the request id comes after the
// prepare's, and the witness is above the request id. With a prepare at 10, stopEnv(11, 12) is
// such a stop.
vl::HelperEnvelope stopEnv(std::uint64_t requestID, std::uint64_t witness,
                           vl::platform::Uuid take = vltest::samplePrepare().takeID) {
    return vltest::takeEnvelope(HelperOperation::takeStop, requestID, vltest::bodyBytes(vl::HelperPairedStop{take, witness}));
}

// Bad arguments give a null pointer, not an exception: the last two numbers must differ and
// neither may be 1, the driver epoch must not be 0, and the identity must itself be valid, which a
// generation of 0 is not.
TEST(RecordingIngress, FailableInit) {
    EXPECT_NE(makeGate(), nullptr);
    EXPECT_EQ(HelperRecordingIngress::make(vltest::sessionIdentity(), vltest::kDriverEpoch, 100, 100), nullptr);
    EXPECT_EQ(HelperRecordingIngress::make(vltest::sessionIdentity(), vltest::kDriverEpoch, 1, 200), nullptr);
    EXPECT_EQ(HelperRecordingIngress::make(vltest::sessionIdentity(), vltest::kDriverEpoch, 100, 1), nullptr);
    EXPECT_EQ(HelperRecordingIngress::make(vltest::sessionIdentity(), 0, 100, 200), nullptr);
    vl::HelperIdentity bad = vltest::sessionIdentity();
    bad.generation = 0;
    EXPECT_EQ(HelperRecordingIngress::make(bad, vltest::kDriverEpoch, 100, 200), nullptr);
}

// Every row of the transition table, walked in one session of the gate.
TEST(RecordingIngress, TransitionTable) {
    auto gate = makeGate();
    EXPECT_EQ(gate->stateKind(), Kind::idle);
    // Admission yields a ticket and moves the gate to preparing. The ticket does not count as
    // current until it has been claimed.
    auto a = gate->admit(prepareEnv(10));
    ASSERT_EQ(a.kind, AKind::prepare);
    EXPECT_EQ(gate->stateKind(), Kind::preparing);
    EXPECT_FALSE(gate->remainsCurrent(a.prepare));

    // The claim hands over the decoded facts together with the envelope they came in, and from
    // here the ticket is current.
    auto h = gate->claimForBroker(a.prepare);
    ASSERT_EQ(h.kind, HKind::unverified);
    EXPECT_EQ(*h.facts, vltest::samplePrepare());
    EXPECT_EQ(h.envelope->requestID, 10u);
    EXPECT_TRUE(gate->remainsCurrent(a.prepare));
    // An equal copy of the ticket is not the ticket.
    auto copy = std::make_shared<const HelperRecordingIngress::PrepareTicket>(*a.prepare);
    EXPECT_FALSE(gate->remainsCurrent(copy));

    // Tickets are matched by pointer, so a reset with the copy is ignored and the claim stands.
    // The genuine ticket takes the gate back to idle, ready for another prepare.
    gate->resetAfterFailedPrepare(copy);
    EXPECT_EQ(gate->stateKind(), Kind::handoffClaimed);
    gate->resetAfterFailedPrepare(a.prepare);
    EXPECT_EQ(gate->stateKind(), Kind::idle);

    auto b = gate->admit(prepareEnv(11));
    ASSERT_EQ(b.kind, AKind::prepare);
    // A stop may overtake the claim. The late claim is then answered with cancelled, which is not
    // an error, and the gate waits in stopped until the release is reported.
    auto s = gate->admit(stopEnv(12, 13));  // stop while preparing
    ASSERT_EQ(s.kind, AKind::stop);
    EXPECT_EQ(s.stop->witnessRequestID(), 13u);
    EXPECT_TRUE(gate->stopRemainsCurrent(s.stop));
    EXPECT_EQ(gate->claimForBroker(b.prepare).kind, HKind::cancelled);
    EXPECT_EQ(gate->stateKind(), Kind::stopped);
    // Release takes stopped back to idle; repeated on an idle gate it changes nothing.
    gate->resetAfterRelease();
    EXPECT_EQ(gate->stateKind(), Kind::idle);
    gate->resetAfterRelease();
    EXPECT_EQ(gate->stateKind(), Kind::idle);

    auto c = gate->admit(prepareEnv(20));
    ASSERT_EQ(gate->claimForBroker(c.prepare).kind, HKind::unverified);
    // A stop after the claim takes effect too: the ticket is no longer current, though it was
    // handed out.
    ASSERT_EQ(gate->admit(stopEnv(21, 22)).kind, AKind::stop);  // stop while claimed
    EXPECT_FALSE(gate->remainsCurrent(c.prepare));
    // Revoking also works from stopped. A late claim is still only cancelled, and a release does
    // not bring the gate back to idle.
    gate->revoke();
    EXPECT_EQ(gate->stateKind(), Kind::revoked);
    EXPECT_EQ(gate->claimForBroker(c.prepare).kind, HKind::cancelled);
    gate->resetAfterRelease();
    EXPECT_EQ(gate->stateKind(), Kind::revoked);
    EXPECT_EQ(gate->admit(prepareEnv(30)).kind, AKind::retire);  // revoked is final for admissions
    EXPECT_EQ(gate->stateKind(), Kind::retired);
    // Retired outranks revoked: a revoke that comes later leaves the state as it is.
    gate->revoke();
    EXPECT_EQ(gate->stateKind(), Kind::retired);
    EXPECT_EQ(gate->admit(prepareEnv(40)).kind, AKind::retire);
}

// A claim needs the very ticket that is pending. Anything else retires the gate, unlike a claim
// that merely lost to a stop or revoke and gets cancelled.
TEST(RecordingIngress, ClaimsThatDoNotMatchRetire) {
    {
        auto gate = makeGate();
        auto a = gate->admit(prepareEnv(10));
        auto other = std::make_shared<const HelperRecordingIngress::PrepareTicket>(*a.prepare);
        EXPECT_EQ(gate->claimForBroker(other).kind, HKind::retire);
        EXPECT_EQ(gate->stateKind(), Kind::retired);
        // Once the gate is retired, even the genuine ticket is refused.
        EXPECT_EQ(gate->claimForBroker(a.prepare).kind, HKind::retire);
    }
    {
        auto gate = makeGate();
        auto a = gate->admit(prepareEnv(10));
        gate->claimForBroker(a.prepare);
        EXPECT_EQ(gate->claimForBroker(a.prepare).kind, HKind::retire);  // claimed twice
    }
    {
        auto gate = makeGate();
        auto a = gate->admit(prepareEnv(10));
        // The stop and release bring the gate back to idle, so the old ticket belongs to nothing.
        // Claimed before the release, it would have been cancelled instead.
        auto s = gate->admit(stopEnv(11, 12));
        gate->resetAfterRelease();
        EXPECT_EQ(gate->claimForBroker(a.prepare).kind, HKind::retire);  // idle
    }
}

// Each malformed or out-of-place take message retires the gate.
TEST(RecordingIngress, MalformedMessagesRetire) {
    using Mutate = std::function<vl::HelperEnvelope()>;
    // Starts from the valid sample and applies one change, so that a row fails for the rule it
    // names. The envelope is built only when the row is run.
    auto prepareWith = [](auto change) {
        return [change] {
            vl::HelperPairedPrepare p = vltest::samplePrepare();
            change(p);
            return prepareEnv(10, p);
        };
    };
    // For bodies the message struct cannot express, such as extra, missing or repeated keys, the
    // JSON text is supplied directly.
    auto prepareText = [](std::string text) {
        return [text] { return vltest::takeEnvelope(HelperOperation::takePrepare, 10, vltest::textBytes(text)); };
    };
    const std::string goodPrepare(vl::asText(vltest::bodyBytes(vltest::samplePrepare())));
    std::string extraKey = goodPrepare;
    // Inserted before the last character, the closing brace, so the text stays well-formed JSON
    // and only the key set is wrong.
    extraKey.insert(extraKey.size() - 1, ",\"extra\":1");
    // Removes one key by parsing and writing again, which leaves the other values intact.
    auto withoutKey = [&](const char* key) {
        auto j = vl::platform::parseJson(goodPrepare);
        j.erase(key);
        return *vl::platform::writeJson(j);
    };
    // The socket path must be absolute, free of NUL bytes and at most 103 bytes: "/" plus 103
    // letters makes 104 and is refused. The NUL row passes the length 8 explicitly, since a plain
    // C string would end at the NUL and give the acceptable "/tmp/a". The duplicate row drops the
    // closing brace and appends a second channels key, which must be refused, not quietly
    // resolved.
    const std::vector<std::pair<const char*, Mutate>> rows = {
        {"nonce 31", prepareWith([](auto& p) { p.nonce.resize(31); })},
        {"nonce 33", prepareWith([](auto& p) { p.nonce.push_back(1); })},
        {"nonce zero", prepareWith([](auto& p) { p.nonce.assign(32, 0); })},
        {"channels 0", prepareWith([](auto& p) { p.channels = 0; })},
        {"channels 9", prepareWith([](auto& p) { p.channels = 9; })},
        {"relative path", prepareWith([](auto& p) { p.socketPath = "tmp/take.sock"; })},
        {"path 104", prepareWith([](auto& p) { p.socketPath = "/" + std::string(103, 'a'); })},
        {"path with NUL", prepareWith([](auto& p) { p.socketPath = std::string("/tmp/a\0b", 8); })},
        {"device 0", prepareWith([](auto& p) { p.device = 0; })},
        {"inode 0", prepareWith([](auto& p) { p.inode = 0; })},
        {"extra key", prepareText(extraKey)},
        {"missing key", prepareText(withoutKey("replacementConfirmed"))},
        {"duplicate key", prepareText(goodPrepare.substr(0, goodPrepare.size() - 1) + ",\"channels\":2}")},
        {"event sequence", [] { auto e = prepareEnv(10); e.eventSequence = 4; return e; }},
        {"other identity", [] { auto e = prepareEnv(10); e.identity.sourceUID += "x"; return e; }},
        {"no driver epoch", [] { auto e = prepareEnv(10); e.driverEpoch.reset(); return e; }},
        {"other driver epoch", [] { auto e = prepareEnv(10); e.driverEpoch = vltest::kDriverEpoch + 1; return e; }},
        {"no body", [] { auto e = prepareEnv(10); e.body.reset(); return e; }},
        {"other operation", [] { auto e = prepareEnv(10); e.operation = HelperOperation::takeCommit; return e; }},
        {"invalid envelope", [] { auto e = prepareEnv(10); e.requestID = 0; return e; }},
        {"stop when idle", [] { return stopEnv(11, 12); }},
    };
    // Each row needs its own gate: after the first refusal a shared one would retire whatever it
    // was given, and the remaining rows would prove nothing.
    for (const auto& [name, make] : rows) {
        SCOPED_TRACE(name);
        auto gate = makeGate();
        EXPECT_EQ(gate->admit(make()).kind, AKind::retire);
        EXPECT_EQ(gate->stateKind(), Kind::retired);
    }
    // 103 bytes beginning with "/" is admitted.
    auto gate = makeGate();
    EXPECT_EQ(gate->admit(prepareEnv(10, vltest::samplePrepare("/" + std::string(102, 'a')))).kind, AKind::prepare);

    // Stops against a pending prepare with request id 10.
    const auto otherTake = *vl::platform::Uuid::parse("99999999-2222-3333-4444-555555555555");
    // Measured against the acceptable stop 11 with witness 12, each row breaks one rule. The
    // witness must lie strictly between the request id and the largest 64-bit value, so 11 with 11
    // and 12 with 11 both fail, and request 10 fails because it does not come after the prepare.
    const std::vector<std::pair<const char*, vl::HelperEnvelope>> stops = {
        {"witness equals request", stopEnv(11, 11)},
        {"witness below request", stopEnv(12, 11)},
        {"witness max", stopEnv(11, std::numeric_limits<std::uint64_t>::max())},
        {"other take", stopEnv(11, 12, otherTake)},
        {"not after the prepare", stopEnv(10, 12)},
        {"extra key", vltest::takeEnvelope(HelperOperation::takeStop, 11,
                                           vltest::textBytes("{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\","
                                                             "\"witnessRequestID\":12,\"x\":1}"))},
        {"missing key", vltest::takeEnvelope(HelperOperation::takeStop, 11,
                                             vltest::textBytes("{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\"}"))},
    };
    for (const auto& [name, env] : stops) {
        SCOPED_TRACE(name);
        auto g = makeGate();
        // The prepare must be accepted first, or the stop would be refused merely because the gate
        // is idle.
        ASSERT_EQ(g->admit(prepareEnv(10)).kind, AKind::prepare);
        EXPECT_EQ(g->admit(env).kind, AKind::retire);
        EXPECT_EQ(g->stateKind(), Kind::retired);
    }
    // A second prepare while one is pending, or stopped but not released.
    {
        auto g = makeGate();
        g->admit(prepareEnv(10));
        EXPECT_EQ(g->admit(prepareEnv(11)).kind, AKind::retire);
    }
    {
        auto g = makeGate();
        g->admit(prepareEnv(10));
        g->admit(stopEnv(11, 12));
        // A stop alone does not make room for the next take; the gate needs resetAfterRelease
        // first.
        EXPECT_EQ(g->admit(prepareEnv(13)).kind, AKind::retire);
    }
    {
        auto g = makeGate();
        g->admit(prepareEnv(10));
        g->admit(stopEnv(11, 12));
        EXPECT_EQ(g->admit(stopEnv(13, 14)).kind, AKind::retire);  // stop when stopped
    }
}

// A recording writer in a real take directory.
struct Writer {
    vltest::TakeDir dir;
    VLPairWriter* w = nullptr;
    Writer() {
        int err = 0;
        w = vl_pair_create_channels_at(dir.fd(), 48000, 1, &err);
        // Committed but not activated, which leaves each test to decide when recording starts.
        vl_pair_commit(w);
    }
    ~Writer() { vl_pair_destroy(w); }
};

TEST(RecordingIngress, PublicationFollowsTheWriter) {
    Writer writer;
    auto gate = makeGate();
    auto a = gate->admit(prepareEnv(10));
    gate->claimForBroker(a.prepare);
    // Registration publishes the writer but does not start it; that is left to activateIfCurrent.
    gate->registerTransport(a.prepare, writer.w);
    EXPECT_EQ(gate->publication(), writer.w);
    EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateStopped);
    auto copy = std::make_shared<const HelperRecordingIngress::PrepareTicket>(*a.prepare);
    // An equal copy of the ticket cannot start the writer, while the claimed ticket can.
    EXPECT_FALSE(gate->activateIfCurrent(copy, writer.w));
    EXPECT_TRUE(gate->activateIfCurrent(a.prepare, writer.w));
    EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateRecording);
    // The writer is withdrawn only when the caller names the one published, so a null or
    // mismatched call leaves it in place.
    gate->clearTransport(nullptr);
    EXPECT_EQ(gate->publication(), writer.w);
    // revoke stops the recording writer before it returns.
    gate->revoke();
    EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateStopped);
    EXPECT_EQ(gate->publication(), writer.w);
    // Revoking stopped the writer but kept it published; withdrawing it is a separate step.
    gate->clearTransport(writer.w);
    EXPECT_EQ(gate->publication(), nullptr);
}

// Covers the reverse order, where the stop or revoke arrives after the claim but before there is a
// writer to stop. The gate has to remember it and apply it at registration.
TEST(RecordingIngress, WriterAfterStopOrRevokeNeverRecords) {
    for (bool viaRevoke : {false, true}) {
        SCOPED_TRACE(viaRevoke);
        Writer writer;
        auto gate = makeGate();
        auto a = gate->admit(prepareEnv(10));
        gate->claimForBroker(a.prepare);
        if (viaRevoke) gate->revoke();
        else ASSERT_EQ(gate->admit(stopEnv(11, 12)).kind, AKind::stop);
        vl_pair_activate(writer.w);  // even a writer somebody started is stopped at registration
        gate->registerTransport(a.prepare, writer.w);
        EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateStopped);
        // The ticket is the genuine one, so the refusal comes from the gate's state, and the
        // writer must stay stopped.
        EXPECT_FALSE(gate->activateIfCurrent(a.prepare, writer.w));
        EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateStopped);
    }
}

// Admitting the stop is enough: the writer has stopped by the time admit returns, with no further
// call from the test.
TEST(RecordingIngress, AdmittedStopStopsPublishedWriter) {
    Writer writer;
    auto gate = makeGate();
    auto a = gate->admit(prepareEnv(10));
    gate->claimForBroker(a.prepare);
    gate->registerTransport(a.prepare, writer.w);
    ASSERT_TRUE(gate->activateIfCurrent(a.prepare, writer.w));
    ASSERT_EQ(gate->admit(stopEnv(11, 12)).kind, AKind::stop);
    EXPECT_EQ(vl_pair_state(writer.w), kVLPairStateStopped);
}

// Stops and revokes race activation on other threads: once both are done, no
// writer records. Paced by counts.
TEST(RecordingIngress, StopsAndRevokesRaceActivation) {
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // A new writer and gate each round, because a stop or revoke leaves the gate unable to
        // activate again.
        Writer writer;
        auto gate = makeGate();
        auto a = gate->admit(prepareEnv(10));
        gate->claimForBroker(a.prepare);
        gate->registerTransport(a.prepare, writer.w);
        // A start line for both threads: each adds one and spins until the count is 2, so that
        // their calls overlap as closely as possible.
        std::atomic<int> go{0};
        std::thread activator([&] {
            go.fetch_add(1);
            while (go.load() < 2) {}
            // Repeated so that some attempts may fall before the stop and some after. The results
            // are ignored since both true and false are legitimate here.
            for (int i = 0; i < 20; ++i) gate->activateIfCurrent(a.prepare, writer.w);
        });
        std::thread stopper([&] {
            go.fetch_add(1);
            while (go.load() < 2) {}
            // Odd rounds revoke and even rounds send a stop, giving 150 rounds of each.
            if (round % 2) gate->revoke();
            else gate->admit(stopEnv(11, 12));
        });
        activator.join();
        stopper.join();
        // Either order must end without recording: an activation that wins is stopped afterwards,
        // and one that loses is refused. A gap between the ticket check and the start inside
        // activateIfCurrent would let a writer go on recording. The assertion ends the test at the
        // first bad round and prints its number.
        ASSERT_NE(vl_pair_state(writer.w), kVLPairStateRecording) << round;
    }
}

}  // namespace
