#pragma once
// The body of a `fault` event and the evidence records that can ride in it:
// the driver's refusal of the output configuration, why the source could not
// be resolved, the pre-capture source fault and the same-source revalidation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperConfigRejection {
    std::uint32_t version = 0;
    std::uint32_t propertyAttempted = 0;
    std::uint32_t localFieldsPresent = 0;
    std::uint32_t served = 0;
    std::uint32_t attachedAtReturn = 0;
    std::uint32_t cleanupAttempted = 0;
    std::int32_t propertyStatus = 0;
    std::int32_t cleanupStatus = 0;

    bool validObservation() const;

    friend bool operator==(const HelperConfigRejection&, const HelperConfigRejection&) = default;
};

enum class HelperSourceResolutionReason : std::uint32_t {
    idsIncomplete = 1,
    inventoryIncomplete = 2,
    uidMissing = 3,
    uidAmbiguous = 4,
    notAlive = 5,
    ineligible = 6,
};

std::optional<HelperSourceResolutionReason> helperSourceResolutionReason(std::uint32_t raw);

namespace HelperSourceResolutionFlags {
inline constexpr std::uint32_t idsComplete = 1;
inline constexpr std::uint32_t complete = 2;
inline constexpr std::uint32_t expectedPresent = 4;
inline constexpr std::uint32_t expectedUIDMatches = 8;
inline constexpr std::uint32_t expectedAlive = 16;
inline constexpr std::uint32_t localAlive = 32;
inline constexpr std::uint32_t localEligible = 64;
inline constexpr std::uint32_t knownMask = 127;
}  // namespace HelperSourceResolutionFlags

struct HelperSourceResolutionDiagnostic {
    std::uint32_t version = 0;
    std::uint32_t reason = 0;
    std::uint32_t flags = 0;
    std::uint32_t expectedObjectID = 0;
    std::optional<std::uint32_t> localObjectID;
    std::uint32_t uidMatchCount = 0;

    bool isValid() const;

    friend bool operator==(const HelperSourceResolutionDiagnostic&, const HelperSourceResolutionDiagnostic&) = default;
};

// One device of a catalog snapshot, as the local source observation sees it.
struct HelperSourceObservationDevice {
    std::uint32_t objectID = 0;
    std::optional<std::string> uid;    // absent when the inventory could not read it
    std::optional<bool> alive;         // absent when there is no liveness entry
    bool eligibleInput = false;        // in the catalog of eligible input devices
};

// One snapshot of the device catalog.
struct HelperSourceObservationSnapshot {
    bool idsComplete = false;
    bool inventoryComplete = false;
    std::vector<HelperSourceObservationDevice> devices;
};

// The local source observation: why the identity's source cannot be used, or
// none when exactly one live, eligible device carries its UID.
std::optional<HelperSourceResolutionDiagnostic> helperObserveSource(const HelperIdentity& identity,
                                                                    const HelperSourceObservationSnapshot& snapshot);

struct HelperPreCaptureSourceUnavailable {
    std::uint32_t version = 0;
    Bytes configurationDigest;
    std::optional<HelperSourceResolutionDiagnostic> sourceResolution;

    bool isValid() const;

    friend bool operator==(const HelperPreCaptureSourceUnavailable&, const HelperPreCaptureSourceUnavailable&) = default;
};

struct HelperSameSourceRevalidation {
    std::uint32_t version = 0;
    Bytes configurationDigest;

    bool isValid() const;

    friend bool operator==(const HelperSameSourceRevalidation&, const HelperSameSourceRevalidation&) = default;
};

struct HelperFailureBody {
    std::string message;
    std::int32_t code = 0;
    std::int32_t stage = 0;
    std::optional<Bytes> snapshot;
    std::optional<HelperConfigRejection> configRejection;
    std::optional<HelperPreCaptureSourceUnavailable> preCaptureSourceUnavailable;
    std::optional<HelperSameSourceRevalidation> sameSourceRevalidation;

    friend bool operator==(const HelperFailureBody&, const HelperFailureBody&) = default;
};

// A fault sentence holds at most this many user-perceived characters.
inline constexpr std::size_t kHelperFaultMessageCharacters = 400;

// The first 400 extended grapheme clusters of a sentence, always valid UTF-8
// (invalid input bytes are replaced before counting).
std::string helperFaultMessage(std::string_view sentence);

// The ordinary fault: the message cut to 400 characters; with an encodable
// snapshot, that snapshot's JSON and its code and stage; the configuration
// rejection when the engine holds one.
HelperFailureBody helperOrdinaryFailureBody(std::string_view sentence, std::int32_t code, std::int32_t stage,
                                            const std::optional<CaptureFailureSnapshot>& latestSnapshot,
                                            const std::optional<HelperConfigRejection>& configRejection);

}  // namespace vl

namespace vl {

// The app refuses a fault message longer than this many UTF-8 bytes.
inline constexpr std::size_t kHelperFaultMessageBytes = 1'600;

void encode(JsonWriter& w, const HelperConfigRejection& value);
void encode(JsonWriter& w, const HelperSourceResolutionDiagnostic& value);
void encode(JsonWriter& w, const HelperPreCaptureSourceUnavailable& value);
void encode(JsonWriter& w, const HelperSameSourceRevalidation& value);
void encode(JsonWriter& w, const HelperFailureBody& value);
void decode(const Json& json, HelperConfigRejection& out);
void decode(const Json& json, HelperSourceResolutionDiagnostic& out);
void decode(const Json& json, HelperPreCaptureSourceUnavailable& out);
void decode(const Json& json, HelperSameSourceRevalidation& out);
void decode(const Json& json, HelperFailureBody& out);

}  // namespace vl
