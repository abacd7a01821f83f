// Progress and telemetry in-process, without a running graph: progress withholding,
// meter pairs, the analysis selection rule, the telemetry gate and the meter timer
// moved between parked and running.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/helper/session_emission_fixture.h"

namespace {

using namespace sessiontest;
using vl::SignalLevel;
using vl::SignalLevels;
using vl::SignalStatus;
using vl::TimedReading;
using vl::capture::CaptureEngine;

// Three separate sessions, because a fault or a cancel stays with its process and would hide the
// reason for the next refusal. A withheld progress returns false; after the fault and for the
// absent source the test also checks that nothing reached the link.
TEST(SessionTelemetry, ProgressIsWithheldAfterAFaultAfterCancelAndForAnUnreadySilentOutput) {
    {
        SessionFixture s;
        CaptureEngine engine;
        s.process->supportsStageMeters = true;
        ASSERT_TRUE(s.process->sendProgress(Op::progress, kStartRequest, s.start.identity, engine));
        ASSERT_TRUE(s.process->sendProgress(Op::ready, kStartRequest, s.start.identity, engine));
        const auto progress = s.next();
        const auto ready = s.next();
        ASSERT_TRUE(progress && ready);
        EXPECT_EQ(progress->operation, Op::progress);
        EXPECT_EQ(ready->operation, Op::ready);
        // Progress and ready draw from one event counter, so two sends in a row differ by exactly
        // one.
        EXPECT_EQ(ready->eventSequence, *progress->eventSequence + 1);
        EXPECT_FALSE(progress->driverEpoch);  // no volume state yet
        const auto p = bodyOf<vl::HelperProgressBody>(*progress);
        const auto r = bodyOf<vl::HelperProgressBody>(*ready);
        // The process supports stage meters here, yet progress does not say so; the ready below,
        // sent from the same state, does.
        EXPECT_FALSE(p.stageTelemetrySupported);
        EXPECT_FALSE(p.sourceAbsent);
        EXPECT_EQ(r.stageTelemetrySupported, true);
        EXPECT_TRUE(p.hasValidCapability(Op::progress));
        EXPECT_TRUE(r.hasValidCapability(Op::ready));

        // The fault itself is one event. It has to be read off before the quiet check below, which
        // would otherwise see it instead of a stray progress.
        s.process->report(s.start, "Failed.", -70109, 1);
        ASSERT_TRUE(s.next());
        EXPECT_FALSE(s.process->sendProgress(Op::progress, kStartRequest, s.start.identity, engine));
        EXPECT_TRUE(s.quiet());
    }
    {
        SessionFixture s;
        CaptureEngine engine;
        s.process->supportsStageMeters = false;
        ASSERT_TRUE(s.process->sendProgress(Op::ready, kStartRequest, s.start.identity, engine));
        const auto ready = s.next();
        ASSERT_TRUE(ready);
        // Without stage meters the ready does not announce them, so the flag follows the process
        // setting and not just the operation.
        EXPECT_FALSE(bodyOf<vl::HelperProgressBody>(*ready).stageTelemetrySupported);
        s.gate(envelope(Op::stop, kStartRequest + 1));  // cancels; its handler has not run
        EXPECT_FALSE(s.process->sendProgress(Op::progress, kStartRequest, s.start.identity, engine));
    }
    {
        // An absent source: nothing until the engine's silent output is ready.
        SessionFixture s(identity(0));
        CaptureEngine engine;
        // This process is fresh, with no fault and no cancel, so the refusal can come only from
        // the source with object ID zero and an engine that was never started.
        EXPECT_FALSE(s.process->sendProgress(Op::progress, kStartRequest, s.start.identity, engine));
        EXPECT_TRUE(s.quiet());
    }
}

TEST(SessionTelemetry, MeterPairsTakeTheReadingsTimeOrRefuseIt) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One value fills the RMS, peak and held peak, so a bad number reaches the check through all
    // three fields at once.
    auto level = [](SignalStatus status, double rms) {
        SignalLevel l(status);
        l.rmsDBFS = rms;
        l.peakDBFS = rms;
        l.heldPeakDBFS = rms;
        return l;
    };
    struct Case {
        const char* name;
        TimedReading<SignalLevels> reading;
        std::optional<std::uint64_t> ticks;  // none: refused
    };
    // The first two rows show when a missing time is tolerated: it becomes 0 while both sides are
    // starting, but one receiving side makes it an error. In the last two rows only the input is
    // bad, so a good output at -3 does not save the pair. Minus infinity passes as silence
    // although -1000.5 is refused.
    const std::vector<Case> cases = {
        {"untimed, both starting", {SignalLevels(SignalStatus::starting), std::nullopt}, 0},
        {"untimed, one receiving",
         {SignalLevels(SignalLevel(SignalStatus::starting), level(SignalStatus::receiving, -20)), std::nullopt},
         std::nullopt},
        {"timed", {SignalLevels(level(SignalStatus::receiving, -20), level(SignalStatus::receiving, -18)), 1234}, 1234},
        {"timed, silence at minus infinity",
         {SignalLevels(level(SignalStatus::silent, -inf), level(SignalStatus::silent, -inf)), 99},
         99},
        {"not a number", {SignalLevels(level(SignalStatus::receiving, nan), level(SignalStatus::receiving, -3)), 5},
         std::nullopt},
        {"beyond 1000 dBFS",
         {SignalLevels(level(SignalStatus::receiving, -1000.5), level(SignalStatus::receiving, -3)), 5},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tests whether a tick count is expected, not its value: the first row expects 0 and must
        // go on to the comparison.
        if (!c.ticks) {
            EXPECT_THROW(HelperEngineProcess::meterPair(c.reading), vl::ControlError);
            continue;
        }
        const vl::MeterPairWire pair = HelperEngineProcess::meterPair(c.reading);
        EXPECT_EQ(pair.observedHostTicks, *c.ticks);
        // The "timed" row has -20 on the input and -18 on the output, so swapped sides would fail
        // here.
        EXPECT_EQ(pair.input, vl::MeterWire(c.reading.value.input));
        EXPECT_EQ(pair.output, vl::MeterWire(c.reading.value.output));
    }
    // The loop compares against the same MeterWire conversion and would agree with itself whatever
    // that did to infinity. This looks at the result directly: silence carries no RMS number.
    const auto silent = HelperEngineProcess::meterPair(
        {SignalLevels(level(SignalStatus::silent, -inf), level(SignalStatus::silent, -inf)), 99});
    EXPECT_FALSE(silent.input.rms);
}

TEST(SessionTelemetry, AnalysisSelectionFollowsVisibilityAndTheIndependentDemand) {
    const vl::Uuid a = *vl::Uuid::parse("00000000-0000-4000-8000-00000000000A");
    const vl::Uuid b = *vl::Uuid::parse("00000000-0000-4000-8000-00000000000B");
    vl::HelperSelectionBody selected;
    // The two selections carry different epochs, 7 and 8, so the epoch check in the loop shows
    // which one was returned.
    selected.nodeID = a;
    selected.selectionEpoch = 7;
    vl::HelperSelectionBody withoutNode;
    withoutNode.selectionEpoch = 8;
    using Demand = vl::HelperMonitoringVisibilityBody;
    struct Case {
        const char* name;
        bool visible;
        std::optional<vl::HelperSelectionBody> acknowledged;
        std::optional<Demand> demand;
        bool wanted;
    };
    // The first three rows fail with no demand at all. The last five keep a visible, valid
    // selection and vary only the demand: a missing one does not restrict, while a present one
    // must be visible and name the selected node.
    const std::vector<Case> cases = {
        {"not visible", false, selected, std::nullopt, false},
        {"no selection", true, std::nullopt, std::nullopt, false},
        {"selection without a node", true, withoutNode, std::nullopt, false},
        {"no demand", true, selected, std::nullopt, true},
        {"demand hidden", true, selected, Demand{false, std::nullopt}, false},
        {"demand for the node", true, selected, Demand{true, a}, true},
        {"demand for another node", true, selected, Demand{true, b}, false},
        {"demand without a node", true, selected, Demand{true, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture s;
        // The three inputs are set directly, without messages, so the rule is tested apart from
        // the conditions under which updateMonitoringDemand accepts a change.
        s.process->monitoringVisible = c.visible;
        s.process->acknowledgedSelection = c.acknowledged;
        s.process->independentDemand = c.demand;
        const auto got = s.process->requestedAnalysisSelection();
        EXPECT_EQ(got.has_value(), c.wanted);
        // EXPECT_EQ does not end the test, so an empty result must not be dereferenced after a
        // mismatch.
        if (got && c.wanted) {
            EXPECT_EQ(got->selectionEpoch, 7u);
        }
    }
}

TEST(SessionTelemetry, NoFrameAndNoNumberWithoutARunningReadyEngine) {
    SessionFixture s;
    CaptureEngine engine;
    s.process->sendMeter(kStartRequest, s.start.identity, engine);  // not ready
    s.process->deliveryReady = true;
    s.process->sendMeter(kStartRequest, s.start.identity, engine);  // not running
    // A withheld frame must not use up a number. The meter count stays at 0 and the next event is
    // still 1, so the receiver sees no gap later.
    EXPECT_EQ(s.process->meterSequence, 0u);
    EXPECT_EQ(s.process->nextEventSequence, 1u);
    EXPECT_TRUE(s.quiet());
}

TEST(SessionTelemetry, MonitoringVisibilityIsIgnoredBeforeReadyAndWithoutAnEngine) {
    SessionFixture s;
    s.process->supportsStageMeters = true;
    const auto visible = envelope(Op::monitoringVisibility, kStartRequest + 1, bytesOf(R"({"visible":true})"), 3);
    // The three calls remove one obstacle at a time, and the same message is still ignored in the
    // last because there is no volume state.
    s.process->updateMonitoringDemand(visible);  // no engine, not ready
    s.process->engine = std::make_shared<CaptureEngine>();
    s.process->updateMonitoringDemand(visible);  // not ready
    s.process->deliveryReady = true;
    s.process->updateMonitoringDemand(visible);  // no volume state
    EXPECT_FALSE(s.process->monitoringVisible);
    EXPECT_FALSE(s.process->independentDemand);
    // An early message is dropped, not treated as a protocol error, so the link has to stay open.
    EXPECT_FALSE(s.linkClosed());
}

// The meter timer: parked while monitoring is hidden, running once it is shown,
// counted by ticks (never by the period).
TEST(SessionTelemetry, ScheduleMetersParksAndRunsTheMeterTimer) {
    SessionFixture s;
    s.process->scheduleMeters();  // no timer: nothing
    int ticks = 0;
    s.process->meterTimer = std::make_unique<vl::platform::TimerSource>(vl::platform::mainQueue());
    // The handler refers to a local that is destroyed before the fixture. The fault at the end
    // clears the timer first, so no handler outlives the counter.
    s.process->meterTimer->setEventHandler([&] { ++ticks; });
    s.process->monitoringVisible = false;
    // The schedule is set before the timer is resumed, so it starts out parked and the 300 ms wait
    // must see no tick.
    s.process->scheduleMeters();
    s.process->meterTimer->resume();
    vl::platform::runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(ticks, 0);

    s.process->monitoringVisible = true;
    s.process->scheduleMeters();
    // Waits for three ticks, not for a set time, so a slow machine only takes longer; 20 seconds
    // is just the limit before failing.
    EXPECT_TRUE(vl::platform::runUntil([&] { return ticks >= 3; }, std::chrono::seconds(20)));

    s.process->monitoringVisible = false;
    s.process->scheduleMeters();
    // A tick may already have been queued when the timer was parked. Running it now puts it in
    // parkedAt, so it is not mistaken for a tick after parking.
    vl::platform::runPending();
    const int parkedAt = ticks;
    vl::platform::runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(ticks, parkedAt);

    // A fault cancels and clears it.
    s.process->report(s.start, "Failed.", -70109, 1);
    EXPECT_FALSE(s.process->meterTimer);
}

}  // namespace
