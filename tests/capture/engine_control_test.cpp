// Ticketed helper control over a running chain of gain, denoiser, high pass and
// denoiser: request admission, validation, the ticket's outcomes, the two-step
// selection, the noise-learning read and enabling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "native/status.h"
#include "platform/host_clock.h"
#include "tests/capture/engine_control_fixture.h"

using vl::capture::CaptureEngine;
using Result = vl::capture::HelperControlResult;
using Read = vl::capture::HelperNoiseReadResult;
using Access = vl::capture::CaptureEngineControlTestAccess;

namespace vl::capture {
// GoogleTest finds this overload through argument-dependent lookup, so it has to sit in the
// namespace of HelperControlResult rather than in the anonymous one below. A failed comparison
// then shows kind, request and code, which is what tells a wrong outcome from a wrong ticket.
void PrintTo(const HelperControlResult& r, std::ostream* os) {
    *os << "{kind " << static_cast<int>(r.kind) << ", request " << r.request << ", code " << r.code << "}";
}
}  // namespace vl::capture

namespace {

// The code expected wherever the engine itself turns a request down. A refusal that comes from the
// stopped worker is checked for a non-zero code instead.
constexpr std::int32_t kRefused = vl::kVLStatusMailbox;
// The step by which the tests move the fixture's clock, in nanoseconds. One step must carry a
// freshly issued ticket past its deadline, so it has to grow if that deadline does.
constexpr std::uint64_t kTwoSeconds = 2'000'000'000ull;

// Fixture for tests that drive the ticket protocol: submit, poll until an answer arrives, then
// look at the engine's mirror of the nodes and at its pending, awaiting and retired state through
// Access.
class EngineControl : public vltest::EngineChainTest {
protected:
    // Starts the chain and enables ticketed control before any edit, because a direct edit made
    // first would rule it out. With false, a learning command on the fourth node is carried out
    // but finishes with -1; the table uses this to get a failed ticket.
    CaptureEngine& controlled(bool lastNativeDenoiserEnabled = true) {
        runChain(lastNativeDenoiserEnabled);
        CaptureEngine& e = engine();
        EXPECT_TRUE(e.enableHelperControl());
        return e;
    }

