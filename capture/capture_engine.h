#pragma once
// The capture engine: owns and supervises the native audio graph of one helper
// session (one physical input or none, the filter chain, the real-time worker and
// the virtual output), admits its audio storage against the process budget and the
// app's grant, checks that its bound source is still current, answers who the driver
// peer is, files the worker's failures as evidence and reads the signal out.
//
//   CaptureEngine engine(grant, sourceCurrent);   // on the main thread
//   engine.setSignalMonitoringVisible(true);
//   TimedReading<SignalLevels> levels = engine.timedSignalLevels();
//
// Threads: every member runs on the main thread and the engine takes no locks; the
// entries that the process depends on (reserveAudio, the reader-underrun
// observation) stop the process when called elsewhere, the others check it in debug
// builds. Only the spectrum analysis runs on the engine's serial queue
// "org.velmora.spectrum". Errors are platform::Error (domain "Velmora") except the
// analyzer-storage failure and failures passed through from the grant callback.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/device_catalog.h"
#include "capture/engine_types.h"
#include "capture/spectrum_storage.h"
#include "model/pipeline_configuration.h"
#include "model/noise_learning.h"
#include "model/noise_profile.h"
#include "model/pipeline_library.h"
#include "model/signal_values.h"
#include "native/driver_bridge.h"
#include "native/audio_worker.h"
#include "native/hardware_capture.h"
#include "native/hardware_format.h"
#include "platform/error.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/helper_stop_evidence.h"

struct VLCaptureRing;
struct VLDSPPipeline;
struct VLPairWriter;
struct VLSignalMeter;

namespace vl::platform {
class DispatchQueue;
class TimerSource;
}  // namespace vl::platform

namespace vl::capture {

struct CaptureEngineTestAccess;
struct CaptureEngineControlTestAccess;

// The engine's life cycle. A start builds a graph from idle, a sourceless output
// publishes silence, a teardown takes either down again; the one transition function
// refuses every other move.
enum class CaptureEngineState { idle, starting, running, silentOutput, stopping };

// The stage of a failure met while the graph runs.
inline constexpr std::int32_t kRunningStage = 8;

// Whether delivery to the driver stopped advancing after ready: the ticks since the
// last successful send when they exceed the limit. Reads neither clock before ready.
struct AudioDeliveryWatchdog {
    static std::optional<std::uint64_t> stalledTicks(bool reportedReady, std::uint64_t limit,
                                                     const std::function<std::uint64_t()>& clock,
                                                     const std::function<std::uint64_t()>& lastSuccessfulSend);
};

// The sentence reported for a failure the worker latched, and whether the source may
// be missing with it (stage 8, except a discontinuity).
std::string workerFailureMessage(std::int32_t code, std::int32_t stage);
bool workerFailureSourceMayBeMissing(std::int32_t code, std::int32_t stage);

class CaptureEngine final {
public:
    using HelperAudioGrant = std::function<std::uint64_t(std::uint64_t bytes)>;
    using HelperSourceCurrent = std::function<HelperSourceState(const InputDevice&)>;

    static constexpr std::uint64_t kAudioBudgetBytes = 64ull * 1024 * 1024;
    static constexpr std::size_t kStageSlots = PipelineLibrary::maxFilters;
    static constexpr std::uint32_t kDefaultTransportFrames = 1280;
    static constexpr const char* kAnalysisQueueLabel = "org.velmora.spectrum";

    explicit CaptureEngine(HelperAudioGrant helperAudioGrant = {}, HelperSourceCurrent helperSourceCurrent = {});
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // ---- Callbacks and plain properties (set by the session) ---------------------------
    std::function<void()> ready;
    std::function<void(const std::string& message, bool sourceMayBeMissing)> failed;
    std::function<void(const OutputVolumeState&)> outputVolumeChanged;
    std::function<void(const MeasuredSourceFormat&)> sourceFormatChanged;
    std::optional<MeasuredSourceFormat> sourceFormat;
    std::string diagnostics = "Stopped. No microphone capture.";

    // ---- Storage admission ----------------------------------------------------------------
    // Bytes reserved by every engine of the process.
    static std::uint64_t audioResourceUsage();

