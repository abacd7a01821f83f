#pragma once
// Reaches into a CaptureEngine for the volume, direct-edit and ticketed-control
// tests, and a fixture that hands a helper engine a running worker over a chain of
// gain, denoiser, high pass and denoiser (the scripted transport stands in for the
// capture and the output).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "model/filter_catalog.h"
#include "platform/host_clock.h"
#include "tests/native/worker_support.h"

namespace vl::capture {

struct CaptureEngineControlTestAccess {
    using E = CaptureEngine;
    static void setGraph(E& e, VLAudioProcessingWorker* w, VLHardwareCapture* h, VLDSPPipeline* dsp) {
        e.audioWorker_ = w;
        e.hardware_ = h;
        e.dsp_ = dsp;
    }
    static void setOutput(E& e, VLOutputContext* ctx, std::uint32_t plugin) {
        e.outputContext_ = ctx;
        e.plugin_ = plugin;
    }
    static void setNodes(E& e, std::vector<FilterNode> nodes) {
        e.activeProbeCount_ = nodes.size();
        e.activeNodes_ = std::move(nodes);
    }
    static const std::vector<FilterNode>& nodes(const E& e) { return e.activeNodes_; }
    static void setSource(E& e, const std::string& uid) { e.activeSourceUID_ = uid; }
    static void setSilent(E& e, bool silent) { e.isSilent_ = silent; }
    static void setReportedReady(E& e, bool ready) { e.reportedReady_ = ready; }
    static void setFailureReported(E& e, bool reported) { e.failureReported_ = reported; }
    static bool failureReported(const E& e) { return e.failureReported_; }
    static void advanceGeneration(E& e) { ++e.generation_; }
    static bool controlMode(const E& e) { return e.helperControlMode_; }
    static void setControlMode(E& e, bool on) { e.helperControlMode_ = on; }
    static bool retired(const E& e) { return e.helperRetired_; }
    static bool legacyMailboxUsed(const E& e) { return e.helperLegacyMailboxUsed_; }
    static std::uint64_t lastRequest(const E& e) { return e.helperLastRequest_; }
    static const std::optional<HelperPendingControl>& pending(const E& e) { return e.helperPendingControl_; }
    static const std::optional<HelperAwaitingSelection>& awaiting(const E& e) { return e.helperAwaitingSelection_; }
    static void setUncertain(E& e, std::optional<std::uint64_t> request) { e.helperUncertainRequest_ = request; }
    static std::optional<platform::Uuid> selectedNode(const E& e) { return e.selectedSignalNode_; }
    static std::optional<std::size_t> selectedIndex(const E& e) { return e.selectedSignalIndex_; }
    static VLPairWriter* recordingTransport(const E& e) { return e.recordingTransport_; }
    static std::optional<OutputVolumeState> lastPublished(const E& e) { return e.lastPublishedVolume_; }
    static void publishOutputVolume(E& e) { e.publishOutputVolume(); }
    // The (index, has profile) pairs a node edit at `after` sends along.
    static std::vector<std::pair<std::size_t, bool>> downstream(const E& e, std::size_t after,
                                                                const std::vector<FilterNode>& candidate) {
        std::vector<std::pair<std::size_t, bool>> out;
        for (const auto& [index, profile] : e.helperDownstreamProfiles(after, e.activeNodes_, candidate)) {
            out.emplace_back(index, profile.has_value());
        }
        return out;
    }
    static SpectrumStorage& selectedSpectrumStorage(E& e) { return *e.selectedSpectrumStorage_; }
};

}  // namespace vl::capture

namespace vltest {

// A catalog node of `type`, enabled unless told otherwise.
inline vl::FilterNode catalogNode(std::int32_t type, bool enabled = true) {
    vl::FilterNode node = vl::FilterCatalogAdapter::makeNode(type);
    node.enabled = enabled;
    return node;
}

class EngineChainTest : public WorkerTest {
protected:
    using Access = vl::capture::CaptureEngineControlTestAccess;
    static constexpr const char* kSourceUID = "engine-control-source";

