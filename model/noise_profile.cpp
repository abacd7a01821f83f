/*
 * Checks, matches, converts and stores learned noise measurements. Decoding from JSON only checks
 * that fields are present and of the right type; isValid applies the numeric rules, and matches
 * calls it before comparing device, upstream fingerprint and format. cValue turns a profile into
 * the engine's fixed-size record without checking it again, so one of those two has to pass first.
 * The encode functions serve storage and also the fingerprint hash of a filter chain, so their
 * output is part of what saved profiles depend on.
 */
#include "model/noise_profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/unicode.h"

namespace vl {

// NaN needs the explicit finite test because it compares false against both limits. An empty list
// passes, so isValid checks the count separately.
bool noisePowersInRange(const std::vector<float>& powers) {
    for (float p : powers)
        if (!std::isfinite(p) || p < 0 || p > LearnedNoiseProfile::kMaximumPower) return false;
    return true;
}

bool LearnedNoiseProfile::isValid() const {
    if (version != 1 && version != 2) return false;
    // Only version 2 needs a channel count and layout; on a version 1 profile these fields are not
    // looked at, even when set.
    if (version == 2) {
        if (!channelCount || *channelCount < 1 || *channelCount > 8) return false;
        if (!layoutFingerprint || !isLayoutFingerprintText(*layoutFingerprint)) return false;
    }
    if (sampleRate != 48000 || fftSize != 512 || hopSize != 256) return false;
    if (sourceUID.empty() || sourceUID.size() > 1024 || !platform::isValidUtf8(sourceUID)) return false;
    if (upstreamFingerprint.size() != 64) return false;
    for (char c : upstreamFingerprint)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // The count of 257 is 512 / 2 + 1, the number of distinct bins of a real 512-point transform.
    if (powers.size() != kPowerCount || !noisePowersInRange(powers)) return false;
    // All zeros would pass the range test above, so at least one positive power is demanded here.
    if (std::none_of(powers.begin(), powers.end(), [](float p) { return p > 0; })) return false;
    if (!std::isfinite(measuredInputDBFS) || measuredInputDBFS < -100 || measuredInputDBFS > -10) return false;
    // The limits follow from 560 windows of 512 frames taken every 256: 512 + 559 * 256 = 143616
    // frames are needed, and 143616 + 255 = 143871 is the last length before a 561st window would
    // fit.
    if (sampleFrames < 143616 || sampleFrames > 143871) return false;
    return windowCount == 560;
}

bool LearnedNoiseProfile::matches(std::string_view uid, std::string_view fingerprint,
                                  const std::optional<MeasuredSourceFormat>& format) const {
    if (!isValid()) return false;
    if (!platform::canonicallyEqual(sourceUID, uid)) return false;
    if (!platform::canonicallyEqual(upstreamFingerprint, fingerprint)) return false;
    // The format must itself have been measured on the same device, so a format left from another
    // input cannot vouch for this profile.
    if (!format || !format->isValid()) return false;
    if (!platform::canonicallyEqual(format->sourceUID, uid)) return false;
    if (version == 1) return format->channelCount == 1;
    return channelCount && *channelCount == format->channelCount && layoutFingerprint &&
           platform::canonicallyEqual(*layoutFingerprint, format->layoutFingerprint);
}

VLDSPNoiseProfileV1 LearnedNoiseProfile::cValue() const {
    VLDSPNoiseProfileV1 record;
    // Clears the whole record first, so powers that a short vector does not supply stay zero.
    std::memset(&record, 0, sizeof record);
    record.version = 1;
    record.sampleRate = static_cast<std::uint32_t>(sampleRate);
    record.fftSize = static_cast<std::uint32_t>(fftSize);
    record.hopSize = static_cast<std::uint32_t>(hopSize);
    record.windowCount = windowCount;
    record.sampleFrames = sampleFrames;
    // Converts decibels to a power ratio: -20 dBFS gives 10^-2 = 0.01, and the valid range of -100
    // to -10 gives 1e-10 to 0.1.
    record.rmsPower = std::pow(10.0, measuredInputDBFS / 10.0);
    // Bounds the copy by the record's array, so a vector of the wrong length cannot write past it.
    const std::size_t n = std::min(powers.size(), kPowerCount);
    std::copy_n(powers.begin(), n, record.powers);
    return record;
}

bool LearnedNoiseReference::isValid() const {
    return version == 1 && std::isfinite(offsetDB) && std::fabs(offsetDB) <= 90;
}

}  // namespace vl

// ---- JSON forms

namespace vl {

using namespace platform;

void encodePowers(JsonWriter& w, const std::vector<float>& powers) {
    w.beginArray();
    for (float p : powers) w.value(p);
    w.endArray();
}

// Checks neither the count nor the sign of the values; that is left to isValid.
std::vector<float> decodePowers(const Json& array) {
    const Json& values = requireArrayValue(array, "powers");
    std::vector<float> powers;
    powers.reserve(values.size());
    for (const Json& x : values) powers.push_back(asFloat(x, "powers"));
    return powers;
}

// The fingerprint digest also writes upstream profiles through this function, so a renamed or
// added key changes the fingerprints of chains that contain one.
void encode(JsonWriter& w, const LearnedNoiseProfile& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("sampleRate", v.sampleRate);
    w.field("fftSize", v.fftSize);
    w.field("hopSize", v.hopSize);
    w.field("sourceUID", v.sourceUID);
    w.field("upstreamFingerprint", v.upstreamFingerprint);
    w.key("powers");
    encodePowers(w, v.powers);
    w.field("measuredInputDBFS", v.measuredInputDBFS);
    w.field("sampleFrames", v.sampleFrames);
    w.field("windowCount", v.windowCount);
    w.optionalField("channelCount", v.channelCount);
    w.optionalField("layoutFingerprint", v.layoutFingerprint);
    w.endObject();
}

void decode(const Json& json, LearnedNoiseProfile& out) {
    const Json& obj = requireObjectValue(json, "LearnedNoiseProfile");
    // Fields are gathered in a local value, so a missing or mistyped one throws before out is
    // touched.
    LearnedNoiseProfile v;
    v.version = requireI64(obj, "version");
    v.sampleRate = requireI64(obj, "sampleRate");
    v.fftSize = requireI64(obj, "fftSize");
    v.hopSize = requireI64(obj, "hopSize");
    v.sourceUID = requireString(obj, "sourceUID");
    v.upstreamFingerprint = requireString(obj, "upstreamFingerprint");
    v.powers = decodePowers(requireArray(obj, "powers"));
    v.measuredInputDBFS = requireDouble(obj, "measuredInputDBFS");
    v.sampleFrames = requireU32(obj, "sampleFrames");
    v.windowCount = requireU32(obj, "windowCount");
    v.channelCount = optionalI64(obj, "channelCount");
    v.layoutFingerprint = optionalString(obj, "layoutFingerprint");
    out = std::move(v);
}

void encode(JsonWriter& w, const LearnedNoiseReference& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("offsetDB", v.offsetDB);
    w.endObject();
}

void decode(const Json& json, LearnedNoiseReference& out) {
    const Json& obj = requireObjectValue(json, "LearnedNoiseReference");
    LearnedNoiseReference v;
    v.version = requireI64(obj, "version");
    v.offsetDB = requireDouble(obj, "offsetDB");
    out = v;
}

}  // namespace vl
