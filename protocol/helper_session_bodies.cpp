/*
 * Checks and converts the bodies exchanged while a helper session is set up, runs and stops.
 * Decoding and validity are separate steps: decode() fills a record from JSON of the right shape,
 * and the caller must then ask the record's own check before relying on its numbers. Some checks
 * need outside facts, such as the page size, the operation or the session identity, and take them
 * as arguments. The monitoring-visibility body also has its own entry point, which applies a size
 * limit and a strict member list before handing the record back.
 */
#include "protocol/helper_session_bodies.h"

#include <unistd.h>

namespace vl {

namespace {

// sysconf returns -1 on failure, so the fallback keeps the result above zero, as the rounding in
// isSupportedCandidate needs for its division.
std::uint64_t systemPageSize() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uint64_t>(page) : 4096u;
}

// Plain range tests do not depend on the locale and are well defined for negative char values,
// which isxdigit is not.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Accepts 16 characters that read as an unsigned 64-bit hexadecimal number, where a sign takes up
// one of the 16 places. Sixteen digits are exactly 64 bits, so no accepted text can overflow.
bool helperLayoutFingerprintParses(const std::string& text) {
    if (text.size() != 16) return false;  // any non-ASCII byte fails the digit test below
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        if (!isHexDigit(text[i])) return false;
        // An unsigned result has no negative values except zero: "-000000000000000" passes, while
        // "-000000000000001" fails at its last digit.
        if (negative && text[i] != '0') return false;
    }
    return true;
}

// Tests a candidate against the one supported layout; every listed number must match. driverEpoch
// is left out on purpose of the split: a candidate with epoch 0 can pass here, and isSupported()
// adds that demand.
bool HelperDriverEnrollment::isSupportedCandidate(std::uint64_t pageSize) const {
    if (pageSize == 0) return false;
    // Rounds the region up to whole pages. For illustration, 10,000 bytes with 4,096-byte pages
    // gives 14,095 / 4,096 = 3 pages, or 12,288 bytes; an exact multiple stays as it is. The
    // division must come before the multiplication, since it drops the remainder.
    const std::uint64_t mapped = (kRegionBytes + pageSize - 1) / pageSize * pageSize;
    // The cast makes process numbers above 2^31 - 1 negative, so they are refused together with 0.
    return version == 1 && protocolVersion == 6 && static_cast<std::int32_t>(peerPID) > 0 && maxOutputs == 8 &&
           flags == 7 && maxChannels == 8 && pluginID != 0 && regionBytes == kRegionBytes && mappedBytes == mapped;
}

// Uses this machine's page size, so a mappedBytes value rounded for a different page size can fail
// here.
bool HelperDriverEnrollment::isSupportedCandidate() const { return isSupportedCandidate(systemPageSize()); }

bool HelperDriverEnrollment::isSupported() const { return isSupportedCandidate() && driverEpoch != 0; }

// Covers the measurement's own numbers and texts. An attached driverCandidate is not examined, so
// its support must be asked for separately.
bool HelperMeasurementBody::isValid() const {
    if (requiredBytes < 1 || requiredBytes > kHelperAudioStorageLimit) return false;
    if (configurationDigest.size() != 32) return false;
    if (sourceUID.empty() || sourceUID.size() > 1024) return false;
    if (!(sampleRate >= 44'100.0 && sampleRate <= 192'000.0)) return false;  // also refuses NaN
    if (channelCount < 1 || channelCount > 8) return false;
    if (bufferChannels.empty() || bufferChannels.size() > 8) return false;
    // At most eight entries of at most 8 are added, so the sum cannot pass 64.
    std::uint64_t sum = 0;
    for (auto c : bufferChannels) {
        // Each buffer must carry a channel: {2, 0} is refused for two channels even though the
        // total fits.
        if (c < 1 || c > 8) return false;
        sum += c;
    }
    // The buffers must account for every channel: for channelCount 6, {2, 4} passes and {2, 2}
    // fails.
    if (sum != channelCount) return false;
    return helperLayoutFingerprintParses(layoutFingerprint);
}

// The first test asks whether the member is present, not whether it is true. Absent passes for any
// operation; present passes only as true on `ready`, so an explicit false is refused even there.
bool HelperProgressBody::hasValidCapability(HelperOperation operation) const {
    if (!stageTelemetrySupported) return true;
    return operation == HelperOperation::ready && *stageTelemetrySupported;
}

