#pragma once
// Audio processing worker: one real-time thread per running capture graph. It pops
// time-stamped frames from the capture ring, converts them to 48 kHz, runs the DSP
// pipeline with probe taps, applies the output volume, sends each block into the
// virtual microphone's shared transport, and feeds the paired-take writer, the
// signal meters and the spectrum analyzers. The first violated deadline or failed
// call latches a (code, stage) failure with a snapshot of the counters,
// deactivates the output and stops processing.
//
// Live control reaches the worker through a single-slot command mailbox: the
// caller validates and posts one command, the worker executes it between batches,
// the caller waits at most 250 ms. Submit calls return a ticket that
// vl_audio_worker_observe resolves later.
//
// Threads: create, start, started, stats, failure, evidence, request_stop, stop,
// destroy and the mailbox calls from control threads (one command at a time per
// worker); vl_audio_worker_wake from the capture callback (the ring's wake
// callback). Statuses are those of native/status.h. Debug builds abort when a
// control call comes from the worker's own thread or from inside a capture
// callback, when the wake comes from the worker thread, and when two mailbox
// commands are posted to one worker at once.
#include <cstdint>

#include "native/driver_bridge.h"
#include "native/dsp.h"

struct VLCaptureRing;
struct VLHardwareCapture;
struct VLSignalMeter;
struct VLSpectrumAnalyzer;
struct VLPairWriter;
struct VLAudioProcessingWorker;  // opaque

inline constexpr std::uint32_t kVLAudioWorkerMaxBlocks = 12;
inline constexpr std::uint32_t kVLAudioWorkerMaxWorkers = 8;
inline constexpr std::uint32_t kVLAudioWorkerInputFrames = 512;
inline constexpr std::uint32_t kVLAudioWorkerOutputFrames = 2048;

struct VLAudioWorkerConfig {
    VLCaptureRing* ring;           // required
    VLHardwareCapture* hardware;   // required; polled for its status
    VLDSPPipeline* pipeline;       // required; VLDSPBlockCount must equal blockCount
    VLOutputContext* output;       // null: the legacy output addressed by legacyDriver
    std::uint32_t legacyDriver;
    std::uint32_t transportFrames;  // multiple of 128 in 1,280..8,192 (48 kHz frames)
    std::uint32_t periodFrames;     // capture period at the source rate; non-zero
    std::uint32_t blockCount;       // 0..12
    std::uint32_t channelCount;     // 1..8, equal to the ring's and the pipeline's
    double sampleRate;              // 44,100..192,000
    std::int32_t blockKinds[kVLAudioWorkerMaxBlocks];
    std::int32_t blockEnabled[kVLAudioWorkerMaxBlocks];
    VLSignalMeter* graphMeter;                          // may be null
    VLSignalMeter* blockMeters[kVLAudioWorkerMaxBlocks];  // each may be null
    VLSpectrumAnalyzer* outputSpectrum;                 // may be null
    VLSpectrumAnalyzer* selectedSpectrum;               // may be null
    VLDriverStats baselineStats;  // driver counters read just before creation
};

struct VLAudioWorkerStats {
    std::uint64_t capturedFrames;
    std::uint64_t deliveredFrames;
    std::uint64_t packets;
    std::uint64_t ringDroppedFrames;
    std::uint64_t ringDiscontinuities;
    std::uint64_t driverLatePackets;
    std::uint64_t driverUnderrunFrames;
    std::uint64_t startupExcludedFrames;
    double startupFreshWaitMS;
    double maxWorkerGapMS;
    std::uint32_t driverReaderReady;
    std::uint32_t failed;
    std::uint32_t running;
    std::uint32_t realtimePolicy;
    std::uint32_t workgroupJoined;
    std::uint64_t lastSendHostTime;
    std::uint64_t integrityFaults;
};