    // ---- Driver enrollment ----------------------------------------------------------------
    std::optional<HelperDriverEnrollment> driverPoolCandidate() const;
    bool pinDriverPoolPeer(const HelperDriverEnrollment& candidate,
                           const std::optional<HelperDriverEnrollment>& prior) const;
    std::optional<HelperDriverEnrollment> authenticatedDriverEnrollment() const;
    bool transportPeerDead() const;
    std::optional<double> outputLatencyMS() const;

    // ---- Failure evidence (plain read and write access) --------------------------------
    std::optional<std::string> shutdownFailure;
    std::optional<CaptureFailureSnapshot> latestFailureSnapshot;
    std::optional<CaptureFailureSnapshot> firstNonSourceFailureSnapshot;
    std::optional<CaptureFailureSnapshot> lastNativeFailureSnapshot;
    std::optional<CaptureFailureSnapshot> firstReaderUnderrunSnapshot;
    bool readerUnderrunRetirementDisqualified = false;
    std::optional<HelperSourceLossReaderUnderrunEvidence> helperSourceLossReaderUnderrunEvidence;
    std::optional<VLConfigPropertyEvidenceV1> helperConfigRejection;
    std::int32_t failureStage = 0;
    std::int32_t lastFailureCode = 0;
    std::uint64_t failedPacketOrdinal = 0;
    double failedPacketAgeMS = 0;
    double failedSendMS = 0;
    double failedDSPMS = 0;
    double failedBridgeMS = 0;
    double failedSendStartMS = 0;
    double startDurationMS = 0;
    double diagnosticRate = 0;
    std::uint64_t startupExcludedFrames = 0;
    double startupFreshWaitMS = 0;
    std::optional<NativeSourceLossResult> lastSourceLossResult;
    bool helperWorkerWasCreated = false;
    std::optional<VLAudioWorkerStopFaultEvidenceV1> helperWorkerStopEvidence;
    std::optional<HelperDeliveredWatchdogStopEvidence> helperWatchdogStopEvidence;
    std::optional<HelperUncertainSourceLossEvidence> helperUncertainSourceLoss;

    std::optional<std::uint32_t> sourceObjectID() const { return activeHardwareDeviceID_; }

    // The reader underrun the worker latched just before its source vanished, while
    // it may still be put down to that loss; sets failureReported when it answers.
    std::optional<CaptureFailureSnapshot> observeReaderUnderrunBeforeConfirmedSourceLoss();

    // ---- Signal read-out --------------------------------------------------------------
    void setSignalMonitoringVisible(bool visible);
    bool isRunning() const { return hardware_ != nullptr; }
    TimedReading<SignalLevels> timedSignalLevels() const;
    SignalLevels signalLevels() const { return timedSignalLevels().value; }
    std::vector<TimedReading<SignalLevels>> timedChannelLevels() const;
    std::vector<SignalLevels> channelLevels() const;
    std::vector<std::pair<platform::Uuid, TimedReading<SignalLevels>>> timedStageLevels() const;
    TimedReading<SignalLevels> timedStageSignal(const platform::Uuid& nodeID) const;
    SignalLevels stageSignal(const platform::Uuid& nodeID) const { return timedStageSignal(nodeID).value; }
    std::vector<TimedReading<SignalLevels>> timedStageChannelLevels(const platform::Uuid& nodeID) const;
    std::vector<SignalLevels> stageChannelLevels(const platform::Uuid& nodeID) const;
    TimedReading<SignalSpectrum> timedSignalSpectrum() const;
    SignalSpectrum signalSpectrum() const { return timedSignalSpectrum().value; }
    TimedReading<SignalSpectrum> timedStageSpectrum(const platform::Uuid& nodeID) const;
    SignalSpectrum stageSpectrum(const platform::Uuid& nodeID) const { return timedStageSpectrum(nodeID).value; }
    std::optional<SignalPeakHistory> stagePeaks(const platform::Uuid& nodeID) const;
    // The blocking selection of the watched stage, for callers outside the helper path.
    void setSignalSelection(const std::optional<platform::Uuid>& nodeID);

    CaptureEngineState state() const { return state_; }

