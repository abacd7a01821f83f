#pragma once
// One control message between the app and a helper, and the session it belongs to.
//
//   HelperIdentity id{outputID, "uid", 42, generation, revision, helperEpoch};
//   HelperEnvelope env{HelperEnvelope::currentVersion, id, std::nullopt, requestID,
//                      HelperOperation::start, bodyBytes};
//   env.isValid();
//   std::optional<Bytes> json = encodeRecord(env);       // see protocol/wire_json.h
//   HelperEnvelope back = decodeRecord<HelperEnvelope>(*json);
//   helperOperationRawValue(HelperOperation::finalAck) == "finalAck"
//   helperOperationFromRawValue("finalAck") -> HelperOperation::finalAck
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/uuid.h"
#include "protocol/wire_json.h"

namespace vl {

using platform::Uuid;

// Declaration order is the tag; the raw value is the case name.
enum class HelperOperation : std::uint8_t {
    hello, start, measurement, grant, cancel, stop, final, finalAck, configBegin, configChunk,
    configCommit, configCancel, ready, fault, progress, driverEpoch, telemetry, parameter,
    selection, controlResult, continuationNeeded, selectionContinue, outputVolume,
    monitoringVisibility, noiseBegin, noiseCancel, noiseStatus, noiseProfile, noiseReference,
    takePrepare, takeCommit, takeActivate, takeStop, takeStatus, takeFinal,
};
constexpr int kHelperOperationCount = 35;

std::string_view helperOperationRawValue(HelperOperation op);
// Exact, case-sensitive match against the 35 names.
std::optional<HelperOperation> helperOperationFromRawValue(std::string_view raw);

// True when the two strings have identical UTF-8 bytes (no Unicode equivalence).
bool helperUIDBytesEqual(std::string_view a, std::string_view b);

struct HelperIdentity {
    Uuid outputID;
    std::string sourceUID;
    std::uint32_t sourceObjectID = 0;
    std::uint64_t generation = 0;
    std::uint64_t configRevision = 0;
    Uuid helperEpoch;

    static constexpr std::size_t maximumSourceUIDBytes = 1024;

    bool isValid() const;
    bool isAbsentOutput() const { return sourceObjectID == 0; }
    // sourceUID compares byte for byte.
    bool operator==(const HelperIdentity&) const = default;
};

struct HelperEnvelope {
    static constexpr std::uint32_t currentVersion = 1;  // the protocol version
    static constexpr std::size_t maximumBody = 49152;

    std::uint32_t version = currentVersion;
    HelperIdentity identity;
    std::optional<std::uint64_t> driverEpoch;
    std::uint64_t requestID = 0;
    HelperOperation operation = HelperOperation::hello;
    std::optional<Bytes> body;
    std::optional<std::uint64_t> eventSequence;

    HelperEnvelope() = default;
    HelperEnvelope(std::uint32_t version, HelperIdentity identity, std::optional<std::uint64_t> driverEpoch,
                   std::uint64_t requestID, HelperOperation operation, std::optional<Bytes> body,
                   std::optional<std::uint64_t> eventSequence = std::nullopt)
        : version(version), identity(std::move(identity)), driverEpoch(driverEpoch),
          requestID(requestID), operation(operation), body(std::move(body)), eventSequence(eventSequence) {}

    bool isValid() const;
    bool operator==(const HelperEnvelope&) const = default;
};

void encode(platform::JsonWriter& w, const HelperIdentity& value);
void encode(platform::JsonWriter& w, const HelperEnvelope& value);
void decode(const platform::Json& json, HelperIdentity& out);
void decode(const platform::Json& json, HelperEnvelope& out);

}  // namespace vl
