// Ticketed control, output volume and direct edits on graphs started through start:
// a simulated stereo input, the simulated driver process and a chain of gain,
// denoiser, high pass and denoiser.
#include <gtest/gtest.h>

#include <vector>

#include "native/status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::OutputVolumeState;
using vl::capture::CaptureEngine;
using Result = vl::capture::HelperControlResult;

// Ends the test over a fault nobody asked for: a skip for a missed deadline, else a failure.
#define VL_END_ON_FAULT() VL_END_ON_LIVE_FAULT(reportedFault())

// A control call's answer. A graph that failed meanwhile answers otherwise (a control
// turns unknown, a submission is refused) before the failure is reported: a different
// answer first ends the test over the graph's fault, if it has one.
#define VL_EXPECT_ANSWER(actual, expected)          \
    do {                                            \
        const auto vl_answer_ = (actual);           \
        if (!(vl_answer_ == (expected))) {          \
            VL_END_ON_FAULT();                      \
        }                                           \
        EXPECT_EQ(vl_answer_, expected);            \
    } while (false)

namespace {

class EngineControlGraph : public vltest::EngineGraphTest {
protected:
    void SetUp() override {
        EngineGraphTest::SetUp();
        config_.filterNodes =
            std::vector<vl::FilterNode>{vltest::filterNode(kVLDSPKindGain), vltest::filterNode(kVLDSPKindDenoise),
                                        vltest::filterNode(kVLDSPKindHighPass), vltest::filterNode(kVLDSPKindDenoise)};
        config_.outputVolume = 0.5;
    }

    // Starts a graph and waits for ready. A graph that misses its real-time deadline
    // before ready (an overloaded machine) is replaced, at most three times; then the
    // test skips (VL_SKIP_WITHOUT_REALTIME after this call).
    CaptureEngine& started(bool grant = true) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            CaptureEngine& e = makeEngine(grant);
            readyCount_ = 0;
            failures_.clear();
            published_.clear();
            e.outputVolumeChanged = [this](const OutputVolumeState& s) { published_.push_back(s); };
            startEngine();
            EXPECT_TRUE(runUntil([&] { return readyCount_ == 1 || !failures_.empty(); }));
            if (failures_.empty()) return e;
            if (!retryAfterStartFault()) return e;
        }
        realtimeUnavailable_ = true;
        return *engine_;
    }

    std::optional<Result> poll(CaptureEngine& e) {
        std::optional<Result> r;
        EXPECT_TRUE(runUntil([&] { return (r = e.helperPollControl()).has_value() || faultedAfterReady(); }));
        return r;
    }

    // The graph reported a fault after ready; the test ends over it (VL_END_ON_FAULT).
    bool faultedAfterReady() const { return !failures_.empty(); }

    const vl::Uuid& node(std::size_t i) const { return (*config_.filterNodes)[i].id; }

    std::vector<OutputVolumeState> published_;
};

