// The live-control relay on an engine that runs a real graph (simulated stereo input,
// the simulated driver process, a chain of gain, denoiser, high pass): the ignore
// rules, the "rejected" -1 refusals, the state table, the selection's continuation
// checks and the poisoning of bad bodies. Assertions hold whatever the machine's
// speed: answers and their order, never periods.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <string>

#include "capture/capture_engine_mailbox_port.h"
#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"
#include "tests/helper/session_emission_fixture.h"


namespace {

using namespace sessiontest;
using vl::HelperControlPhase;
using vl::HelperControlReplyBody;
using vl::capture::CaptureEngine;
using vl::capture::HelperControlResult;
using vl::capture::HelperNativeMailbox;

// The engine's port, with the worker's answers replaced when a test sets `forced`.
class ScriptedPort final : public vl::capture::HelperNativeMailboxPort {
public:
    explicit ScriptedPort(std::shared_ptr<CaptureEngine> engine) : real_(std::move(engine)) {}
    HelperControlResult submitRecording(std::uint64_t request, VLPairWriter* transport) override {
        return real_.submitRecording(request, transport);
    }
    std::optional<HelperControlResult> observe() override {
        if (forced) return std::exchange(forced, std::nullopt);
        return real_.observe();
    }
    std::optional<HelperControlResult> forced;

private:
    vl::capture::CaptureEngineMailboxPort real_;
};

// The worker's input status, failed on demand: the worker then latches an input stall.
struct InputFault {
    std::atomic<bool> armed{false};
    static std::int32_t status(void* context) {
        return static_cast<InputFault*>(context)->armed.load() ? vl::kVLStatusInputStall : 0;
    }
};

// A graph that failed on its own ends the test: a skip for a missed real-time deadline,
// a failure for any other fault (tests/support/live_fault.h).
#define VL_SKIP_IF_GRAPH_FAILED() VL_END_ON_LIVE_FAULT(graphFault())

class RelayGraph : public vltest::EngineGraphTest {
protected:
    static constexpr int kStartAttempts = 3;

    void SetUp() override {
        EngineGraphTest::SetUp();
        config_.filterNodes = std::vector<vl::FilterNode>{vltest::filterNode(kVLDSPKindGain),
                                                          vltest::filterNode(kVLDSPKindDenoise),
                                                          vltest::filterNode(kVLDSPKindHighPass)};
        for (std::size_t i = 0; i < config_.filterNodes->size(); ++i)
            (*config_.filterNodes)[i].id = *vl::Uuid::parse("00000000-0000-4000-8000-00000000020" + std::to_string(i));
        // A loaded machine can make the graph miss its delivery deadline; such a start is
        // retried and at worst skipped: it says nothing about the relay. Any other fault
        // fails the test.
        for (int attempt = 0; attempt < kStartAttempts && readyCount_ == 0; ++attempt) {
            if (engine) {
                ASSERT_TRUE(retryAfterStartFault(engine.get()));
            }
            failures_.clear();
            engine = std::make_shared<CaptureEngine>([](std::uint64_t bytes) { return bytes; });
            engine->ready = [this] { ++readyCount_; };
            engine->failed = [this](const std::string& m, bool) { failures_.push_back(m); };
            vl::capture::CaptureEngineLifecycleTestAccess::setWorkerCreatedHook(
                *engine, [this](VLAudioProcessingWorker* w) {
                    VLAudioWorkerTestHooks hooks{};
                    hooks.context = &inputFault_;
                    hooks.hardwareStatus = &InputFault::status;
                    EXPECT_EQ(vl_audio_worker_set_test_hooks(w, &hooks), 0);
                });
            startEngine(engine.get());
            ASSERT_TRUE(runUntil([&] { return readyCount_ == 1 || !failures_.empty(); }));
        }
        if (readyCount_ == 0) {
            ASSERT_TRUE(retryAfterStartFault(engine.get()));
        }
        if (readyCount_ == 0) GTEST_SKIP() << "the real-time graph missed its deadline before ready three times; last: "
                                           << lastStartFault();
        ASSERT_TRUE(engine->enableHelperControl());
        ASSERT_TRUE(engine->outputVolumeState());

        session = std::make_unique<SessionFixture>();
        auto& p = *session->process;
        p.engine = engine;
        p.deliveryReady = true;
        port = std::make_shared<ScriptedPort>(engine);
        p.nativeMailbox = std::make_unique<HelperNativeMailbox>(port);
        // A graph that misses a deadline mid-test retires live control quietly; what the
        // test then checks is judged with the graph's fault at its end.
        held_.emplace();
    }
    void TearDown() override {
        if (held_) {
            held_->release([this] { return engine ? graphFault() : std::nullopt; });
            held_.reset();
        }
        if (session) {
            auto& p = *session->process;
            if (p.controlTimer) p.controlTimer->cancel();
            p.controlTimer.reset();
            p.nativeMailbox.reset();
        }
        session.reset();
        port.reset();
        if (engine) engine->stop(true);
        engine.reset();
        EngineGraphTest::TearDown();
    }

public:
    HelperEngineProcess& process() { return *session->process; }
    std::uint64_t epoch() const { return engine->outputVolumeState()->epoch; }
    const vl::Uuid& node(std::size_t i) const { return (*config_.filterNodes)[i].id; }
    std::string nodeText(std::size_t i) const { return node(i).string(); }