struct VLAudioWorkerFailure {
    std::int32_t code;
    std::int32_t stage;
    std::uint64_t packetOrdinal;
    std::uint64_t capturedFrames;
    std::uint64_t acceptedFrames;
    std::uint64_t droppedFrames;
    std::uint64_t discontinuities;
    std::uint64_t startupExcludedFrames;
    double packetAgeMS;
    double sendMS;
    double dspMS;
    double bridgeMS;
    double sendStartMS;
    double startDurationMS;
    double sampleRate;
    double startupFreshWaitMS;
    double currentWorkerGapMS;
    double maxWorkerGapMS;
    std::uint32_t transportFrames;
    double queueWaitMS;
    double newestArrivalAgeMS;
    double sourceAgeAtArrivalMS;
    std::uint32_t arrivalTimesValid;
    std::uint64_t integrityFaults;
};

struct VLAudioWorkerStopFaultEvidenceV1 {
    std::uint32_t preStopCount;
    std::uint32_t shutdownOverlapCount;
    std::int32_t firstPreStopCode;
    std::int32_t firstPreStopStage;
    std::int32_t firstShutdownOverlapCode;
    std::int32_t firstShutdownOverlapStage;
};

struct VLReaderUnderrunObservationV1 {
    std::uint32_t version;  // 1
    std::uint32_t source;   // 1
    std::int32_t statsStatus;
    std::uint32_t countersMonotonic;
    std::uint32_t epochStable;
    std::uint64_t epoch;
    VLDriverStats baseline;
    VLDriverStats observed;
};
static_assert(sizeof(VLReaderUnderrunObservationV1) == 112);

struct VLAudioWorkerProfileUpdate {
    std::uint32_t index;
    std::uint32_t hasProfile;
    VLDSPNoiseProfileV1 profile;
    double offsetDB;
};

struct VLWorkerSubmission {
    std::uint32_t accepted;  // 1 when the command was posted and taken
    std::uint64_t ticket;
    std::int32_t status;  // 0 or -70109
};

struct VLWorkerObservation {
    std::uint64_t state;  // 0 none, 1 pending, 2 | (uint32 result << 32) finished
    std::uint8_t healthy;
};

// Lifecycle.
VLAudioProcessingWorker* vl_audio_worker_create(const VLAudioWorkerConfig* config, std::int32_t* status) noexcept;
std::int32_t vl_audio_worker_start(VLAudioProcessingWorker* worker) noexcept;
void vl_audio_worker_started(VLAudioProcessingWorker* worker, std::uint64_t hardwareStartHostTime) noexcept;
void vl_audio_worker_wake(void* worker) noexcept;
void vl_audio_worker_request_stop(VLAudioProcessingWorker* worker) noexcept;
void vl_audio_worker_request_stop_before_send(VLAudioProcessingWorker* worker) noexcept;
// Joins the worker's thread; a joined worker gives back the take writers it held.
std::int32_t vl_audio_worker_stop(VLAudioProcessingWorker* worker) noexcept;
std::int32_t vl_audio_worker_destroy(VLAudioProcessingWorker* worker) noexcept;

// Readings.
void vl_audio_worker_stats(VLAudioProcessingWorker* worker, VLAudioWorkerStats* out) noexcept;
std::int32_t vl_audio_worker_failure(VLAudioProcessingWorker* worker, VLAudioWorkerFailure* out) noexcept;
std::int32_t vl_audio_worker_stop_fault_evidence_v1(VLAudioProcessingWorker* worker,
                                                   VLAudioWorkerStopFaultEvidenceV1* out) noexcept;
std::int32_t vl_audio_worker_reader_underrun_observation_v1(VLAudioProcessingWorker* worker, VLOutputContext* output,
                                                           std::uint64_t epoch, void* destination,
                                                           std::uint32_t destinationSize) noexcept;
std::uint64_t vl_audio_worker_last_successful_send_host(VLAudioProcessingWorker* worker) noexcept;
double vl_audio_worker_converter_latency_frames(VLAudioProcessingWorker* worker) noexcept;
// -70109 unless running without failure or stop request; else the output's volume setter.
std::int32_t vl_audio_worker_output_volume(VLAudioProcessingWorker* worker, double volume, std::uint64_t expectedWord,
                                           VLOutputVolumeSnapshot* out) noexcept;