    // Polls until the worker's answer is in (the command runs between batches).
    std::optional<Result> settle(CaptureEngine& e) {
        // The answer is stored from inside the predicate because a poll hands an outcome over
        // once. Waiting first and polling again afterwards would find nothing.
        std::optional<Result> r;
        EXPECT_TRUE(vltest::eventually([&] { return (r = e.helperPollControl()).has_value(); }));
        return r;
    }
};

// Each row: what is submitted, its first result, what the poll gives, whether control
// is retired afterwards and what the mirror must show.
TEST_F(EngineControl, SubmissionTable) {
    // One scenario. The steps run in the order prepare, copy of the mirror, submit, poll, mirror
    // check, so the mirror check sees what the submission changed and not what prepare did.
    struct Row {
        const char* what;
        bool lastNativeDenoiserEnabled;
        std::function<void(CaptureEngine&, const std::vector<vl::FilterNode>&)> prepare;
        std::function<Result(CaptureEngine&, const std::vector<vl::FilterNode>&)> submit;
        Result expected;
        // None means that a single poll right after the submission must come back empty, as a
        // rejected request leaves no ticket behind.
        std::optional<Result> polled;
        bool retired;
        std::function<void(const std::vector<vl::FilterNode>&, const std::vector<vl::FilterNode>&)> mirror;
    };
    // Compares the whole node list, so a refused request that touched some other node or key would
    // fail too.
    const auto unchanged = [](const std::vector<vl::FilterNode>& before, const std::vector<vl::FilterNode>& after) {
        EXPECT_EQ(after, before);
    };
    // Returns a check that holds its own copy of the expected value, since it runs long after this
    // call has returned. It looks at the first node, the one that param edits.
    const auto gainIs = [](double v) {
        return [v](const std::vector<vl::FilterNode>&, const std::vector<vl::FilterNode>& after) {
            EXPECT_EQ(after[0].parameters.at("gainDB"), v);
        };
    };
    // Covers both a set and a cleared reference on the first denoiser. The assertion on has_value
    // comes first and leaves the lambda when it fails, so the dereference below it is reached only
    // if a reference is there.
    const auto referenceIs = [](std::optional<double> v) {
        return [v](const std::vector<vl::FilterNode>&, const std::vector<vl::FilterNode>& after) {
            ASSERT_EQ(after[1].noiseReference.has_value(), v.has_value());
            if (v) {
                EXPECT_EQ(after[1].noiseReference->offsetDB, *v);
            }
        };
    };
    const auto none = [](CaptureEngine&, const std::vector<vl::FilterNode>&) {};
    // Builds a submission of the gain on the first node. The request id is a parameter because the
    // id rows depend on how it compares with the one used in prepare.
    const auto param = [](std::uint64_t id, double v) {
        return [id, v](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
            return e.helperSubmitParameter(id, n[0].id, "gainDB", v);
        };
    };
    const auto reference = [](std::uint64_t id, double v) {
        return [id, v](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
            return e.helperSubmitNoiseReference(id, n[1].id, v);
        };
    };
    // The boundary rows come in pairs to show that the limits are inclusive: -60 and 24 are
    // accepted while 24.5 is refused, and a reference of 90 passes while 90.0001 does not.
    // Refusals made at submission leave control usable; the command that the worker finishes with
    // -1 retires it.
    const std::vector<Row> rows = {
        {"parameter at its minimum", true, none, param(5, -60.0), Result::submitted(5), Result::accepted(5), false,
         gainIs(-60.0)},
        {"parameter at its maximum", true, none, param(5, 24.0), Result::submitted(5), Result::accepted(5), false,
         gainIs(24.0)},
        {"parameter NaN", true, none, param(5, NAN), Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"parameter above its maximum", true, none, param(5, 24.5), Result::rejected(5, kRefused), std::nullopt, false,
         unchanged},
        {"key that cannot change live", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // The high pass takes frequencyHz in a chain edit elsewhere in this file, but slope
             // is refused here at submission, before a ticket exists.
             return e.helperSubmitParameter(5, n[2].id, "slope", 1.0);
         },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"reference of +90", true, none, reference(5, 90.0), Result::submitted(5), Result::accepted(5), false,
         referenceIs(90.0)},
        {"reference of -90", true, none, reference(5, -90.0), Result::submitted(5), Result::accepted(5), false,
         referenceIs(-90.0)},
        {"reference of +90.0001", true, none, reference(5, 90.0001), Result::rejected(5, kRefused), std::nullopt,
         false, unchanged},
        {"reference on a gain", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) { return e.helperSubmitNoiseReference(5, n[0].id, 0); },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"profile cleared: the reference goes too", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // The reference must be in place before the profile is cleared, or its absence
             // afterwards would prove nothing.
             ASSERT_EQ(e.helperSubmitNoiseReference(3, n[1].id, 12.0), Result::submitted(3));
             // Ticket 3 has to be polled to its end here. Left pending, it would cause request 5
             // to be refused, and the poll would then deliver the answer to 3.
             ASSERT_TRUE(vltest::eventually([&] { return e.helperPollControl() == Result::accepted(3); }));
         },
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // An absent profile is a valid request that clears. The reference of 12 set by
             // prepare must disappear with it, although no command names the reference.
             return e.helperSubmitNoiseProfile(5, n[1].id, std::nullopt);
         },
         Result::submitted(5), Result::accepted(5), false, referenceIs(std::nullopt)},
        {"profile of another chain", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // The profile carries a source that is not this chain's. It is refused at submission,
             // so the worker does not get to see it.
             vl::LearnedNoiseProfile p;
             p.sourceUID = "elsewhere";
             return e.helperSubmitNoiseProfile(5, n[1].id, p);
         },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"second submit while one is pending", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // Left unpolled on purpose. Request 5 is then refused, the poll answers for 3, and
             // the gain ends at 1.0 and not at the 2.0 that request 5 asked for.
             ASSERT_EQ(e.helperSubmitParameter(3, n[0].id, "gainDB", 1.0), Result::submitted(3));
         },
         param(5, 2.0), Result::rejected(5, kRefused), Result::accepted(3), false, gainIs(1.0)},
        {"id at the last", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // Refused after admission: the id is still consumed.
             ASSERT_EQ(e.helperSubmitParameter(5, n[0].id, "gainDB", NAN), Result::rejected(5, kRefused));
         },
         param(5, 2.0), Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"id below the last", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) {
             // A gain of 99 is over the maximum of 24, so the request fails validation, yet 9
             // becomes the last id. Request 5 is valid in itself and is refused because 5 is below
             // 9.
             ASSERT_EQ(e.helperSubmitParameter(9, n[0].id, "gainDB", 99.0), Result::rejected(9, kRefused));
         },
         param(5, 2.0), Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"id 0", true, none, param(0, 2.0), Result::rejected(0, kRefused), std::nullopt, false, unchanged},
        {"command finishing with a non-zero result", false, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) { return e.helperSubmitLearning(5, n[3].id, true); },
         Result::submitted(5), Result::failed(5, -1), true, unchanged},
        {"learning begin", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) { return e.helperSubmitLearning(5, n[3].id, true); },
         Result::submitted(5), Result::accepted(5), false, unchanged},
        {"learning begun before ready", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { Access::setReportedReady(e, false); },
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) { return e.helperSubmitLearning(5, n[1].id, true); },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"learning cancelled before ready", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { Access::setReportedReady(e, false); },
         [](CaptureEngine& e, const std::vector<vl::FilterNode>& n) { return e.helperSubmitLearning(5, n[1].id, false); },
         Result::submitted(5), Result::accepted(5), false, unchanged},
        {"learning on an unknown node", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) {
             // Cancelling is used because it is accepted on a known node even before ready, which
             // leaves the unknown id as the reason for the refusal.
             return e.helperSubmitLearning(5, vl::Uuid::random(), false);
         },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"a reported failure", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { Access::setFailureReported(e, true); },
         param(5, 1.0), Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"a shutdown failure", true,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { e.shutdownFailure = "unconfirmed"; },
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { return e.helperSubmitRecording(5, nullptr); },
         Result::rejected(5, kRefused), std::nullopt, false, unchanged},
        {"recording detach", true, none,
         [](CaptureEngine& e, const std::vector<vl::FilterNode>&) { return e.helperSubmitRecording(5, nullptr); },
         Result::submitted(5), Result::accepted(5), false, unchanged},
    };
    // Rows are independent: each gets its own engine, and the trace names the row in any failure
    // below.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // GoogleTest calls SetUp and TearDown once per test, not once per row. Without a rebuild
        // here, the last request id, a retired control or a reported failure would carry over into
        // the next row.
        TearDown();
        SetUp();
        // Taken after SetUp, since a reference from the previous row would point at an engine that
        // TearDown has dealt with.
        CaptureEngine& e = controlled(row.lastNativeDenoiserEnabled);
        row.prepare(e, nodes_);
        // Copied after prepare, so a value that prepare set counts as the starting state.
        const std::vector<vl::FilterNode> before = Access::nodes(e);
        EXPECT_EQ(row.submit(e, nodes_), row.expected);
        if (row.polled) {
            EXPECT_EQ(settle(e), row.polled);
        } else {
            EXPECT_EQ(e.helperPollControl(), std::nullopt);
        }
        // Checked after the poll, because a ticket that ends badly retires control when its
        // outcome is collected, not when it is submitted.
        EXPECT_EQ(Access::retired(e), row.retired);
        row.mirror(before, Access::nodes(e));
        EXPECT_EQ(e.helperPollControl(), std::nullopt) << "nothing more to report";
        // Ids 100 and 101 are higher than those the rows use, so the order of ids cannot be what
        // refuses them. A retired control rejects submissions but answers reads with unknown,
        // where an enabled one that cannot serve a read says unavailable.
        if (row.retired) {
            EXPECT_EQ(e.helperSubmitParameter(100, nodes_[0].id, "gainDB", 1.0), Result::rejected(100, kRefused));
            EXPECT_EQ(e.helperReadNoiseLearning(101, nodes_[1].id), Read::unknown());
        }
    }
}

