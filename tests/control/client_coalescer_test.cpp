/*
 * Drives DragCoalescer together with a real ControlLedger and checks what becomes of each step of
 * a drag. An offered step is sent, deferred behind the one in flight, or refused with a
 * ControlError. receive or expire then ends the wait for the reply; after a queued parameter,
 * workerCompleted or workerCompletionExpired ends a second wait and may send the deferred step.
 * The tests look at both objects, because a failure on either path can leave the shared ledger
 * stuck or retired. Time is passed in as plain numbers, so deadlines are hit exactly and nothing
 * sleeps. A seeded random run at the end compares the coalescer with a small model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <variant>

#include "control/drag_coalescer.h"
#include "tests/control/client_fixture.h"

using namespace vltest;
using vl::ControlOutcome;
using vl::DeferredResolution;
using vl::DragCoalescer;
using vl::DragCompletion;
using vl::DragOffer;
using vl::WorkerCompletionReport;
using vl::WorkerTerminal;
using Kind = vl::ControlError::Kind;
using State = DragCoalescer::State;

namespace {

// The ledger must stay declared before the coalescer, since members are initialised in order and
// drag takes the pointer from ledger. It is a plain struct so that a table-driven test can build a
// fresh one for each row, while the fixture below inherits the same helpers.
struct DragSession {
    std::shared_ptr<vl::ControlLedger> ledger = makeLedger();
    DragCoalescer drag{ledger};

    // Offers a step that must be sent, and returns its request.
    vl::ControlRequest send(const ControlOperation& op, std::uint64_t token, double now) {
        const DragOffer offer = drag.offer(op, token, now);
        EXPECT_TRUE(offer.asSend()) << "token " << token;
        // Fatal assertions cannot be used in a function that returns a value. A step that was not
        // sent therefore records a failure above and yields a default request instead of
        // dereferencing nothing.
        return offer.asSend() ? offer.asSend()->request : vl::ControlRequest{};
    }

    // The fence and process id match the ledger's, so a report built here can only miss through
    // its request id or its time.
    WorkerCompletionReport report(std::uint64_t requestID, bool success, double now) {
        return WorkerCompletionReport{validFence(), kPeerPID, requestID, success, now};
    }

    // Token 1 is queued by the helper at 10.5 (its worker window ends at 12.5)
    // while tokens 2, 3 and 4 for the same parameter were deferred in turn.
    void queueOneWithFourDeferred() {
        const auto request = send(gain(0.1), 1, 10.0);
        EXPECT_EQ(request.requestID, 1u);
        // The reply deadline is the offer time plus 2 seconds: 10.0 gives 12.0.
        EXPECT_EQ(request.deadline, 12.0);
        // There is one deferred slot. Each newer step takes it and names the token it pushed out:
        // 2 replaces nothing, 3 replaces 2, and 4 replaces 3, so only token 4 is left waiting.
        EXPECT_EQ(drag.offer(gain(0.2), 2, 10.1), DragOffer(DragOffer::Deferred{std::nullopt}));
        EXPECT_EQ(drag.offer(gain(0.3), 3, 10.2), DragOffer(DragOffer::Deferred{2}));
        EXPECT_EQ(drag.offer(gain(0.4), 4, 10.3), DragOffer(DragOffer::Deferred{3}));
        // The reply comes in before 12.0 and starts the worker window, which runs 2 seconds from
        // the reply and not from the offer. Token 4 stays deferred, so the completion discards
        // nothing and its last field says that the worker is still awaited.
        const auto completion = drag.receive(queued(1, 0.1), kPeerPID, 10.5);
        ASSERT_TRUE(completion);
        EXPECT_EQ(*completion, (DragCompletion{1,
                                               ControlOutcome::Accepted{gain(0.1),
                                                                        vl::ControlDisposition::workerAcceptedUnconfirmed,
                                                                        std::nullopt, std::nullopt},
                                               std::nullopt, std::nullopt, true}));
        EXPECT_EQ(drag.state(), State::awaitingWorker);
        // The ledger has its answer and could take another request. From here on it is the
        // coalescer that holds the next step back.
        EXPECT_FALSE(ledger->pending());
    }
};

// Each TEST_F gets its own ledger and coalescer, with the helpers directly in scope.
struct Drag : ::testing::Test, DragSession {};

TEST_F(Drag, TokensRiseStrictlyAndRefusalsKeepThem) {
    struct Step {
        std::uint64_t token;
        ControlOperation op;
        double now;
        std::optional<Kind> error;  // else sent (first) or deferred
        std::optional<std::uint64_t> replaced;
    };
    // All rows run against the same coalescer, so their order matters. Once token 5 is in flight,
    // token 6 is refused as busy for another key, a volume or another node, and as invalid for a
    // bad value or time. It is still accepted later, because a refusal does not use up its token.
    // kU64Max is refused although it is higher than 5. When 9 has replaced 6, token 8 is too low.
    const Step steps[] = {
        {0, gain(0.1), 1.0, Kind::invalid, {}},
        {5, gain(0.1), 1.0, std::nullopt, {}},  // sent
        {5, gain(0.2), 1.0, Kind::invalid, {}},
        {3, gain(0.2), 1.0, Kind::invalid, {}},
        {6, gain(0.2, "q"), 1.0, Kind::busy, {}},
        {6, volume(0.2), 1.0, Kind::busy, {}},
        {6, gain(0.2, "gain", kOtherNode), 1.0, Kind::busy, {}},
        {6, gain(kNaN), 1.0, Kind::invalid, {}},
        {6, gain(0.2), kNaN, Kind::invalid, {}},
        {6, gain(0.2), -1.0, Kind::invalid, {}},
        {kU64Max, gain(0.2), 1.0, Kind::invalid, {}},
        {6, gain(0.2), 1.0, std::nullopt, {}},  // deferred
        {9, gain(0.3), 1.0, std::nullopt, 6},   // deferred, replacing 6
        {8, gain(0.3), 1.0, Kind::invalid, {}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        std::optional<DragOffer> result;
        const auto error = errorOf([&] { result.emplace(drag.offer(s.op, s.token, s.now)); });
        EXPECT_EQ(error, s.error) << "step " << i;
        // A refused offer throws before emplace runs, so result stays empty and there is nothing
        // more to compare.
        if (!result) continue;
        if (i == 1) {
            ASSERT_TRUE(result->asSend());
            EXPECT_EQ(result->asSend()->request, (vl::ControlRequest{validFence(), 1, gain(0.1), 3.0}));
        } else {
            EXPECT_EQ(*result, DragOffer(DragOffer::Deferred{s.replaced})) << "step " << i;
        }
    }
    EXPECT_EQ(ledger->pending()->requestID, 1u) << "refusals sent nothing";
}

TEST_F(Drag, ConfirmationWindowDecidesTheDeferredStep) {
    struct Case {
        const char* what;
        double at;
        bool success;
        WorkerTerminal terminal;
        bool released;  // token 4 sent; else discarded and the ledger retired
    };
    // The window opened at 10.5 and its end is excluded: the largest double below 12.5 still
    // releases the step, 12.5 itself does not. A failure reported in time has a terminal of its
    // own, but a late report is unknown whether it says success or failure.
    const Case cases[] = {
        {"confirmed 1.5 s after the reply", 12.0, true, WorkerTerminal::acceptedQueued, true},
        {"confirmed just before the window ends", std::nextafter(12.5, 0.0), true, WorkerTerminal::acceptedQueued,
         true},
        {"confirmed exactly at the window's end", 12.5, true, WorkerTerminal::unknown, false},
        {"confirmed late", 14.0, true, WorkerTerminal::unknown, false},
        {"failure reported in time", 11.0, false, WorkerTerminal::executionFailedPossiblePartial, false},
        {"failure reported late", 12.5, false, WorkerTerminal::unknown, false},
    };
    for (const auto& c : cases) {
        // Each row needs its own session, because the rows that do not release retire their
        // ledger.
        DragSession d;
        d.queueOneWithFourDeferred();
        const auto resolution = d.drag.workerCompleted(d.report(1, c.success, c.at));
        ASSERT_TRUE(resolution) << c.what;
        EXPECT_EQ(resolution->token, 1u) << c.what;
        EXPECT_EQ(resolution->terminal, c.terminal) << c.what;
        if (c.released) {
            // The released step gets request id 2 although its token is 4, since ids count what
            // was sent and tokens 2 and 3 never were. Its deadline runs from the worker's report:
            // the row at 12.0 expects 14.0.
            const vl::ControlRequest expected{validFence(), 2, gain(0.4), c.at + 2.0};
            EXPECT_EQ(resolution->next, expected) << c.what;
            EXPECT_FALSE(resolution->discardedToken) << c.what;
            EXPECT_EQ(d.ledger->pending(), expected) << c.what;
            EXPECT_EQ(d.drag.state(), State::awaitingReply) << c.what;
            // The released step completes under its own token.
            const auto completion = d.drag.receive(rejected(2, -3), kPeerPID, c.at + 0.1);
            ASSERT_TRUE(completion) << c.what;
            EXPECT_EQ(completion->token, 4u) << c.what;
        } else {
            // Without a timely success the deferred step is lost as well. The coalescer goes back
            // to idle, yet the offer of token 5 is refused, because idle says nothing about the
            // ledger being retired.
            EXPECT_FALSE(resolution->next) << c.what;
            EXPECT_EQ(resolution->discardedToken, 4u) << c.what;
            EXPECT_TRUE(d.ledger->retired()) << c.what;
            EXPECT_EQ(d.drag.state(), State::idle) << c.what;
            EXPECT_EQ(errorOf([&] { (void)d.drag.offer(gain(0.5), 5, c.at); }), Kind::retired) << c.what;
        }
    }
}

TEST_F(Drag, WorkerReportsForSomethingElseAreIgnored) {
    EXPECT_FALSE(drag.workerCompleted(report(1, true, 1.0))) << "nothing awaits the worker";
    queueOneWithFourDeferred();
    ControlFence otherFence = validFence();
    otherFence.configurationRevision += 1;
    // Each report differs from the awaited one in a single respect: the fence, the process, the id
    // or the time. Infinity is ignored like NaN and -1 instead of counting as past the window, so
    // a bad clock reading cannot end the wait.
    const WorkerCompletionReport ignored[] = {
        {otherFence, kPeerPID, 1, true, 11.0},  {validFence(), kPeerPID + 1, 1, true, 11.0},
        {validFence(), kPeerPID, 2, true, 11.0}, {validFence(), kPeerPID, 0, true, 11.0},
        {validFence(), kPeerPID, 1, true, kNaN}, {validFence(), kPeerPID, 1, true, -1.0},
        {validFence(), kPeerPID, 1, true, kInfinity},
    };
    for (const auto& r : ignored) EXPECT_FALSE(drag.workerCompleted(r));
    EXPECT_EQ(drag.state(), State::awaitingWorker);
    // Expiry is the other side of the same bound: nothing just below 12.5, a result at 12.5
    // exactly. That result is unknown, discards token 4 and retires the ledger.
    EXPECT_FALSE(drag.workerCompletionExpired(std::nextafter(12.5, 0.0)));
    EXPECT_FALSE(drag.workerCompletionExpired(kNaN));
    EXPECT_EQ(drag.workerCompletionExpired(12.5), (DeferredResolution{1, WorkerTerminal::unknown, std::nullopt, 4}));
    EXPECT_TRUE(ledger->retired());
    // The first expiry already ended the wait, so a later call must not report token 1 again.
    EXPECT_FALSE(drag.workerCompletionExpired(13.0));
}

TEST_F(Drag, DeferredStepRefusedOnReleaseIsDiscarded) {
    // The ledger never issues kU64Max, so starting one below it leaves exactly one usable id.
    // Token 1 takes it, and the release of token 2 must then fail for want of an id.
    vl::ControlLedgerTestAccess::setNextID(*ledger, kU64Max - 1);
    EXPECT_EQ(send(gain(0.1), 1, 0.0).requestID, kU64Max - 1);
    ASSERT_TRUE(drag.offer(gain(0.2), 2, 0.1).asDeferred());
    ASSERT_TRUE(drag.receive(queued(kU64Max - 1, 0.1), kPeerPID, 0.2));
    // Token 1 keeps its own good result; only token 2 suffers, and it is reported as discarded
    // rather than thrown as an error from workerCompleted.
    EXPECT_EQ(drag.workerCompleted(report(kU64Max - 1, true, 0.3)),
              (DeferredResolution{1, WorkerTerminal::acceptedQueued, std::nullopt, 2}));
    EXPECT_EQ(drag.state(), State::idle);
    // A refused release is no doubt about an earlier outcome, so the ledger is not retired as it
    // would be after a worker failure.
    EXPECT_FALSE(ledger->retired());
}

TEST_F(Drag, RepliesThatEndTheStepDropTheDeferredOne) {
    // Rejected: the deferred token is reported and the next offer goes out at once.
    send(gain(0.1), 1, 0.0);
    ASSERT_TRUE(drag.offer(gain(0.2), 2, 0.1).asDeferred());
    // The ignored message changes nothing, which is why the next reply with the same id still ends
    // the request.
    EXPECT_FALSE(drag.receive(rejected(1, 0), kPeerPID, 0.2)) << "code 0 is no answer";
    EXPECT_EQ(drag.receive(rejected(1, -70109), kPeerPID, 0.2),
              (DragCompletion{1, ControlOutcome::Rejected{gain(0.1), -70109}, std::nullopt, 2, false}));
    // Token 3 gets request id 2, because token 2 was dropped before it reached the ledger.
    EXPECT_EQ(send(gain(0.3), 3, 0.3).requestID, 2u);

    // A late reply is unknown and sticks the ledger.
    ASSERT_TRUE(drag.offer(gain(0.4), 4, 0.4).asDeferred());
    // Token 3 was sent at 0.3, so its deadline is 2.3. A reply at exactly that time is already
    // late, even though it says queued.
    EXPECT_EQ(drag.receive(queued(2, 0.3), kPeerPID, 2.3),
              (DragCompletion{3, ControlOutcome::Unknown{gain(0.3)}, std::nullopt, 4, false}));
    EXPECT_EQ(errorOf([&] { (void)drag.offer(gain(0.5), 5, 2.4); }), Kind::unknownPriorOutcome);
}

TEST_F(Drag, AcceptedVolumeNeedsNoWorker) {
    const auto expected = volumeState(0.5, 7);
    send(volume(0.8, expected), 1, 0.0);
    // With a volume request in flight nothing is deferred, neither another volume nor a gain. Both
    // refusals leave token 2 unused, so it can be sent once the volume is answered.
    EXPECT_EQ(errorOf([&] { (void)drag.offer(volume(0.9, expected), 2, 0.1); }), Kind::busy) << "never deferred";
    EXPECT_EQ(errorOf([&] { (void)drag.offer(gain(0.9), 2, 0.1); }), Kind::busy);
    // The answer holds the requested 0.8 at revision 8, one above the expected 7, which is what
    // the ledger takes as confirmation. There is no worker stage, so the coalescer is idle again
    // at once.
    const auto completion = drag.receive(volumeAccepted(1, volumeState(0.8, 8)), kPeerPID, 0.5);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->token, 1u);
    EXPECT_FALSE(completion->waitingForWorker);
    ASSERT_TRUE(completion->outcome.asAccepted());
    EXPECT_EQ(completion->outcome.asAccepted()->disposition, vl::ControlDisposition::driverConfirmed);
    EXPECT_EQ(drag.state(), State::idle);
    EXPECT_EQ(send(gain(0.9), 2, 0.6).requestID, 2u);
}

TEST_F(Drag, ExpireAtTheReplyDeadline) {
    EXPECT_FALSE(drag.expire(100.0)) << "nothing active";
    send(gain(0.1), 1, 10.0);
    ASSERT_TRUE(drag.offer(gain(0.2), 2, 10.1).asDeferred());
    // The deadline is 12.0, and the step may still be answered at any time below it. NaN does not
    // count as late.
    EXPECT_FALSE(drag.expire(std::nextafter(12.0, 0.0)));
    EXPECT_FALSE(drag.expire(kNaN));
    EXPECT_EQ(drag.expire(12.0), (DragCompletion{1, ControlOutcome::Unknown{gain(0.1)}, std::nullopt, 2, false}));
    EXPECT_FALSE(drag.expire(13.0));
    // Running out of time for a reply leaves the ledger stuck rather than retired, hence this
    // error kind. Running out of time for the worker retires it instead.
    EXPECT_EQ(errorOf([&] { (void)drag.offer(gain(0.5), 3, 12.1); }), Kind::unknownPriorOutcome);
}

TEST(DragTermination, ReportsTheStepInFlightAndTheDroppedOne) {
    enum class Setup { idle, awaitingReply, awaitingWorker };
    struct Case {
        Setup setup;
        bool withDeferred;
        bool useRetire;
    };
    // The rows mix retire and transportFailed over the three set-ups, with the same form of report
    // expected from both.
    for (const Case c : {Case{Setup::idle, false, false}, Case{Setup::awaitingReply, false, false},
                         Case{Setup::awaitingReply, true, true}, Case{Setup::awaitingWorker, false, true},
                         Case{Setup::awaitingWorker, true, false}}) {
        auto ledger = makeLedger();
        DragCoalescer drag(ledger);
        // The set-up follows its own times: send at 0.0, defer at 0.1, reply at 0.2. In the
        // awaitingWorker rows the second step is thus deferred before the reply is in.
        if (c.setup != Setup::idle) (void)drag.offer(gain(0.1), 1, 0.0);
        if (c.withDeferred) (void)drag.offer(gain(0.2), 2, 0.1);
        if (c.setup == Setup::awaitingWorker) (void)drag.receive(queued(1, 0.1), kPeerPID, 0.2);
        const auto termination = c.useRetire ? drag.retire() : drag.transportFailed();
        const std::optional<std::uint64_t> discarded =
            c.withDeferred ? std::optional<std::uint64_t>(2) : std::nullopt;
        // A step in flight is reported as unknown in both waits, even if its reply already said
        // queued. The dropped token appears only in the termination's own field, so the
        // completion's discardedToken stays empty.
        std::optional<DragCompletion> active;
        if (c.setup != Setup::idle)
            active = DragCompletion{1, ControlOutcome::Unknown{gain(0.1)}, std::nullopt, std::nullopt, false};
        EXPECT_EQ(termination, (vl::DragTermination{active, discarded})) << static_cast<int>(c.setup);
        EXPECT_TRUE(ledger->retired());
        EXPECT_EQ(drag.state(), State::idle);
        EXPECT_EQ(drag.transportFailed(), (vl::DragTermination{})) << "nothing left the second time";
        EXPECT_EQ(errorOf([&] { (void)drag.offer(gain(0.3), 3, 1.0); }), Kind::retired);
    }
}

TEST(DragCoalescer, RefusesANullLedger) {
    // The constructor itself throws, so building a temporary inside the lambda is enough.
    EXPECT_EQ(errorOf([] { DragCoalescer drag(nullptr); }), Kind::invalid);
}

// Random interleavings of offers, replies, worker reports, time and transport
// failures, checked against a model of what must happen to every token.
class DragModel {
public:
    // The generator is seeded once and runs on through all sessions. The standard fixes its raw
    // output but not that of uniform_int_distribution, so a seed repeats a run only with the same
    // standard library.
    explicit DragModel(std::uint64_t seed) : rng_(seed) {}

    // Everything that belongs to one ledger is reset here. The generator, now_, tokensSeen_ and
    // endings carry on, so time never runs backwards and the counts cover the whole run.
    void runSession(int steps) {
        ledger_ = makeLedger();
        drag_.emplace(ledger_);
        fates_.clear();
        inFlight_.reset();
        deferred_.reset();
        awaitedID_.reset();
        lastRequestID_ = 0;
        lastToken_ = 0;  // a new coalescer takes any token from 1
        // A fatal assertion in a helper only returns from that helper. Testing HasFailure stops
        // the session before a model that has gone wrong produces a trail of follow-up errors.
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
            // Out of 100 picks, 45 offer, 20 reply, 15 report from the worker, 19 move the clock
            // and 1 ends the session.
            const int pick = uniform(0, 99);
            if (pick < 45) offer();
            else if (pick < 65) reply();
            else if (pick < 80) workerReport();
            else if (pick < 99) passTime();
            else break;  // the transport fails
            checkInvariants();
            // A stuck or retired ledger sends nothing more; try a few steps, then move on.
            if (blocked() && uniform(0, 9) == 0) break;
        }
        // This must come before the check of the fates, because it ends the steps that are still
        // in flight or deferred.
        terminate();
        for (const auto& [token, fate] : fates_) EXPECT_EQ(fate, Fate::ended) << "token " << token << " never ended";
    }

    std::size_t tokensSeen() const { return tokensSeen_; }
    // How often each ending was seen, so that the run shows it reached them all.
    std::map<std::string, int> endings;

private:
    // A token enters fates_ only when its offer is accepted. It may go from deferred to inFlight,
    // and every path must lead to ended.
    enum class Fate { inFlight, deferred, ended };

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Steps of 0.001 from 0 to 1, which are valid both as a gain and as a volume.
    double value() { return uniform(0, 1000) / 1000.0; }

    // Callers read this before the call they check, because that call can itself change the
    // ledger.
    bool blocked() const { return ledger_->retired() || ledger_->unknownPriorOutcome(); }

    void end(std::uint64_t token) {
        // The check has to come first: fates_[token] would quietly insert an unknown token as
        // inFlight, the enum's first value.
        ASSERT_TRUE(fates_.count(token)) << "unknown token " << token;
        EXPECT_NE(fates_[token], Fate::ended) << "token " << token << " ended twice";
        fates_[token] = Fate::ended;
    }

    // Shared by steps sent at once and steps released later. The caller must have cleared
    // inFlight_ before, or the release would look like a second step in flight.
    void sent(const vl::ControlRequest& request, std::uint64_t token, bool wasBlocked) {
        EXPECT_FALSE(wasBlocked) << "sent after the ledger was stuck or retired";
        EXPECT_GT(request.requestID, lastRequestID_);
        lastRequestID_ = request.requestID;
        EXPECT_FALSE(inFlight_) << "two steps in flight";
        inFlight_ = token;
        fates_[token] = Fate::inFlight;
        pendingOperation_ = request.operation;
        pendingID_ = request.requestID;
    }

    // Three in four are plain gains, which can replace one another. The "q" gains and the volumes
    // provoke busy refusals, and the NaN provokes an invalid one. A volume names the newest state
    // the ledger has seen, or revision 1 before there is one.
    ControlOperation anOperation() {
        const int pick = uniform(0, 99);
        if (pick < 75) return gain(value());
        if (pick < 85) return gain(value(), "q");
        if (pick < 95) return volume(value(), ledger_->latestVolume().value_or(volumeState(0.5, 1)));
        return gain(kNaN);
    }

    void offer() {
        // One offer in ten repeats the last token or goes one below it. With lastToken_ at 0 the
        // subtraction wraps to the largest value, which the coalescer refuses too, so lastToken_
        // cannot jump there.
        const std::uint64_t token = uniform(0, 9) == 0 ? lastToken_ - uniform(0, 1) : lastToken_ + uniform(1, 3);
        const ControlOperation op = anOperation();
        const bool wasBlocked = blocked();
        std::optional<DragOffer> result;
        const auto error = errorOf([&] { result.emplace(drag_->offer(op, token, now_)); });
        if (error) {
            // A token that does not rise and an invalid operation must be reported as invalid
            // whatever state the ledger is in. The kind of other refusals depends on that state
            // and is left open here.
            if (token <= lastToken_ || !op.valid()) {
                EXPECT_EQ(error, Kind::invalid);
            }
            return;
        }
        ASSERT_GT(token, lastToken_);
        lastToken_ = token;
        ++tokensSeen_;
        if (const auto* send = result->asSend()) {
            sent(send->request, token, wasBlocked);
            return;
        }
        ASSERT_TRUE(inFlight_) << "deferred with nothing in flight";
        // Compare first, then end the old token, then store the new one; deferred_ must still hold
        // the replaced token here.
        EXPECT_EQ(result->asDeferred()->replacedToken, deferred_);
        if (deferred_) end(*deferred_);
        deferred_ = token;
        fates_[token] = Fate::deferred;
    }

    // What the helper answers to the pending request, or a stray message.
    void reply() {
        if (!ledger_->pending()) return;
        const std::uint64_t id = ledger_->pending()->requestID;
        const ControlOperation& op = ledger_->pending()->operation;
        std::optional<ControlReply> r;
        const int pick = uniform(0, 99);
        if (pick < 15) {
            // The code is between -1 and -100. Zero must not occur, since a rejection with code 0
            // is ignored and would look like a lost answer.
            r = rejected(id, -uniform(1, 100));
        } else if (pick < 25) {
            r = rejected(id + 1, -1);  // not for this request
        } else if (const auto* p = op.asParameter()) {
            r = queued(id, p->value, p->key, p->node);
        } else {
            const auto* v = op.asVolume();
            // A volume answer has to carry the normalized value. If the expected state already
            // holds it, the state comes back unchanged; otherwise the revision goes up by one, as
            // from 1 to 2. The ledger accepts no other form.
            const double requested = *OutputVolumeState::normalized(v->value);
            const auto& e = v->expected;
            r = volumeAccepted(id, e.value() == requested ? e : volumeState(requested, e.revision() + 1));
        }
        const auto completion = drag_->receive(*r, kPeerPID, now_);
        if (!completion) {
            EXPECT_TRUE(pick >= 15 && pick < 25) << "an answer to the request was ignored";
            return;
        }
        onCompletion(*completion);
    }

    // Used for replies and for expired requests alike. Either the step moves on to the worker, or
    // it ends here and takes the deferred one with it.
    void onCompletion(const DragCompletion& completion) {
        ASSERT_EQ(completion.token, inFlight_);
        // The tests run from specific to general: an accepted outcome that waits for no worker is
        // what remains, and in this model that is a volume.
        ++endings[completion.waitingForWorker        ? "queued"
                  : completion.outcome.asUnknown()   ? "unknown reply"
                  : completion.outcome.asRejected()  ? "rejected"
                                                     : "volume accepted"];
        if (completion.discardedToken) ++endings["discarded with the reply"];
        // A deferred step is released only through a worker's confirmation, so a completion never
        // brings a next request.
        EXPECT_FALSE(completion.next);
        if (completion.waitingForWorker) {
            // The deferred step survives this change of state. The request id is kept, because the
            // worker's report names the id and not the token.
            EXPECT_FALSE(completion.discardedToken);
            awaitedID_ = pendingID_;
            return;  // still in flight, now awaiting the worker
        }
        end(completion.token);
        inFlight_.reset();
        EXPECT_EQ(completion.discardedToken, deferred_);
        if (deferred_) end(*deferred_);
        deferred_.reset();
    }

    void onResolution(const DeferredResolution& resolution, bool wasBlocked) {
        ASSERT_EQ(resolution.token, inFlight_);
        ++endings[resolution.next                                                          ? "released"
                  : resolution.terminal == WorkerTerminal::acceptedQueued                   ? "confirmed"
                  : resolution.terminal == WorkerTerminal::executionFailedPossiblePartial ? "worker failed"
                                                                                           : "worker unknown"];
        if (resolution.discardedToken) ++endings["discarded with the worker"];
        end(resolution.token);
        // Both are cleared before sent() is called below, which insists that nothing is in flight.
        inFlight_.reset();
        awaitedID_.reset();
        if (resolution.next) {
            EXPECT_EQ(resolution.terminal, WorkerTerminal::acceptedQueued);
            ASSERT_TRUE(deferred_);
            // Copied out before the reset, as sent() needs the token after the slot is empty.
            const std::uint64_t token = *deferred_;
            deferred_.reset();
            sent(*resolution.next, token, wasBlocked);
            return;
        }
        // Without a next request the deferred step must be reported as discarded; if there was
        // none, both sides are empty.
        EXPECT_EQ(resolution.discardedToken, deferred_);
        if (deferred_) end(*deferred_);
        deferred_.reset();
    }

    void workerReport() {
        if (!awaitedID_) return;
        const bool stray = uniform(0, 9) == 0;
        const bool success = uniform(0, 9) < 8;
        const bool wasBlocked = blocked();
        const auto resolution =
            drag_->workerCompleted({validFence(), kPeerPID, *awaitedID_ + (stray ? 1 : 0), success, now_});
        // Any report with the right id must resolve the step, success or not. Only the stray one,
        // whose id is one too high, is ignored.
        EXPECT_EQ(resolution.has_value(), !stray);
        if (resolution) onResolution(*resolution, wasBlocked);
    }

    void passTime() {
        // Usually up to 0.4 seconds pass. One time in twenty it is 2.5, longer than both the reply
        // deadline and the worker window, so a wait is sure to end. Both expiry checks follow at
        // once, so replies and reports in other steps never come late, and the unknown endings
        // arise here.
        now_ += uniform(0, 19) == 0 ? 2.5 : uniform(0, 400) / 1000.0;
        const bool wasBlocked = blocked();
        if (auto completion = drag_->expire(now_)) {
            EXPECT_TRUE(completion->outcome.asUnknown());
            onCompletion(*completion);
        }
        if (auto resolution = drag_->workerCompletionExpired(now_)) {
            EXPECT_EQ(resolution->terminal, WorkerTerminal::unknown);
            onResolution(*resolution, wasBlocked);
        }
    }

    void terminate() {
        // With nothing in flight both parts of the termination must be empty, as the comparisons
        // with the empty optionals demand.
        const auto termination = drag_->transportFailed();
        EXPECT_EQ(termination.active.has_value(), inFlight_.has_value());
        if (termination.active) {
            EXPECT_EQ(termination.active->token, inFlight_);
            EXPECT_TRUE(termination.active->outcome.asUnknown());
            end(termination.active->token);
        }
        EXPECT_EQ(termination.discardedToken, deferred_);
        if (deferred_) end(*deferred_);
        if (termination.active) ++endings["terminated in flight"];
        inFlight_.reset();
        deferred_.reset();
    }

    // Run after every step to tie the model to the real state. A token is in flight during both
    // waits, but the ledger has a pending request only in the first and awaitedID_ is set only in
    // the second.
    void checkInvariants() {
        const State state = drag_->state();
        EXPECT_EQ(ledger_->pending().has_value(), state == State::awaitingReply);
        EXPECT_EQ(awaitedID_.has_value(), state == State::awaitingWorker);
        EXPECT_EQ(inFlight_.has_value(), state != State::idle);
        EXPECT_TRUE(!deferred_ || inFlight_) << "a deferred step with nothing in flight";
        if (ledger_->pending()) {
            EXPECT_EQ(ledger_->pending()->requestID, lastRequestID_);
        }
    }

    std::mt19937_64 rng_;
    std::shared_ptr<vl::ControlLedger> ledger_;
    std::optional<DragCoalescer> drag_;
    std::map<std::uint64_t, Fate> fates_;
    // The token from its sending until a reply, a worker result or a timeout ends it, so it spans
    // both waits.
    std::optional<std::uint64_t> inFlight_;
    std::optional<std::uint64_t> deferred_;
    // A request id, unlike the two tokens above.
    std::optional<std::uint64_t> awaitedID_;
    ControlOperation pendingOperation_;
    std::uint64_t pendingID_ = 0;
    std::uint64_t lastRequestID_ = 0;
    // The highest accepted token of this session; a refused offer does not move it.
    std::uint64_t lastToken_ = 0;
    std::size_t tokensSeen_ = 0;
    double now_ = 0;
};

TEST(DragCoalescerModel, RandomInterleavingsKeepEveryTokenAccountedFor) {
    DragModel model(0x5EED'2026);
    for (int session = 0; session < 2'000 && !::testing::Test::HasFailure(); ++session) model.runSession(150);
    EXPECT_GT(model.tokensSeen(), 10'000u);
    // Each ending must occur more than 20 times, so a change of the weights that starves one path
    // fails here. The names must match the strings used in the model exactly: a misspelt one would
    // be looked up as 0.
    for (const char* ending : {"queued", "unknown reply", "rejected", "volume accepted", "discarded with the reply",
                               "released", "confirmed", "worker failed", "worker unknown",
                               "discarded with the worker", "terminated in flight"})
        EXPECT_GT(model.endings[ending], 20) << ending;
}

}  // namespace
