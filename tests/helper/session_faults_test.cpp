// Fault reporting in-process: the sentence cut to 400 characters, the engine's
// snapshot deciding code and stage, the reader-underrun binding as first and later
// fault, the pre-capture fault allowed only as the first event, and the engine's
// failure callback.
#include <gtest/gtest.h>

#include <string>

#include "protocol/helper_evidence_classifiers.h"
#include "recording/paired_take.h"
#include "tests/capture/mailbox_script_support.h"
#include "tests/helper/session_emission_fixture.h"
#include "tests/recording/recording_support.h"

namespace {

using namespace sessiontest;
using vl::CaptureFailureSnapshot;
using vl::HelperFailureBody;
using vl::capture::CaptureEngine;
using vl::capture::HelperControlResult;
using vl::capture::HelperNativeMailbox;

// Puts a live session into a chosen state by writing its fields directly, makes a single report
// call and reads the emitted envelope back through the fixture. The fault tests compare the
// envelope's number, epoch and body, then the fields the call left behind, such as
// hasReportedFault and readerUnderrunFaultEpoch. The table tests that break a condition build a
// new fixture per case, so a fault or closed link in one cannot reach the next. The last two tests
// leave fault reporting and check which leftover work keeps the session from counting as idle.
constexpr std::uint64_t kReaderEpoch = 0xFACE;

// The numbers agree with each other: 480 packets of 480 transport frames make 230'400 frames,
// which is 4.8 seconds at 48'000 per second. Captured and accepted counts are equal, and
// droppedFrames is left at its default because a case below sets it to show that drops prevent the
// binding.
CaptureFailureSnapshot underrunSnapshot() {
    CaptureFailureSnapshot s;
    s.code = -70111;
    s.stage = 8;
    s.packetOrdinal = 480;
    s.capturedFrames = 230'400;
    s.acceptedFrames = 230'400;
    s.sampleRate = 48'000;
    s.transportFrames = 480;
    // Set to zero on purpose: the field is optional, and a case below shows that an absent value
    // is not treated like zero.
    s.integrityFaults = 0;
    s.channelCount = 2;
    return s;
}

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SessionFaults, ReportCutsTheSentenceAt400CharactersAndNumbersEachFault) {
    struct Case {
        std::string sentence;
        std::string expected;
    };
    const std::string combining = "e\xCC\x81";  // e + combining acute: one character, three bytes
    // The combining cases show what is counted: 400 units are 800 code points and 1200 bytes, yet
    // they must come through whole, and the 401st unit must go without splitting its accent from
    // its letter.
    const std::vector<Case> cases = {
        {repeat("a", 401), repeat("a", 400)},
        {repeat("a", 400), repeat("a", 400)},
        {repeat(combining, 400), repeat(combining, 400)},
        {repeat(combining, 401), repeat(combining, 400)},
        {"Short.", "Short."},
    };
    // One session serves the whole table, unlike the tables further down, because the numbering
    // check needs the faults to follow each other.
    SessionFixture s;
    std::uint64_t expectedNumber = 1;
    for (const auto& c : cases) {
        s.process->report(s.start, c.sentence, -70109, 1);
        const auto e = s.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->operation, Op::fault);
        EXPECT_EQ(e->requestID, kStartRequest);
        // Runs from 1 to 5 over the five cases, so a skipped or repeated number fails here. It
        // also shows that an earlier fault does not hold back a later one.
        EXPECT_EQ(e->eventSequence, expectedNumber++);
        EXPECT_FALSE(e->driverEpoch);  // no engine, no volume state
        const auto body = bodyOf<HelperFailureBody>(*e);
        EXPECT_EQ(body.message, c.expected);
        EXPECT_EQ(body.code, -70109);
        EXPECT_EQ(body.stage, 1);
        // With no engine there is no snapshot to attach, and the caller's -70109 and stage 1 stand
        // as given.
        EXPECT_FALSE(body.snapshot);
    }
    EXPECT_TRUE(s.process->hasReportedFault);
}