    // ---- Output volume and direct live edits ----------------------------------------------
    // The shared volume word of the output, or the last published state when it cannot
    // be read (none before anything was published).
    std::optional<OutputVolumeState> outputVolumeState() const;
    // Compare-and-set against `expected` (or the state read now); every outcome first
    // publishes the state in force. Throws the engine's error (code 1) on refusal.
    OutputVolumeState queueOutputVolume(double value, const std::optional<OutputVolumeState>& expected);
    // Blocking edits of the running chain for callers without ticketed control. Each
    // refuses while ticketed control is enabled, and each with a worker rules ticketed
    // control out for good.
    void queueParameter(const platform::Uuid& nodeID, const std::string& key, double value);
    void applyNoiseReference(const platform::Uuid& nodeID, double offsetDB);
    void applyNoiseProfile(const platform::Uuid& nodeID, const std::optional<LearnedNoiseProfile>& profile);
    void beginNoiseLearning(const platform::Uuid& nodeID);
    void cancelNoiseLearning(const platform::Uuid& nodeID);
    NoiseLearningCapture noiseLearningCapture(const platform::Uuid& nodeID);
    void attachTestRecording(VLPairWriter* writer);

    // ---- Ticketed helper control --------------------------------------------------------
    // Each validates against the mirror of the running chain, posts one command and
    // returns at once; the outcome comes from helperPollControl(). Main thread only: the
    // process stops otherwise. Refusals are rejected(request, -70109); any uncertain
    // outcome retires control for good.
    static constexpr std::int32_t kHelperControlRefused = -70109;
    static constexpr double kHelperControlSeconds = 2.0;
    using HelperControlResult = capture::HelperControlResult;
    using HelperNoiseReadResult = capture::HelperNoiseReadResult;

    bool enableHelperControl();
    HelperControlResult helperSubmitParameter(std::uint64_t request, const platform::Uuid& nodeID,
                                              const std::string& key, double value);
    HelperControlResult helperSubmitNoiseReference(std::uint64_t request, const platform::Uuid& nodeID,
                                                   double offsetDB);
    HelperControlResult helperSubmitNoiseProfile(std::uint64_t request, const platform::Uuid& nodeID,
                                                 const std::optional<LearnedNoiseProfile>& profile);
    HelperControlResult helperSubmitSelection(std::uint64_t request, const std::optional<platform::Uuid>& nodeID);
    HelperControlResult helperContinueSelection(std::uint64_t request);
    HelperControlResult helperSubmitLearning(std::uint64_t request, const platform::Uuid& nodeID, bool begin);
    HelperControlResult helperSubmitRecording(std::uint64_t request, VLPairWriter* transport);
    // Blocks until the worker answers.
    HelperNoiseReadResult helperReadNoiseLearning(std::uint64_t request, const platform::Uuid& nodeID);
    // None: nothing to report yet.
    std::optional<HelperControlResult> helperPollControl();

    // ---- Life cycle: start and ordered teardown ---------------------------------------
    // Builds and starts the whole graph for a present source; returns once the hardware
    // runs. Throws platform::Error or PipelineEditError; a failure from the output
    // preparation on leaves no graph and a failure snapshot.
    void start(const InputDevice& device, const PipelineConfiguration& config);
    // Stops and releases the graph; with releaseDriver false the output stays configured
    // and deactivated for the next start.
    void stop(bool releaseDriver);

    struct HelperTeardownEvidence {
        std::optional<std::int32_t> worker;
        std::optional<std::int32_t> transport;
        std::optional<VLHardwareTeardown> hardware;
    };
    HelperTeardownEvidence helperTeardownEvidence() const;
    bool helperRecordingWorkerReleased() const { return audioWorker_ == nullptr; }
    // The worker is released, or its thread has stopped (its stop evidence is
    // available) although the teardown kept it: either way it writes nothing more.
    bool helperRecordingWorkerStopped() const;
    // The worker has latched a failure, which the heartbeat reports (or has reported)
    // through `failed`. Main thread; reads only.
    bool helperWorkerFailureLatched() const;
    bool helperSameSourceRetirementIntact() const;

    NativeStopFault teardownFault() const { return teardownFault_; }
    std::optional<NativeStopFault> nonroutineRecoveryVeto() const { return nonroutineRecoveryVeto_; }
    std::uint64_t generation() const { return generation_; }
    const std::string& statsSummary() const { return statsSummary_; }
    const VLHardwareTeardown& hardwareTeardown() const { return hardwareTeardown_; }
    bool hardwareEvidenceAvailable() const { return hardwareEvidenceAvailable_; }