// Mailbox: blocking calls (0 or the command's result; -70109 refused, cancelled or late).
std::int32_t vl_audio_worker_update(VLAudioProcessingWorker* worker, std::uint32_t blockIndex, std::int32_t kind,
                                    std::uint32_t parameterID, double value, std::uint32_t action,
                                    const VLDSPNoiseProfileV1* profile, double offsetDB,
                                    const VLAudioWorkerProfileUpdate* updates, std::uint32_t updateCount) noexcept;
std::int32_t vl_audio_worker_learning(VLAudioProcessingWorker* worker, std::uint32_t blockIndex, std::uint32_t action,
                                      VLNoiseLearningStatus* status, VLDSPNoiseProfileV1* profile) noexcept;
std::int32_t vl_audio_worker_selection(VLAudioProcessingWorker* worker, std::int32_t blockIndex) noexcept;
std::int32_t vl_audio_worker_recording(VLAudioProcessingWorker* worker, VLPairWriter* writer) noexcept;

// Mailbox: submit calls.
VLWorkerSubmission vl_audio_worker_submit_update(VLAudioProcessingWorker* worker, std::uint32_t blockIndex,
                                                 std::int32_t kind, std::uint32_t parameterID, double value,
                                                 std::uint32_t action, const VLDSPNoiseProfileV1* profile,
                                                 double offsetDB, const VLAudioWorkerProfileUpdate* updates,
                                                 std::uint32_t updateCount) noexcept;
VLWorkerSubmission vl_audio_worker_submit_learning(VLAudioProcessingWorker* worker, std::uint32_t blockIndex,
                                                   std::uint32_t action) noexcept;
VLWorkerSubmission vl_audio_worker_submit_selection(VLAudioProcessingWorker* worker, std::int32_t blockIndex) noexcept;
VLWorkerSubmission vl_audio_worker_submit_recording(VLAudioProcessingWorker* worker, VLPairWriter* writer) noexcept;
VLWorkerObservation vl_audio_worker_observe(VLAudioProcessingWorker* worker, std::uint64_t ticket) noexcept;

// ---------------------------------------------------------------- tests only
// Stand-ins for the worker's outside calls and observation points. A null member
// keeps the real call. Installed before vl_audio_worker_start (else -70108).
struct VLAudioWorkerTestHooks {
    void* context;
    std::int32_t (*hardwareStatus)(void* context);
    std::int32_t (*send)(void* context, const float* samples, std::uint32_t frames, std::uint32_t sampleCount,
                         std::uint64_t captureHostTime);
    std::int32_t (*getVolume)(void* context, VLOutputVolumeSnapshot* out);
    void (*ackVolume)(void* context, std::uint64_t volumeWord);
    std::int32_t (*getStats)(void* context, VLDriverStats* out);
    void (*deactivate)(void* context);
    // On the worker thread: once after the policy step, and each loop turn just
    // before the mailbox step (a test may hold the worker there).
    void (*threadStarted)(void* context);
    void (*beforeCommand)(void* context);
    // On the worker thread, after a command was taken and before it executes.
    void (*commandTaken)(void* context);
    // On the control thread: a non-zero answer is returned by vl_audio_worker_destroy,
    // which then keeps the worker; a non-zero answer from withholdStopEvidence makes
    // vl_audio_worker_stop_fault_evidence_v1 answer 0.
    std::int32_t (*destroyFault)(void* context);
    std::int32_t (*withholdStopEvidence)(void* context);
};
std::int32_t vl_audio_worker_set_test_hooks(VLAudioProcessingWorker* worker, const VLAudioWorkerTestHooks* hooks) noexcept;
// Sets the mailbox sequence word of a worker that is not running a command (ticket
// space tests).
void vl_audio_worker_set_sequence_for_testing(VLAudioProcessingWorker* worker, std::uint64_t sequence) noexcept;
// Number of workers that exist in the process.
std::int32_t vl_audio_worker_live_count() noexcept;