    HelperEnvelope control(Op op, std::optional<Bytes> body, std::optional<std::uint64_t> driverEpoch) {
        return envelope(op, ++request_, std::move(body), driverEpoch, session->start.identity);
    }
    HelperEnvelope control(Op op, const std::string& json) { return control(op, bytesOf(json), epoch()); }

    // Hands the envelope to its handler as the gate would, on the main thread.
    void shared(const HelperEnvelope& e) { process().submitSharedControl(e); }
    void snapshot(const HelperEnvelope& e) { process().submitSnapshotControl(e); }
    void permission(const HelperEnvelope& e) { process().continueSharedSelection(e); }

    // The next event, serving the main queue (the poll) while it waits.
    std::optional<HelperEnvelope> awaitEvent() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto e = session->next(std::chrono::milliseconds(1))) return e;
            vl::platform::runFor(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    // The reply's phase and code, checking its request id.
    // On-the-spot replies are read without serving the main queue, so the poll cannot
    // run meanwhile; `fromPoll` serves it.
    std::pair<HelperControlPhase, std::optional<std::int32_t>> replyTo(std::uint64_t r, bool fromPoll = false) {
        auto e = fromPoll ? awaitEvent() : session->next();
        EXPECT_TRUE(e);
        if (!e) return {HelperControlPhase::unknown, std::nullopt};
        EXPECT_EQ(e->operation, Op::controlResult);
        EXPECT_EQ(e->requestID, r);
        EXPECT_EQ(e->driverEpoch, epoch());
        const auto body = bodyOf<HelperControlReplyBody>(*e);
        return {body.phase, body.code};
    }
    // A graph that failed meanwhile (a loaded machine) makes the relay retire live control
    // quietly and leave the failure to the fault: such a run says nothing about a rule.
    bool graphFailed() const { return !failures_.empty() || engine->helperWorkerFailureLatched(); }
    std::optional<vltest::HeldResults> held_;
    // The graph's fault once the engine reported it (a latched one within a heartbeat), or
    // the failure it retained where a test hands the engine's reports to the session.
    std::optional<vltest::LiveFault> graphFault() { return reportedFault(engine.get()); }
    void expectPoisoned() {
        EXPECT_TRUE(process().protocolPoisoned());
        EXPECT_TRUE(session->quiet());
    }
    // Runs the poll until the mailbox is idle again.
    void settle() {
        EXPECT_TRUE(runUntil([&] { return !process().controlTimer; }));
    }

    std::string parameterJSON(const std::string& key, double value = -6.0) const {
        return R"({"nodeID":")" + nodeText(0) + R"(","key":")" + key + R"(","value":)" + std::to_string(value) + "}";
    }
    std::string selectionJSON(std::uint64_t selectionEpoch, bool visible = true) const {
        return R"({"nodeID":")" + nodeText(2) + R"(","selectionEpoch":)" + std::to_string(selectionEpoch) +
               R"(,"monitoringVisible":)" + (visible ? "true" : "false") + "}";
    }
    std::string continuationJSON(std::uint64_t original, std::size_t nodeIndex, std::uint64_t selectionEpoch) const {
        return R"({"originalRequest":)" + std::to_string(original) + R"(,"nodeID":")" + nodeText(nodeIndex) +
               R"(","selectionEpoch":)" + std::to_string(selectionEpoch) + "}";
    }

    InputFault inputFault_;  // outlives the engine's worker
    std::shared_ptr<CaptureEngine> engine;
    std::unique_ptr<SessionFixture> session;
    std::shared_ptr<ScriptedPort> port;
    std::uint64_t request_ = 100;

    void failWhileASelectionAwaits(const std::function<void(HelperEngineProcess&, std::uint64_t)>& meet);
};