    // What released engines could not confirm released, kept for the life of the
    // process: the analysers and meters while their worker may still write into them,
    // and every native handle a release left unconfirmed.
    struct RetainedAnalysis {
        std::unique_ptr<SpectrumStorage> whole;
        std::unique_ptr<SpectrumStorage> selected;
        std::vector<VLSignalMeter*> meters;
        VLAudioProcessingWorker* worker = nullptr;
        VLHardwareCapture* hardware = nullptr;
        VLCaptureRing* ring = nullptr;
        VLDSPPipeline* dsp = nullptr;
        VLOutputContext* output = nullptr;
    };
    static const std::vector<RetainedAnalysis>& retainedAnalysis();

    // ---- Supervision ----------------------------------------------------------------------
    SignalStreamCounters signalCounters() const;
    const std::string& transportDiagnostics() const { return statsSummary_; }

    // ---- Sourceless output and source pins ----------------------------------------------
    // Publishes the output of a configuration whose source is absent: explicit silence
    // when it does not follow its source, else withdrawn. Throws platform::Error.
    void markAbsent(const PipelineConfiguration& config);
    bool silentOutputReady() const;

    // ---- Confirmed source loss ------------------------------------------------------------
    // Classifies a loss the session has confirmed, tears the graph down with the matching
    // flags and says whether the loss was a clean one. Never throws.
    NativeSourceLossResult stopForConfirmedSourceLoss(const std::string& sourceUID,
                                                      std::optional<std::uint32_t> sourceObjectID,
                                                      NativeSourceLossKind kind, bool retainDriverForHelperExit,
                                                      bool readerUnderrunPhysicalLoss,
                                                      std::uint64_t readerUnderrunDriverEpoch);
    bool revalidateHelperSourceAfterListenerFault(const InputDevice& device);
    bool sourceDeviceIsCurrent(const InputDevice& device);

private:
    friend struct CaptureEngineTestAccess;
    friend struct CaptureEngineLifecycleTestAccess;

    // ---- Life cycle (private) -----------------------------------------------------------
    struct OwnedGraphStop {
        bool releaseDriver = false;
        bool expectedSourceLoss = false;
        bool priorFailureAllowed = false;
        bool identityConflict = false;
        bool confirmedAbsent = false;
        bool retainDriverForHelperExit = false;
        bool incidentAbsence = false;
        bool readerUnderrunContext = false;
        std::uint64_t readerUnderrunDriverEpoch = 0;
    };
    struct TeardownPass;
    NativeSourceLossResult stopOwnedGraph(const OwnedGraphStop& options);
    void runReleaseSequence(const OwnedGraphStop& options, TeardownPass& pass);
    bool releaseWorkerSteps(const OwnedGraphStop& options, TeardownPass& pass);
    bool releaseHardwareSteps(const OwnedGraphStop& options, TeardownPass& pass);
    void recordWatchdogStopEvidence(const OwnedGraphStop& options, const TeardownPass& pass);
    void releaseTransportSteps(const OwnedGraphStop& options, TeardownPass& pass);
    void observeReaderUnderrunForTeardown(const OwnedGraphStop& options, TeardownPass& pass);
    void buildReaderUnderrunEvidence(TeardownPass& pass);
    void tryUncertainSourceLossEvidence(const VLHardwareTeardown& retire);
    void recordWorkerStopFailure(std::int32_t status);
    void unconfirmed(NativeStopFault fault, const std::string& sentence);
    std::string retainedCaptureFaultText(const VLHardwareTeardown& record) const;
    std::string nonroutineFailureText() const;
    std::string failureLines() const;
    std::string detachmentText(const NativeSourceLossResult& result) const;
    void publishVolumeForLifecycle();
    void releaseEngineGraph();

    void prepareOutput(std::uint32_t driver, const PipelineConfiguration& config);
    void retainStartupFailure();
    void startGraph(const InputDevice& device, const PipelineConfiguration& config, std::uint32_t driver);
    std::uint64_t storageBase(std::uint32_t channels) const;
    void configureOutput(const PipelineConfiguration& config, std::uint32_t frames);
    void createWorker();
    void armTimers();
    std::string startSummary(const InputDevice& device) const;
    void atStartStage(std::int32_t stage);

