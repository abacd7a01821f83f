#pragma once
// Reaches into a CaptureEngine for tests: installs native handles that a start would
// have made, sets the state a running session would have, and reads private fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/capture_engine.h"
#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"

namespace vl::capture {

struct CaptureEngineTestAccess {
    using E = CaptureEngine;
    static void reserveAudio(E& e, std::uint64_t bytes) { e.reserveAudio(bytes); }
    static void transition(E& e, CaptureEngineState to) { e.transition(to); }
    static std::uint64_t reservationBytes(const E& e) { return e.reservationBytes_; }
    // Returns every reservation of the process (teardown does this for one engine).
    static void resetProcessReservations() { E::reservedAudioBytes_ = 0; }
    static platform::Error failure(E& e, const std::string& message, std::int32_t code) {
        return e.failure(message, code);
    }
    static void requireCurrentHelperSource(E& e, const InputDevice& d) { e.requireCurrentHelperSource(d); }
    static HelperSourceState helperSourceState(const E& e) { return e.helperSourceState_; }
    static std::optional<NativeStopFault> veto(const E& e) { return e.nonroutineRecoveryVeto_; }
    static const VLHardwareTeardown& hardwareTeardown(const E& e) { return e.hardwareTeardown_; }
    static bool hardwareEvidenceAvailable(const E& e) { return e.hardwareEvidenceAvailable_; }

    static void setHardware(E& e, VLHardwareCapture* h, VLCaptureRing* r) {
        e.hardware_ = h;
        e.ring_ = r;
    }
    static void setOutput(E& e, VLOutputContext* ctx, std::uint32_t plugin) {
        e.outputContext_ = ctx;
        e.plugin_ = plugin;
    }
    static void setSilent(E& e, bool silent) { e.isSilent_ = silent; }
    static void setWorker(E& e, VLAudioProcessingWorker* w) { e.audioWorker_ = w; }
    static void setActiveNodes(E& e, std::vector<FilterNode> nodes) {
        e.activeProbeCount_ = nodes.size();
        e.activeNodes_ = std::move(nodes);
    }
    static void setHelperControlMode(E& e, bool on) { e.helperControlMode_ = on; }
    static void setReportedReady(E& e, bool ready) { e.reportedReady_ = ready; }
    static void retainFailure(E& e, const VLAudioWorkerFailure& f) { e.retainFailure(f); }
    static bool readerUnderrunFailureAllowed(const E& e) { return e.readerUnderrunFailureAllowed(); }
    static bool sourceLossFailureAllowed(const E& e, bool context) { return e.sourceLossFailureAllowed(context); }

    static VLSignalMeter* signalMeter(const E& e) { return e.signalMeter_; }
    static VLSignalMeter* stageMeter(const E& e, std::size_t i) { return e.stageMeters_[i]; }
    static SpectrumStorage& spectrumStorage(E& e) { return *e.spectrumStorage_; }
    static SpectrumStorage& selectedSpectrumStorage(E& e) { return *e.selectedSpectrumStorage_; }
    static const std::shared_ptr<platform::DispatchQueue>& analysisWorker(const E& e) { return e.analysisWorker_; }
    static void setAnalysisTimer(E& e, std::unique_ptr<platform::TimerSource> t) { e.analysisTimer_ = std::move(t); }
    static std::optional<platform::Uuid> selectedSignalNode(const E& e) { return e.selectedSignalNode_; }
    static std::optional<std::size_t> selectedSignalIndex(const E& e) { return e.selectedSignalIndex_; }
    static bool monitoringVisible(const E& e) { return e.monitoringVisible_; }
    static bool legacyMailboxUsed(const E& e) { return e.helperLegacyMailboxUsed_; }
    static bool failureReported(const E& e) { return e.failureReported_; }
};

}  // namespace vl::capture

namespace vltest {

// One simulated input with a registered (not started) hardware capture into a ring,
// as a start leaves them; destroyed unless a test closed the capture for good.
struct SimCapture {
    vl::platform::AudioObjectID device = 0;
    VLCaptureRing* ring = nullptr;
    VLHardwareCapture* hardware = nullptr;
    bool keepCapture = false;  // closed for an identity conflict: it can no longer be destroyed

    explicit SimCapture(std::uint32_t channels = 2) {
        vl::platform::SimDeviceConfig c;
        c.uid = "engine-sim-input";
        vl::platform::SimStreamConfig stream;
        stream.channels = channels;
        c.streams = {stream};
        c.manualClock = true;
        device = vl::platform::SimDevices::instance().add(c);
        ring = vl_capture_ring_create_channels(16384, channels, 1e9 / 48000.0);
        std::int32_t status = 1;
        hardware = vl_hardware_capture_create(device, ring, 1280, &status, 48000);
        EXPECT_EQ(status, 0);
        EXPECT_NE(hardware, nullptr);
    }
    ~SimCapture() {
        if (hardware != nullptr && !keepCapture) {
            EXPECT_EQ(vl_hardware_capture_destroy(hardware), 0);
        }
        vl::platform::SimDevices::instance().remove(device);
        // A capture kept for good still names the ring; it stays too.
        if (!keepCapture) vl_capture_ring_destroy(ring);
    }
    SimCapture(const SimCapture&) = delete;
    SimCapture& operator=(const SimCapture&) = delete;
};

}  // namespace vltest
