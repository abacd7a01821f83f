// The identity of the bound source: its input streams pinned at start, and the checks
// that ask whether the very same source, intact, is still there after a listener
// reported a source change.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "capture/capture_engine.h"
#include "capture/capture_engine_constants.h"
#include "capture/engine_thread.h"
#include "native/hardware_format.h"
#include "native/status.h"
#include "platform/dispatch.h"
#include "platform/audio_hal.h"
#include "platform/unicode.h"

namespace vl::capture {
namespace {

using platform::PropertyAddress;
using platform::PropertyQualifier;

constexpr std::uint32_t kStartingChannel = static_cast<std::uint32_t>(platform::fourCC("schn"));
constexpr std::uint32_t kPhysicalFormat = static_cast<std::uint32_t>(platform::fourCC("pft "));
constexpr std::uint32_t kVirtualFormat = static_cast<std::uint32_t>(platform::fourCC("sfmt"));
constexpr std::uint32_t kLatency = static_cast<std::uint32_t>(platform::fourCC("ltnc"));
constexpr std::uint32_t kMaxStreams = 8;
constexpr std::uint32_t kMaxChannel = 8;

// Reads the input stream IDs in the order the platform lists them, or nothing when the list cannot
// be taken whole: empty, more than eight, a broken size, a zero ID or a duplicate. The order
// matters, as callers compare whole lists.
std::optional<std::vector<std::uint32_t>> streamIDs(std::uint32_t deviceID) {
    const PropertyAddress address{kStreamList, platform::kScopeInput, platform::kElementMain};
    std::uint32_t size = 0;
    if (platform::halGetPropertyDataSize(deviceID, address, PropertyQualifier::none(), &size) != 0) return std::nullopt;
    if (size < kIDBytes || size > kMaxStreams * kIDBytes || size % kIDBytes != 0) return std::nullopt;
    std::vector<std::uint32_t> ids(size / kIDBytes, 0);
    std::uint32_t returned = size;
    // The list can change between the size query and this read; a shorter answer would leave zeros
    // at the end of the vector, so a different size is refused.
    if (platform::halGetPropertyData(deviceID, address, PropertyQualifier::none(), &returned, ids.data()) != 0 ||
        returned != size) {
        return std::nullopt;
    }
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t id : ids) {
        if (id == 0 || !seen.insert(id).second) return std::nullopt;
    }
    return ids;
}

// Zero is a valid answer, for a latency say, so a failed read is reported as an empty optional and
// not as 0.
std::optional<std::uint32_t> readWord(std::uint32_t object, std::uint32_t selector) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (platform::halGetPropertyData(object, {selector, platform::kScopeGlobal, platform::kElementMain},
                                     PropertyQualifier::none(), &size, &value) != 0 ||
        size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::array<std::uint64_t, 8>> readFormat(std::uint32_t stream, std::uint32_t selector) {
    platform::AudioStreamBasicDescription d{};
    std::uint32_t size = sizeof d;
    if (platform::halGetPropertyData(stream, {selector, platform::kScopeGlobal, platform::kElementMain},
                                     PropertyQualifier::none(), &size, &d) != 0 ||
        size != sizeof d) {
        return std::nullopt;
    }
    // The finite test is needed beside the sign test: NaN <= 0 is false, so NaN would pass the
    // second alone.
    if (!std::isfinite(d.mSampleRate) || d.mSampleRate <= 0 || d.mReserved != 0 || d.mFormatID == 0 ||
        d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > kMaxChannel) {
        return std::nullopt;
    }
    // The rate is kept as its bit pattern so that formats compare exactly as integers; 48000.0
    // becomes 0x40E7700000000000. The order of the array is fixed, since helperStreamPins reads
    // the channels per frame at index 6.
    std::uint64_t rateBits = 0;
    std::memcpy(&rateBits, &d.mSampleRate, sizeof rateBits);
    return std::array<std::uint64_t, 8>{rateBits,         d.mFormatID,        d.mFormatFlags,      d.mBytesPerPacket,
                                        d.mFramesPerPacket, d.mBytesPerFrame, d.mChannelsPerFrame, d.mBitsPerChannel};
}

std::optional<MeasuredSourceFormat> measure(const InputDevice& device) {
    VLHardwareFormat f{};
    if (vl_hardware_capture_format(device.id, &f) != 0 || f.bufferCount < 1 || f.bufferCount > kMaxChannel) {
        return std::nullopt;
    }
    MeasuredSourceFormat m;
    m.sourceUID = device.uid;
    m.sampleRate = f.sampleRate;
    m.channelCount = f.channelCount;
    for (std::uint32_t i = 0; i < f.bufferCount; ++i) m.bufferChannels.push_back(f.bufferChannels[i]);
    // Sixteen hex digits and the terminator. Leading zeros keep the length fixed, so 0x1f reads
    // 000000000000001f.
    char fingerprint[17];
    std::snprintf(fingerprint, sizeof fingerprint, "%016" PRIx64, f.layoutFingerprint);
    m.layoutFingerprint = fingerprint;
    return m;
}

// No tolerance: a single frame more of latency or buffer makes the timing different.
bool sameTiming(const VLHardwareTiming& a, const VLHardwareTiming& b) {
    return a.sampleRate == b.sampleRate && a.bufferFrames == b.bufferFrames &&
           a.deviceLatencyFrames == b.deviceLatencyFrames && a.streamLatencyFrames == b.streamLatencyFrames &&
           a.safetyFrames == b.safetyFrames && a.transportFrames == b.transportFrames;
}

}  // namespace

// Pins each stream's channels, formats and latency as the identity to compare later. One
// unreadable or out-of-range property discards the whole set, so a partial pin list is not
// returned.
std::optional<std::vector<HelperStreamPin>> CaptureEngine::helperStreamPins(std::uint32_t deviceID) const {
    platform::requireMainThread();
    const std::optional<std::vector<std::uint32_t>> ids = streamIDs(deviceID);
    if (!ids) return std::nullopt;
    std::vector<HelperStreamPin> pins;
    for (std::uint32_t id : *ids) {
        HelperStreamPin pin;
        pin.objectID = id;
        const std::optional<std::uint32_t> first = readWord(id, kStartingChannel);
        if (!first || *first < 1 || *first > kMaxChannel) return std::nullopt;
        pin.startingChannel = *first;
        const auto physical = readFormat(id, kPhysicalFormat);
        const auto virtualFormat = readFormat(id, kVirtualFormat);
        if (!physical || !virtualFormat) return std::nullopt;
        // Channels are counted from 1 and must end by 8. A stream at 7 with 2 channels gives 9 and
        // passes; one at 8 with 2 gives 10 and is refused.
        if (pin.startingChannel + (*virtualFormat)[6] > kMaxChannel + 1) return std::nullopt;
        pin.physical = *physical;
        pin.virtualFormat = *virtualFormat;
        const std::optional<std::uint32_t> latency = readWord(id, kLatency);
        if (!latency) return std::nullopt;
        pin.latencyFrames = *latency;
        pins.push_back(pin);
    }
    // Reads the list again, because streams may have come or gone while their properties were
    // read, and the pins would then mix two states.
    if (streamIDs(deviceID) != ids) return std::nullopt;
    return pins;
}

// Polls the worker's latch and files it again before judging, so a failure other than the expected
// one shows up in the slots. That makes this a check with a side effect: a different record stays
// filed even though the answer is false.
bool CaptureEngine::intactAfterSourceChange(const CaptureFailureSnapshot& expected) {
    VLAudioWorkerFailure latched{};
    if (audioWorker_ == nullptr || vl_audio_worker_failure(audioWorker_, &latched) != 1) return false;
    retainFailure(latched);
    const SignalStreamCounters c = signalCounters();
    VLHardwareTeardown record{};
    vl_hardware_capture_teardown_state(hardware_, &record);
    return latestFailureSnapshot == expected && lastNativeFailureSnapshot == expected &&
           !firstNonSourceFailureSnapshot && !nonroutineRecoveryVeto_ &&
           helperSourceState_ == HelperSourceState::current && c.capturedFrames != 0 && c.deliveredFrames != 0 &&
           c.droppedFrames == 0 && c.discontinuities == 0 && c.integrityFaults == 0 && c.latePackets == 0 &&
           c.missingFrames == 0 && record.captureStatus == kVLStatusSourceChanged && record.callbackStatus == 0 &&
           record.unexpectedError == 0 && record.identityConflict == 0;
}

// Decides whether a reported source change left the bound source as it was. State checks come
// first, then device reads, and the outer checks run again at the end so that a change made during
// the reads can show. It gives a verdict and does not restart anything.
bool CaptureEngine::revalidateHelperSourceAfterListenerFault(const InputDevice& device) {
    platform::requireMainThread();
    if (!sourceCheckedHelperMode() || helperSourceState_ != HelperSourceState::current || helperRetired_) return false;
    if (helperPendingControl_ || helperAwaitingSelection_ || helperUncertainRequest_) return false;
    if (!reportedReady_ || !failureReported_) return false;
    if (shutdownFailure || nonroutineRecoveryVeto_ || firstNonSourceFailureSnapshot || firstWorkerStopFailure_ ||
        firstTransportStopFailure_) {
        return false;
    }
    if (!activeHardwareDeviceID_ || *activeHardwareDeviceID_ != device.id || activeSourceUID_ != device.uid) {
        return false;
    }
    if (!sourceFormat || !initialHardwareTiming_ || !initialHelperStreams_ || hardware_ == nullptr ||
        audioWorker_ == nullptr || outputContext_ == nullptr) {
        return false;
    }
    if (!lastNativeFailureSnapshot || latestFailureSnapshot != lastNativeFailureSnapshot) return false;
    // Must be a copy: intactAfterSourceChange writes the slot again, and a reference would then
    // compare the slot with itself.
    const CaptureFailureSnapshot expected = *lastNativeFailureSnapshot;
    if (!expected.isValid() || expected.code != kVLStatusSourceChanged || expected.stage != kRunningStage ||
        expected.capturedFrames == 0 || expected.acceptedFrames == 0 || expected.droppedFrames != 0 ||
        expected.discontinuities != 0 || expected.integrityFaults != std::optional<std::uint64_t>(0)) {
        return false;
    }
    if (!intactAfterSourceChange(expected)) return false;
    // Turns the platform error for a source that is no longer current into false; other exceptions
    // pass through.
    const auto currentNow = [&] {
        try {
            requireCurrentHelperSource(device);
            return true;
        } catch (const platform::Error&) {
            return false;
        }
    };
    if (!currentNow()) return false;
    const std::optional<MeasuredSourceFormat> measured = measure(device);
    if (!measured || !measured->isValid() || !(*measured == *sourceFormat)) return false;
    // The initial pins are known to exist here, so a failed read, which gives an empty optional,
    // compares unequal and refuses.
    if (helperStreamPins(device.id) != initialHelperStreams_) return false;
    VLHardwareTiming timing{};
    if (vl_hardware_capture_timing(device.id, &timing, sourceFormat->sampleRate) != 0 ||
        !sameTiming(timing, *initialHardwareTiming_)) {
        return false;
    }
    if (!currentNow() || helperStreamPins(device.id) != initialHelperStreams_) return false;
    return intactAfterSourceChange(expected);
}

// A lighter check than revalidateHelperSourceAfterListenerFault: it compares identity and format
// but not stream pins or timing. The UID may differ in its bytes as long as it is canonically
// equivalent.
bool CaptureEngine::sourceDeviceIsCurrent(const InputDevice& device) {
    debugRequireMainThread();
    if (!sourceFormat || !platform::canonicallyEqual(sourceFormat->sourceUID, device.uid)) return false;
    try {
        requireCurrentHelperSource(device);
    } catch (const platform::Error&) {
        return false;
    }
    VLHardwareFormat f{};
    if (vl_hardware_capture_format(device.id, &f) != 0) return false;
    if (f.sampleRate != sourceFormat->sampleRate || f.channelCount != sourceFormat->channelCount) return false;
    std::vector<std::int64_t> buffers;
    for (std::uint32_t i = 0; i < std::min(f.bufferCount, kMaxChannel); ++i) buffers.push_back(f.bufferChannels[i]);
    if (buffers != sourceFormat->bufferChannels) return false;
    char fingerprint[17];
    // Formatted as in measure, because the stored fingerprint is text and is compared as text.
    std::snprintf(fingerprint, sizeof fingerprint, "%016" PRIx64, f.layoutFingerprint);
    return sourceFormat->layoutFingerprint == fingerprint;
}

}  // namespace vl::capture
