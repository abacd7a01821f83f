// The session gate in-process: every refusal poisons without a reply, every admitted
// operation posts its handler to the main queue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_engine_process.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_session_bodies.h"
#include "tests/helper/helper_test_support.h"

namespace {

using namespace helpertest;
using vl::helper::HelperEndpoint;
using vl::helper::HelperEngineProcess;
using vl::helper::HelperSessionHandler;
using vl::helper::HelperSessionState;
using Op = vl::HelperOperation;

// Stands for the driver epoch wherever an envelope carries one. The cases differ in whether it is
// present, not in its value.
constexpr std::uint64_t kEpoch = 41;

// One session over a socketpair; the test plays the endpoint's queue by handing
// envelopes to the gate there.
class Session {
public:
    // The endpoint gets one end of the pair and reports exits to the recorder, so an exit code
    // becomes a value to check and the test process goes on. The trace notes each handler with its
    // request id, in the order they run.
    Session() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        endpoint = HelperEndpoint::create(fds_[0], exits.callback());
        process = HelperEngineProcess::create(endpoint);
        process->handlerTrace = [this](HelperSessionHandler which, const vl::HelperEnvelope& e) {
            posted.emplace_back(which, e.requestID);
        };
    }
    ~Session() {
        // The descriptors are closed only after the endpoint is released, because it was given
        // fds_[0] and the number could be reused as soon as it is free.
        releaseEndpoint(endpoint, [this] { process.reset(); });
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    void deliver(const vl::HelperEnvelope& e) {
        // The gate has decided when sync returns, and runPending then runs the posted handlers on
        // this thread. After deliver both halves are done, so results can be checked without
        // waiting. Tests that need the moment in between call receive themselves.
        endpoint->queue()->sync([&] { process->receive(e); });
        vl::platform::runPending();
    }
    // Waits until everything queued for the peer is in the socket.
    void flush() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const auto snap = endpoint->snapshot();
            // Everything is written once the offset has reached the number of output bytes. A
            // closed endpoint will send no more, and after the time limit the wait gives up
            // without an error.
            if (snap.closed || snap.outputBytes == snap.offset || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(1ms);
        }
    }
    int peer() const { return fds_[1]; }
    // Reads and drops what the peer has received so far.
    void drain() {
        // Without this wait, bytes still queued in the endpoint would arrive after the loop and
        // look like a new reply.
        flush();
        std::uint8_t b[4096];
        while (::recv(fds_[1], b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    }
    bool peerHasBytes() const {
        std::uint8_t b;
        // Peeking leaves the byte for a later reader. The result is false both when nothing has
        // arrived and when the stream has ended.
        return ::recv(fds_[1], &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }

    ExitRecorder exits;
    std::shared_ptr<HelperEndpoint> endpoint;
    std::shared_ptr<HelperEngineProcess> process;
    std::vector<std::pair<HelperSessionHandler, std::uint64_t>> posted;

private:
    int fds_[2] = {-1, -1};
};

// The nonce and digest that awaitGrant installs. A grant must repeat both, and the refusal cases
// change one of them at a time.
const vl::Uuid kNonce = *vl::platform::Uuid::parse("00000000-0000-4000-8000-0000000000AA");
const Bytes kDigest(32, 0x5A);

Bytes grantBody(vl::Uuid nonce, Bytes digest) {
    vl::HelperGrantBody body;
    body.nonce = nonce;
    // An arbitrary size that the grant test looks for again after the hand-over.
    body.bytes = 4096;
    body.configurationDigest = std::move(digest);
    return *vl::encodeRecord(body);
}

// Puts the process in the state where it waits for a grant, without a real measurement. The lock
// is the one under which the tests also read the grant and the last request id.
void awaitGrant(HelperEngineProcess& p) {
    std::lock_guard<std::mutex> guard(p.conditionLock);
    p.awaitingNonce = kNonce;
    p.configDigest = kDigest;
}

// One row of the table: the envelopes that lead up to it, an optional change of state after them,
// the envelope under test and what the gate must do with it.
struct GateCase {
    std::string name;
    std::vector<vl::HelperEnvelope> before;  // admitted first
    vl::HelperEnvelope envelope;
    std::optional<HelperSessionHandler> posts;  // none: refused, the session poisons
    std::function<void(HelperEngineProcess&)> setup = nullptr;
    // The gate admits the envelope, but its handler refuses it in this state and poisons.
    bool handlerPoisons = false;
};

// Works on a copy, so the envelope passed in stays usable for other rows.
vl::HelperEnvelope withSequence(vl::HelperEnvelope e, std::uint64_t n) {
    e.eventSequence = n;
    return e;
}

vl::HelperEnvelope withVersion(vl::HelperEnvelope e, std::uint32_t v) {
    e.version = v;
    return e;
}

std::vector<GateCase> gateCases() {
    // An empty JSON object is enough for the gate, which only needs a body to be there. As a start
    // body it is unusable, so the start handler answers with a fault, but the session is not
    // poisoned.
    const Bytes body = bytesOf("{}");
    // Request ids have to rise, so the shared start takes 1, the shared stop 2, and the envelope
    // after them 2 or 3. Otherwise a row would be refused for its id and not for the flaw it
    // names.
    const auto start = envelope(Op::start, 1, body);
    const auto stop2 = envelope(Op::stop, 2);
    // A refused row should have a single flaw, so that no other rule can hide the one under test.
    // Bytes{} is a body of length zero and differs from no body at all: a first stop may carry
    // neither that nor a real one.
    std::vector<GateCase> cases = {
        // Envelope checks.
        {"invalid envelope", {}, withVersion(envelope(Op::start, 1, body), 2), std::nullopt},
        {"event sequence from the app", {}, withSequence(envelope(Op::start, 1, body), 5), std::nullopt},
        {"request id repeated", {start}, envelope(Op::stop, 1), std::nullopt},
        {"request id lower", {envelope(Op::start, 5, body)}, envelope(Op::stop, 4), std::nullopt},
        // Identity.
        {"first envelope cancel", {}, envelope(Op::cancel, 1), std::nullopt},
        {"first stop with a body", {}, envelope(Op::stop, 1, body), std::nullopt},
        {"first stop with an empty body", {}, envelope(Op::stop, 1, Bytes{}), std::nullopt},
        {"first stop with a driver epoch", {}, envelope(Op::stop, 1, std::nullopt, kEpoch), std::nullopt},
        {"first envelope a control", {}, envelope(Op::parameter, 1, body, kEpoch), std::nullopt},
        {"other identity", {start}, envelope(Op::stop, 2, std::nullopt, std::nullopt, identity(58)), std::nullopt},
        // "é" precomposed against e + combining acute: equal text, different bytes.
        {"source uid equal only canonically",
         {envelope(Op::start, 1, body, std::nullopt, identity(57, "caf\xC3\xA9"))},
         envelope(Op::stop, 2, std::nullopt, std::nullopt, identity(57, "cafe\xCC\x81")),
         std::nullopt},
        {"second start", {start}, envelope(Op::start, 2, body), std::nullopt},
        // Grant.
        {"grant without body", {start}, envelope(Op::grant, 2), std::nullopt, awaitGrant},
        {"grant undecodable", {start}, envelope(Op::grant, 2, bytesOf("{\"nonce\":1}")), std::nullopt, awaitGrant},
        {"grant without measurement", {start}, envelope(Op::grant, 2, grantBody(kNonce, kDigest)), std::nullopt},
        {"grant for another nonce", {start}, envelope(Op::grant, 2, grantBody(vl::Uuid::random(), kDigest)),
         std::nullopt, awaitGrant},
        {"grant for another digest", {start}, envelope(Op::grant, 2, grantBody(kNonce, Bytes(32, 1))), std::nullopt,
         awaitGrant},
        {"grant after stop", {start, stop2}, envelope(Op::grant, 3, grantBody(kNonce, kDigest)), std::nullopt,
         awaitGrant},
        // finalAck before final.
        {"finalAck before any stop", {start}, envelope(Op::finalAck, 2), std::nullopt},
        // Live controls, selection continuation, monitoring.
        {"control without body", {start}, envelope(Op::parameter, 2, std::nullopt, kEpoch), std::nullopt},
        {"control without driver epoch", {start}, envelope(Op::outputVolume, 2, body), std::nullopt},
        {"control after stop", {start, stop2}, envelope(Op::noiseBegin, 3, body, kEpoch), std::nullopt},
        {"continuation without driver epoch", {start}, envelope(Op::selectionContinue, 2, body), std::nullopt},
        {"monitoring after cancel", {start, envelope(Op::cancel, 2)},
         envelope(Op::monitoringVisibility, 3, body, kEpoch), std::nullopt},
        {"monitoring without body", {start}, envelope(Op::monitoringVisibility, 2, std::nullopt, kEpoch),
         std::nullopt},
        // Takes: no recording gate exists before `ready`.
        {"take prepare without recording gate", {start}, envelope(Op::takePrepare, 2, body, kEpoch), std::nullopt},
        {"take stop without recording gate", {start}, envelope(Op::takeStop, 2, body, kEpoch), std::nullopt},

        // Admitted.
        {"start", {}, start, HelperSessionHandler::begin},
        {"bare stop first", {}, envelope(Op::stop, 1), HelperSessionHandler::stop},
        {"cancel after start", {start}, envelope(Op::cancel, 2), HelperSessionHandler::stop},
        {"stop after stop", {start, stop2}, envelope(Op::stop, 3), HelperSessionHandler::stop},
        {"cancel after stop", {start, stop2}, envelope(Op::cancel, 3), HelperSessionHandler::stop},
        {"outputVolume", {start}, envelope(Op::outputVolume, 2, body, kEpoch), HelperSessionHandler::submitSnapshotControl},
        {"noiseStatus", {start}, envelope(Op::noiseStatus, 2, body, kEpoch), HelperSessionHandler::submitSnapshotControl},
        // A continuation nobody asked for passes the gate; the relay then poisons.
        {"selectionContinue", {start}, envelope(Op::selectionContinue, 2, body, kEpoch),
         HelperSessionHandler::continueSharedSelection, nullptr, true},
        {"monitoringVisibility", {start}, envelope(Op::monitoringVisibility, 2, body, kEpoch),
         HelperSessionHandler::updateMonitoringDemand},
        // Controls before the engine runs pass the gate; their handlers ignore them.
        {"parameter", {start}, envelope(Op::parameter, 2, body, kEpoch), HelperSessionHandler::submitSharedControl},
    };
    // These share one handler, unlike outputVolume and noiseStatus above, which go to the snapshot
    // handler.
    for (Op op : {Op::selection, Op::noiseBegin, Op::noiseCancel, Op::noiseProfile, Op::noiseReference}) {
        cases.push_back({std::string(vl::helperOperationRawValue(op)), {start}, envelope(op, 2, body, kEpoch),
                         HelperSessionHandler::submitSharedControl});
    }
    // Operations the app never sends.
    for (Op op : {Op::hello, Op::measurement, Op::final, Op::configBegin, Op::configChunk, Op::configCommit,
                  Op::configCancel, Op::ready, Op::fault, Op::progress, Op::driverEpoch, Op::telemetry,
                  Op::controlResult, Op::continuationNeeded, Op::takeCommit, Op::takeActivate, Op::takeStatus,
                  Op::takeFinal}) {
        // Body and driver epoch are filled in as for an admitted control, so the operation itself
        // is the reason for the refusal.
        cases.push_back({"never sent: " + std::string(vl::helperOperationRawValue(op)), {start},
                         envelope(op, 2, body, kEpoch), std::nullopt});
    }
    return cases;
}

TEST(ProcessGate, RefusesOrPostsAsTheAdmissionTableSays) {
    for (const GateCase& c : gateCases()) {
        SCOPED_TRACE(c.name);
        // A fresh session for each row, since poisoning is permanent.
        Session s;
        for (const auto& e : c.before) s.deliver(e);
        // A session already poisoned by the lead-up would make any refusal row pass for the wrong
        // reason.
        ASSERT_FALSE(s.process->protocolPoisoned()) << "set-up envelope refused";
        if (c.setup) c.setup(*s.process);
        // What the handlers of the set-up sent (a stop's final) is not this case's.
        s.flush();
        FrameReader reader(s.peer());
        // The zero timeout takes only what has already arrived, which is why the flush has to come
        // first.
        while (reader.next(std::chrono::milliseconds(0))) {
        }
        s.posted.clear();
        s.deliver(c.envelope);
        if (c.posts) {
            // Admission and poisoning are separate: for the unrequested continuation the gate
            // posts the handler, and the handler then poisons the session.
            EXPECT_EQ(s.process->protocolPoisoned(), c.handlerPoisons);
            ASSERT_EQ(s.posted.size(), 1u);
            EXPECT_EQ(s.posted[0].first, *c.posts);
            EXPECT_EQ(s.posted[0].second, c.envelope.requestID);
            {
                std::lock_guard<std::mutex> guard(s.process->conditionLock);
                // The admitted id becomes the mark that the next request has to exceed.
                EXPECT_EQ(s.process->lastParentRequest, c.envelope.requestID);
            }
        } else {
            EXPECT_TRUE(s.process->protocolPoisoned());
            EXPECT_TRUE(s.process->cancelled());
            EXPECT_TRUE(s.posted.empty());
            EXPECT_TRUE(s.endpoint->snapshot().closed);
            EXPECT_FALSE(s.peerHasBytes());  // never a reply
            // A valid next envelope is dropped unread.
            s.deliver(envelope(Op::stop, 100));
            // Id 100 is above the ids used in the table, so the poisoning alone keeps this stop
            // from being admitted.
            EXPECT_TRUE(s.posted.empty());
            EXPECT_FALSE(s.peerHasBytes());
        }
    }
}

TEST(ProcessGate, GrantIsHandedOverAndWakesTheAdmissionWait) {
    Session s;
    s.deliver(envelope(Op::start, 1, bytesOf("{}")));
    awaitGrant(*s.process);
    s.posted.clear();
    std::promise<bool> woke;
    // Plays the thread that waits for admission. The predicate also covers a grant that arrives
    // before the thread has started waiting, so the order of the two does not matter.
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(s.process->conditionLock);
        const bool got = s.process->condition.wait_for(lock, kPatience, [&] { return s.process->grant.has_value(); });
        woke.set_value(got);
    });
    s.deliver(envelope(Op::grant, 2, grantBody(kNonce, kDigest)));
    // If the grant never wakes the waiter, wait_for gives up after kPatience and this reads false
    // instead of hanging.
    EXPECT_TRUE(woke.get_future().get());
    waiter.join();
    EXPECT_FALSE(s.process->protocolPoisoned());
    EXPECT_TRUE(s.posted.empty());  // nothing is posted for a grant
    std::lock_guard<std::mutex> guard(s.process->conditionLock);
    ASSERT_TRUE(s.process->grant.has_value());
    EXPECT_EQ(s.process->grant->bytes, 4096u);
}

TEST(ProcessGate, StopIsAnsweredWithFinalAndFinalAckThenExitsZero) {
    Session s;
    s.deliver(envelope(Op::stop, 7, std::nullopt, std::nullopt, identity(0, "none")));
    // deliver has already run the stop handler, so the final is on its way and only the
    // acknowledgement is missing.
    EXPECT_EQ(s.process->state(), HelperSessionState::awaitingAcknowledgement);
    FrameReader reader(s.peer());
    auto final = reader.next();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->operation, Op::final);
    EXPECT_EQ(final->requestID, 7u);
    EXPECT_EQ(final->eventSequence, 1u);
    EXPECT_EQ(final->identity, identity(0, "none"));
    auto body = vl::decodeRecord<vl::HelperFinalBody>(*final->body);
    EXPECT_TRUE(body.shutdownConfirmed);
    EXPECT_EQ(body.sourceAbsent, true);
    EXPECT_EQ(body.workerWasCreated, false);
    EXPECT_EQ(body.teardown, vl::HelperTeardownEvidence{});
    // Sending the final does not end the process; only the acknowledgement below does, with
    // exactly one exit code.
    EXPECT_TRUE(s.exits.codes().empty());
    s.deliver(envelope(Op::finalAck, 8, std::nullopt, std::nullopt, identity(0, "none")));
    EXPECT_EQ(s.exits.codes(), std::vector<std::int32_t>{vl::helper::kExitFinalAcknowledged});
}

