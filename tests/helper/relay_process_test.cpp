// Live control through the real helper executable on a running session: a simulated
// 48 kHz stereo input, the simulated driver process, a chain of high pass, gain and
// denoiser, started with monitoring visible. Answers, their order and numbers are
// asserted, never periods; a session that a loaded machine made miss a delivery
// deadline is skipped, as it says nothing about live control; any other fault fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "helper_test_support.h"
#include "live_session_fault.h"
#include "model/pipeline_configuration.h"
#include "native/driver_bridge.h"
#include "native/dsp.h"
#include "platform/sha256.h"
#include "protocol/helper_live_control.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"

namespace {

using namespace std::chrono_literals;
using vl::Bytes;
using vl::HelperControlPhase;
using vl::HelperControlReplyBody;
using vl::HelperEnvelope;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;
using Op = vl::HelperOperation;

constexpr const char* kInput = "relay-input";

struct Live {
    std::unique_ptr<AppSession> app;
    std::vector<HelperEnvelope> events;
    std::vector<vl::Uuid> nodes;
    std::uint64_t epoch = 0;
    helpertest::LiveFaultClock faultClock;

    std::size_t count(Op op) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.operation == op;
        return n;
    }
    // Reads events, answering measurements with their grant, until `done`.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || app->ended()) return false;
            auto e = app->next(100ms);
            if (!e) continue;
            events.push_back(*e);
            faultClock.saw(*e);
            if (e->operation == Op::driverEpoch && e->driverEpoch) epoch = *e->driverEpoch;
            if (e->operation != Op::measurement || !e->body) continue;
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            vl::HelperGrantBody g;
            g.nonce = m.nonce;
            g.bytes = m.requiredBytes;
            g.configurationDigest = m.configurationDigest;
            app->send(Op::grant, vl::encodeRecord(g));
            faultClock.granted();
        }
        return true;
    }
    // The live-control answers for one request id, in order, once `n` have come.
    std::vector<HelperEnvelope> answers(std::uint64_t r, std::size_t n) {
        auto collect = [&] {
            std::vector<HelperEnvelope> out;
            for (const auto& e : events) {
                if (e.requestID == r && (e.operation == Op::controlResult || e.operation == Op::continuationNeeded))
                    out.push_back(e);
            }
            return out;
        };
        readUntil([&] { return collect().size() >= n || faulted(); });
        return collect();
    }
    // A live graph on a loaded machine may miss a delivery deadline; live control then
    // says nothing, and the test is skipped. Any other fault fails it.
    bool faulted() const { return count(Op::fault) > 0; }
    std::optional<vltest::LiveFault> fault() const { return helpertest::firstFault(events, faultClock); }
    std::uint64_t send(Op op, const std::string& json) { return app->send(op, Bytes(json.begin(), json.end()), epoch); }
    std::string node(std::size_t i) const { return nodes[i].string(); }
};

#define VL_SKIP_IF_FAULTED() VL_END_ON_LIVE_FAULT(live.fault())

// A session that ended while its selection waited for a continuation 2 s or more was
// poisoned by that deadline (a stalled machine), with no fault event.
std::optional<vltest::LiveFault> selectionExpired(const Live& live, std::chrono::steady_clock::time_point sent) {
    if (!live.app->ended() || std::chrono::steady_clock::now() - sent < 2s) return std::nullopt;
    vltest::LiveFault f;
    f.sentence = "the session ended while its selection waited 2 s or more for its continuation";
    f.deadlinePoisoning = true;
    return f;
}

HelperControlPhase phaseOf(const HelperEnvelope& e) { return vl::decodeRecord<HelperControlReplyBody>(*e.body).phase; }

class RelayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        AppSessionOptions o;
        o.executable = VL_STENVO_HELPER_PATH;
        o.inputs = std::string("uid=") + kInput + ",rate=48000,streams=2i";
        o.scenario = "driver.keepAudio=2000000";  // the received level is read from the driver's audio
        o.identity = helpertest::identity(1, kInput);
        std::string why;
        live.app = AppSession::spawn(o, &why);
        ASSERT_TRUE(live.app) << why;
        const std::string id = live.app->script(std::string("device ") + kInput).value_or("");
        ASSERT_EQ(id.rfind("ok ", 0), 0u) << id;
        live.app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));

        vl::PipelineConfiguration c;
        c.outputID = live.app->identity().outputID;
        c.inputUID = kInput;
        c.outputName = "Relay Microphone";
        std::vector<vl::FilterNode> chain(3);
        chain[0].typeID = kVLDSPKindHighPass;
        chain[1].typeID = kVLDSPKindGain;
        chain[2].typeID = kVLDSPKindDenoise;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i].id = *vl::Uuid::parse("00000000-0000-4000-8000-00000000030" + std::to_string(i));
            live.nodes.push_back(chain[i].id);
        }
        c.filterNodes = chain;
        vl::HelperStartBody body;
        body.configuration = *vl::encodeRecord(c);
        const auto digest = vl::platform::sha256(body.configuration);
        body.configurationDigest.assign(digest.begin(), digest.end());
        body.monitoringVisible = true;
        live.app->send(Op::start, vl::encodeRecord(body));
        ASSERT_TRUE(live.readUntil([&] { return live.count(Op::ready) == 1 || live.count(Op::fault) > 0; }));
        VL_SKIP_IF_FAULTED();
        ASSERT_NE(live.epoch, 0u);
    }
    void TearDown() override {
        if (live.app && !live.app->ended()) {
            live.app->send(Op::stop);
            live.readUntil([&] { return live.count(Op::final) > 0; });
            live.app->send(Op::finalAck);
            live.app->wait(10s);
        }
    }
    void expectPoisonedExit() {
        // A graph that faults first ends live control quietly and reports the fault.
        live.readUntil([&] { return live.app->ended() || live.faulted(); }, 10s);
        VL_SKIP_IF_FAULTED();
        const auto status = live.app->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(vl::helper::helperExitCode(*status), 77);
    }
    Live live;
};

TEST_F(RelayProcess, ParameterSelectionAndVolumeAnswerInOrder) {
    const auto gain = live.send(Op::parameter, R"({"nodeID":")" + live.node(1) + R"(","key":"gainDB","value":6})");
    // Sent right behind it: refused while the first is in flight, or answered on its own.
    const auto second = live.send(Op::parameter, R"({"nodeID":")" + live.node(1) + R"(","key":"gainDB","value":3})");
    auto a = live.answers(gain, 2);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(phaseOf(a[0]), HelperControlPhase::submitted);
    EXPECT_EQ(phaseOf(a[1]), HelperControlPhase::accepted);
    EXPECT_EQ(a[0].driverEpoch, live.epoch);
    auto b = live.answers(second, 1);
    VL_SKIP_IF_FAULTED();
    ASSERT_FALSE(b.empty());
    if (phaseOf(b[0]) == HelperControlPhase::rejected) {
        EXPECT_EQ(vl::decodeRecord<HelperControlReplyBody>(*b[0].body).code, std::optional<std::int32_t>(-1));
    } else {
        const auto answered = live.answers(second, 2);
        VL_SKIP_IF_FAULTED();
        EXPECT_EQ(answered.size(), 2u);
    }

    // Unknown key: the engine's own code.
    const auto unknown = live.send(Op::parameter, R"({"nodeID":")" + live.node(1) + R"(","key":"nope","value":1})");
    auto u = live.answers(unknown, 1);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(u.size(), 1u);
    const auto ub = vl::decodeRecord<HelperControlReplyBody>(*u[0].body);
    EXPECT_EQ(ub.phase, HelperControlPhase::rejected);
    EXPECT_NE(ub.code.value_or(-1), -1);

    // Selection: submitted, continuationNeeded, then after the continuation accepted.
    // The engine gives a selection 2 s to be continued and the session is poisoned
    // after that; a machine that stalled this test or the helper as long is skipped.
    const auto selectionSent = std::chrono::steady_clock::now();
    const auto selection = live.send(Op::selection, R"({"nodeID":")" + live.node(2) + R"(","selectionEpoch":4})");
#define VL_SKIP_IF_SELECTION_EXPIRED() VL_END_ON_LIVE_FAULT(selectionExpired(live, selectionSent))
    auto s = live.answers(selection, 2);
    VL_SKIP_IF_FAULTED();
    VL_SKIP_IF_SELECTION_EXPIRED();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(phaseOf(s[0]), HelperControlPhase::submitted);
    ASSERT_EQ(s[1].operation, Op::continuationNeeded);
    const auto continuation = vl::decodeRecord<vl::HelperSelectionContinuation>(*s[1].body);
    EXPECT_EQ(continuation.originalRequest, selection);
    EXPECT_EQ(continuation.nodeID, live.nodes[2]);
    EXPECT_EQ(continuation.selectionEpoch, 4u);
    // Awaiting permission: a parameter is refused with -1.
    const auto waiting = live.send(Op::parameter, R"({"nodeID":")" + live.node(1) + R"(","key":"gainDB","value":0})");
    auto w = live.answers(waiting, 1);
    VL_SKIP_IF_FAULTED();
    VL_SKIP_IF_SELECTION_EXPIRED();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(vl::decodeRecord<HelperControlReplyBody>(*w[0].body).code, std::optional<std::int32_t>(-1));
    live.app->send(Op::selectionContinue, *vl::encodeRecord(continuation), live.epoch);
    s = live.answers(selection, 3);
    VL_SKIP_IF_FAULTED();
    VL_SKIP_IF_SELECTION_EXPIRED();
#undef VL_SKIP_IF_SELECTION_EXPIRED
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(phaseOf(s[2]), HelperControlPhase::accepted);

    // A stale driverEpoch goes unanswered: the next answer's number follows directly
    // on what came before it, apart from telemetry.
    live.app->send(Op::parameter, Bytes{'{', '}'}, live.epoch + 1);
    const auto status = live.send(Op::noiseStatus, R"({"nodeID":")" + live.node(2) + R"("})");
    auto n = live.answers(status, 2);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(phaseOf(n[0]), HelperControlPhase::submitted);
    EXPECT_EQ(*n[1].eventSequence, *n[0].eventSequence + 1);
    EXPECT_TRUE(vl::decodeRecord<HelperControlReplyBody>(*n[1].body).noise);

    EXPECT_FALSE(live.app->ended());
}

