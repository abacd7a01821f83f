// Telemetry and volume events of a session whose engine runs a real graph: a simulated
// stereo input, the simulated driver process and a chain of high pass, gain and
// ceiling. What is asserted holds whatever the machine's speed: frame contents and
// numbering, never periods.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "native/status.h"
#include "protocol/helper_evidence_classifiers.h"
#include "protocol/helper_telemetry.h"
#include "tests/capture/lifecycle_fixture.h"
#include "tests/helper/session_emission_fixture.h"

namespace {

using namespace sessiontest;
using vl::capture::CaptureEngine;

// Fixture that first brings a real engine to ready on the simulated graph and only then hands it
// to a session's process. The tests call the process's methods directly and read what it emits
// through the session fixture, so a missing event and an unwanted one both show at the peer end.
class SessionGraph : public vltest::EngineGraphTest {
protected:
    static constexpr int kStartAttempts = 3;

    // Runs in a fixed order: the base fixture, node ids, engine start with its retries, then the
    // session. A failed ASSERT or a skip returns from this function early, so engine or session
    // may still be null when TearDown runs.
    void SetUp() override {
        EngineGraphTest::SetUp();
        // Gives the nodes fixed ids so that tests can name a stage by its index: node 1 ends in
        // 101. The last group has room for a single added digit, so this works for at most ten
        // nodes; an eleventh would make the text one character too long.
        for (std::size_t i = 0; i < config_.filterNodes->size(); ++i)
            (*config_.filterNodes)[i].id = *vl::Uuid::parse("00000000-0000-4000-8000-00000000010" + std::to_string(i));
        // A loaded machine can make the real-time graph miss its delivery deadline; that
        // says nothing about the session, so such a start is retried and at worst skipped.
        // Any other fault fails the test.
        for (int attempt = 0; attempt < kStartAttempts && readyCount_ == 0; ++attempt) {
            // From the second attempt on, engine is the one that just failed. It is judged here
            // before it is replaced, so a fault that does not allow a retry ends the set-up at
            // once.
            if (engine) {
                ASSERT_TRUE(retryAfterStartFault(engine.get()));
            }
            // A message left from the previous attempt would end the wait below before this engine
            // had reported anything.
            failures_.clear();
            engine = std::make_shared<CaptureEngine>([](std::uint64_t bytes) { return bytes; });
            // The callbacks are in place before startEngine, so neither a quick ready nor a quick
            // failure can be missed.
            engine->ready = [this] { ++readyCount_; };
            engine->failed = [this](const std::string& m, bool) { failures_.push_back(m); };
            engine->outputVolumeChanged = [this](const vl::OutputVolumeState& s) { published.push_back(s); };
            engine->setSignalMonitoringVisible(true);
            startEngine(engine.get());
            // Either outcome satisfies the wait. The loop condition then decides: readyCount_ at 1
            // ends the loop, a recorded failure leads to the next attempt.
            ASSERT_TRUE(runUntil([&] { return readyCount_ == 1 || !failures_.empty(); }));
        }
        // The loop judges a failed start only when another attempt follows, so the last one is
        // judged here. Without this a third start that failed for some other reason would be
        // skipped instead of failing the test.
        if (readyCount_ == 0) {
            ASSERT_TRUE(retryAfterStartFault(engine.get()));
        }
        if (readyCount_ == 0) GTEST_SKIP() << "the real-time graph missed its deadline before ready three times; last: "
                                           << lastStartFault();
        // epoch() and the volume test dereference this state without a check of their own.
        ASSERT_TRUE(engine->outputVolumeState());

        // The process never handled a start message here, so the engine and the delivery flag a
        // start would have left behind are set by hand.
        session = std::make_unique<SessionFixture>();
        auto& p = *session->process;
        p.engine = engine;
        p.deliveryReady = true;
    }
    // The session goes first because its process shares ownership of the engine. The engine is
    // then stopped and released while the base fixture's simulated devices still exist.
    void TearDown() override {
        session.reset();
        if (engine) engine->stop(true);
        engine.reset();
        EngineGraphTest::TearDown();
    }

