/*
 * Converts helper identities and envelopes to and from JSON and judges whether their values are
 * usable. These are separate steps: decode fills in the fields without calling isValid, so range
 * rules apply only once a caller asks for them. An envelope nests its identity through the
 * identity's own encode and decode, and its operation travels as a name looked up in one table.
 */
#include "protocol/helper_envelope.h"

#include <array>
#include <utility>

namespace vl {
namespace {

// The index is the enumerator's numeric value, so the order must follow HelperOperation exactly. A
// name left out would shift the later ones and leave an empty entry at the end, which an empty
// string would then match.
constexpr std::array<std::string_view, kHelperOperationCount> kOperationNames = {
    "hello", "start", "measurement", "grant", "cancel", "stop", "final", "finalAck", "configBegin",
    "configChunk", "configCommit", "configCancel", "ready", "fault", "progress", "driverEpoch",
    "telemetry", "parameter", "selection", "controlResult", "continuationNeeded", "selectionContinue",
    "outputVolume", "monitoringVisibility", "noiseBegin", "noiseCancel", "noiseStatus", "noiseProfile",
    "noiseReference", "takePrepare", "takeCommit", "takeActivate", "takeStop", "takeStatus", "takeFinal",
};

}  // namespace

std::string_view helperOperationRawValue(HelperOperation op) {
    return kOperationNames[static_cast<std::size_t>(op)];
}

std::optional<HelperOperation> helperOperationFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kOperationNames.size(); ++i)
        if (kOperationNames[i] == raw) return static_cast<HelperOperation>(i);
    return std::nullopt;
}

bool helperUIDBytesEqual(std::string_view a, std::string_view b) { return a == b; }

// sourceObjectID is not tested, since 0 is a legal value that isAbsentOutput reports. The UID
// limit counts bytes, not characters.
bool HelperIdentity::isValid() const {
    return !outputID.isNil() && !helperEpoch.isNil() && generation != 0 && configRevision != 0 &&
           !sourceUID.empty() && sourceUID.size() <= maximumSourceUIDBytes;
}

void encode(platform::JsonWriter& w, const HelperIdentity& value) {
    w.beginObject();
    w.uuidField("outputID", value.outputID);
    w.field("sourceUID", value.sourceUID);
    w.field("sourceObjectID", value.sourceObjectID);
    w.field("generation", value.generation);
    w.field("configRevision", value.configRevision);
    w.uuidField("helperEpoch", value.helperEpoch);
    w.endObject();
}

void decode(const platform::Json& v, HelperIdentity& out) {
    using namespace platform;
    requireObjectValue(v, "identity");
    // Filled in a local first, so an exception on a later field leaves out unchanged.
    HelperIdentity id;
    id.outputID = requireUuid(v, "outputID");
    id.sourceUID = requireString(v, "sourceUID");
    id.sourceObjectID = requireU32(v, "sourceObjectID");
    id.generation = requireU64(v, "generation");
    id.configRevision = requireU64(v, "configRevision");
    id.helperEpoch = requireUuid(v, "helperEpoch");
    out = std::move(id);
}

// driverEpoch and eventSequence may be absent, but a present 0 is refused. A body of 49,152 bytes
// passes and one more byte fails; a present but empty body passes.
bool HelperEnvelope::isValid() const {
    return version == currentVersion && identity.isValid() && requestID != 0 &&
           (!driverEpoch || *driverEpoch != 0) && (!eventSequence || *eventSequence != 0) &&
           (!body || body->size() <= maximumBody);
}

void encode(platform::JsonWriter& w, const HelperEnvelope& value) {
    w.beginObject();
    w.field("version", value.version);
    w.key("identity");
    encode(w, value.identity);
    w.optionalField("driverEpoch", value.driverEpoch);
    w.field("requestID", value.requestID);
    w.field("operation", helperOperationRawValue(value.operation));
    w.optionalBytesField("body", value.body);
    w.optionalField("eventSequence", value.eventSequence);
    w.endObject();
}

void decode(const platform::Json& v, HelperEnvelope& out) {
    using namespace platform;
    requireObjectValue(v, "envelope");
    HelperEnvelope e;
    e.version = requireU32(v, "version");
    decode(requireObject(v, "identity"), e.identity);
    e.driverEpoch = optionalU64(v, "driverEpoch");
    e.requestID = requireU64(v, "requestID");
    // The lookup function is handed over so that the wire name goes through the same table that
    // encode uses.
    e.operation = requireEnum<HelperOperation>(v, "operation", helperOperationFromRawValue);
    e.body = optionalBytes(v, "body");
    e.eventSequence = optionalU64(v, "eventSequence");
    out = std::move(e);
}

}  // namespace vl
