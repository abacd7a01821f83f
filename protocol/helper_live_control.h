#pragma once
// Live-control bodies: what the app sends to steer a running helper and what the
// helper answers. Read with the plain decoder; every body has a byte limit
// (measured on its JSON, before base64) and a rule of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperParameterBody {
    Uuid nodeID;
    std::string key;
    double value = 0;

    // key 1 to 64 UTF-8 bytes, value finite.
    bool meetsBodyRules() const;
};

struct HelperSelectionBody {
    std::optional<Uuid> nodeID;
    std::uint64_t selectionEpoch = 0;
    std::optional<bool> monitoringVisible;  // absent counts as visible

    bool meetsBodyRules() const { return selectionEpoch != 0; }
};

struct HelperNoiseNodeBody {
    Uuid nodeID;

    bool meetsBodyRules() const { return true; }
};

struct HelperNoiseProfileBody {
    Uuid nodeID;
    std::optional<LearnedNoiseProfile> profile;  // absent clears the node's profile

    bool meetsBodyRules() const;
};

struct HelperNoiseReferenceMutationBody {
    Uuid nodeID;
    double offsetDB = 0;

    static constexpr double kMaximumMagnitudeDB = 90.0;
    bool meetsBodyRules() const;
};

// The driver's output-volume state on the wire: bits 63-32 of `word` hold the
// revision, bits 31-0 the bit pattern of the 32-bit float volume.
struct HelperVolumeBody {
    std::uint64_t epoch = 0;
    std::uint64_t word = 0;

    HelperVolumeBody() = default;
    HelperVolumeBody(std::uint64_t epoch, std::uint64_t word) : epoch(epoch), word(word) {}
    explicit HelperVolumeBody(const OutputVolumeState& state) : epoch(state.epoch), word(state.word) {}

    OutputVolumeState value() const { return OutputVolumeState{epoch, word}; }

    friend bool operator==(const HelperVolumeBody&, const HelperVolumeBody&) = default;
};

struct HelperVolumeRequest {
    double value = 0;
    HelperVolumeBody expected;

    // The volume to set, normalised (values at or below -96 dB become 0), when
    // `value` is 0 or a positive finite number at most 1 and `expected` is a
    // valid state of the given current epoch; none otherwise (a protocol
    // violation).
    std::optional<double> admittedValue(std::uint64_t currentEpoch) const;
    // The epoch-free part of the rule; admittedValue() decides.
    bool meetsBodyRules() const { return true; }
};

enum class HelperControlPhase { submitted, accepted, rejected, failed, unknown };

std::string_view helperControlPhaseRawValue(HelperControlPhase phase);
std::optional<HelperControlPhase> helperControlPhaseFromRaw(std::string_view raw);

struct HelperControlReplyBody {
    HelperControlPhase phase = HelperControlPhase::submitted;
    std::optional<std::int32_t> code;
    std::optional<NoiseLearningCapture> noise;
    std::optional<HelperVolumeBody> volume;
};

struct HelperSelectionContinuation {
    std::uint64_t originalRequest = 0;
    std::optional<Uuid> nodeID;
    std::uint64_t selectionEpoch = 0;

    bool meetsBodyRules() const { return true; }

    friend bool operator==(const HelperSelectionContinuation&, const HelperSelectionContinuation&) = default;
};

// Byte limits of live-control bodies.
inline constexpr std::size_t kHelperLiveControlBodyLimit = 4'096;
inline constexpr std::size_t kHelperNoiseProfileBodyLimit = 16'384;

// The limit for one operation's body: 16,384 for noiseProfile, else 4,096.
std::size_t helperLiveControlBodyLimit(HelperOperation operation);

void encode(JsonWriter& w, const HelperParameterBody& value);
void encode(JsonWriter& w, const HelperSelectionBody& value);
void encode(JsonWriter& w, const HelperNoiseNodeBody& value);
void encode(JsonWriter& w, const HelperNoiseProfileBody& value);
void encode(JsonWriter& w, const HelperNoiseReferenceMutationBody& value);
void encode(JsonWriter& w, const HelperVolumeBody& value);
void encode(JsonWriter& w, const HelperVolumeRequest& value);
void encode(JsonWriter& w, const HelperControlReplyBody& value);
void encode(JsonWriter& w, const HelperSelectionContinuation& value);
void decode(const Json& json, HelperParameterBody& out);
void decode(const Json& json, HelperSelectionBody& out);
void decode(const Json& json, HelperNoiseNodeBody& out);
void decode(const Json& json, HelperNoiseProfileBody& out);
void decode(const Json& json, HelperNoiseReferenceMutationBody& out);
void decode(const Json& json, HelperVolumeBody& out);
void decode(const Json& json, HelperVolumeRequest& out);
void decode(const Json& json, HelperControlReplyBody& out);
void decode(const Json& json, HelperSelectionContinuation& out);

// Reads a live control's body as the helper must: present, within the
// operation's byte limit (its JSON, before base64), decodable by the plain
// reader and meeting the record's own rule. None means a protocol violation.
template <class Body>
std::optional<Body> helperReadLiveControlBody(HelperOperation operation, const std::optional<Bytes>& body) {
    if (!body || body->size() > helperLiveControlBodyLimit(operation)) return std::nullopt;
    try {
        Body decoded = helperDecodeBytes<Body>(*body);
        if (!decoded.meetsBodyRules()) return std::nullopt;
        return decoded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vl