// Ties the stop to the session it ends: the lost object must be the identity's own, and the
// runtime generation may be equal or later but not earlier.
bool HelperSourceLossStop::isValid(const HelperIdentity& identity) const {
    if (identity.sourceObjectID == 0 || oldObjectID != identity.sourceObjectID) return false;
    if (runtimeGeneration < identity.generation) return false;
    // A conflict may not name a replacement object. This branch returns before the serial test, so
    // a snapshotSerial of 0 is accepted with a conflict. An absent flag counts as false.
    if (identityConflict.value_or(false)) return !newObjectID.has_value();
    if (snapshotSerial == 0) return false;
    // No new object is a valid outcome. A named one must be a real change: with old 40, new 41
    // passes, while 40 and 0 fail.
    return !newObjectID || (*newObjectID != 0 && *newObjectID != oldObjectID);
}

}  // namespace vl

// MARK: JSON

namespace vl {

using namespace platform;

void encode(JsonWriter& w, const HelperStartBody& v) {
    w.beginObject();
    w.bytesField("configuration", v.configuration);
    w.bytesField("configurationDigest", v.configurationDigest);
    w.optionalField("monitoringVisible", v.monitoringVisible);
    w.endObject();
}

// Digest length is not tested here, so a digest of the wrong size still decodes.
void decode(const Json& json, HelperStartBody& out) {
    const Json& o = requireObjectValue(json, "HelperStartBody");
    out.configuration = requireBytes(o, "configuration");
    out.configurationDigest = requireBytes(o, "configurationDigest");
    out.monitoringVisible = optionalBool(o, "monitoringVisible");
}

void encode(JsonWriter& w, const HelperDriverEnrollment& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("protocolVersion", v.protocolVersion);
    w.field("peerPID", v.peerPID);
    w.field("peerUID", v.peerUID);
    w.field("maxOutputs", v.maxOutputs);
    w.field("flags", v.flags);
    w.field("maxChannels", v.maxChannels);
    w.field("pluginID", v.pluginID);
    w.field("driverEpoch", v.driverEpoch);
    w.field("regionBytes", v.regionBytes);
    w.field("mappedBytes", v.mappedBytes);
    w.endObject();
}

// Every member is required, including driverEpoch, which must be present even when it is 0. Values
// are judged later by the isSupported family.
void decode(const Json& json, HelperDriverEnrollment& out) {
    const Json& o = requireObjectValue(json, "HelperDriverEnrollment");
    out.version = requireU32(o, "version");
    out.protocolVersion = requireU32(o, "protocolVersion");
    out.peerPID = requireU32(o, "peerPID");
    out.peerUID = requireU32(o, "peerUID");
    out.maxOutputs = requireU32(o, "maxOutputs");
    out.flags = requireU32(o, "flags");
    out.maxChannels = requireU32(o, "maxChannels");
    out.pluginID = requireU32(o, "pluginID");
    out.driverEpoch = requireU64(o, "driverEpoch");
    out.regionBytes = requireU64(o, "regionBytes");
    out.mappedBytes = requireU64(o, "mappedBytes");
}

void encode(JsonWriter& w, const HelperMeasurementBody& v) {
    w.beginObject();
    w.field("nonce", v.nonce);
    w.field("requiredBytes", v.requiredBytes);
    w.bytesField("configurationDigest", v.configurationDigest);
    w.field("sourceUID", v.sourceUID);
    w.field("sourceObjectID", v.sourceObjectID);
    w.field("sampleRate", v.sampleRate);
    w.field("channelCount", v.channelCount);
    w.key("bufferChannels").beginArray();
    for (auto c : v.bufferChannels) w.value(c);
    w.endArray();
    w.field("layoutFingerprint", v.layoutFingerprint);
    if (v.driverCandidate) {
        w.key("driverCandidate");
        encode(w, *v.driverCandidate);
    }
    w.endObject();
}

void decode(const Json& json, HelperMeasurementBody& out) {
    const Json& o = requireObjectValue(json, "HelperMeasurementBody");
    out.nonce = requireUuid(o, "nonce");
    out.requiredBytes = requireU64(o, "requiredBytes");
    out.configurationDigest = requireBytes(o, "configurationDigest");
    out.sourceUID = requireString(o, "sourceUID");
    out.sourceObjectID = requireU32(o, "sourceObjectID");
    out.sampleRate = requireDouble(o, "sampleRate");
    out.channelCount = requireU32(o, "channelCount");
    // Each element must read as a 32-bit unsigned number; the count, the range of 1 to 8 and the
    // total are left to isValid().
    out.bufferChannels = requireArrayOf(o, "bufferChannels", [](const Json& x, std::string_view what) { return asU32(x, what); });
    out.layoutFingerprint = requireString(o, "layoutFingerprint");
    // Clears a candidate left from an earlier decode, which would otherwise look like part of this
    // measurement.
    out.driverCandidate.reset();
    if (const Json* c = optionalMember(o, "driverCandidate")) decode(*c, out.driverCandidate.emplace());
}

void encode(JsonWriter& w, const HelperGrantBody& v) {
    w.beginObject();
    w.field("nonce", v.nonce);
    w.field("bytes", v.bytes);
    w.bytesField("configurationDigest", v.configurationDigest);
    if (v.priorPoolPeer) {
        w.key("priorPoolPeer");
        encode(w, *v.priorPoolPeer);
    }
    w.endObject();
}

void decode(const Json& json, HelperGrantBody& out) {
    const Json& o = requireObjectValue(json, "HelperGrantBody");
    out.nonce = requireUuid(o, "nonce");
    out.bytes = requireU64(o, "bytes");
    out.configurationDigest = requireBytes(o, "configurationDigest");
    // The same reset as for driverCandidate: a missing member must leave no prior peer behind.
    out.priorPoolPeer.reset();
    if (const Json* p = optionalMember(o, "priorPoolPeer")) decode(*p, out.priorPoolPeer.emplace());
}

void encode(JsonWriter& w, const HelperProgressBody& v) {
    w.beginObject();
    w.field("capturedFrames", v.capturedFrames);
    w.field("acceptedFrames", v.acceptedFrames);
    w.optionalField("sourceAbsent", v.sourceAbsent);
    w.optionalField("stageTelemetrySupported", v.stageTelemetrySupported);
    w.endObject();
}

// Absent and false must stay distinct in stageTelemetrySupported, because hasValidCapability()
// treats them differently.
void decode(const Json& json, HelperProgressBody& out) {
    const Json& o = requireObjectValue(json, "HelperProgressBody");
    out.capturedFrames = requireU64(o, "capturedFrames");
    out.acceptedFrames = requireU64(o, "acceptedFrames");
    out.sourceAbsent = optionalBool(o, "sourceAbsent");
    out.stageTelemetrySupported = optionalBool(o, "stageTelemetrySupported");
}

void encode(JsonWriter& w, const HelperMonitoringVisibilityBody& v) {
    w.beginObject();
    w.field("visible", v.visible);
    w.optionalField("nodeID", v.nodeID);
    w.endObject();
}

void decode(const Json& json, HelperMonitoringVisibilityBody& out) {
    const Json& o = requireObjectValue(json, "HelperMonitoringVisibilityBody");
    out.visible = requireBool(o, "visible");
    out.nodeID = optionalUuid(o, "nodeID");
}

void encode(JsonWriter& w, const HelperSourceLossStop& v) {
    w.beginObject();
    w.field("oldObjectID", v.oldObjectID);
    w.optionalField("newObjectID", v.newObjectID);
    w.field("snapshotSerial", v.snapshotSerial);
    w.field("runtimeGeneration", v.runtimeGeneration);
    w.optionalField("identityConflict", v.identityConflict);
    w.endObject();
}

void decode(const Json& json, HelperSourceLossStop& out) {
    const Json& o = requireObjectValue(json, "HelperSourceLossStop");
    out.oldObjectID = requireU32(o, "oldObjectID");
    // Absent and 0 differ here too: isValid() can accept a missing new object but refuses one
    // numbered 0.
    out.newObjectID = optionalU32(o, "newObjectID");
    out.snapshotSerial = requireU64(o, "snapshotSerial");
    out.runtimeGeneration = requireU64(o, "runtimeGeneration");
    out.identityConflict = optionalBool(o, "identityConflict");
}

// The size test runs first, so an oversized body is not parsed; a body of exactly the limit goes
// on. The two lists name the required and the optional members and must be kept in step with the
// decode() overload for this record.
HelperMonitoringVisibilityBody decodeMonitoringVisibilityBody(const Bytes& body) {
    if (body.size() > HelperMonitoringVisibilityBody::kMaximumBodyBytes) throw HelperFrameException(HelperFrameError::oversized);
    return StrictBodyDecoder::decode<HelperMonitoringVisibilityBody>(body, {"visible"}, {"nodeID"});
}

}  // namespace vl

namespace vl {


}  // namespace vl