// Passes an edited copy of the chain together with the index of the edited node and gets back the
// denoisers below it whose input differs. Denoisers sit at 1 and 3: a gain change at 0 reaches
// both, a high pass change at 2 reaches 3 alone.
TEST_F(EngineControl, DownstreamProfilesOnlyForDenoisersWhoseUpstreamChanged) {
    runChain();
    CaptureEngine& e = engine();
    std::vector<vl::FilterNode> candidate = nodes_;
    candidate[0].parameters["gainDB"] = 6.0;
    EXPECT_EQ(Access::downstream(e, 0, candidate), (std::vector<std::pair<std::size_t, bool>>{{1, false}, {3, false}}));
    candidate = nodes_;
    candidate[2].parameters["frequencyHz"] = 200.0;
    EXPECT_EQ(Access::downstream(e, 2, candidate), (std::vector<std::pair<std::size_t, bool>>{{3, false}}));
    // A reference on the first denoiser, which has no usable profile, leaves the
    // upstream of the second unchanged.
    candidate = nodes_;
    // The edited node itself is not listed either, so the result is empty and not just missing
    // index 3.
    candidate[1].noiseReference = vl::LearnedNoiseReference{1, 6.0};
    EXPECT_TRUE(Access::downstream(e, 1, candidate).empty());
    // A disabled later denoiser gets no record.
    std::vector<vl::FilterNode> mirror = nodes_;
    // Denoiser 3 is disabled in the engine's mirror and in the candidate alike, so the gain
    // remains the one difference between them.
    mirror[3].enabled = false;
    Access::setNodes(e, mirror);
    candidate = mirror;
    candidate[0].parameters["gainDB"] = 6.0;
    EXPECT_EQ(Access::downstream(e, 0, candidate), (std::vector<std::pair<std::size_t, bool>>{{1, false}}));
}