TEST(SessionFaults, TheEnginesSnapshotDecidesCodeAndStageAndAFaultClearsTheMeterTimer) {
    SessionFixture s;
    s.process->engine = std::make_shared<CaptureEngine>();
    // Code and stage are changed to differ both from the underrun values and from the -70109 and 1
    // passed to report, so the result shows which source won.
    CaptureFailureSnapshot snap = underrunSnapshot();
    snap.code = -70113;
    snap.stage = 21;
    s.process->engine->latestFailureSnapshot = snap;
    s.process->engine->helperConfigRejection = VLConfigPropertyEvidenceV1{1, 1, 1, 0, 0, 1, -5, 0};
    // Installed only so that its absence after the report proves that reporting dropped it.
    s.process->meterTimer = std::make_unique<vl::platform::TimerSource>(vl::platform::mainQueue());

    s.process->report(s.start, "Driver enrollment could not be authenticated.", -70109, 1);
    const auto e = s.next();
    ASSERT_TRUE(e);
    const auto body = bodyOf<HelperFailureBody>(*e);
    EXPECT_EQ(body.code, -70113);
    EXPECT_EQ(body.stage, 21);
    ASSERT_TRUE(body.snapshot);
    // The snapshot travels as an encoded record inside the body, so it is decoded and compared as
    // a whole instead of field by field.
    EXPECT_EQ(vl::decodeRecord<CaptureFailureSnapshot>(std::span<const std::uint8_t>(*body.snapshot)), snap);
    ASSERT_TRUE(body.configRejection);
    EXPECT_EQ(body.configRejection->propertyStatus, -5);
    EXPECT_EQ(body.configRejection->cleanupAttempted, 1u);
    EXPECT_FALSE(s.process->meterTimer);
    EXPECT_FALSE(s.process->readerUnderrunFaultEpoch);  // not an underrun
}

// An engine whose latest and last native snapshots are a reader underrun, read by a
// reader that `ready` bound to kReaderEpoch.
void armReaderUnderrun(SessionFixture& s) {
    auto& p = *s.process;
    p.engine = std::make_shared<CaptureEngine>();
    // Both snapshots must hold the same values: the binding is refused when they differ or when
    // the native one is missing, as the cases further down show.
    p.engine->latestFailureSnapshot = underrunSnapshot();
    p.engine->lastNativeFailureSnapshot = underrunSnapshot();
    p.deliveryReady = true;
    // The binding names the engine by its address, so it holds for this engine object only.
    // Identity and digest are taken from the session itself, which makes every part match until a
    // case changes one.
    p.readerReadyBinding = vl::helper::HelperReaderReadyBinding{p.engine.get(), s.start.identity, p.configDigest,
                                                                kReaderEpoch};
}

TEST(SessionFaults, ReaderUnderrunIsBoundToTheReadyReaderOnlyAsTheFirstFaultForTheStart) {
    SessionFixture s;
    armReaderUnderrun(s);
    const std::string sentence =
        "The virtual microphone reported missing audio while a client was reading. Processing stopped to protect "
        "recording integrity.";
    // Code and stage are passed as 0, so the -70111 expected below can only come from the engine's
    // snapshot.
    s.process->report(s.start, sentence, 0, 0);
    auto first = s.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->driverEpoch, kReaderEpoch);
    EXPECT_EQ(s.process->readerUnderrunFaultEpoch, kReaderEpoch);
    EXPECT_EQ(bodyOf<HelperFailureBody>(*first).code, -70111);

    // The same fault again: no binding, the volume state's epoch (none here) instead.
    s.process->report(s.start, sentence, 0, 0);
    auto second = s.next();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->driverEpoch);
    // The stored epoch stays that of the first fault, even though the second envelope carries
    // none.
    EXPECT_EQ(s.process->readerUnderrunFaultEpoch, kReaderEpoch);
    EXPECT_EQ(second->eventSequence, *first->eventSequence + 1);
}

