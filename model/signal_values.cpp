/*
 * Checks, converts and serialises the small values that describe a microphone's signal, its source
 * format, its failures and its output volume. Meter readings and volumes enter through a
 * constructor and a factory that turn bad input into a status or an invalid bit pattern instead of
 * throwing. Each JSON decoder fills a local value and assigns it to the output last, so a missing
 * or mistyped field leaves the caller's object as it was. The decoders do not call isValid(), so a
 * caller has to ask for it before relying on ranges. No function here keeps state between calls.
 */
#include "model/signal_values.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/unicode.h"

namespace vl {

// The sign counts towards the 16 characters, so a signed text carries 15 digits: a minus followed
// by fifteen zeros passes, but the same text ending in 1 fails.
bool isLayoutFingerprintText(std::string_view text) {
    if (text.size() != 16) return false;
    auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string_view digits = text;
    bool negative = false;
    // front() needs a non-empty view, which the length test above guarantees. Only one sign is
    // removed; a second one then fails the hex test.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    for (char c : digits) {
        if (!isHex(c)) return false;
        if (negative && c != '0') return false;
    }
    return true;
}

// Cheap limits come first and the fingerprint text last. The UID limit of 1024 counts bytes, not
// characters.
bool MeasuredSourceFormat::isValid() const {
    if (sourceUID.empty() || sourceUID.size() > 1024 || !platform::isValidUtf8(sourceUID)) return false;
    // The isfinite test is needed because NaN would pass both comparisons. The two end values,
    // 44100 and 192000, are accepted.
    if (!std::isfinite(sampleRate) || sampleRate < 44100 || sampleRate > 192000) return false;
    if (channelCount < 1 || channelCount > 8) return false;
    if (bufferChannels.empty() || bufferChannels.size() > 8) return false;
    // At most eight entries of at most 8 are added, so the sum stays at or below 64 and cannot
    // overflow. Buffers {2, 2} match a channelCount of 4 but not of 2.
    std::int64_t sum = 0;
    for (auto c : bufferChannels) {
        if (c < 1 || c > 8) return false;
        sum += c;
    }
    if (sum != channelCount) return false;
    return isLayoutFingerprintText(layoutFingerprint);
}

// The numeric fields are compared first, so the text comparison runs only when they agree. A NaN
// sample rate makes a value unequal even to itself.
bool MeasuredSourceFormat::operator==(const MeasuredSourceFormat& other) const {
    return sampleRate == other.sampleRate && channelCount == other.channelCount &&
           bufferChannels == other.bufferChannels &&
           platform::canonicallyEqual(sourceUID, other.sourceUID) &&
           platform::canonicallyEqual(layoutFingerprint, other.layoutFingerprint);
}

namespace {
struct StatusName {
    SignalStatus status;
    const char* raw;
    const char* title;
};
// Rows must stay in the declaration order of SignalStatus, because the two lookups below use the
// enumerator's number as the index: off is row 0 and sleeping is row 7. A new enumerator needs a
// row at its own position.
constexpr StatusName kStatusNames[] = {
    {SignalStatus::off, "off", "Off"},
    {SignalStatus::starting, "starting", "Waiting for audio"},
    {SignalStatus::receiving, "receiving", "Receiving audio"},
    {SignalStatus::silent, "silent", "Silence"},
    {SignalStatus::stale, "stale", "No recent audio"},
    {SignalStatus::unavailable, "unavailable", "Source unavailable"},
    {SignalStatus::fault, "fault", "Needs attention"},
    {SignalStatus::sleeping, "sleeping", "Sleeping"},
};
}  // namespace

// Searches by text, so unlike the index lookups it does not depend on row order. Unknown text
// gives nullopt and no default status.
std::optional<SignalStatus> signalStatusFromRawValue(std::string_view raw) {
    for (const auto& n : kStatusNames)
        if (raw == n.raw) return n.status;
    return std::nullopt;
}