TEST(ProcessGate, FinalAckBeforeTheFinalWasSentPoisons) {
    // The stop is admitted, but its handler has not run on the main thread yet.
    Session s;
    // Calls receive without runPending, so the stop handler stays queued and no final exists when
    // the finalAck arrives.
    s.endpoint->queue()->sync([&] { s.process->receive(envelope(Op::stop, 1)); });
    s.endpoint->queue()->sync([&] { s.process->receive(envelope(Op::finalAck, 2)); });
    EXPECT_TRUE(s.process->protocolPoisoned());
    vl::platform::runPending();  // the stop handler finds the session poisoned
    EXPECT_EQ(s.process->state(), HelperSessionState::poisoned);
    EXPECT_FALSE(s.peerHasBytes());
    // Poisoning does not exit at once. In the real process the link-lost code comes only after the
    // exit delay.
    EXPECT_TRUE(s.exits.codes().empty());
}

TEST(ProcessGate, StopWithAnUnusableSourceLossBodyClosesTheLinkWithoutFinal) {
    // Without a bound source and an engine no source-loss body is usable: on `cancel`
    // exactly as on `stop`.
    for (Op op : {Op::stop, Op::cancel}) {
        Session s;
        s.deliver(envelope(Op::start, 1, bytesOf("{}")));
        s.drain();  // the start's fault: its body is not a start body
        // The body is well formed and encodes properly, so the gate lets it through and it is the
        // stop handler that turns it down.
        vl::HelperSourceLossStop loss;
        loss.oldObjectID = 57;
        loss.snapshotSerial = 1;
        loss.runtimeGeneration = 1;
        s.deliver(envelope(op, 2, *vl::encodeRecord(loss)));
        // Two entries, because the trace still holds the start from before.
        ASSERT_EQ(s.posted.size(), 2u);
        EXPECT_EQ(s.posted[1].first, HelperSessionHandler::stop);
        EXPECT_TRUE(s.endpoint->snapshot().closed);
        // The link is closed during deliver, but the news of its loss reaches the main queue
        // afterwards and needs another run.
        vl::platform::runPending();  // the link's loss poisons the session
        EXPECT_TRUE(s.process->protocolPoisoned());
        EXPECT_FALSE(s.peerHasBytes());
    }
}