TEST_F(EngineControlGraph, TicketedControlOnAStartedGraph) {
    CaptureEngine& e = started();
    VL_SKIP_WITHOUT_REALTIME();
    ASSERT_TRUE(e.enableHelperControl());
    VL_EXPECT_ANSWER(e.helperSubmitParameter(1, node(0), "gainDB", -6.0), Result::submitted(1));
    VL_EXPECT_ANSWER(poll(e), Result::accepted(1));
    VL_EXPECT_ANSWER(e.helperSubmitNoiseReference(2, node(3), 90.0), Result::submitted(2));
    VL_EXPECT_ANSWER(poll(e), Result::accepted(2));

    // The watched stage: detach, the app's continuation, attach.
    VL_EXPECT_ANSWER(e.helperSubmitSelection(3, node(2)), Result::submitted(3));
    VL_EXPECT_ANSWER(poll(e), Result::continuationRequired(3));
    VL_EXPECT_ANSWER(e.helperContinueSelection(3), Result::submitted(3));
    VL_EXPECT_ANSWER(poll(e), Result::accepted(3));
    e.setSignalMonitoringVisible(true);
    const bool analysed = runUntil([&] { return e.timedStageSpectrum(node(2)).hostTicks.has_value() || faultedAfterReady(); });
    VL_END_ON_FAULT();
    EXPECT_TRUE(analysed) << "the attached stage is analysed";

    const vl::capture::CaptureEngine::HelperNoiseReadResult read = e.helperReadNoiseLearning(4, node(1));
    if (read.kind != vl::capture::HelperNoiseReadResult::Kind::value) {
        VL_END_ON_FAULT();
    }
    ASSERT_EQ(read.kind, vl::capture::HelperNoiseReadResult::Kind::value);
    EXPECT_EQ(read.capture->status, 0);

    // A teardown with a control in flight: the next poll reports it once.
    EXPECT_EQ(e.helperSubmitLearning(5, node(1), true), Result::submitted(5));
    e.stop(true);
    EXPECT_FALSE(e.shutdownFailure) << *e.shutdownFailure;
    EXPECT_EQ(e.helperPollControl(), Result::unknown(5));
    EXPECT_EQ(e.helperPollControl(), std::nullopt);
    EXPECT_EQ(e.helperSubmitParameter(6, node(0), "gainDB", 0.0), Result::rejected(6, vl::kVLStatusMailbox));
    expectNothingLeft();
}

TEST_F(EngineControlGraph, VolumeAgainstTheDriverAndAfterTeardown) {
    CaptureEngine& e = started();
    VL_SKIP_WITHOUT_REALTIME();
    // A graph that failed meanwhile refuses volume edits (its output is deactivated).
    OutputVolumeState zero;
    try {
        ASSERT_FALSE(published_.empty()) << "start publishes the output's volume";
        const OutputVolumeState first = published_.back();
        EXPECT_FLOAT_EQ(static_cast<float>(first.value()), 0.5f);
        const std::size_t before = published_.size();

        const OutputVolumeState set = e.queueOutputVolume(0.25, first);
        EXPECT_EQ(set.revision(), first.revision() + 1);
        EXPECT_EQ(published_.size(), before + 1);
        EXPECT_EQ(e.queueOutputVolume(0.25, set), set) << "the same value: no new revision";
        EXPECT_EQ(published_.size(), before + 1);

        char uid[256];
        ASSERT_EQ(vl_output_copy_uid(kOutputUUID, uid, sizeof uid), 0);
        ASSERT_TRUE(driver_->driverSetVolume(uid, 0.75));
        EXPECT_THROW(e.queueOutputVolume(0.1, set), vl::platform::Error);
        EXPECT_FLOAT_EQ(static_cast<float>(published_.back().value()), 0.75f);
        zero = e.queueOutputVolume(1.0e-5, std::nullopt);
        EXPECT_EQ(static_cast<std::uint32_t>(zero.word), 0u);
    } catch (const vl::platform::Error& x) {
        VL_END_ON_FAULT();
        FAIL() << x.what();
    }
    e.stop(true);
    EXPECT_EQ(e.outputVolumeState(), published_.back()) << "the last published state outlives the output";
    EXPECT_EQ(published_.back(), zero);
    expectNothingLeft();
}

TEST_F(EngineControlGraph, DirectEditsRuleOutTicketedControl) {
    CaptureEngine& e = started(false);
    VL_SKIP_WITHOUT_REALTIME();
    try {
        e.queueParameter(node(0), "gainDB", -3.0);
        e.applyNoiseReference(node(1), 6.0);
    } catch (const vl::platform::Error& x) {
        // A graph that failed meanwhile refuses edits.
        VL_END_ON_FAULT();
        FAIL() << x.what();
    }
    EXPECT_THROW(e.queueParameter(node(2), "frequencyHz", 5.0), vl::platform::Error) << "below the minimum";
    EXPECT_FALSE(e.enableHelperControl());
    e.stop(true);
    expectNothingLeft();
}

}  // namespace