    void SetUp() override { clock_ = std::make_unique<vl::platform::TestHostClock>(100'000'000'000ull); }
    void TearDown() override {
        if (engine_) {
            // The graph belongs to the fixture.
            Access::setGraph(*engine_, nullptr, nullptr, nullptr);
            Access::setOutput(*engine_, nullptr, 0);
            engine_.reset();
        }
        WorkerTest::TearDown();
        clock_.reset();
    }

    // Gain, denoiser, high pass, denoiser, running. The native chain may disable the
    // last denoiser behind the mirror's back (its commands then fail in the worker).
    void runChain(bool lastNativeDenoiserEnabled = true) {
        nodes_ = {catalogNode(kVLDSPKindGain), catalogNode(kVLDSPKindDenoise), catalogNode(kVLDSPKindHighPass),
                  catalogNode(kVLDSPKindDenoise)};
        std::vector<VLDSPBlockConfigV1> chain;
        for (const vl::FilterNode& n : nodes_) chain.push_back(block(n.typeID));
        chain.back().enabled = lastNativeDenoiserEnabled ? 1 : 0;
        build(chain);
        // The worker believes the block is enabled, so its commands pass the posting
        // check and fail when they run.
        config_.blockEnabled[chain.size() - 1] = 1;
        config_.output = reinterpret_cast<VLOutputContext*>(&transport_);
        config_.baselineStats = transport_.stats();
        transport_.onCommandTaken = [this] {
            commands_.fetch_add(1);
            held_.pass();
        };
        transport_.ready.store(1);
        ASSERT_NE(startWorker(), nullptr);
        first_ = clock_->now();
        pushed_ = 0;
        vl_audio_worker_started(worker_, clock_->now());
        // Audio flows until the driver's reader is seen attached (learning needs it);
        // then the host clock stays where it is.
        for (int step = 0; step < 40 && stats().driverReaderReady == 0; ++step) flow(5);
        ASSERT_EQ(stats().driverReaderReady, 1u);
    }

    // `ms` of audio in 5 ms blocks, the host clock following it.
    void flow(std::uint32_t ms) {
        for (std::uint32_t step = 0; step < ms / 5; ++step) {
            clock_->set(first_ + static_cast<std::uint64_t>(static_cast<double>(pushed_) * 1e9 / 48000));
            const std::uint64_t before = transport_.sends.load();
            push(240);
            ASSERT_TRUE(eventually(
                [&] { return transport_.sends.load() > before || vl_audio_worker_failure(worker_, nullptr) != 0; }));
        }
    }

    // An engine on the helper path (with a grant callback) holding the running chain.
    vl::capture::CaptureEngine& engine(bool helperPath = true) {
        // A replaced engine gives the graph back first (one holding a worker keeps its meters).
        if (engine_) Access::setGraph(*engine_, nullptr, nullptr, nullptr);
        if (helperPath) {
            engine_ = std::make_unique<vl::capture::CaptureEngine>(
                [](std::uint64_t b) { return b; },
                [](const vl::capture::InputDevice&) { return vl::capture::HelperSourceState::current; });
        } else {
            engine_ = std::make_unique<vl::capture::CaptureEngine>();
        }
        Access::setGraph(*engine_, worker_, reinterpret_cast<VLHardwareCapture*>(&transport_), pipeline_);
        Access::setNodes(*engine_, nodes_);
        Access::setSource(*engine_, kSourceUID);
        Access::setReportedReady(*engine_, true);
        return *engine_;
    }

    std::unique_ptr<vl::platform::TestHostClock> clock_;
    std::unique_ptr<vl::capture::CaptureEngine> engine_;
    std::vector<vl::FilterNode> nodes_;
    std::atomic<int> commands_{0};
    Gate held_;  // armed: the worker waits after taking a command
};

}  // namespace vltest