TEST_F(RelayGraph, ParameterIsSubmittedThenAcceptedAndAnotherControlMeanwhileIsRejectedBeforeItsBodyIsRead) {
    const auto gain = control(Op::parameter, parameterJSON("gainDB"));
    shared(gain);
    EXPECT_EQ(replyTo(gain.requestID), std::make_pair(HelperControlPhase::submitted, std::optional<std::int32_t>()));
    EXPECT_EQ(process().pendingControl, gain.requestID);
    ASSERT_TRUE(process().controlTimer);

    // In flight: a shared control without any body, and both snapshot controls, get -1.
    const auto second = control(Op::parameter, std::nullopt, epoch());
    shared(second);
    const auto volume = control(Op::outputVolume, std::nullopt, epoch());
    snapshot(volume);
    EXPECT_EQ(replyTo(second.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));
    EXPECT_EQ(replyTo(volume.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));
    EXPECT_FALSE(process().protocolPoisoned());

    // The poll answers for the control in flight, with the identity and epoch it was armed with.
    EXPECT_EQ(replyTo(gain.requestID, true), std::make_pair(HelperControlPhase::accepted, std::optional<std::int32_t>()));
    EXPECT_FALSE(process().pendingControl);
    settle();

    // The engine's own rejection (unknown key) keeps control usable.
    const auto unknownKey = control(Op::parameter, parameterJSON(std::string(64, 'k')));
    shared(unknownKey);
    const auto [phase, code] = replyTo(unknownKey.requestID);
    EXPECT_EQ(phase, HelperControlPhase::rejected);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, -1);
    EXPECT_FALSE(process().pendingControl);
    EXPECT_FALSE(process().controlRetired);
}