// The status must be a declared enumerator, since the cast is used as an index without a range
// check.
const char* signalStatusRawValue(SignalStatus status) { return kStatusNames[static_cast<int>(status)].raw; }
const char* signalStatusTitle(SignalStatus status) { return kStatusNames[static_cast<int>(status)].title; }

SignalLevel::SignalLevel(double rms, double peak, double age, bool invalid, std::optional<double> heldPeak) {
    // Without a held peak the current peak stands in, so both dB fields come out equal.
    const double held = heldPeak ? *heldPeak : peak;
    if (invalid || !std::isfinite(rms) || !std::isfinite(peak) || !std::isfinite(held) || rms < 0 || peak < 0 ||
        held < 0) {
        status = SignalStatus::fault;
        return;
    }
    // The negated form also catches NaN, for which both comparisons are false. A negative age is
    // stale too, while exactly 0.5 seconds is still current.
    if (!(age >= 0 && age <= 0.5)) {
        status = SignalStatus::stale;
        return;
    }
    // Zero is handled apart from the logarithm and gives kNoLevel directly.
    auto db = [](double x) { return x > 0 ? 20.0 * std::log10(x) : kNoLevel; };
    rmsDBFS = db(rms);
    peakDBFS = db(peak);
    heldPeakDBFS = db(held);
    // The peak alone decides between receiving and silent; the rms value has no say.
    status = peak > 0 ? SignalStatus::receiving : SignalStatus::silent;
    clipping = peak >= 1.0;
}

// -60 dB maps to 0, -30 dB to 0.5 and 0 dB to 1; +6 dB would give 1.1 and is cut to 1. A silent
// level is valid, but its negative infinity ends at 0 through the test below.
double SignalLevel::normalized() const {
    if (!isValid()) return 0;
    const double x = (rmsDBFS + 60.0) / 60.0;
    if (!(x > 0)) return 0;  // also NaN
    return x > 1 ? 1 : x;
}

const SignalLevels SignalLevels::off{SignalStatus::off};
const SignalSpectrum SignalSpectrum::off{};

// Checks ranges only. The code, the stage and the 64-bit counters are accepted with any value.
bool CaptureFailureSnapshot::isValid() const {
    if (channelCount && (*channelCount < 1 || *channelCount > 8)) return false;
    auto inDuration = [](double x) { return std::isfinite(x) && x >= 0 && x <= kLimitMS; };
    for (double x : {packetAgeMS, sendMS, dspMS, bridgeMS, sendStartMS, startDurationMS, startupFreshWaitMS,
                     currentWorkerGapMS, maxWorkerGapMS})
        if (!inDuration(x)) return false;
    if (queueWaitMS && !inDuration(*queueWaitMS)) return false;
    if (newestArrivalAgeMS && !inDuration(*newestArrivalAgeMS)) return false;
    // This is a signed difference, unlike the durations above, so its range is symmetric: -5 ms
    // passes here but would fail as a packet age.
    if (sourceAgeAtArrivalMS) {
        const double x = *sourceAgeAtArrivalMS;
        if (!std::isfinite(x) || x < -kLimitMS || x > kLimitMS) return false;
    }
    // Zero is allowed here, although MeasuredSourceFormat demands at least 44100, so a
    // default-constructed snapshot is valid.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate > 192000) return false;
    return transportFrames <= 8192;
}

// For 0.5 with revision 1 the float bits are 0x3F000000 and the word becomes 0x000000013F000000.
// The revision is stored even when the value is invalid.
OutputVolumeState OutputVolumeState::fromValue(double value, std::uint32_t revision, std::uint64_t epoch) {
    std::uint32_t bits;
    if (!std::isfinite(value) || value < 0 || value > 1) {
        bits = kInvalidValueBits;
    } else {
        const float f = static_cast<float>(value);
        // The value is rounded to float before it meets the threshold, so the stored bits pass the
        // same comparison later in isValid(). Negative zero also ends as plain zero bits.
        bits = static_cast<double>(f) <= minimumScalar ? 0u : std::bit_cast<std::uint32_t>(f);
    }
    // The revision must be widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return OutputVolumeState(epoch, (static_cast<std::uint64_t>(revision) << 32) | bits);
}