    std::uint64_t epoch() const { return engine->outputVolumeState()->epoch; }
    const vl::Uuid& node(std::size_t i) const { return (*config_.filterNodes)[i].id; }

    // The envelope must carry a body; it is dereferenced unchecked.
    vl::MeterFrame frameOf(const HelperEnvelope& e) { return vl::TelemetryCodec::decode<vl::MeterFrame>(*e.body); }

    std::shared_ptr<CaptureEngine> engine;
    std::unique_ptr<SessionFixture> session;
    std::vector<vl::OutputVolumeState> published;
};

// Feeds the process volume states by hand and changes one condition at a time, to separate what
// holds the two events back (a foreign epoch, a reported same-source fault) from what does not (a
// plain fault, an outdated reader binding).
TEST_F(SessionGraph, VolumeChangesSendDriverEpochThenOutputVolumeForTheAuthenticatedDriverOnly) {
    auto& p = *session->process;
    const auto state = *engine->outputVolumeState();
    const auto enrollment = engine->authenticatedDriverEnrollment();
    ASSERT_TRUE(enrollment);
    ASSERT_EQ(enrollment->driverEpoch, state.epoch);
    // Bound to the same epoch as the state sent next, so the first change must leave the binding
    // valid. The later shift by 7 is what makes it invalid.
    p.readerReadyBinding = vl::helper::HelperReaderReadyBinding{engine.get(), session->start.identity, p.configDigest,
                                                                state.epoch};

    p.engineOutputVolumeChanged(state);
    const auto driverEpoch = session->next();
    const auto volume = session->next();
    ASSERT_TRUE(driverEpoch && volume);
    EXPECT_EQ(driverEpoch->operation, Op::driverEpoch);
    EXPECT_EQ(driverEpoch->driverEpoch, state.epoch);
    EXPECT_EQ(bodyOf<vl::HelperDriverEnrollment>(*driverEpoch), *enrollment);
    EXPECT_EQ(volume->operation, Op::outputVolume);
    // Consecutive numbers show that nothing was numbered between the two events.
    EXPECT_EQ(volume->eventSequence, *driverEpoch->eventSequence + 1);
    EXPECT_EQ(bodyOf<vl::HelperVolumeBody>(*volume), vl::HelperVolumeBody(state));
    EXPECT_FALSE(p.readerReadyBindingInvalid);

    // Another epoch: nothing. A fault does not hold the events back.
    p.engineOutputVolumeChanged(vl::OutputVolumeState(state.epoch + 1, state.word));
    EXPECT_TRUE(session->quiet());
    p.hasReportedFault = true;
    p.readerReadyBinding->driverEpoch = state.epoch + 7;  // no longer what the reader was bound to
    p.engineOutputVolumeChanged(state);
    // Both events still go out although the binding no longer matches; the mismatch is only
    // recorded in the flag checked below.
    ASSERT_TRUE(session->next());
    ASSERT_TRUE(session->next());
    EXPECT_TRUE(p.readerReadyBindingInvalid);

    // After the same-source fault: nothing.
    p.sameSourceRevalidationReported = true;
    p.engineOutputVolumeChanged(state);
    EXPECT_TRUE(session->quiet());
}

// Leaves supportsStageMeters at its default, which selects the frame with whole-signal channels
// and no stages, spectrum or peaks.
TEST_F(SessionGraph, FramesWithoutStageTelemetryCarryWholeSignalAndChannelsWithin4096Bytes) {
    auto& p = *session->process;
    // The engine must have measured a level with a time stamp first, or the frame would have
    // nothing to report.
    ASSERT_TRUE(runUntil([&] { return engine->timedSignalLevels().hostTicks.has_value(); }));
    p.sendMeter(kStartRequest, session->start.identity, *engine);
    const auto e = session->next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->operation, Op::telemetry);
    EXPECT_EQ(e->driverEpoch, epoch());
    EXPECT_EQ(e->eventSequence, 1u);
    EXPECT_LE(e->body->size(), vl::TelemetryCodec::payloadLimit);
    const auto frame = frameOf(*e);
    EXPECT_EQ(frame.sequence, 1u);
    ASSERT_TRUE(frame.channels);
    EXPECT_EQ(frame.channels->size(), 2u);
    EXPECT_FALSE(frame.stages);
    EXPECT_FALSE(frame.spectrum);
    EXPECT_FALSE(frame.peaks);
    // The two counters are read differently: meterSequence holds the last number used,
    // nextEventSequence the next one to use. After one frame they stand at 1 and 2.
    EXPECT_EQ(p.meterSequence, 1u);
    EXPECT_EQ(p.nextEventSequence, 2u);
}

