/*
 * Checks and converts the live-control bodies that steer a running helper, and the replies to
 * them. Each decode() overload settles only the shape and types of the JSON, so a decoded body may
 * still hold an unusable number. The range rules live in meetsBodyRules(), which
 * helperReadLiveControlBody runs after the byte limit and the decode. A volume request needs one
 * further step, admittedValue(), because its rule depends on the current epoch.
 */
#include "protocol/helper_live_control.h"

#include <cmath>

namespace vl {

using namespace platform;

// The length counts bytes, not characters: 22 three-byte characters make 66 bytes and are refused.
bool HelperParameterBody::meetsBodyRules() const {
    return !key.empty() && key.size() <= 64 && std::isfinite(value);
}

// A missing profile passes because it is the request to clear; one that is present must satisfy
// its own rule.
bool HelperNoiseProfileBody::meetsBodyRules() const { return !profile || profile->isValid(); }

bool HelperNoiseReferenceMutationBody::meetsBodyRules() const {
    // Both ends are inclusive and the sign is free: -90 and 90 pass, 90.5 does not.
    return std::isfinite(offsetDB) && std::fabs(offsetDB) <= kMaximumMagnitudeDB;
}

// Callers must apply the returned number rather than `value`, since normalising can change it. The
// epoch comparison turns away a request built on another epoch's state. The revision inside
// `expected` is not compared here, so a result does not show that the volume is still the expected
// one.
std::optional<double> HelperVolumeRequest::admittedValue(std::uint64_t currentEpoch) const {
    auto normalized = OutputVolumeState::normalized(value);
    if (!normalized) return std::nullopt;
    const OutputVolumeState state = expected.value();
    if (!state.isValid() || state.epoch != currentEpoch) return std::nullopt;
    return normalized;
}

std::string_view helperControlPhaseRawValue(HelperControlPhase phase) {
    switch (phase) {
    case HelperControlPhase::submitted: return "submitted";
    case HelperControlPhase::accepted: return "accepted";
    case HelperControlPhase::rejected: return "rejected";
    case HelperControlPhase::failed: return "failed";
    case HelperControlPhase::unknown: return "unknown";
    }
    // Reached only when the enum holds a number outside its named values, for instance after a
    // cast.
    return "unknown";
}

// Searches through helperControlPhaseRawValue, so each spelling is written once. A new phase must
// join this list as well as the switch, or it could be sent but not read back.
std::optional<HelperControlPhase> helperControlPhaseFromRaw(std::string_view raw) {
    for (auto phase : {HelperControlPhase::submitted, HelperControlPhase::accepted, HelperControlPhase::rejected,
                       HelperControlPhase::failed, HelperControlPhase::unknown})
        if (helperControlPhaseRawValue(phase) == raw) return phase;
    // The match is exact, so "Accepted" gives none. Unrecognised text does not turn into the
    // `unknown` phase, which has a spelling of its own.
    return std::nullopt;
}

std::size_t helperLiveControlBodyLimit(HelperOperation operation) {
    return operation == HelperOperation::noiseProfile ? kHelperNoiseProfileBodyLimit : kHelperLiveControlBodyLimit;
}

// MARK: JSON

void encode(JsonWriter& w, const HelperParameterBody& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    w.field("key", v.key);
    w.field("value", v.value);
    w.endObject();
}

void decode(const Json& json, HelperParameterBody& out) {
    const Json& o = requireObjectValue(json, "HelperParameterBody");
    out.nodeID = requireUuid(o, "nodeID");
    out.key = requireString(o, "key");
    out.value = requireDouble(o, "value");
}

void encode(JsonWriter& w, const HelperSelectionBody& v) {
    w.beginObject();
    w.optionalField("nodeID", v.nodeID);
    w.field("selectionEpoch", v.selectionEpoch);
    w.optionalField("monitoringVisible", v.monitoringVisible);
    w.endObject();
}

// A selectionEpoch of 0 decodes normally and is refused later by meetsBodyRules().
void decode(const Json& json, HelperSelectionBody& out) {
    const Json& o = requireObjectValue(json, "HelperSelectionBody");
    out.nodeID = optionalUuid(o, "nodeID");
    out.selectionEpoch = requireU64(o, "selectionEpoch");
    out.monitoringVisible = optionalBool(o, "monitoringVisible");
}

void encode(JsonWriter& w, const HelperNoiseNodeBody& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    w.endObject();
}

void decode(const Json& json, HelperNoiseNodeBody& out) {
    const Json& o = requireObjectValue(json, "HelperNoiseNodeBody");
    out.nodeID = requireUuid(o, "nodeID");
}

void encode(JsonWriter& w, const HelperNoiseProfileBody& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    // Clearing a profile is sent by leaving the member out, which decode() below reads back as an
    // empty optional.
    if (v.profile) {
        w.key("profile");
        encode(w, *v.profile);
    }
    w.endObject();
}

void decode(const Json& json, HelperNoiseProfileBody& out) {
    const Json& o = requireObjectValue(json, "HelperNoiseProfileBody");
    out.nodeID = requireUuid(o, "nodeID");
    // `out` may be reused; without the reset, an old profile would survive a missing member and
    // turn a clear into a set.
    out.profile.reset();
    if (const Json* p = optionalMember(o, "profile")) decode(*p, out.profile.emplace());
}

void encode(JsonWriter& w, const HelperNoiseReferenceMutationBody& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    w.field("offsetDB", v.offsetDB);
    w.endObject();
}

void decode(const Json& json, HelperNoiseReferenceMutationBody& out) {
    const Json& o = requireObjectValue(json, "HelperNoiseReferenceMutationBody");
    out.nodeID = requireUuid(o, "nodeID");
    out.offsetDB = requireDouble(o, "offsetDB");
}

void encode(JsonWriter& w, const HelperVolumeBody& v) {
    w.beginObject();
    w.field("epoch", v.epoch);
    w.field("word", v.word);
    w.endObject();
}

// `word` must stay an integer throughout. Revision 3 with volume 1.0 (bits 0x3F800000) is 3 * 2^32
// + 1,065,353,216 = 13,950,255,104. From revision 2^21 the word reaches 2^53, where a double could
// lose low bits of the volume.
void decode(const Json& json, HelperVolumeBody& out) {
    const Json& o = requireObjectValue(json, "HelperVolumeBody");
    out.epoch = requireU64(o, "epoch");
    out.word = requireU64(o, "word");
}

void encode(JsonWriter& w, const HelperVolumeRequest& v) {
    w.beginObject();
    w.field("value", v.value);
    w.key("expected");
    encode(w, v.expected);
    w.endObject();
}

void decode(const Json& json, HelperVolumeRequest& out) {
    const Json& o = requireObjectValue(json, "HelperVolumeRequest");
    out.value = requireDouble(o, "value");
    decode(requireObject(o, "expected"), out.expected);
}

void encode(JsonWriter& w, const HelperControlReplyBody& v) {
    w.beginObject();
    // The phase travels as text, so reordering the enum leaves the wire form unchanged.
    w.field("phase", helperControlPhaseRawValue(v.phase));
    w.optionalField("code", v.code);
    if (v.noise) {
        w.key("noise");
        encode(w, *v.noise);
    }
    if (v.volume) {
        w.key("volume");
        encode(w, *v.volume);
    }
    w.endObject();
}

void decode(const Json& json, HelperControlReplyBody& out) {
    const Json& o = requireObjectValue(json, "HelperControlReplyBody");
    out.phase = requireEnum<HelperControlPhase>(o, "phase", helperControlPhaseFromRaw);
    out.code = optionalI32(o, "code");
    // Both optional records are reset first, so a reused reply cannot keep the noise or volume of
    // an earlier one.
    out.noise.reset();
    if (const Json* n = optionalMember(o, "noise")) decode(*n, out.noise.emplace());
    out.volume.reset();
    if (const Json* v = optionalMember(o, "volume")) decode(*v, out.volume.emplace());
}

void encode(JsonWriter& w, const HelperSelectionContinuation& v) {
    w.beginObject();
    w.field("originalRequest", v.originalRequest);
    w.optionalField("nodeID", v.nodeID);
    w.field("selectionEpoch", v.selectionEpoch);
    w.endObject();
}

// Unlike HelperSelectionBody, this record's rule accepts a selectionEpoch of 0.
void decode(const Json& json, HelperSelectionContinuation& out) {
    const Json& o = requireObjectValue(json, "HelperSelectionContinuation");
    out.originalRequest = requireU64(o, "originalRequest");
    out.nodeID = optionalUuid(o, "nodeID");
    out.selectionEpoch = requireU64(o, "selectionEpoch");
}

}  // namespace vl

namespace vl {


}  // namespace vl