TEST_F(EngineControl, PendingTicketOutcomes) {
    CaptureEngine& e = controlled();
    // Held by the worker: the poll has nothing yet and the control stays pending.
    held_.armed.store(true);
    // The hold is armed before this submission so that the command cannot finish before the empty
    // poll below.
    EXPECT_EQ(e.helperSubmitParameter(1, nodes_[0].id, "gainDB", 3.0), Result::submitted(1));
    // Checked without waiting: the hold must already have been reached when the submission
    // returns. Otherwise the empty poll could simply mean that the command had not started.
    ASSERT_TRUE(held_.reached.load());
    EXPECT_EQ(e.helperPollControl(), std::nullopt);
    EXPECT_TRUE(Access::pending(e).has_value());
    // Lets the command finish. The mirror takes the new gain of 3.0 along with the accepted
    // outcome.
    held_.open.store(true);
    EXPECT_EQ(settle(e), Result::accepted(1));
    EXPECT_EQ(Access::nodes(e)[0].parameters.at("gainDB"), 3.0);

    // Past the deadline the outcome is unknown, even for a command that succeeded.
    EXPECT_EQ(e.helperSubmitParameter(2, nodes_[0].id, "gainDB", 4.0), Result::submitted(2));
    // The clock moves before the first poll of ticket 2, so that poll meets an expired ticket
    // whether or not the worker has finished.
    clock_->advance(kTwoSeconds);
    EXPECT_EQ(e.helperPollControl(), Result::unknown(2));
    EXPECT_TRUE(Access::retired(e));
    // The mirror keeps the last confirmed gain, 3.0, and not the 4.0 that was submitted, even if
    // the worker applied it. After an unknown outcome the mirror therefore need not match what the
    // worker runs.
    EXPECT_EQ(Access::nodes(e)[0].parameters.at("gainDB"), 3.0);
    EXPECT_EQ(e.helperPollControl(), std::nullopt);
}

