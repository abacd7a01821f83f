// The sourceless output: a configured microphone whose source is absent keeps its
// virtual output, present with explicit silence when it does not follow its source,
// withdrawn otherwise; a 100 ms heartbeat keeps the driver's heartbeat word fresh at
// most once a second and reports ready, or one failure.
#include <chrono>
#include <string>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "platform/dispatch.h"
#include "platform/host_clock.h"
#include "platform/os_status.h"

namespace vl::capture {
namespace {

constexpr std::uint64_t kSilentOutputFixedBytes = 1048576;
constexpr std::int32_t kConfigureStage = 4;
constexpr std::int32_t kLostStage = 12;
constexpr std::int32_t kLostCode = -70004;
// The timer fires each 100 ms, but the driver is touched at this slower rate, so about nine ticks
// in ten publish the volume and return.
constexpr double kNativeHeartbeatSeconds = 1.0;
constexpr platform::DispatchDuration kSilentPeriod = std::chrono::milliseconds(100);
constexpr platform::DispatchDuration kSilentLeeway = std::chrono::milliseconds(10);

constexpr const char* kEnrolledPublishMessage =
    "This helper engine has already been enrolled and cannot publish another output.";
constexpr const char* kAwaitingText = "Source absent; awaiting its measured channel format before publishing.";
constexpr const char* kDriverGoneMessage = "The virtual microphone driver disappeared.";
constexpr const char* kProtocolMessage = "Install the matching protocol 6 app and driver before starting.";
constexpr const char* kWithdrawnText = "Source disconnected; output withdrawn.";
constexpr const char* kSilenceText = "Source disconnected; output supplies explicit silence.";
constexpr const char* kLostMessage = "Silent output availability was lost.";

}  // namespace

// Must run on the main thread. Stops the owned graph, settles which format the absent source has,
// configures the output for that channel count and arms the silent heartbeat. It throws on
// refusal, yet returns normally without an output or timer when no usable format is known. The
// timer is armed last, so a throw leaves no silent heartbeat running from this call.
void CaptureEngine::markAbsent(const PipelineConfiguration& config) {
    platform::requireMainThread();
    lastFailureCode = 0;
    failureStage = 1;
    helperConfigRejection.reset();
    if (helperControlMode_) throw failure(kEnrolledPublishMessage, kRefusalCode);
    (void)stopOwnedGraph(OwnedGraphStop{});
    // Tested after the stop, so a shutdown failure that stands at this point blocks publishing,
    // whether it is old or came from the stop.
    if (shutdownFailure) throw failure(*shutdownFailure, kRefusalCode);
    // Byte for byte: a UID that differs only in normalisation names another source.
    if (config.measuredSourceFormat && config.measuredSourceFormat->isValid() &&
        config.measuredSourceFormat->sourceUID == config.inputUID) {
        // A measured format that is missing, invalid or from another source leaves the format of
        // an earlier session in place, and the next test decides whether that one still fits.
        sourceFormat = config.measuredSourceFormat;
    }
    // The output needs a channel count, and a count from another source would be a guess. Waiting
    // is not an error here: the diagnostics say so and the state is left as it is.
    if (!sourceFormat || !sourceFormat->isValid() || sourceFormat->sourceUID != config.inputUID) {
        diagnostics = kAwaitingText;
        isSilent_ = false;
        return;
    }
    const std::uint32_t driver = vl_driver_find();
    if (driver == 0) throw failure(kDriverGoneMessage, kRefusalCode);
    if (vl_driver_check_protocol(driver) != 0) throw failure(kProtocolMessage, kRefusalCode);
    prepareOutput(driver, config);
    std::uint32_t frames = negotiatedTransportFrames_;
    // An output that does not follow its source stays present and needs storage and a transport
    // size of its own. One that follows is about to be withdrawn, so it reserves nothing and keeps
    // the size negotiated before.
    if (!config.matchSource) {
        reserveAudio(vl_output_transport_local_peak_bytes() + kSilentOutputFixedBytes);
        // A size already published wins over the default, so the transport size stays the same
        // when a source goes away.
        frames = publishedTransportFrames_ != 0 ? publishedTransportFrames_ : kUnfollowedTransportFrames;
        pinnedTransportFrames_ = frames;
    }
    negotiatedTransportFrames_ = frames;
    plugin_ = driver;
    // A throw from the configure step carries this stage; the refusals above it carry stage 1.
    failureStage = kConfigureStage;

    const std::uint32_t channels = static_cast<std::uint32_t>(sourceFormat->channelCount);
    const std::int32_t match = config.matchSource ? 1 : 0;
    const double volume = config.effectiveOutputVolume();
    // 1 on the first successful configure of this output, 0 afterwards.
    const std::uint32_t seed = hasConfiguredOutput_ ? 0 : 1;
    std::int32_t status = 0;
    // c_str() would end at an embedded NUL and publish a shortened name, so such a name takes the
    // same failure path as a driver refusal.
    if (config.outputName.find('\0') != std::string::npos) {
        status = platform::kAudioIllegalOperationError;
    } else if (outputContext_ != nullptr) {
        // The 0 after the name is what sets this call apart from configureOutput, which passes 1
        // there for a live source.
        status = vl_output_configure(outputContext_, config.outputName.c_str(), 0, match, 1, frames, volume, channels,
                                     seed);
    } else {
        status = vl_driver_configure(plugin_, config.outputName.c_str(), 0, match, 1, frames, volume, channels, seed);
    }
    if (status != 0) {
        throw failure("Could not set absent-input availability (" + std::to_string(status) + ").", status);
    }
    // Set after the status check, so a failed first configure is seeded again on the next attempt.
    hasConfiguredOutput_ = true;
    publishOutputVolume();
    if (config.matchSource) {
        diagnostics = kWithdrawnText;
    } else {
        // A withdrawn output records no published size, so absence alone does not bind a later
        // start to one.
        publishedTransportFrames_ = frames;
        diagnostics = kSilenceText;
    }
    isSilent_ = !config.matchSource;
    // Both flags must be cleared before the timer runs: report() ignores a failure while the first
    // is set, and the second holds back the ready callback.
    failureReported_ = false;
    reportedReady_ = false;
    transition(CaptureEngineState::silentOutput);

    // Zero lets the first tick through the once-a-second gate.
    nextSilentHeartbeat_ = 0;
    // The handler holds a weak token instead of the engine, so a tick that runs after the engine's
    // token is gone does nothing.
    std::weak_ptr<CaptureEngine*> weak = lifeToken_;
    timer_ = std::make_unique<platform::TimerSource>(platform::mainQueue());
    timer_->setEventHandler([weak] {
        if (const std::shared_ptr<CaptureEngine*> self = weak.lock()) (*self)->silentHeartbeat();
    });
    timer_->schedule(platform::DispatchClock::now(), kSilentPeriod, kSilentLeeway);
    timer_->resume();
}

// True when the output's own counters show silence with no live feed, at the transport size and
// channel count configured here. A following output has isSilent_ false and so is not ready, nor
// is one served without an output context.
bool CaptureEngine::silentOutputReady() const {
    debugRequireMainThread();
    if (!isSilent_ || shutdownFailure || outputContext_ == nullptr) return false;
    VLOutputStats s{};
    if (vl_output_get_stats(outputContext_, &s) != 0 || s.stats.ready == 0) return false;
    // Without a format the expected count is 0.
    const std::uint32_t channels = sourceFormat ? static_cast<std::uint32_t>(sourceFormat->channelCount) : 0;
    return s.silent == 1 && s.readerFeedingLow == 0 && s.readerStateLow == 1 &&
           s.stats.transportFrames == negotiatedTransportFrames_ && s.stats.channelCount == channels;
}

void CaptureEngine::silentHeartbeat() {
    debugRequireMainThread();
    publishOutputVolume();
    const std::uint64_t now = platform::monotonicTicks();
    if (now < nextSilentHeartbeat_) return;
    // The next turn counts from now, not from the missed deadline, so a late tick is not followed
    // by a burst of catch-up heartbeats.
    nextSilentHeartbeat_ = now + platform::secondsToHostTicks(kNativeHeartbeatSeconds);
    std::int32_t a = 0;
    std::int32_t b = 0;
    if (outputContext_ != nullptr) {
        a = vl_output_heartbeat(outputContext_);
        VLOutputStats s{};
        // Here just the status matters; silentOutputReady() reads the counters again for itself.
        b = vl_output_get_stats(outputContext_, &s);
    } else {
        a = vl_driver_heartbeat(plugin_);
        VLDriverStats s{};
        b = vl_driver_get_stats(plugin_, &s);
    }
    if (a != 0 || b != 0) {
        // The heartbeat status takes precedence: with a = 0 and b = -5 the code is -5, with both
        // nonzero it is a.
        const std::int32_t code = a != 0 ? a : b;
        report("Virtual microphone lifecycle failed (" + std::to_string(code) + ").", false, code, kRunningStage);
        return;
    }
    const bool live = silentOutputReady();
    // The driver's counters stay readable in the mapped region after it died: a dead
    // peer means the silence reaches nobody.
    if (reportedReady_ && isSilent_ && (!live || transportPeerDead())) {
        // Losing readiness counts as a failure only after ready was reported; before that the
        // heartbeat keeps waiting.
        report(kLostMessage, false, kLostCode, kLostStage);
        return;
    }
    if (live && !reportedReady_) {
        // Set before the callback is queued, so the next heartbeat cannot queue a second one.
        reportedReady_ = true;
        // The callback runs later on the main queue. If generation_ has changed by then, the
        // readiness belongs to an earlier graph and is dropped.
        const std::uint64_t readyGeneration = generation_;
        std::weak_ptr<CaptureEngine*> weak = lifeToken_;
        platform::mainQueue()->async([weak, readyGeneration] {
            const std::shared_ptr<CaptureEngine*> self = weak.lock();
            if (!self || (*self)->generation_ != readyGeneration) return;
            if ((*self)->ready) (*self)->ready();
        });
    }
}

}  // namespace vl::capture