    void heartbeat();
    void reportWatchdogFailure(std::uint64_t stalledTicks, const VLAudioWorkerStats& stats);
    void report(const std::string& message, bool sourceMayBeMissing, std::int32_t code, std::int32_t stage);
    std::optional<std::vector<HelperStreamPin>> helperStreamPins(std::uint32_t deviceID) const;
    bool intactAfterSourceChange(const CaptureFailureSnapshot& expected);

    void silentHeartbeat();
    std::uint64_t nextSilentHeartbeat_ = 0;  // monotonic host ticks

    // Handlers reach the engine through this token; it dies with the engine.
    std::shared_ptr<CaptureEngine*> lifeToken_ = std::make_shared<CaptureEngine*>(this);

    // Tests only: called at each stage boundary of start, and right after the worker
    // is created (before it starts).
    std::function<void(std::int32_t stage)> startStageHook_;
    std::function<void(VLAudioProcessingWorker*)> workerCreatedHook_;

    // The one checked transition of the life cycle.
    void transition(CaptureEngineState to);
    static bool transitionAllowed(CaptureEngineState from, CaptureEngineState to);

    void reserveAudio(std::uint64_t bytes);
    platform::Error failure(const std::string& message, std::int32_t code);
    void requireCurrentHelperSource(const InputDevice& device);
    std::optional<HelperDriverEnrollment> enrollment(bool authenticated) const;

    void retainFailure(const VLAudioWorkerFailure& record);
    bool readerUnderrunFailureAllowed() const;
    bool sourceLossFailureAllowed(bool readerUnderrunContext) const;
    bool helperMode() const { return helperControlMode_ && static_cast<bool>(helperAudioGrant_); }
    bool sourceCheckedHelperMode() const { return helperMode() && static_cast<bool>(helperSourceCurrent_); }
    void veto(NativeStopFault fault);

    std::optional<std::size_t> stageIndex(const platform::Uuid& nodeID) const;
    VLSignalMeter* stageMeter(const platform::Uuid& nodeID) const;
    std::uint32_t measuredChannelCount() const;

    // Output volume, direct live edits and ticketed control.
    friend struct CaptureEngineControlTestAccess;
    using ProfileChoice = std::pair<std::size_t, std::optional<LearnedNoiseProfile>>;
    void publishOutputVolume();
    std::optional<std::size_t> nodeIndex(const platform::Uuid& nodeID) const;
    std::optional<std::size_t> runningDenoiser(const platform::Uuid& nodeID) const;
    std::vector<ProfileChoice> downstreamProfileUpdates(std::size_t after,
                                                        const std::vector<FilterNode>& previous) const;
    std::vector<ProfileChoice> helperDownstreamProfiles(std::size_t after, const std::vector<FilterNode>& previous,
                                                        const std::vector<FilterNode>& candidate) const;
    static std::vector<VLAudioWorkerProfileUpdate> helperUpdates(const std::vector<ProfileChoice>& choices,
                                                                 const std::vector<FilterNode>& nodes);
    bool nativeUpdate(std::size_t index, std::int32_t kind, std::uint32_t parameter, double value,
                      std::uint32_t action, const std::optional<LearnedNoiseProfile>& profile, double offset,
                      const std::vector<ProfileChoice>& updates);
    static NoiseLearningCapture learningCapture(const VLNoiseLearningStatus& status,
                                                const VLDSPNoiseProfileV1& profile);
    using HelperPost = std::function<VLWorkerSubmission(VLAudioProcessingWorker*)>;
    static double uptimeSeconds();
    bool helperAdmit(std::uint64_t request);
    bool helperNodeEditAllowed() const;
    HelperControlResult helperSubmit(std::uint64_t request, HelperControlCommit commit,
                                     std::optional<double> deadline, bool continuation, const HelperPost& post);
    HelperControlResult helperSubmitNodes(std::uint64_t request, std::size_t index, std::vector<FilterNode> candidate,
                                          std::int32_t kind, std::uint32_t parameter, double value,
                                          std::uint32_t action, const std::optional<LearnedNoiseProfile>& profile,
                                          double offset);
    HelperControlResult helperApplyCommit(const HelperPendingControl& pending);
    bool helperWorkerFailed();
    HelperControlResult helperRetire(std::uint64_t request);