TEST_F(RelayProcess, OutputVolumeSendsVolumeEventsThenItsAnswers) {
    const vl::HelperEnvelope* last = nullptr;
    for (const auto& e : live.events) {
        if (e.operation == Op::outputVolume) last = &e;
    }
    ASSERT_TRUE(last);
    const auto state = vl::decodeRecord<vl::HelperVolumeBody>(*last->body);
    const double target = state.value().value() == 0.5 ? 0.25 : 0.5;
    const auto r = live.send(Op::outputVolume, R"({"value":)" + std::to_string(target) + R"(,"expected":{"epoch":)" +
                                                   std::to_string(state.epoch) + R"(,"word":)" +
                                                   std::to_string(state.word) + "}}");
    auto a = live.answers(r, 2);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(phaseOf(a[0]), HelperControlPhase::submitted);
    const auto accepted = vl::decodeRecord<HelperControlReplyBody>(*a[1].body);
    ASSERT_TRUE(accepted.volume);
    EXPECT_FLOAT_EQ(static_cast<float>(accepted.volume->value().value()), static_cast<float>(target));
    // The volume event the call caused goes out ahead of the answers.
    bool volumeBefore = false;
    for (const auto& e : live.events) {
        if (&e == &live.events.front()) continue;
        if (e.operation == Op::outputVolume && e.eventSequence < a[0].eventSequence &&
            vl::decodeRecord<vl::HelperVolumeBody>(*e.body) == *accepted.volume)
            volumeBefore = true;
    }
    EXPECT_TRUE(volumeBefore);
}

TEST_F(RelayProcess, NoiseControlsOnTheDenoiserAreAcceptedAndOnTheGainNodeRejectedByTheEngine) {
    struct Case {
        Op op;
        std::string json;
        bool accepted;
    };
    const std::string denoiser = R"({"nodeID":")" + live.node(2) + "\"";
    const std::string gain = R"({"nodeID":")" + live.node(1) + "\"";
    const std::vector<Case> cases = {
        {Op::noiseBegin, denoiser + "}", true},    {Op::noiseCancel, denoiser + "}", true},
        {Op::noiseBegin, gain + "}", false},       {Op::noiseProfile, denoiser + "}", true},
        {Op::noiseReference, denoiser + R"(,"offsetDB":90})", true},
        {Op::noiseReference, denoiser + R"(,"offsetDB":-90})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = live.send(c.op, c.json);
        auto a = live.answers(r, c.accepted ? 2 : 1);
        VL_SKIP_IF_FAULTED();
        ASSERT_FALSE(a.empty());
        if (c.accepted) {
            ASSERT_EQ(a.size(), 2u);
            EXPECT_EQ(phaseOf(a[0]), HelperControlPhase::submitted);
            EXPECT_EQ(phaseOf(a[1]), HelperControlPhase::accepted);
        } else {
            const auto body = vl::decodeRecord<HelperControlReplyBody>(*a[0].body);
            EXPECT_EQ(body.phase, HelperControlPhase::rejected);
            EXPECT_NE(body.code.value_or(-1), -1);
        }
    }
    EXPECT_FALSE(live.app->ended());
}

TEST_F(RelayProcess, SelectionWithoutContinuationPoisonsAfterItsDeadline) {
    const auto selection = live.send(Op::selection, R"({"nodeID":")" + live.node(2) + R"(","selectionEpoch":2})");
    const auto answered = live.answers(selection, 2);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(answered.size(), 2u);
    expectPoisonedExit();
}