// Uses the same rounding and floor as fromValue, so a result can be compared exactly with value().
// An input of 0.00001 gives 0, and 0.1 gives the nearest float widened back to double.
std::optional<double> OutputVolumeState::normalized(double x) {
    if (!std::isfinite(x) || x < 0 || x > 1) return std::nullopt;
    const float v = static_cast<float>(x);
    if (static_cast<double>(v) <= minimumScalar) return 0.0;
    return static_cast<double>(v);
}

// Returns NaN when the word holds the invalid pattern, so isValid() should be asked first.
double OutputVolumeState::value() const {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(word & 0xFFFFFFFFu)));
}

// A default-constructed state is invalid because its epoch and revision are both 0.
bool OutputVolumeState::isValid() const {
    if (epoch == 0 || revision() == 0) return false;
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(word & 0xFFFFFFFFu));
    if (!std::isfinite(v) || v < 0 || v > 1) return false;
    // fromValue turns tiny values into 0, so a non-zero value at or below the threshold is not a
    // form it can produce and is refused.
    return v == 0 || static_cast<double>(v) > minimumScalar;
}

}  // namespace vl

// ---- JSON forms

namespace vl {

using namespace platform;

// The key names must match those in the decoder below. Buffer channels keep their order, which
// equality depends on.
void encode(JsonWriter& w, const MeasuredSourceFormat& v) {
    w.beginObject();
    w.field("sourceUID", v.sourceUID);
    w.field("sampleRate", v.sampleRate);
    w.field("channelCount", v.channelCount);
    w.key("bufferChannels").beginArray();
    for (auto c : v.bufferChannels) w.value(c);
    w.endArray();
    w.field("layoutFingerprint", v.layoutFingerprint);
    w.endObject();
}

// The buffer channel list may be empty or disagree with channelCount here; isValid() is what
// rejects that.
void decode(const Json& json, MeasuredSourceFormat& out) {
    const Json& obj = requireObjectValue(json, "MeasuredSourceFormat");
    MeasuredSourceFormat v;
    v.sourceUID = requireString(obj, "sourceUID");
    v.sampleRate = requireDouble(obj, "sampleRate");
    v.channelCount = requireI64(obj, "channelCount");
    v.bufferChannels = requireArrayOf(obj, "bufferChannels", [](const Json& x, std::string_view what) {
        return asI64(x, what);
    });
    v.layoutFingerprint = requireString(obj, "layoutFingerprint");
    out = std::move(v);
}

// Each counter is written even when it is 0, because the decoder requires all eight keys.
void encode(JsonWriter& w, const SignalStreamCounters& v) {
    w.beginObject();
    w.field("capturedFrames", v.capturedFrames);
    w.field("deliveredFrames", v.deliveredFrames);
    w.field("packets", v.packets);
    w.field("droppedFrames", v.droppedFrames);
    w.field("discontinuities", v.discontinuities);
    w.field("latePackets", v.latePackets);
    w.field("missingFrames", v.missingFrames);
    w.field("integrityFaults", v.integrityFaults);
    w.endObject();
}

void decode(const Json& json, SignalStreamCounters& out) {
    const Json& obj = requireObjectValue(json, "SignalStreamCounters");
    SignalStreamCounters v;
    v.capturedFrames = requireU64(obj, "capturedFrames");
    v.deliveredFrames = requireU64(obj, "deliveredFrames");
    v.packets = requireU64(obj, "packets");
    v.droppedFrames = requireU64(obj, "droppedFrames");
    v.discontinuities = requireU64(obj, "discontinuities");
    v.latePackets = requireU64(obj, "latePackets");
    v.missingFrames = requireU64(obj, "missingFrames");
    v.integrityFaults = requireU64(obj, "integrityFaults");
    out = v;
}

// The order of the calls is the wire order, the same as the order of the struct's fields.
void encode(JsonWriter& w, const CaptureFailureSnapshot& v) {
    w.beginObject();
    w.field("code", v.code);
    w.field("stage", v.stage);
    w.field("packetOrdinal", v.packetOrdinal);
    w.field("capturedFrames", v.capturedFrames);
    w.field("acceptedFrames", v.acceptedFrames);
    w.field("droppedFrames", v.droppedFrames);
    w.field("discontinuities", v.discontinuities);
    w.field("startupExcludedFrames", v.startupExcludedFrames);
    w.field("packetAgeMS", v.packetAgeMS);
    w.field("sendMS", v.sendMS);
    w.field("dspMS", v.dspMS);
    w.field("bridgeMS", v.bridgeMS);
    w.field("sendStartMS", v.sendStartMS);
    w.field("startDurationMS", v.startDurationMS);
    w.field("sampleRate", v.sampleRate);
    w.field("startupFreshWaitMS", v.startupFreshWaitMS);
    w.field("currentWorkerGapMS", v.currentWorkerGapMS);
    w.field("maxWorkerGapMS", v.maxWorkerGapMS);
    w.field("transportFrames", v.transportFrames);
    // The decoder reads these five with the optional helpers, so they may be missing, unlike the
    // fields before them.
    w.optionalField("queueWaitMS", v.queueWaitMS);
    w.optionalField("newestArrivalAgeMS", v.newestArrivalAgeMS);
    w.optionalField("sourceAgeAtArrivalMS", v.sourceAgeAtArrivalMS);
    w.optionalField("integrityFaults", v.integrityFaults);
    w.optionalField("channelCount", v.channelCount);
    w.endObject();
}

// A negative duration or a channelCount of 9 decodes without complaint and is found only by
// isValid().
void decode(const Json& json, CaptureFailureSnapshot& out) {
    const Json& obj = requireObjectValue(json, "CaptureFailureSnapshot");
    CaptureFailureSnapshot v;
    v.code = requireI32(obj, "code");
    v.stage = requireI32(obj, "stage");
    v.packetOrdinal = requireU64(obj, "packetOrdinal");
    v.capturedFrames = requireU64(obj, "capturedFrames");
    v.acceptedFrames = requireU64(obj, "acceptedFrames");
    v.droppedFrames = requireU64(obj, "droppedFrames");
    v.discontinuities = requireU64(obj, "discontinuities");
    v.startupExcludedFrames = requireU64(obj, "startupExcludedFrames");
    v.packetAgeMS = requireDouble(obj, "packetAgeMS");
    v.sendMS = requireDouble(obj, "sendMS");
    v.dspMS = requireDouble(obj, "dspMS");
    v.bridgeMS = requireDouble(obj, "bridgeMS");
    v.sendStartMS = requireDouble(obj, "sendStartMS");
    v.startDurationMS = requireDouble(obj, "startDurationMS");
    v.sampleRate = requireDouble(obj, "sampleRate");
    v.startupFreshWaitMS = requireDouble(obj, "startupFreshWaitMS");
    v.currentWorkerGapMS = requireDouble(obj, "currentWorkerGapMS");
    v.maxWorkerGapMS = requireDouble(obj, "maxWorkerGapMS");
    v.transportFrames = requireU32(obj, "transportFrames");
    v.queueWaitMS = optionalDouble(obj, "queueWaitMS");
    v.newestArrivalAgeMS = optionalDouble(obj, "newestArrivalAgeMS");
    v.sourceAgeAtArrivalMS = optionalDouble(obj, "sourceAgeAtArrivalMS");
    v.integrityFaults = optionalU64(obj, "integrityFaults");
    v.channelCount = optionalI64(obj, "channelCount");
    out = v;
}

}  // namespace vl