TEST_F(EngineControl, GenerationChangeAndUncertainRequestAreReportedOnce) {
    CaptureEngine& e = controlled();
    EXPECT_EQ(e.helperSubmitLearning(1, nodes_[1].id, false), Result::submitted(1));
    // Ticket 1 now belongs to a generation that has ended, so its result can no longer be trusted
    // to describe the current one. The poll answers unknown without any deadline having passed.
    Access::advanceGeneration(e);
    EXPECT_EQ(e.helperPollControl(), Result::unknown(1));
    EXPECT_TRUE(Access::retired(e));

    // Set directly, with control already retired: an uncertain request is still reported, once, so
    // retirement must not silence the poll.
    Access::setUncertain(e, 7);
    EXPECT_EQ(e.helperPollControl(), Result::unknown(7));
    EXPECT_EQ(e.helperPollControl(), std::nullopt);
}

TEST_F(EngineControl, NativeRefusalAtPostingKeepsControlUsable) {
    CaptureEngine& e = controlled();
    vl_audio_worker_request_stop(worker_);
    // The stop is only a request. Submitting before the worker has really ended could still get
    // the command taken and the test would depend on timing.
    ASSERT_TRUE(vltest::eventually([&] { return stats().running == 0; }));
    const Result r = e.helperSubmitParameter(1, nodes_[0].id, "gainDB", 3.0);
    // The code comes from the failed posting, so it is checked for being non-zero and not for
    // being kRefused.
    EXPECT_EQ(r.kind, Result::Kind::rejected);
    EXPECT_NE(r.code, 0);
    // Nothing was posted, so the outcome is certain and control stays enabled with no ticket open.
    // A noise read that the stopped worker refuses retires control instead.
    EXPECT_FALSE(Access::retired(e));
    EXPECT_FALSE(Access::pending(e).has_value());
}

// ---- The two-step selection ------------------------------------------------------------------

TEST_F(EngineControl, SelectionDetachContinueAttach) {
    // One ticket id spans both steps. The first accepted command detaches the old selection and
    // ends in continuationRequired; the second attaches the new one and ends in accepted.
    CaptureEngine& e = controlled();
    EXPECT_EQ(e.helperSubmitSelection(1, nodes_[2].id), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::continuationRequired(1));
    ASSERT_TRUE(Access::awaiting(e));
    // The index was worked out at submission and is kept through the wait, while the selected node
    // is empty because the detach has already happened.
    EXPECT_EQ(Access::awaiting(e)->index, 2);
    EXPECT_EQ(Access::selectedNode(e), std::nullopt);

    // Nothing else may run meanwhile; a wrong id is refused and the wait survives.
    EXPECT_EQ(e.helperSubmitParameter(2, nodes_[0].id, "gainDB", 1.0), Result::rejected(2, kRefused));
    EXPECT_EQ(e.helperReadNoiseLearning(3, nodes_[1].id), Read::unavailable());
    // Only the id that is being waited for may continue. The refusal leaves the wait as it was, so
    // the right id still works below.
    EXPECT_EQ(e.helperContinueSelection(2), Result::rejected(2, kRefused));
    EXPECT_TRUE(Access::awaiting(e));
    // The request for a continuation was handed over by the earlier poll and is not repeated, so a
    // caller has to remember it.
    EXPECT_EQ(e.helperPollControl(), std::nullopt);

    // Repeats id 1, which a new submission could not do, because ids of submissions must rise.
    EXPECT_EQ(e.helperContinueSelection(1), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::accepted(1));
    EXPECT_EQ(Access::selectedNode(e), nodes_[2].id);
    EXPECT_EQ(Access::selectedIndex(e), 2u);
    EXPECT_FALSE(Access::retired(e));
}