TEST(ProcessGate, HandlersHoldTheSessionWeakly) {
    Session s;
    s.endpoint->queue()->sync([&] { s.process->receive(envelope(Op::start, 1, bytesOf("{}"))); });
    // Drops the test's reference while the start handler is still queued. A handler that kept the
    // process alive would run now and leave an entry in the trace.
    s.process.reset();  // gone before the main queue runs
    vl::platform::runPending();
    EXPECT_TRUE(s.posted.empty());
}

TEST(ProcessGate, EventNumbersEndWithExit78AndTelemetryIsDroppedInstead) {
    Session s;
    // Two below 2^64, which leaves one usable number. The first event takes 2^64-2 and moves the
    // counter to 2^64-1, a value that is never sent.
    s.process->nextEventSequence = std::numeric_limits<std::uint64_t>::max() - 1;
    FrameReader reader(s.peer());
    EXPECT_TRUE(s.process->sendEvent(envelope(Op::progress, 1)));
    auto sent = reader.next();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->eventSequence, std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(s.process->nextEventSequence, std::numeric_limits<std::uint64_t>::max());
    // Telemetry at 2^64-1: dropped, no exit, the counter stays.
    EXPECT_FALSE(s.process->offerTelemetryEvent(envelope(Op::telemetry, 1, bytesOf("{}"))));
    EXPECT_EQ(s.process->nextEventSequence, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(s.exits.codes().empty());
    // The next control event ends the process with 78 and goes nowhere.
    EXPECT_FALSE(s.process->sendEvent(envelope(Op::progress, 1)));
    // The recorder only notes the code, so the test can go on with the same process and check the
    // counter at 0.
    EXPECT_EQ(s.exits.codes(), std::vector<std::int32_t>{vl::helper::kExitEventSequenceExhausted});
    EXPECT_FALSE(reader.next(std::chrono::milliseconds(50)).has_value());
    // A counter at 0 (never reached by counting up) is refused the same way.
    s.process->nextEventSequence = 0;
    EXPECT_FALSE(s.process->offerTelemetryEvent(envelope(Op::telemetry, 1, bytesOf("{}"))));
    EXPECT_FALSE(s.process->sendEvent(envelope(Op::progress, 1)));
    // One code from each refused control event. The two refused telemetry events added none.
    EXPECT_EQ(s.exits.codes().size(), 2u);
}

// Telemetry and control events draw from one counter, so the receiver sees a single series without
// gaps.
TEST(ProcessGate, AcceptedTelemetryTakesTheNextNumber) {
    Session s;
    FrameReader reader(s.peer());
    EXPECT_TRUE(s.process->offerTelemetryEvent(envelope(Op::telemetry, 1, bytesOf("{}"))));
    EXPECT_TRUE(s.process->sendEvent(envelope(Op::progress, 1)));
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->eventSequence, 1u);
    EXPECT_EQ(second->eventSequence, 2u);
    // Not a telemetry event: refused by the endpoint, the number stays.
    EXPECT_FALSE(s.process->offerTelemetryEvent(envelope(Op::progress, 1)));
    // Numbers 1 and 2 were used above. The refused event did not consume 3, so the next one sent
    // will still follow on directly.
    EXPECT_EQ(s.process->nextEventSequence, 3u);
}

}  // namespace
