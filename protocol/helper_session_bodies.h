#pragma once
// Bodies that open, admit, run and end one helper session: start, measurement,
// grant, progress/ready, driver enrollment, monitoring visibility and the
// source-loss stop. Plain values; each rule is a Boolean predicate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperStartBody {
    Bytes configuration;
    Bytes configurationDigest;
    std::optional<bool> monitoringVisible;
};

struct HelperDriverEnrollment {
    std::uint32_t version = 0;
    std::uint32_t protocolVersion = 0;
    std::uint32_t peerPID = 0;
    std::uint32_t peerUID = 0;
    std::uint32_t maxOutputs = 0;
    std::uint32_t flags = 0;
    std::uint32_t maxChannels = 0;
    std::uint32_t pluginID = 0;
    std::uint64_t driverEpoch = 0;
    std::uint64_t regionBytes = 0;
    std::uint64_t mappedBytes = 0;

    static constexpr std::uint64_t kRegionBytes = 1'311'040;

    // Checked against the page size of this system.
    bool isSupportedCandidate() const;
    bool isSupported() const;
    // The same checks against a given page size.
    bool isSupportedCandidate(std::uint64_t pageSize) const;

    friend bool operator==(const HelperDriverEnrollment&, const HelperDriverEnrollment&) = default;
};

struct HelperMeasurementBody {
    Uuid nonce;
    std::uint64_t requiredBytes = 0;
    Bytes configurationDigest;
    std::string sourceUID;
    std::uint32_t sourceObjectID = 0;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    std::vector<std::uint32_t> bufferChannels;
    std::string layoutFingerprint;
    std::optional<HelperDriverEnrollment> driverCandidate;

    bool isValid() const;
};

struct HelperGrantBody {
    Uuid nonce;
    std::uint64_t bytes = 0;
    Bytes configurationDigest;
    std::optional<HelperDriverEnrollment> priorPoolPeer;
};

struct HelperProgressBody {
    std::uint64_t capturedFrames = 0;
    std::uint64_t acceptedFrames = 0;
    std::optional<bool> sourceAbsent;
    std::optional<bool> stageTelemetrySupported;

    // A `ready` body may carry stageTelemetrySupported only as true; a
    // `progress` body never carries it.
    bool hasValidCapability(HelperOperation operation) const;
};

struct HelperMonitoringVisibilityBody {
    bool visible = false;
    std::optional<Uuid> nodeID;

    static constexpr std::size_t kMaximumBodyBytes = 256;

    friend bool operator==(const HelperMonitoringVisibilityBody&, const HelperMonitoringVisibilityBody&) = default;
};

struct HelperSourceLossStop {
    std::uint32_t oldObjectID = 0;
    std::optional<std::uint32_t> newObjectID;
    std::uint64_t snapshotSerial = 0;
    std::uint64_t runtimeGeneration = 0;
    std::optional<bool> identityConflict;

    bool isValid(const HelperIdentity& identity) const;
};

// The largest audio storage a measurement may ask for or a grant may give.
inline constexpr std::uint64_t kHelperAudioStorageLimit = 67'108'864;

// Exactly 16 characters that the standard unsigned 64-bit base-16 parse accepts
// (hex digits of either case, optionally one leading "+", or "-" when every
// digit after it is 0).
bool helperLayoutFingerprintParses(const std::string& text);

// Reads a monitoringVisibility body strictly: at most 256 bytes, keys
// {visible} and optionally {nodeID}. Throws HelperFrameException.
HelperMonitoringVisibilityBody decodeMonitoringVisibilityBody(const Bytes& body);

}  // namespace vl

namespace vl {

void encode(JsonWriter& w, const HelperStartBody& value);
void encode(JsonWriter& w, const HelperDriverEnrollment& value);
void encode(JsonWriter& w, const HelperMeasurementBody& value);
void encode(JsonWriter& w, const HelperGrantBody& value);
void encode(JsonWriter& w, const HelperProgressBody& value);
void encode(JsonWriter& w, const HelperMonitoringVisibilityBody& value);
void encode(JsonWriter& w, const HelperSourceLossStop& value);
void decode(const Json& json, HelperStartBody& out);
void decode(const Json& json, HelperDriverEnrollment& out);
void decode(const Json& json, HelperMeasurementBody& out);
void decode(const Json& json, HelperGrantBody& out);
void decode(const Json& json, HelperProgressBody& out);
void decode(const Json& json, HelperMonitoringVisibilityBody& out);
void decode(const Json& json, HelperSourceLossStop& out);

}  // namespace vl
