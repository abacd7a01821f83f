#pragma once
// Hardware capture: reads one input device through an IOProc and pushes every input
// buffer, with its host time, into a capture ring.
//
// Contexts live in a static pool of 64 slots; each creation consumes one of 4,096
// lifetime tickets. A ticket is the client data of the context's IOProc and
// listeners, so a callback that arrives after its slot was reused finds a different
// generation and does nothing. Teardown confirms step by step (stop, IOProc
// destroy, listener removal, callback drain) before a slot is freed, and reports
// what happened in a VLHardwareTeardown record.
//
// Everything except the IOProc and the listeners runs on the caller's thread.
// vl_hardware_capture_status may be polled from another thread while the capture runs.
// Debug builds abort when any other call comes from inside a capture callback (the
// teardown would wait for that very callback) or from the real-time worker.
#include <cstdint>

#include "native/hardware_format.h"
#include "platform/audio_device.h"

struct VLHardwareCapture;
struct VLCaptureRing;

// Evidence of one teardown operation (80 bytes).
struct VLHardwareTeardown {
    std::int32_t stopStatus;  // last pass
    std::int32_t destroyStatus;
    std::int32_t listenerStatus;
    std::int32_t firstStopStatus;  // first non-zero over all passes
    std::int32_t firstDestroyStatus;
    std::int32_t firstListenerStatus;
    std::int32_t createStatus;
    std::int32_t startStatus;
    std::int32_t firstUnexpectedStopStatus;  // first failure other than a vanished device
    std::int32_t firstUnexpectedDestroyStatus;
    std::int32_t firstUnexpectedListenerStatus;
    std::int32_t callbackStatus;  // failure latched by a callback
    std::int32_t captureStatus;   // callbackStatus when non-zero, else the source-change latch
    std::uint32_t callbacksDrained;
    std::uint32_t registrationRetained;
    std::uint32_t unexpectedError;
    std::uint32_t sourceLossEligible;
    std::uint32_t attemptedMask;  // 1 stop, 2 IOProc destroy, 4 listener removal (last pass)
    std::uint32_t historicalAttemptedMask;
    std::uint32_t identityConflict;
};
static_assert(sizeof(VLHardwareTeardown) == 80);

struct VLSourceLossEvidenceV1 {
    std::uint32_t version;  // 1
    std::uint32_t historicalAttemptedMask;
    std::uint32_t rejectedMask;
    std::uint32_t callbacksDrained;
    std::uint32_t registrationRetained;
    std::uint32_t possibleLateAdmissionFault;
};
static_assert(sizeof(VLSourceLossEvidenceV1) == 24);

// Copies one input buffer list into the ring: 0, -70102 (layout) or -70103 (no host time).
std::int32_t vl_hardware_capture_copy(VLCaptureRing* ring, const vl::platform::AudioBufferList* input,
                                      const vl::platform::AudioTimeStamp* time) noexcept;

// Creation. The status out may be null. The ring's channel count must equal the device's.
VLHardwareCapture* vl_hardware_capture_create(std::uint32_t deviceID, VLCaptureRing* ring,
                                              std::uint32_t transportFrames, std::int32_t* status,
                                              double expectedSampleRate) noexcept;
VLHardwareCapture* vl_hardware_capture_create_format(std::uint32_t deviceID, VLCaptureRing* ring,
                                                     const VLHardwareFormat* expected,
                                                     std::uint32_t transportFrames, std::int32_t* status) noexcept;
// As above; when a failed creation could not confirm its release, *owner receives the
// context so that the caller can retire it later (it is set to null first).
VLHardwareCapture* vl_hardware_capture_create_format_owned(std::uint32_t deviceID, VLCaptureRing* ring,
                                                           const VLHardwareFormat* expected,
                                                           std::uint32_t transportFrames, std::int32_t* status,
                                                           VLHardwareCapture** owner) noexcept;

std::int32_t vl_hardware_capture_start(VLHardwareCapture* capture) noexcept;
// 'nope' without a context; else the callback latch when set, else the source-change latch.
std::int32_t vl_hardware_capture_status(const VLHardwareCapture* capture) noexcept;
std::int32_t vl_hardware_capture_stop(VLHardwareCapture* capture) noexcept;

// Teardown.
std::int32_t vl_hardware_capture_destroy(VLHardwareCapture* capture) noexcept;
std::int32_t vl_hardware_capture_destroy_observed(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept;
void vl_hardware_capture_teardown_state(const VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept;
std::int32_t vl_hardware_capture_stop_for_source_loss(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept;
std::int32_t vl_hardware_capture_quarantine_absent(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept;
std::int32_t vl_hardware_capture_close_for_identity_conflict(VLHardwareCapture* capture,
                                                             VLHardwareTeardown* out) noexcept;
std::int32_t vl_hardware_capture_retire_source_loss(VLHardwareCapture* capture) noexcept;
std::int32_t vl_hardware_capture_retire_source_loss_observed(VLHardwareCapture* capture,
                                                             VLHardwareTeardown* out) noexcept;
// Needs at least 24 bytes (-70004 otherwise); 'nope' without a context.
std::int32_t vl_hardware_capture_source_loss_evidence_v1(const VLHardwareCapture* capture,
                                                         VLSourceLossEvidenceV1* out, std::uint32_t size) noexcept;

// Pool figures.
std::uint32_t vl_hardware_capture_lifetime_count() noexcept;  // slots taken now, 0..64
std::uint32_t vl_hardware_capture_ticket_count() noexcept;    // tickets consumed, 0..4,096
std::uint32_t vl_hardware_capture_context_bytes() noexcept;   // 824
std::uint32_t vl_hardware_capture_pool_bytes() noexcept;      // 85,520