TEST_F(EngineControl, SelectionOfAnUnknownIdAttachesNoBlock) {
    CaptureEngine& e = controlled();
    // Unlike a learning request, a selection does not need a node of this chain. Both steps
    // succeed, the id is kept as selected, and the missing index shows that no block was attached.
    const vl::Uuid stranger = vl::Uuid::random();
    EXPECT_EQ(e.helperSubmitSelection(1, stranger), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::continuationRequired(1));
    EXPECT_EQ(e.helperContinueSelection(1), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::accepted(1));
    EXPECT_EQ(Access::selectedNode(e), stranger);
    EXPECT_EQ(Access::selectedIndex(e), std::nullopt);
}

TEST_F(EngineControl, SelectionContinuedTooLateIsUnknown) {
    CaptureEngine& e = controlled();
    EXPECT_EQ(e.helperSubmitSelection(1, nodes_[1].id), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::continuationRequired(1));
    // The wait for the caller also has a deadline. It passes here with no command running.
    clock_->advance(kTwoSeconds);
    // The continuation itself notices the expiry and gives the final answer, so no poll is needed
    // to learn of it. Repeating it is then a plain rejection, as no wait is left to continue.
    EXPECT_EQ(e.helperContinueSelection(1), Result::unknown(1));
    EXPECT_TRUE(Access::retired(e));
    EXPECT_FALSE(Access::awaiting(e));
    EXPECT_EQ(e.helperContinueSelection(1), Result::rejected(1, kRefused));
}

TEST_F(EngineControl, WorkerFailureWhileAwaitingIsRetained) {
    CaptureEngine& e = controlled();
    EXPECT_EQ(e.helperSubmitSelection(1, nodes_[1].id), Result::submitted(1));
    EXPECT_EQ(settle(e), Result::continuationRequired(1));
    // Makes the transport fail while no command is outstanding. The flow below gives the worker
    // batches to send and so a chance to meet the failure.
    transport_.sendStatus.store(vl::kVLStatusTransport);
    flow(10);
    ASSERT_NE(vl_audio_worker_failure(worker_, nullptr), 0);
    // The clock has not moved, so this unknown comes from the worker's failure and not from the
    // deadline. The poll also has to keep the failure, since the cause could not be told from the
    // answer.
    EXPECT_EQ(e.helperPollControl(), Result::unknown(1));
    EXPECT_TRUE(Access::retired(e));
    ASSERT_TRUE(e.lastNativeFailureSnapshot);
    EXPECT_EQ(e.lastNativeFailureSnapshot->code, vl::kVLStatusTransport);
}

// ---- Noise read, enabling, sourceless output -----------------------------------------------

TEST_F(EngineControl, NoiseLearningRead) {
    CaptureEngine& e = controlled();
    // A read gives its answer in the call, with no ticket to poll, but it takes its id from the
    // same rising sequence as submissions.
    const Read idle = e.helperReadNoiseLearning(1, nodes_[1].id);
    ASSERT_EQ(idle.kind, Read::Kind::value);
    EXPECT_EQ(idle.capture->status, 0);
    EXPECT_EQ(e.helperReadNoiseLearning(1, nodes_[1].id), Read::unavailable()) << "id already consumed";
    EXPECT_EQ(e.helperReadNoiseLearning(2, vl::Uuid::random()), Read::unavailable());

    EXPECT_EQ(e.helperSubmitLearning(3, nodes_[1].id, true), Result::submitted(3));
    // Refused whether or not the worker has finished the command by now: the ticket stays open
    // until a poll collects it.
    EXPECT_EQ(e.helperReadNoiseLearning(4, nodes_[1].id), Read::unavailable()) << "a control is pending";
    EXPECT_EQ(settle(e), Result::accepted(3));
    const Read learning = e.helperReadNoiseLearning(5, nodes_[1].id);
    ASSERT_EQ(learning.kind, Read::Kind::value);
    // Status 0 was read before learning began and 1 after the begin was accepted, so the read
    // reflects the worker's state and not a fixed default.
    EXPECT_EQ(learning.capture->status, 1);

    // Refused by the worker: unknown, and control is retired.
    vl_audio_worker_request_stop(worker_);
    ASSERT_TRUE(vltest::eventually([&] { return stats().running == 0; }));
    // The worker has stopped, so the read cannot be answered. This ends ticketed control, whereas
    // the unavailable answers above left it in use.
    EXPECT_EQ(e.helperReadNoiseLearning(6, nodes_[1].id), Read::unknown());
    EXPECT_TRUE(Access::retired(e));
}