TEST_F(RelayProcess, VolumeChangedFromTheDriverSideFirstIsPublishedThenRefused) {
    const vl::HelperEnvelope* last = nullptr;
    for (const auto& e : live.events) {
        if (e.operation == Op::outputVolume) last = &e;
    }
    ASSERT_TRUE(last);
    const auto before = vl::decodeRecord<vl::HelperVolumeBody>(*last->body);
    const double driverSide = before.value().value() == 0.75 ? 0.125 : 0.75;
    char uid[256];
    ASSERT_EQ(vl_output_copy_uid(live.app->identity().outputID.lowerString().c_str(), uid, sizeof uid), 0);
    const std::string answer =
        live.app->script("volume " + std::string(uid) + " " + std::to_string(driverSide)).value_or("");
    ASSERT_EQ(answer.rfind("ok", 0), 0u) << answer;
    // The app still holds the old word.
    const auto r = live.send(Op::outputVolume, R"({"value":0.5,"expected":{"epoch":)" + std::to_string(before.epoch) +
                                                   R"(,"word":)" + std::to_string(before.word) + "}}");
    auto a = live.answers(r, 1);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(a.size(), 1u);
    const auto body = vl::decodeRecord<HelperControlReplyBody>(*a[0].body);
    EXPECT_EQ(body.phase, HelperControlPhase::rejected);
    EXPECT_EQ(body.code, std::optional<std::int32_t>(-1));
    // The driver's own change went out as a volume event before the refusal.
    bool published = false;
    for (const auto& e : live.events) {
        if (e.operation != Op::outputVolume || e.eventSequence >= a[0].eventSequence) continue;
        const auto v = vl::decodeRecord<vl::HelperVolumeBody>(*e.body);
        if (v.word != before.word && static_cast<float>(v.value().value()) == static_cast<float>(driverSide))
            published = true;
    }
    EXPECT_TRUE(published);
    EXPECT_FALSE(live.app->ended());
}

// Frames and RMS of what the driver received on channel 0 so far.
struct Received {
    double frames = 0;
    double rms = 0;
};

std::optional<Received> received(AppSession& app) {
    const std::string text = app.script("received 0").value_or("");
    Received r;
    if (std::sscanf(text.c_str(), "ok frames=%lf rms=%lf", &r.frames, &r.rms) != 2) return std::nullopt;
    return r;
}

TEST_F(RelayProcess, AcceptedGainMovesTheDriversReceivedLevel) {
    constexpr double kSegmentFrames = 48'000;  // paced by frames, not time
    constexpr double kGainDB = 12;
    // The RMS of the frames received from `from` on, once `kSegmentFrames` more have come.
    auto segmentRMS = [&](const Received& from) -> std::optional<double> {
        std::optional<Received> now;
        live.readUntil([&] {
            now = received(*live.app);
            return live.count(Op::fault) > 0 || !now || now->frames >= from.frames + kSegmentFrames;
        });
        if (live.count(Op::fault) > 0 || !now || now->frames < from.frames + kSegmentFrames) return std::nullopt;
        const double energy = now->rms * now->rms * now->frames - from.rms * from.rms * from.frames;
        return std::sqrt(std::max(energy, 0.0) / (now->frames - from.frames));
    };
    const auto start = received(*live.app);
    ASSERT_TRUE(start);
    const auto before = segmentRMS(*start);
    VL_SKIP_IF_FAULTED();
    ASSERT_TRUE(before) << "no segment of frames came";
    const auto r = live.send(Op::parameter, R"({"nodeID":")" + live.node(1) + R"(","key":"gainDB","value":12})");
    const auto answered = live.answers(r, 2);
    VL_SKIP_IF_FAULTED();
    ASSERT_EQ(answered.size(), 2u);
    const auto applied = received(*live.app);
    ASSERT_TRUE(applied);
    const auto after = segmentRMS(*applied);
    VL_SKIP_IF_FAULTED();
    ASSERT_TRUE(after) << "no segment of frames came";
    ASSERT_GT(*before, 0.0);
    // A few frames in transit at the change dilute the segment a little.
    EXPECT_NEAR(20 * std::log10(*after / *before), kGainDB, 1.5);
}

TEST_F(RelayProcess, NoiseReferenceOutOfRangePoisons) {
    live.send(Op::noiseReference, R"({"nodeID":")" + live.node(2) + R"(","offsetDB":90.5})");
    expectPoisonedExit();
}

TEST_F(RelayProcess, ContinuationBeforeItIsAskedPoisons) {
    vl::HelperSelectionContinuation c;
    c.originalRequest = 1;
    c.selectionEpoch = 1;
    live.app->send(Op::selectionContinue, *vl::encodeRecord(c), live.epoch);
    expectPoisonedExit();
}

}  // namespace
