// The audio grant: the engine asks, while it admits its storage, for the app's
// permission to use `bytes`. The session sends `measurement`, blocks the main thread
// until the matching `grant` arrives (or 2 s pass, or the session is cancelled) and
// checks the source and the driver peer again before it answers.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "helper/helper_engine_process.h"
#include "native/hardware_format.h"
#include "platform/host_clock.h"
#include "protocol/wire_json.h"

namespace vl::helper {

namespace {
constexpr const char* kFormatUnavailable = "Measured source format is unavailable.";
constexpr const char* kPoolUnvalidated = "The driver pool could not be validated.";
constexpr const char* kSourceChanged = "The selected source changed.";
constexpr const char* kInvalidEstimate = "Invalid helper allocation estimate.";
constexpr const char* kGrantStale = "Helper grant was unavailable or stale.";
constexpr const char* kSourceFormatUnavailable = "Source format became unavailable.";
constexpr const char* kSourceFormatChanged = "Source format changed during helper admission.";
constexpr const char* kDriverChanged =
    "The driver process changed or a previous driver process is still alive. No transport mapping was allocated.";
constexpr std::size_t kMaxBuffers = 8;
// A real wait never outlasts this before the deadline is read again on the host clock.
constexpr std::chrono::nanoseconds kWaitSlice = std::chrono::milliseconds(50);

std::string fingerprintText(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The device's format read now against the one the engine measured.
bool sameFormat(const VLHardwareFormat& now, const MeasuredSourceFormat& measured) {
    if (now.sampleRate != measured.sampleRate) return false;
    if (static_cast<std::int64_t>(now.channelCount) != measured.channelCount) return false;
    const std::size_t buffers = std::min<std::size_t>(now.bufferCount, kMaxBuffers);
    if (measured.bufferChannels.size() != buffers) return false;
    for (std::size_t i = 0; i < buffers; ++i) {
        if (static_cast<std::int64_t>(now.bufferChannels[i]) != measured.bufferChannels[i]) return false;
    }
    return fingerprintText(now.layoutFingerprint) == measured.layoutFingerprint;
}
}  // namespace

std::uint64_t HelperEngineProcess::awaitGrant(std::uint64_t bytes, const HelperIdentity& sourceIdentity) {
    platform::requireMainThread();
    // 1-3: what the measurement describes must still hold.
    if (!engine || !engine->sourceFormat || !engine->sourceFormat->isValid()) throw PipelineEditError(kFormatUnavailable);
    const MeasuredSourceFormat measured = *engine->sourceFormat;
    const std::optional<HelperDriverEnrollment> candidate = engine->driverPoolCandidate();
    if (!candidate) throw PipelineEditError(kPoolUnvalidated);
    const bool present = !sourceIdentity.isAbsentOutput();
    if (present && !currentDevice(sourceIdentity)) throw PipelineEditError(kSourceChanged);

    // 4: the measurement.
    HelperMeasurementBody body;
    body.nonce = Uuid::random();
    body.requiredBytes = bytes;
    body.sourceUID = sourceIdentity.sourceUID;
    body.sourceObjectID = sourceIdentity.sourceObjectID;
    body.sampleRate = measured.sampleRate;
    body.channelCount = measured.channelCount < 0 ? 0 : static_cast<std::uint32_t>(measured.channelCount);
    for (std::int64_t c : measured.bufferChannels) body.bufferChannels.push_back(c < 0 ? 0 : static_cast<std::uint32_t>(c));
    body.layoutFingerprint = measured.layoutFingerprint;
    body.driverCandidate = candidate;
    std::uint64_t request = 0;
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        body.configurationDigest = configDigest;
        request = startRequest;
    }
    if (!body.isValid()) throw PipelineEditError(kInvalidEstimate);
    std::optional<Bytes> encoded = encodeRecord(body);
    if (!encoded) throw PipelineEditError(kInvalidEstimate);

    // 5: the nonce the gate waits for.
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        if (state_ != HelperSessionState::started) throw HelperAdmissionCancelled();
        awaitingNonce = body.nonce;
        grant.reset();
    }
    // 6
    if (!sendEvent(HelperEnvelope(HelperEnvelope::currentVersion, sourceIdentity, std::nullopt, request,
                                  HelperOperation::measurement, std::move(encoded)))) {
        throw HelperAdmissionCancelled();
    }

    // 7-8: the wait, on the host clock's deadline; each real wait is re-checked
    // against it, so a frozen test clock keeps waiting and never misses the deadline.
    std::optional<HelperGrantBody> granted;
    bool isCancelled = false;
    {
        const std::uint64_t deadline = platform::hostTicksNow() + platform::secondsToHostTicks(grantWaitSeconds);
        std::unique_lock<std::mutex> lock(conditionLock);
        for (;;) {
            isCancelled = state_ != HelperSessionState::started;
            if (grant || isCancelled) break;
            const std::uint64_t now = platform::hostTicksNow();
            if (now >= deadline) break;
            condition.wait_for(lock, std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(deadline - now),
                                                                       kWaitSlice));
        }
        granted = std::move(grant);
        awaitingNonce.reset();
        grant.reset();
    }
    if (isCancelled) throw HelperAdmissionCancelled();

    // 9
    if (!granted || granted->nonce != body.nonce || granted->configurationDigest != body.configurationDigest ||
        granted->bytes < bytes || granted->bytes > kHelperAudioStorageLimit) {
        throw PipelineEditError(kGrantStale);
    }

    // 10-11: the source again.
    if (present) {
        std::optional<capture::InputDevice> device = currentDevice(sourceIdentity);
        if (!device) throw PipelineEditError(kSourceChanged);
        VLHardwareFormat now{};
        if (vl_hardware_capture_format(device->id, &now) != 0) throw PipelineEditError(kSourceFormatUnavailable);
        if (!sameFormat(now, measured)) throw PipelineEditError(kSourceFormatChanged);
    } else if (!absenceCurrent(sourceIdentity, std::nullopt)) {
        throw HelperAbsenceSuperseded();
    }

    // 12
    if (!engine || !engine->pinDriverPoolPeer(*candidate, granted->priorPoolPeer)) throw PipelineEditError(kDriverChanged);
    // 13
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        if (state_ != HelperSessionState::started) throw HelperAdmissionCancelled();
    }
    return granted->bytes;
}

}  // namespace vl::helper