// Follows one session through four states: hidden, a settled selection, a selection in flight and
// a full endpoint. The numbering checks build on each other, so the order of the steps matters.
TEST_F(SessionGraph, StageFramesCarryTheSelectionAndAreNumberedOnlyWhenAccepted) {
    auto& p = *session->process;
    p.supportsStageMeters = true;
    p.monitoringVisible = false;
    p.sendMeter(kStartRequest, session->start.identity, *engine);  // hidden: nothing
    // A suppressed frame must not use up a number, or the app would see a gap.
    EXPECT_EQ(p.nextEventSequence, 1u);

    // The epoch 9 is an arbitrary marker. It has to come back in the selected stage, the spectrum
    // and the peaks, which ties all three to this selection.
    vl::HelperSelectionBody selection;
    selection.nodeID = node(1);
    selection.selectionEpoch = 9;
    p.acknowledgedSelection = selection;
    p.monitoringVisible = true;
    // The session's acknowledged selection and the engine's are separate state. Both must name the
    // same node, or the engine would have no spectrum or peaks for the stage the frame describes.
    engine->setSignalSelection(node(1));
    engine->setSignalMonitoringVisible(true);  // the helper path analyses a watched stage only
    // A failure also ends the wait, so a graph that broke is reported by the next line as a live
    // fault and not as a timeout.
    ASSERT_TRUE(runUntil([&] {
        return !failures_.empty() ||
               (engine->timedStageSpectrum(node(1)).hostTicks.has_value() && engine->stagePeaks(node(1)).has_value());
    }));
    VL_END_ON_LIVE_FAULT(engineFault(engine.get()));

    p.sendMeter(kStartRequest, session->start.identity, *engine);
    const auto e = session->next();
    ASSERT_TRUE(e);
    EXPECT_LE(e->body->size(), vl::TelemetryCodec::meterPayloadLimit);
    const auto frame = frameOf(*e);
    EXPECT_EQ(frame.sequence, 1u);
    ASSERT_TRUE(frame.stages);
    ASSERT_EQ(frame.stages->size(), 3u);
    // All three stages are listed, but only the selected one has channels and a selection epoch.
    for (const auto& stage : *frame.stages) {
        const bool selected = stage.nodeID == node(1);
        EXPECT_EQ(stage.channels.has_value(), selected);
        EXPECT_EQ(stage.selectionEpoch.has_value(), selected);
        if (selected) {
            EXPECT_EQ(*stage.selectionEpoch, 9u);
        }
    }
    ASSERT_TRUE(frame.spectrum);
    EXPECT_EQ(frame.spectrum->nodeID, node(1));
    EXPECT_EQ(frame.spectrum->selectionEpoch, 9u);
    ASSERT_TRUE(frame.peaks);
    EXPECT_EQ(frame.peaks->selectionEpoch, 9u);
    EXPECT_TRUE(frame.valid(2));

    // A selection in flight: no selection at all.
    p.pendingSelection = selection;
    p.sendMeter(kStartRequest, session->start.identity, *engine);
    const auto inFlight = session->next();
    ASSERT_TRUE(inFlight);
    const auto f2 = frameOf(*inFlight);
    EXPECT_EQ(f2.sequence, 2u);
    EXPECT_FALSE(f2.spectrum);
    EXPECT_FALSE(f2.peaks);
    // The stages are still sent while a selection is in flight; only the detail that depends on
    // the selection is dropped.
    for (const auto& stage : *f2.stages) EXPECT_FALSE(stage.channels);
    p.pendingSelection.reset();

    // A frame still waiting in the endpoint: the next one is refused and changes nothing.
    const int small = 4096;
    // Small buffers on both ends let a few unread frames fill the socket, so the endpoint soon has
    // one it cannot pass on.
    ASSERT_EQ(::setsockopt(session->local(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(session->peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int offered = 0;
    // An unchanged nextEventSequence is the sign of a refusal. The peer reads nothing meanwhile,
    // so the loop ends once the endpoint is full; the limit of 200 stops it if frames are never
    // refused.
    for (;;) {
        const std::uint64_t before = p.nextEventSequence;
        p.sendMeter(kStartRequest, session->start.identity, *engine);
        if (p.nextEventSequence == before) break;  // refused
        ++offered;
        ASSERT_LT(offered, 200) << "the endpoint never refused a frame";
    }
    // Two frames came before the loop. If it gets five more accepted, nextEventSequence is 8 and
    // meterSequence 7, so the refused frame would have been 8 in both counts.
    const std::uint64_t refusedNumber = p.nextEventSequence;
    const std::uint64_t refusedSequence = p.meterSequence + 1;
    // Drain what the app has been sent, then the refused numbers are used by the next frame.
    for (int i = 0; i < offered; ++i) ASSERT_TRUE(session->next());
    session->flush();
    p.sendMeter(kStartRequest, session->start.identity, *engine);
    const auto after = session->next();
    ASSERT_TRUE(after);
    // The next accepted frame takes exactly the refused numbers, so the app sees no gap in either
    // sequence.
    EXPECT_EQ(after->eventSequence, refusedNumber);
    EXPECT_EQ(frameOf(*after).sequence, refusedSequence);
}

// Runs the same request path with differing bodies and epochs. A malformed body for the current
// epoch poisons the protocol, while a well-formed one for another epoch changes nothing.
TEST_F(SessionGraph, MonitoringVisibilityPoisonsWhenMalformedAndIsIgnoredForAnotherEpoch) {
    struct Case {
        const char* name;
        std::string body;
        // Added to the current epoch: 0 addresses the running driver, 1 one that does not exist.
        std::int64_t epochOffset;
        bool poisons;
        bool visibleAfter;
    };
    // The visible body is 16 characters, so 241 trailing spaces make 257. Spaces after the value
    // are legal JSON, which leaves the length as the only reason to reject that case.
    const std::vector<Case> cases = {
        {"visible", R"({"visible":true})", 0, false, true},
        {"stale epoch", R"({"visible":true})", 1, false, false},
        {"hidden with a node", R"({"visible":false,"nodeID":"00000000-0000-4000-8000-00000000000A"})", 0, true, false},
        {"unknown key", R"({"visible":true,"extra":1})", 0, true, false},
        {"257 bytes", R"({"visible":true})" + std::string(257 - 16, ' '), 0, true, false},
        {"not JSON", "visible", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a process that is neither poisoned nor visible yet; the expected values
        // assume that start.
        session = std::make_unique<SessionFixture>();
        auto& p = *session->process;
        p.engine = engine;
        p.deliveryReady = true;
        p.supportsStageMeters = true;
        int ticks = 0;
        p.meterTimer = std::make_unique<vl::platform::TimerSource>(vl::platform::mainQueue());
        p.meterTimer->setEventHandler([&] { ++ticks; });
        p.scheduleMeters();
        p.meterTimer->resume();
        const auto e = envelope(Op::monitoringVisibility, kStartRequest + 1, bytesOf(c.body),
                                epoch() + static_cast<std::uint64_t>(c.epochOffset));
        p.updateMonitoringDemand(e);
        EXPECT_EQ(p.protocolPoisoned(), c.poisons);
        EXPECT_EQ(p.monitoringVisible, c.visibleAfter);
        if (c.visibleAfter) {
            EXPECT_TRUE(runUntil([&] { return ticks >= 1; })) << "the meter timer runs once visible";
        }
        // The handler holds a reference to ticks, which ends with this iteration, while the
        // session lives on until the next one replaces it. The timer must therefore go first.
        p.meterTimer.reset();
    }
}

// The same-source fault on a graph whose engine holds a source-change failure: sent
// only when every fact holds across the re-reading; otherwise the plain fault follows.
// The engine's own revalidation needs a real listener fault, which the simulation does
// not raise; the test stands in for it and changes the world from inside it.
class SessionSameSource : public SessionGraph {
protected:
    void SetUp() override {
        SessionGraph::SetUp();
        // A skip or fatal failure in the base set-up returns only from that function, so without
        // this check the code below could use a missing engine.
        if (IsSkipped() || HasFatalFailure()) return;
        // The base session has a default identity. The same-source path compares the device, so
        // this one is built for the simulated input and bound to it.
        session = std::make_unique<SessionFixture>(identity(device_, kInputUID));
        auto& p = *session->process;
        p.engine = engine;
        p.deliveryReady = true;
        p.localSourceBinding = vl::helper::HelperLocalSourceBinding{session->start.identity, device()};
        p.validatedStartMessage = session->start;
        p.audioCaptureAuthorized = [] { return true; };
        snapshot = runningSnapshot();
        // Plants the failure in every place the engine keeps it. Code and stage equal those in the
        // snapshot, and both snapshot copies start out the same, so a case can break the agreement
        // by changing one of them.
        engine->lastFailureCode = -70101;
        engine->failureStage = 8;
        engine->latestFailureSnapshot = snapshot;
        engine->lastNativeFailureSnapshot = snapshot;
    }
    void TearDown() override {
        if (engine) {
            engine->latestFailureSnapshot.reset();
            engine->lastNativeFailureSnapshot.reset();
        }
        SessionGraph::TearDown();
    }

    // The fractions are sums of powers of two, so they are exact in binary and survive encoding
    // for the equality check. The counts agree as well: 480 times 480 is 230,400 frames.
    static vl::CaptureFailureSnapshot runningSnapshot() {
        vl::CaptureFailureSnapshot s;
        s.code = -70101;
        s.stage = 8;
        s.packetOrdinal = 480;
        s.capturedFrames = 230'400;
        s.acceptedFrames = 230'400;
        s.packetAgeMS = 1.25;
        s.sendMS = 0.5;
        s.dspMS = 0.25;
        s.bridgeMS = 0.125;
        s.sendStartMS = 4'800;
        s.startDurationMS = 35;
        s.sampleRate = 44'100;
        s.startupFreshWaitMS = 12;
        s.currentWorkerGapMS = 10;
        s.maxWorkerGapMS = 11.5;
        s.transportFrames = 480;
        s.queueWaitMS = 0.75;
        s.newestArrivalAgeMS = 1;
        s.sourceAgeAtArrivalMS = -0.5;
        s.integrityFaults = 0;
        s.channelCount = 2;
        return s;
    }

    // What the graph's own counters hold against the evidence these cases need, as a
    // fault for the live-fault rule: late packets and frames a reader missed are missed
    // deadlines, dropped frames, discontinuities and integrity faults are not.
    std::optional<vltest::LiveFault> countersFault() const {
        // Read once, so that the code chosen and the sentence describe the same moment while the
        // graph keeps running.
        const auto c = engine->signalCounters();
        vltest::LiveFault f;
        // Dropped frames, discontinuities and integrity faults are tested before the missed
        // deadlines. With 1 dropped frame and 5 late packets the result is the dropped code, so
        // lateness cannot hide a real fault.
        if (c.droppedFrames != 0) f.code = vl::kVLStatusRingDropped;
        else if (c.discontinuities != 0) f.code = vl::kVLStatusDiscontinuity;
        else if (c.integrityFaults != 0) f.code = vl::kVLStatusIntegrity;
        else if (c.latePackets != 0) f.code = vl::kVLStatusLate;
        else if (c.missingFrames != 0) f.code = vl::kVLStatusReaderUnderrun;
        else return std::nullopt;
        f.stage = vl::capture::kRunningStage;
        f.sentence = "the graph's counters: " + std::to_string(c.droppedFrames) + " dropped, " +
                     std::to_string(c.discontinuities) + " discontinuities, " + std::to_string(c.integrityFaults) +
                     " integrity faults, " + std::to_string(c.latePackets) + " late packets, " +
                     std::to_string(c.missingFrames) + " missing frames";
        return f;
    }
    // The graph's reported fault first, else what its counters hold.
    std::optional<vltest::LiveFault> graphFault() const {
        if (auto f = engineFault(engine.get())) return f;
        return countersFault();
    }

    // Runs the engine's failure callback; true when the same-source fault went out.
    bool failAndRead(vl::HelperFailureBody& body, HelperEnvelope& event) {
        // Only the first event is read, and the presence of the evidence in its body tells the two
        // kinds of fault apart. With no event the check fails, the result is false and both output
        // arguments stay as they were.
        session->process->engineFailed("The selected source changed.", true);
        const auto e = session->next();
        EXPECT_TRUE(e);
        if (!e) return false;
        event = *e;
        body = bodyOf<vl::HelperFailureBody>(*e);
        return body.sameSourceRevalidation.has_value();
    }

    // The reference copy: cases plant it in the engine and compare what was sent against it.
    vl::CaptureFailureSnapshot snapshot;

public:
    // For the cases' stand-ins.
    using SessionGraph::engine;
    using SessionGraph::epoch;
    using SessionGraph::session;
    using vltest::EngineGraphTest::addDevice;
};

TEST_F(SessionSameSource, ProvenFaultCarriesEvidenceTheAppAccepts) {
    // Waits for real delivery first, so that the fault is raised on a graph that is carrying
    // audio.
    ASSERT_TRUE(runUntil([&] { return engine->signalCounters().deliveredFrames > 0; }));
    VL_END_ON_LIVE_FAULT(graphFault());
    auto& p = *session->process;
    int revalidations = 0;
    // Stands in for the engine's check and accepts only the device the session was bound to.
    p.sourceRevalidation = [&](CaptureEngine&, const vl::capture::InputDevice& d) {
        ++revalidations;
        return d.id == device_;
    };
    vl::HelperFailureBody body;
    HelperEnvelope event;
    const bool sent = failAndRead(body, event);
    // A graph that missed its deadline can be why the evidence was withheld. That is looked at
    // first; only with no such fault does the assertion below fail the test.
    if (!sent) {
        VL_END_ON_LIVE_FAULT(graphFault());
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(revalidations, 1);
    EXPECT_EQ(event.driverEpoch, epoch());
    // Reads the event with the app's own check, and the snapshot must come back equal in every
    // field.
    const auto checked = vl::HelperSameSourceRevalidationEvidence::failure(event, p.configDigest);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, snapshot);
    EXPECT_TRUE(p.sameSourceRevalidationReported);
    EXPECT_TRUE(p.hasReportedFault);
    // From now on volume changes send nothing, and a second same-source fault is refused.
    p.engineOutputVolumeChanged(*engine->outputVolumeState());
    EXPECT_FALSE(p.reportSameSourceRevalidation(session->start, "Again.", engine));
    EXPECT_TRUE(session->quiet());
}

// Each case starts with everything in order and breaks one fact from inside the revalidation call
// or, in one case, in the self-check. The plain fault must then go out in place of the evidence.
TEST_F(SessionSameSource, RefusedWhenTheWorldChangesDuringTheRevalidation) {
    struct Case {
        const char* name;
        std::function<bool(SessionSameSource&)> duringRevalidation;  // the stand-in's answer
        bool selfCheckMismatch = false;
    };
    const std::vector<Case> cases = {
        {"app request admitted meanwhile",
         [](SessionSameSource& t) {
             // Goes through the session's gate like a real request, so it counts as admitted
             // between the first reading and the second.
             t.session->gate(envelope(Op::monitoringVisibility, kStartRequest + 1, bytesOf(R"({"visible":true})"),
                                      t.epoch(), t.session->start.identity));
             return true;
         }},
        {"native snapshot changed",
         [](SessionSameSource& t) {
             // Changes only the native copy; the latest failure snapshot keeps the old ordinal, so
             // the two disagree.
             t.engine->lastNativeFailureSnapshot->packetOrdinal += 1;
             return true;
         }},
        {"control outstanding",
         [](SessionSameSource& t) {
             t.session->process->pendingControl = 9;
             return true;
         }},
        {"engine refuses", [](SessionSameSource&) { return false; }},
        {"self-check mismatch", [](SessionSameSource&) { return true; }, true},
        {"source re-added under another object id (last: the graph loses its device)",
         [](SessionSameSource& t) {
             t.addDevice(44100.0, 2);  // removes the bound device, adds one with the same UID
             return true;
         }},
    };
    ASSERT_TRUE(runUntil([&] { return engine->signalCounters().deliveredFrames > 0; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked before every case because the graph runs on between them, and a fault of its own
        // would also cause a refusal and hide what the case tests.
        VL_END_ON_LIVE_FAULT(graphFault());
        // The reported-fault flags and the pending control of the previous case must not carry
        // over, since they would cause a refusal by themselves.
        session = std::make_unique<SessionFixture>(identity(device_, kInputUID));
        auto& p = *session->process;
        p.engine = engine;
        p.deliveryReady = true;
        p.localSourceBinding = vl::helper::HelperLocalSourceBinding{session->start.identity, device()};
        p.validatedStartMessage = session->start;
        p.audioCaptureAuthorized = [] { return true; };
        // The engine is shared by all cases, and one of them alters its native snapshot, so both
        // copies are planted afresh.
        engine->latestFailureSnapshot = snapshot;
        engine->lastNativeFailureSnapshot = snapshot;
        // Shows that the refusal came after the source was re-read. Without it a case refused
        // early for an unrelated reason would pass.
        bool ran = false;
        p.sourceRevalidation = [&](CaptureEngine&, const vl::capture::InputDevice&) {
            ran = true;
            return c.duringRevalidation(*this);
        };
        if (c.selfCheckMismatch) {
            p.sameSourceSelfCheck = [&](const HelperEnvelope&, const Bytes&) {
                // Returns a readable snapshot that differs in one field, sendMS 1.0 instead of
                // 0.5, so the refusal comes from the comparison and not from a failed decode.
                auto other = snapshot;
                other.sendMS += 0.5;
                return std::optional<vl::CaptureFailureSnapshot>(other);
            };
        }
        vl::HelperFailureBody body;
        HelperEnvelope event;
        EXPECT_FALSE(failAndRead(body, event));
        EXPECT_TRUE(ran) << "refused before the source was re-read";
        EXPECT_EQ(body.message, "The selected source changed.");
        EXPECT_FALSE(p.sameSourceRevalidationReported);
        EXPECT_TRUE(p.hasReportedFault);
        // Lets work queued by this case run while its session and the locals its callbacks refer
        // to still exist.
        vl::platform::runPending();
    }
}

}  // namespace