    CaptureEngineState state_ = CaptureEngineState::idle;

    // Native graph.
    VLAudioProcessingWorker* audioWorker_ = nullptr;
    VLHardwareCapture* hardware_ = nullptr;
    VLCaptureRing* ring_ = nullptr;
    VLDSPPipeline* dsp_ = nullptr;
    VLOutputContext* outputContext_ = nullptr;
    VLPairWriter* recordingTransport_ = nullptr;
    std::uint32_t plugin_ = 0;
    std::optional<platform::Uuid> outputIdentity_;
    VLSignalMeter* signalMeter_ = nullptr;
    std::array<VLSignalMeter*, kStageSlots> stageMeters_{};
    std::unique_ptr<SpectrumStorage> spectrumStorage_;
    std::unique_ptr<SpectrumStorage> selectedSpectrumStorage_;
    std::shared_ptr<platform::DispatchQueue> analysisWorker_;
    std::unique_ptr<platform::TimerSource> analysisTimer_;
    std::unique_ptr<platform::TimerSource> timer_;

    // Source binding.
    HelperSourceState helperSourceState_ = HelperSourceState::current;
    std::string activeSourceUID_;
    std::optional<std::uint32_t> activeHardwareDeviceID_;
    std::optional<std::vector<HelperStreamPin>> initialHelperStreams_;
    std::optional<VLHardwareTiming> initialHardwareTiming_;
    bool isSilent_ = false;

    // Filter graph and monitoring.
    std::vector<FilterNode> activeNodes_;
    std::size_t activeProbeCount_ = 0;
    std::optional<platform::Uuid> selectedSignalNode_;
    std::optional<std::size_t> selectedSignalIndex_;
    bool monitoringVisible_ = true;

    // Storage admission.
    static std::uint64_t reservedAudioBytes_;
    std::uint64_t reservationBytes_ = 0;

    // Transport framing.
    std::uint32_t negotiatedTransportFrames_ = kDefaultTransportFrames;
    std::uint32_t pinnedTransportFrames_ = 0;
    std::uint32_t publishedTransportFrames_ = 0;
    bool hasConfiguredOutput_ = false;
    VLDriverStats baselineStats_{};
    double nativeRate_ = 48000;

    // Start and run state.
    std::uint64_t startupDeadline_ = 0;  // host ticks
    std::uint64_t excludedFrames_ = 0;
    double freshWaitMS_ = 0;
    std::uint64_t sendOrdinal_ = 0;
    std::uint64_t nativeFrames_ = 0;
    std::uint64_t acceptedFrames_ = 0;
    double packetAgeMS_ = 0;
    double sendMS_ = 0;
    double dspMS_ = 0;
    double bridgeMS_ = 0;
    double sendStartMS_ = 0;
    double currentWorkerGapMS_ = 0;
    double maxWorkerGapMS_ = 0;
    bool failureReported_ = false;
    bool reportedReady_ = false;
    std::uint64_t generation_ = 0;
    std::string statsSummary_ = "Driver statistics unavailable.";
    std::optional<OutputVolumeState> lastPublishedVolume_;

    // Teardown evidence.
    VLHardwareTeardown hardwareTeardown_{};
    bool hardwareEvidenceAvailable_ = false;
    NativeStopFault teardownFault_ = NativeStopFault::none;
    std::optional<NativeStopFault> nonroutineRecoveryVeto_;
    std::optional<std::int32_t> firstWorkerStopFailure_;
    std::optional<std::int32_t> firstTransportStopFailure_;

    // Ticketed helper control.
    bool helperControlMode_ = false;
    bool helperLegacyMailboxUsed_ = false;
    std::optional<HelperPendingControl> helperPendingControl_;
    std::optional<HelperAwaitingSelection> helperAwaitingSelection_;
    std::uint64_t helperLastRequest_ = 0;
    bool helperRetired_ = false;
    std::optional<std::uint64_t> helperUncertainRequest_;

    HelperAudioGrant helperAudioGrant_;
    HelperSourceCurrent helperSourceCurrent_;
};

}  // namespace vl::capture