// The armed state binds successfully in the test above, so the single change made by each case is
// what removes the epoch. The change function also gets the start envelope, because the first case
// alters the request and not the session.
TEST(SessionFaults, ReaderUnderrunIsNotBoundWhenAnyConditionFails) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&, HelperEnvelope&)> change;
    };
    const std::vector<Case> cases = {
        {"another request", [](SessionFixture&, HelperEnvelope& e) { e.requestID = kStartRequest + 1; }},
        {"binding invalid", [](SessionFixture& s, HelperEnvelope&) { s.process->readerReadyBindingInvalid = true; }},
        {"not ready", [](SessionFixture& s, HelperEnvelope&) { s.process->deliveryReady = false; }},
        {"configuration rejection",
         [](SessionFixture& s, HelperEnvelope&) {
             // The snapshots still match here; the presence of a rejection is enough to prevent
             // the binding.
             s.process->engine->helperConfigRejection = VLConfigPropertyEvidenceV1{1, 1, 1, 0, 0, 0, -5, 0};
         }},
        {"native snapshot differs",
         [](SessionFixture& s, HelperEnvelope&) { s.process->engine->lastNativeFailureSnapshot->packetOrdinal = 9; }},
        {"no native snapshot",
         [](SessionFixture& s, HelperEnvelope&) { s.process->engine->lastNativeFailureSnapshot.reset(); }},
        {"integrity faults absent",
         [](SessionFixture& s, HelperEnvelope&) {
             // Reset in both snapshots so that they stay equal. Changing one alone would only
             // repeat the mismatch case above and say nothing about the absent value.
             s.process->engine->latestFailureSnapshot->integrityFaults.reset();
             s.process->engine->lastNativeFailureSnapshot->integrityFaults.reset();
         }},
        {"dropped frames",
         [](SessionFixture& s, HelperEnvelope&) {
             // Again changed on both sides, so that the dropped frame is the reason and not a
             // difference between the snapshots.
             s.process->engine->latestFailureSnapshot->droppedFrames = 1;
             s.process->engine->lastNativeFailureSnapshot->droppedFrames = 1;
         }},
        {"binding for another digest",
         [](SessionFixture& s, HelperEnvelope&) { s.process->readerReadyBinding->configDigest = Bytes(32, 1); }},
        {"binding of another engine",
         [](SessionFixture& s, HelperEnvelope&) {
             // Static so that its address stays valid after the lambda returns; only the address
             // matters, as one that is not the engine's.
             static int other;
             s.process->readerReadyBinding->engine = &other;
         }},
        {"binding epoch 0", [](SessionFixture& s, HelperEnvelope&) { s.process->readerReadyBinding->driverEpoch = 0; }},
        {"a fault before", [](SessionFixture& s, HelperEnvelope&) { s.process->hasReportedFault = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        armReaderUnderrun(s);
        // A copy, so the case that changes the request ID leaves the fixture's own start as it
        // was.
        HelperEnvelope e = s.start;
        c.change(s, e);
        s.process->report(e, "Underrun.", 0, 0);
        const auto fault = s.next();
        ASSERT_TRUE(fault);
        // The fault itself is still sent, under the request of the envelope passed in; only the
        // reader's epoch is withheld.
        EXPECT_EQ(fault->requestID, e.requestID);
        EXPECT_FALSE(fault->driverEpoch);
        EXPECT_FALSE(s.process->readerUnderrunFaultEpoch);
    }
}

// Builds a finding that the source's UID is missing, with both completeness flags set. The
// expected object is a parameter because it has to equal the start's sourceObjectID; a case below
// adds 1 to it and the session refuses the report.
vl::HelperSourceResolutionDiagnostic missingSource(std::uint32_t expected) {
    vl::HelperSourceResolutionDiagnostic d;
    d.version = 1;
    d.reason = static_cast<std::uint32_t>(vl::HelperSourceResolutionReason::uidMissing);
    d.flags = vl::HelperSourceResolutionFlags::idsComplete | vl::HelperSourceResolutionFlags::complete;
    d.expectedObjectID = expected;
    return d;
}

// The first block shows the one accepted path. The table then breaks one condition at a time and
// separates two refusals: some close the link and poison the session, the others drop the report
// and leave the link open.
TEST(SessionFaults, PreCaptureFaultGoesOnlyAsTheFirstEvent) {
    {
        SessionFixture s;
        const Bytes digest = s.process->configDigest;
        s.process->reportPreCaptureSourceUnavailable(s.start, digest, missingSource(s.start.identity.sourceObjectID));
        const auto e = s.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->eventSequence, 1u);
        EXPECT_FALSE(e->driverEpoch);
        // Runs the emitted envelope through the protocol's own classifier with the same digest, so
        // the form of the event is checked as well as its fields.
        EXPECT_TRUE(vl::HelperPreCaptureSourceUnavailableEvidence::failure(*e, digest));
        const auto body = bodyOf<HelperFailureBody>(*e);
        EXPECT_EQ(body.message, "The selected source is not ready yet.");
        EXPECT_TRUE(s.process->hasReportedFault);
        EXPECT_FALSE(s.linkClosed());
    }
    struct Case {
        const char* name;
        std::function<void(SessionFixture&, vl::HelperSourceResolutionDiagnostic&)> change;
        // True when the refusal must also close the link. The three false cases change the grant,
        // the digest or the awaited nonce, which are the fields written under conditionLock here.
        bool poisons;
    };
    const std::vector<Case> cases = {
        {"a measurement went first", [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) { s.process->nextEventSequence = 2; }, true},
        {"a fault went first", [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) { s.process->hasReportedFault = true; }, true},
        {"an engine exists", [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) { s.process->engine = std::make_shared<CaptureEngine>(); }, true},
        {"a source is bound",
         [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) {
             // The binding carries the start's own identity, so it is its existence that is
             // refused and not a mismatch.
             s.process->localSourceBinding = vl::helper::HelperLocalSourceBinding{s.start.identity, {}};
         },
         true},
        {"diagnostic for another object",
         [](SessionFixture&, vl::HelperSourceResolutionDiagnostic& d) { d.expectedObjectID += 1; }, true},
        {"a grant arrived",
         [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) {
             std::lock_guard<std::mutex> guard(s.process->conditionLock);
             s.process->grant = vl::HelperGrantBody{};
         },
         false},
        {"another digest",
         [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) {
             std::lock_guard<std::mutex> guard(s.process->conditionLock);
             s.process->configDigest = Bytes(32, 7);
         },
         false},
        {"a grant awaited",
         [](SessionFixture& s, vl::HelperSourceResolutionDiagnostic&) {
             std::lock_guard<std::mutex> guard(s.process->conditionLock);
             s.process->awaitingNonce = vl::Uuid{};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        // Computed from the configuration bytes and not read from the session, so the case that
        // replaces the session's digest leaves this argument unchanged and the two differ.
        const Bytes digest = digestOf(configurationBytes());
        auto diagnostic = missingSource(s.start.identity.sourceObjectID);
        c.change(s, diagnostic);
        s.process->reportPreCaptureSourceUnavailable(s.start, digest, diagnostic);
        EXPECT_EQ(s.linkClosed(), c.poisons);
        EXPECT_EQ(s.process->protocolPoisoned(), c.poisons);
        // Holds for both kinds of refusal: neither puts an event on the link.
        EXPECT_TRUE(s.quiet());
    }
}

TEST(SessionFaults, EngineFailureWithoutSameSourceProofSendsThePlainFault) {
    SessionFixture s;
    s.process->engine = std::make_shared<CaptureEngine>();
    // No snapshot is set on this engine, so the fault's code and stage have to come from these two
    // fields.
    s.process->engine->lastFailureCode = -70101;
    s.process->engine->failureStage = 8;
    // Even with true as the second argument the body carries no same-source evidence, and the
    // session does not mark it as reported.
    s.process->engineFailed("The selected source changed.", true);
    const auto e = s.next();
    ASSERT_TRUE(e);
    const auto body = bodyOf<HelperFailureBody>(*e);
    EXPECT_EQ(body.message, "The selected source changed.");
    EXPECT_EQ(body.code, -70101);
    EXPECT_EQ(body.stage, 8);
    EXPECT_FALSE(body.sameSourceRevalidation);
    EXPECT_FALSE(s.process->sameSourceRevalidationReported);

    // Without an engine the callback does nothing.
    SessionFixture bare;
    bare.process->engineFailed("Gone.", false);
    EXPECT_TRUE(bare.quiet());
}

// Each case sets up one piece of outstanding work on an otherwise new session and expects the idle
// test to say no. The states are made directly, without running the operations that would normally
// lead to them.
TEST(SessionFaults, SameSourceIdleTestSeesEveryOutstandingWork) {
    struct Case {
        const char* name;
        std::function<void(HelperEngineProcess&)> change;
    };
    const std::vector<Case> cases = {
        {"pending control", [](HelperEngineProcess& p) { p.pendingControl = 3; }},
        {"pending selection", [](HelperEngineProcess& p) { p.pendingSelection = vl::HelperSelectionBody{}; }},
        {"awaiting permission", [](HelperEngineProcess& p) { p.awaitingSelectionPermission = true; }},
        {"control retired", [](HelperEngineProcess& p) { p.controlRetired = true; }},
        {"attach submitted", [](HelperEngineProcess& p) { p.pairedAttachSubmitted = true; }},
        {"finish started", [](HelperEngineProcess& p) { p.pairedFinishStarted = true; }},
        {"a paired take", [](HelperEngineProcess& p) {
             const HelperEnvelope prepare = envelope(Op::takePrepare, 7);
             auto ingress = vl::HelperRecordingIngress::make(identity(), 1, 2, 3);
             auto ticket = std::make_shared<const vl::HelperRecordingIngress::PrepareTicket>(
                 prepare, vl::HelperPairedPrepare{});
             // The take is built from default facts; that it exists is enough to make the session
             // busy.
             p.pairedTake = vl::HelperPairedTake::make(prepare, {}, ingress, ticket);
         }},
        {"a paired stop", [](HelperEngineProcess& p) {
             p.pairedStop = std::make_shared<const vl::HelperRecordingIngress::StopTicket>(
                 envelope(Op::takeStop, 8), vl::HelperRecordingIngress::StopBody{});
         }},
        {"a mailbox with a control in flight", [](HelperEngineProcess& p) {
             p.nativeMailbox = std::make_unique<HelperNativeMailbox>(std::make_shared<vltest::ScriptedPort>());
             // The submit function answers that the control was submitted and the port has no
             // observation scripted, so request 1 stays in flight.
             ASSERT_EQ(p.nativeMailbox->submitOrdinary(1, HelperNativeMailbox::OrdinaryKind::parameter,
                                                       [](std::uint64_t r) { return HelperControlResult::submitted(r); }),
                       HelperNativeMailbox::Submission::submitted());
         }},
        {"a quarantined mailbox", [](HelperEngineProcess& p) {
             p.nativeMailbox = std::make_unique<HelperNativeMailbox>(std::make_shared<vltest::ScriptedPort>());
             p.nativeMailbox->retire();
         }},
        {"a mailbox holding an attached recording", [](HelperEngineProcess& p) {
             // Kept in a local variable as well, because the port has to be scripted after the
             // mailbox has taken its share of it.
             auto port = std::make_shared<vltest::ScriptedPort>();
             p.nativeMailbox = std::make_unique<HelperNativeMailbox>(port);
             ASSERT_EQ(p.nativeMailbox->submitRecordingAttach(1, vltest::mailboxBinding(),
                                                              std::make_shared<vltest::ScriptedLease>()),
                       HelperNativeMailbox::Submission::submitted());
             // Must be queued before poll, which turns the accepted observation for request 1 into
             // the recordingAttached event.
             port->observations.push_back(HelperControlResult::accepted(1));
             ASSERT_EQ(p.nativeMailbox->poll(), HelperNativeMailbox::Event::recordingAttached(1));
             // This and the next check isolate the cause: no control is pending any more, so the
             // busy answer rests on the held recording alone.
             ASSERT_FALSE(p.nativeMailbox->hasPendingWork());
             ASSERT_TRUE(p.nativeMailbox->recordingHeld());
         }},
    };
    SessionFixture idle;
    // The baseline for the mailbox cases: an empty mailbox still counts as idle, so it is what a
    // mailbox holds that makes those sessions busy.
    idle.process->nativeMailbox = std::make_unique<HelperNativeMailbox>(std::make_shared<vltest::ScriptedPort>());
    EXPECT_TRUE(idle.process->sameSourceRevalidationIdle());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        c.change(*s.process);
        EXPECT_FALSE(s.process->sameSourceRevalidationIdle());
    }
}

// A take's "finished" leaves the session idle for the same-source evidence again, take
// after take: the finish no longer counts as outstanding work.
TEST(SessionFaults, AFinishedTakeLeavesTheSessionIdleForTheSameSourceEvidence) {
    // One session and one gate serve both rounds, since the point is that the second take starts
    // from what the first left behind.
    SessionFixture s;
    auto& p = *s.process;
    const auto gate = vl::HelperRecordingIngress::make(vltest::sessionIdentity(), vltest::kDriverEpoch,
                                                       static_cast<std::int32_t>(::getppid()),
                                                       static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(gate);
    {
        std::lock_guard<std::mutex> guard(p.conditionLock);
        p.recordingIngress = gate;
    }
    // Each take uses three numbers: the prepare, the stop, and the one named inside the stop body.
    // The rounds therefore use 10, 11, 12 and then 13, 14, 15, with no number repeated.
    std::uint64_t request = 10;
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        const vl::HelperPairedPrepare facts = vltest::samplePrepare();
        const auto admitted =
            gate->admit(vltest::takeEnvelope(Op::takePrepare, request, vltest::bodyBytes(facts)));
        ASSERT_EQ(admitted.kind, vl::HelperRecordingIngress::Admission::Kind::prepare);
        // The order matters: admitting the prepare yields the ticket, the claim trades it for the
        // envelope and facts, and only then is the stop for the same take ID admitted.
        const auto handoff = gate->claimForBroker(admitted.prepare);
        ASSERT_EQ(handoff.kind, vl::HelperRecordingIngress::Handoff::Kind::unverified);
        const auto stop = gate->admit(vltest::takeEnvelope(
            Op::takeStop, request + 1, vltest::bodyBytes(vl::HelperPairedStop{facts.takeID, request + 2})));
        ASSERT_EQ(stop.kind, vl::HelperRecordingIngress::Admission::Kind::stop);
        p.pairedTake = vl::HelperPairedTake::make(*handoff.envelope, *handoff.facts, gate, admitted.prepare);
        p.pairedStop = stop.stop;
        // Returns before the finish is complete, so the take is still in place and the session
        // must count as busy on the next line. Serving the main queue afterwards lets the finish
        // clear pairedTake.
        p.finishPairedTake(p.pairedTake);
        EXPECT_FALSE(p.sameSourceRevalidationIdle());
        ASSERT_TRUE(vl::platform::runUntil([&] { return !p.pairedTake; }, std::chrono::seconds(10)));
        const auto finished = s.next();
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->operation, Op::takeStop);
        // The finished reply answers the stop request, not the prepare: 11 in the first round and
        // 14 in the second.
        EXPECT_EQ(finished->requestID, request + 1);
        EXPECT_EQ(bodyOf<vl::HelperPairedReply>(*finished).phase, vl::kTakePhaseFinished);
        EXPECT_FALSE(p.pairedFinishStarted);
        EXPECT_TRUE(p.sameSourceRevalidationIdle());
        // The gate has to be idle again as well, or the next round's prepare would not be
        // admitted.
        EXPECT_EQ(gate->stateKind(), vl::HelperRecordingIngress::StateKind::idle);
        request += 3;
    }
}

}  // namespace