TEST_F(RelayGraph, ControlsThatNoLongerApplyAreIgnoredWithoutReply) {
    struct Case {
        const char* name;
        std::function<void(RelayGraph&)> arrange;
        std::optional<std::uint64_t> epochDelta;  // none: no driverEpoch at all
    };
    const std::vector<Case> cases = {
        {"stale driverEpoch", [](RelayGraph&) {}, 1},
        {"no driverEpoch", [](RelayGraph&) {}, std::nullopt},
        {"retired", [](RelayGraph& t) { t.process().controlRetired = true; }, 0},
        {"shutdown failure", [](RelayGraph& t) { t.engine->shutdownFailure = "stuck"; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        const std::optional<std::uint64_t> driverEpoch =
            c.epochDelta ? std::optional<std::uint64_t>(epoch() + *c.epochDelta) : std::nullopt;
        shared(control(Op::parameter, bytesOf(parameterJSON("gainDB")), driverEpoch));
        shared(control(Op::parameter, std::nullopt, driverEpoch));  // even a missing body
        snapshot(control(Op::outputVolume, std::nullopt, driverEpoch));
        snapshot(control(Op::noiseStatus, std::nullopt, driverEpoch));
        EXPECT_TRUE(session->quiet());
        EXPECT_FALSE(process().protocolPoisoned());
        EXPECT_FALSE(process().pendingControl);
        process().controlRetired = false;
        engine->shutdownFailure.reset();
    }

    // No mailbox: shared controls are ignored, snapshot controls still answered.
    auto mailbox = std::move(process().nativeMailbox);
    shared(control(Op::parameter, parameterJSON("gainDB")));
    EXPECT_TRUE(session->quiet());
    const auto status = control(Op::noiseStatus, R"({"nodeID":"00000000-0000-4000-8000-0000000009FF"})");
    snapshot(status);
    EXPECT_EQ(replyTo(status.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));
    process().nativeMailbox = std::move(mailbox);

    // A session poisoned meanwhile answers nothing.
    process().peerLost();
    shared(control(Op::parameter, parameterJSON("gainDB")));
    EXPECT_TRUE(session->quiet());
}

TEST_F(RelayGraph, SelectionAsksPermissionAndIsAcceptedOnlyAfterTheContinuation) {
    auto& p = process();
    p.supportsStageMeters = true;
    const auto selection = control(Op::selection, selectionJSON(7));
    shared(selection);
    EXPECT_EQ(replyTo(selection.requestID).first, HelperControlPhase::submitted);
    const auto needed = awaitEvent();  // from the poll
    ASSERT_TRUE(needed);
    EXPECT_EQ(needed->operation, Op::continuationNeeded);
    EXPECT_EQ(needed->requestID, selection.requestID);
    const auto continuation = bodyOf<vl::HelperSelectionContinuation>(*needed);
    EXPECT_EQ(continuation.originalRequest, selection.requestID);
    EXPECT_EQ(continuation.nodeID, node(2));
    EXPECT_EQ(continuation.selectionEpoch, 7u);
    EXPECT_TRUE(p.awaitingSelectionPermission);

    // Awaiting permission: another shared control is refused, the selection goes on.
    const auto gain = control(Op::parameter, parameterJSON("gainDB"));
    shared(gain);
    EXPECT_EQ(replyTo(gain.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));

    permission(control(Op::selectionContinue, continuationJSON(selection.requestID, 2, 7)));
    EXPECT_TRUE(p.selectionPermissionUsed);
    EXPECT_EQ(replyTo(selection.requestID, true).first, HelperControlPhase::accepted);  // the continuation gets none
    ASSERT_TRUE(p.acknowledgedSelection);
    EXPECT_EQ(p.acknowledgedSelection->nodeID, node(2));
    EXPECT_TRUE(p.monitoringVisible);
    EXPECT_FALSE(p.pendingSelection);
    EXPECT_FALSE(p.protocolPoisoned());
}

TEST_F(RelayGraph, SelectionNotVisibleStillCarriesItsNodeInTheContinuation) {
    const auto selection = control(Op::selection, selectionJSON(3, false));
    shared(selection);
    EXPECT_EQ(replyTo(selection.requestID).first, HelperControlPhase::submitted);
    const auto needed = awaitEvent();  // from the poll
    ASSERT_TRUE(needed);
    const auto continuation = bodyOf<vl::HelperSelectionContinuation>(*needed);
    EXPECT_EQ(continuation.nodeID, node(2));
    EXPECT_EQ(continuation.selectionEpoch, 3u);
    permission(control(Op::selectionContinue, continuationJSON(selection.requestID, 2, 3)));
    EXPECT_EQ(replyTo(selection.requestID, true).first, HelperControlPhase::accepted);
    EXPECT_FALSE(process().monitoringVisible);
}

// Each fault of a continuation retires control and poisons; one fresh session per case.
class RelayContinuation : public RelayGraph, public ::testing::WithParamInterface<int> {};

TEST_P(RelayContinuation, MismatchedOrEarlyContinuationRetiresAndPoisons) {
    const int which = GetParam();
    const auto selection = control(Op::selection, selectionJSON(7));
    if (which == 0) {
        // Before continuationNeeded: nothing is awaited yet.
        permission(control(Op::selectionContinue, continuationJSON(selection.requestID, 2, 7)));
    } else {
        shared(selection);
        ASSERT_EQ(replyTo(selection.requestID).first, HelperControlPhase::submitted);
        ASSERT_EQ(awaitEvent()->operation, Op::continuationNeeded);
        const std::string bodies[] = {"", continuationJSON(selection.requestID + 1, 2, 7),
                                      continuationJSON(selection.requestID, 1, 7),
                                      continuationJSON(selection.requestID, 2, 8)};
        if (which == 4) {
            permission(control(Op::selectionContinue, bytesOf(bodies[3]), epoch() + 1));  // stale epoch
        } else {
            permission(control(Op::selectionContinue, bodies[which]));
        }
    }
    VL_SKIP_IF_GRAPH_FAILED();
    EXPECT_TRUE(process().controlRetired);
    expectPoisoned();
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayContinuation, ::testing::Values(0, 1, 2, 3, 4));

// Bad bodies poison; the limits measured on the body's JSON bytes.
struct BodyCase {
    const char* name;
    Op op;
    std::function<std::string(const RelayGraph&)> json;
    bool poisons;
};

class RelayBodies : public RelayGraph, public ::testing::WithParamInterface<BodyCase> {};

// A JSON object of exactly `size` bytes: the given fields and an ignored padding key.
std::string padded(const std::string& fields, std::size_t size) {
    const std::string head = "{" + fields + R"(,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_P(RelayBodies, BodyRulesAndLimits) {
    const BodyCase& c = GetParam();
    const auto e = control(c.op, c.json(*this));
    shared(e);
    if (c.poisons) {
        expectPoisoned();
        EXPECT_FALSE(process().pendingControl);
    } else {
        EXPECT_EQ(replyTo(e.requestID).first, HelperControlPhase::submitted);
        EXPECT_FALSE(process().protocolPoisoned());
    }
}

std::string node0(const RelayGraph& t) { return R"("nodeID":")" + t.nodeText(0) + "\""; }
std::string node1(const RelayGraph& t) { return R"("nodeID":")" + t.nodeText(1) + "\""; }
std::string threeByteKey() {
    std::string k;
    for (int i = 0; i < 22; ++i) k += "\xE2\x82\xAC";  // 66 bytes
    return k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayBodies,
    ::testing::Values(
        BodyCase{"body4096", Op::parameter, [](const RelayGraph& t) { return padded(node0(t) + R"(,"key":"gainDB","value":-3)", 4096); }, false},
        BodyCase{"over4096", Op::parameter, [](const RelayGraph& t) { return padded(node0(t) + R"(,"key":"gainDB","value":-3)", 4097); }, true},
        BodyCase{"key65", Op::parameter, [](const RelayGraph& t) { return t.parameterJSON(std::string(65, 'k')); }, true},
        BodyCase{"emptyKey", Op::parameter, [](const RelayGraph& t) { return t.parameterJSON(""); }, true},
        BodyCase{"threeByteKey", Op::parameter, [](const RelayGraph& t) { return t.parameterJSON(threeByteKey()); }, true},
        BodyCase{"notJSON", Op::parameter, [](const RelayGraph&) { return std::string("{nope"); }, true},
        BodyCase{"selectionEpoch0", Op::selection, [](const RelayGraph& t) { return "{" + node0(t) + R"(,"selectionEpoch":0})"; }, true},
        BodyCase{"reference90", Op::noiseReference, [](const RelayGraph& t) { return "{" + node1(t) + R"(,"offsetDB":90})"; }, false},
        BodyCase{"referenceMinus90", Op::noiseReference, [](const RelayGraph& t) { return "{" + node1(t) + R"(,"offsetDB":-90})"; }, false},
        BodyCase{"reference90.5", Op::noiseReference, [](const RelayGraph& t) { return "{" + node1(t) + R"(,"offsetDB":90.5})"; }, true},
        BodyCase{"profile16384", Op::noiseProfile, [](const RelayGraph& t) { return padded(node1(t), 16384); }, false},
        BodyCase{"profile16385", Op::noiseProfile, [](const RelayGraph& t) { return padded(node1(t), 16385); }, true},
        BodyCase{"learning4097", Op::noiseBegin, [](const RelayGraph& t) { return padded(node1(t), 4097); }, true},
        BodyCase{"notShared", Op::outputVolume, [](const RelayGraph& t) { return "{" + node1(t) + "}"; }, true}),
    [](const ::testing::TestParamInfo<BodyCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(RelayGraph, OutputVolumeIsAnsweredOnTheSpotAndBadRequestsPoison) {
    const auto state = *engine->outputVolumeState();
    auto volumeJSON = [&](const std::string& value, std::uint64_t e, std::uint64_t word) {
        return R"({"value":)" + value + R"(,"expected":{"epoch":)" + std::to_string(e) + R"(,"word":)" +
               std::to_string(word) + "}}";
    };
    const auto set = control(Op::outputVolume, volumeJSON(state.value() == 1.0 ? "0.25" : "1.0", state.epoch, state.word));
    snapshot(set);
    // The engine's published change comes first (driverEpoch, outputVolume) when the
    // start's binding exists; here the replies follow with consecutive numbers.
    const auto submitted = awaitEvent();
    const auto accepted = awaitEvent();
    ASSERT_TRUE(submitted && accepted);
    EXPECT_EQ(bodyOf<HelperControlReplyBody>(*submitted).phase, HelperControlPhase::submitted);
    EXPECT_EQ(*accepted->eventSequence, *submitted->eventSequence + 1);
    const auto acceptedBody = bodyOf<HelperControlReplyBody>(*accepted);
    EXPECT_EQ(acceptedBody.phase, HelperControlPhase::accepted);
    ASSERT_TRUE(acceptedBody.volume);
    EXPECT_EQ(acceptedBody.volume->value(), *engine->outputVolumeState());
    EXPECT_FALSE(process().pendingControl);
    EXPECT_FALSE(process().controlTimer);

    // An out-of-date word is the engine's refusal: -1, control stays usable.
    const auto stale = control(Op::outputVolume, volumeJSON("0.5", state.epoch, state.word));
    snapshot(stale);
    EXPECT_EQ(replyTo(stale.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));
    EXPECT_FALSE(process().protocolPoisoned());

    const auto now = *engine->outputVolumeState();
    const auto full = control(Op::outputVolume, volumeJSON("1.0", now.epoch, now.word));
    snapshot(full);
    EXPECT_EQ(replyTo(full.requestID).first, HelperControlPhase::submitted);
    EXPECT_EQ(replyTo(full.requestID).first, HelperControlPhase::accepted);
}

class RelayVolumeRequests : public RelayGraph, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(RelayVolumeRequests, ExpectedOfAnotherEpochOrValueOutOfRangePoisons) {
    const auto now = *engine->outputVolumeState();
    const auto [value, epochDelta] = GetParam();
    snapshot(control(Op::outputVolume, R"({"value":)" + std::string(value) + R"(,"expected":{"epoch":)" +
                                           std::to_string(now.epoch + static_cast<std::uint64_t>(epochDelta)) +
                                           R"(,"word":)" + std::to_string(now.word) + "}}"));
    expectPoisoned();
    EXPECT_FALSE(process().controlRetired);
    EXPECT_EQ(*engine->outputVolumeState(), now);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayVolumeRequests,
                         ::testing::Values(std::make_pair("0.5", 1), std::make_pair("-0.5", 0),
                                           std::make_pair("1.0000001", 0)));

TEST_F(RelayGraph, NoiseStatusAnswersSubmittedAndAcceptedOrRejectsAnUnknownNode) {
    const auto status = control(Op::noiseStatus, R"({"nodeID":")" + nodeText(1) + R"("})");
    snapshot(status);
    const auto submitted = awaitEvent();
    const auto accepted = awaitEvent();
    ASSERT_TRUE(submitted && accepted);
    EXPECT_EQ(*accepted->eventSequence, *submitted->eventSequence + 1);
    const auto body = bodyOf<HelperControlReplyBody>(*accepted);
    EXPECT_EQ(body.phase, HelperControlPhase::accepted);
    EXPECT_TRUE(body.noise);

    const auto unknown = control(Op::noiseStatus, R"({"nodeID":"00000000-0000-4000-8000-0000000009FF"})");
    snapshot(unknown);
    EXPECT_EQ(replyTo(unknown.requestID), std::make_pair(HelperControlPhase::rejected, std::optional<std::int32_t>(-1)));
    EXPECT_FALSE(process().controlRetired);
}

TEST_F(RelayGraph, WorkerFailureRetiresWithoutPoisonAndAnUnexpectedAnswerPoisons) {
    const auto gain = control(Op::parameter, parameterJSON("gainDB"));
    port->forced = HelperControlResult::failed(gain.requestID, 9);
    shared(gain);
    EXPECT_EQ(replyTo(gain.requestID).first, HelperControlPhase::submitted);
    EXPECT_EQ(replyTo(gain.requestID, true), std::make_pair(HelperControlPhase::failed, std::optional<std::int32_t>(9)));
    EXPECT_TRUE(process().controlRetired);
    EXPECT_FALSE(process().protocolPoisoned());
    // Retired: later controls go unanswered, a continuation poisons.
    shared(control(Op::parameter, parameterJSON("gainDB")));
    snapshot(control(Op::noiseStatus, R"({"nodeID":")" + nodeText(1) + R"("})"));
    EXPECT_TRUE(session->quiet());
    permission(control(Op::selectionContinue, continuationJSON(gain.requestID, 2, 7)));
    expectPoisoned();
}

// A worker that fails while a selection awaits its continuation makes the engine retire
// the selection, usually before its heartbeat has reported the failure. Whether the poll
// or the app's continuation meets it first, live control ends quietly and the failure
// still goes out as the session's fault.
void RelayGraph::failWhileASelectionAwaits(const std::function<void(HelperEngineProcess&, std::uint64_t)>& meet) {
    HelperEngineProcess& p = process();
    engine->failed = [&p](const std::string& m, bool sourceMayBeMissing) { p.engineFailed(m, sourceMayBeMissing); };
    const auto selection = control(Op::selection, selectionJSON(7));
    shared(selection);
    ASSERT_EQ(replyTo(selection.requestID).first, HelperControlPhase::submitted);
    const auto needed = awaitEvent();
    ASSERT_TRUE(needed);
    ASSERT_EQ(needed->operation, Op::continuationNeeded);

    inputFault_.armed = true;
    VLAudioProcessingWorker* worker = vl::capture::CaptureEngineLifecycleTestAccess::worker(*engine);
    VLAudioWorkerFailure latched{};
    for (int i = 0; i < 5000 && vl_audio_worker_failure(worker, &latched) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(latched.code, vl::kVLStatusInputStall);
    meet(p, selection.requestID);  // before the heartbeat has looked at the worker
    EXPECT_FALSE(p.protocolPoisoned());
    EXPECT_TRUE(p.controlRetired);
    EXPECT_FALSE(p.controlTimer);
    const auto fault = awaitEvent();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->operation, Op::fault);
    EXPECT_FALSE(p.protocolPoisoned());
}

TEST_F(RelayGraph, AWorkerFailureThePollMeetsWhileASelectionAwaitsIsReportedNotPoisoned) {
    failWhileASelectionAwaits([&](HelperEngineProcess& p, std::uint64_t) {
        p.pollSharedControl(*engine, session->start.identity, epoch());
    });
}

TEST_F(RelayGraph, AWorkerFailureTheContinuationMeetsIsReportedNotPoisoned) {
    failWhileASelectionAwaits([&](HelperEngineProcess&, std::uint64_t selection) {
        permission(control(Op::selectionContinue, continuationJSON(selection, 2, 7)));
    });
}

TEST_F(RelayGraph, AnAnswerForAnotherRequestRetiresAndPoisons) {
    const auto gain = control(Op::parameter, parameterJSON("gainDB"));
    port->forced = HelperControlResult::accepted(gain.requestID + 50);
    shared(gain);
    EXPECT_EQ(replyTo(gain.requestID).first, HelperControlPhase::submitted);
    const bool poisoned = runUntil([&] { return process().protocolPoisoned() || graphFailed(); });
    VL_SKIP_IF_GRAPH_FAILED();
    EXPECT_TRUE(poisoned);
    EXPECT_TRUE(process().protocolPoisoned());
    EXPECT_TRUE(process().controlRetired);
    EXPECT_TRUE(session->quiet());
}

TEST_F(RelayGraph, PollAfterPoisoningRetiresTheMailboxStopsTheTimerAndSendsNothing) {
    const auto gain = control(Op::parameter, parameterJSON("gainDB"));
    shared(gain);
    EXPECT_EQ(replyTo(gain.requestID).first, HelperControlPhase::submitted);
    process().peerLost();
    EXPECT_TRUE(runUntil([&] { return !process().controlTimer; }));
    EXPECT_TRUE(process().controlRetired);
    EXPECT_TRUE(process().nativeMailbox->isQuarantined());
    EXPECT_TRUE(session->quiet());
}

}  // namespace