TEST_F(EngineControl, Enabling) {
    runChain();
    CaptureEngine& e = engine();
    EXPECT_EQ(e.helperSubmitParameter(1, nodes_[0].id, "gainDB", 1.0), Result::rejected(1, kRefused)) << "disabled";
    EXPECT_EQ(e.helperReadNoiseLearning(2, nodes_[1].id), Read::unavailable());
    // Refusals made while disabled do not use up ids, so a caller may start again from 1 once
    // control is enabled.
    EXPECT_EQ(Access::lastRequest(e), 0u) << "nothing consumed while disabled";
    Access::setUncertain(e, 4);
    // An uncertain request blocks enabling until it is cleared. Enabling over it would start new
    // tickets while an old outcome is still owed.
    EXPECT_FALSE(e.enableHelperControl());
    Access::setUncertain(e, std::nullopt);
    EXPECT_TRUE(e.enableHelperControl());
    EXPECT_FALSE(e.enableHelperControl()) << "already enabled";

    // A direct edit with a worker rules ticketed control out, even a refused one.
    CaptureEngine& direct = engine(false);
    // A gain of 99 is over the maximum of 24 and throws, yet the attempt alone is enough to rule
    // control out on this engine.
    EXPECT_THROW(direct.queueParameter(nodes_[0].id, "gainDB", 99.0), vl::platform::Error);
    EXPECT_FALSE(direct.enableHelperControl());
}

TEST_F(EngineControl, SourcelessOutputEnablesButRefusesEverySubmit) {
    CaptureEngine e([](std::uint64_t b) { return b; });
    // No chain is started for this engine. Enabling must still succeed, so a caller learns that
    // nothing can be edited from the refusals and not from enabling.
    Access::setSilent(e, true);
    EXPECT_TRUE(e.enableHelperControl());
    const vl::Uuid id = vl::Uuid::random();
    // Each request uses the next higher id, so none of the refusals can be put down to a repeated
    // one.
    EXPECT_EQ(e.helperSubmitParameter(1, id, "gainDB", 0), Result::rejected(1, kRefused));
    EXPECT_EQ(e.helperSubmitNoiseReference(2, id, 0), Result::rejected(2, kRefused));
    EXPECT_EQ(e.helperSubmitNoiseProfile(3, id, std::nullopt), Result::rejected(3, kRefused));
    EXPECT_EQ(e.helperSubmitSelection(4, id), Result::rejected(4, kRefused));
    EXPECT_EQ(e.helperSubmitLearning(5, id, false), Result::rejected(5, kRefused));
    EXPECT_EQ(e.helperSubmitRecording(6, nullptr), Result::rejected(6, kRefused));
    EXPECT_EQ(e.helperReadNoiseLearning(7, id), Read::unavailable());
    EXPECT_EQ(e.helperPollControl(), std::nullopt);
    // Being refused for want of a source is not a failure of control, so it is not retired.
    EXPECT_FALSE(Access::retired(e));
}

TEST(EngineControlDeathTest, OffTheMainThreadStopsTheProcess) {
    // This style runs the test again in a new process instead of continuing in a bare fork, which
    // matters because the code under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The engine is created on the child's main thread and just the poll runs elsewhere, so the
    // poll's own thread check is what ends the process.
    EXPECT_DEATH(
        {
            CaptureEngine e;
            std::thread([&] { (void)e.helperPollControl(); }).join();
        },
        "");
}

}  // namespace
