/*
 * Builds and checks the records that explain a fault, and carries them to and from JSON. A source
 * lookup runs through helperObserveSource, which folds one device snapshot into flags, a capped
 * match count and a single reason; isValid later tests those same relations on a finished record.
 * The ordinary fault is put together from a sentence cut to two size limits, a code and stage, and
 * an optional snapshot and rejection. Decoding reads fields by name and type but never runs the
 * validity checks, so a receiver has to call them itself. The functions share no mutable state.
 */
#include "protocol/helper_fault_evidence.h"

#include "native/status.h"
#include "platform/os_status.h"
#include "platform/unicode.h"

namespace vl {

namespace F = HelperSourceResolutionFlags;

// Accepts one narrow shape: the property was attempted with the local fields present, it failed
// with one of two statuses, and the cleanup status is 0, even if no cleanup was attempted. The
// yes/no fields are 32-bit numbers, so they are held to 0 or 1 here. A default-constructed record
// fails on its version.
bool HelperConfigRejection::validObservation() const {
    return version == 1 && propertyAttempted == 1 && localFieldsPresent == 1 && served <= 1 && attachedAtReturn <= 1 &&
           cleanupAttempted <= 1 &&
           (propertyStatus == platform::kAudioIllegalOperationError || propertyStatus == kVLStatusTransport) &&
           cleanupStatus == 0;
}

std::optional<HelperSourceResolutionReason> helperSourceResolutionReason(std::uint32_t raw) {
    // The range test must come before the cast, which would turn any number into an enum value: 0
    // and 7 give none. A new reason also needs the range and the switch in isValid extended.
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<HelperSourceResolutionReason>(raw);
}

// Tests the fields against each other, not just one by one, so that a record whose parts could not
// describe the same snapshot is refused.
bool HelperSourceResolutionDiagnostic::isValid() const {
    auto has = [this](std::uint32_t bit) { return (flags & bit) != 0; };
    if (version != 1 || reason < 1 || reason > 6) return false;
    // The seven flags fill bits 1 to 64 without a gap, and 127 is their sum, so a plain comparison
    // catches every unknown bit. A mask with a gap would need a bit test instead.
    if (flags > F::knownMask || expectedObjectID == 0 || uidMatchCount > 2) return false;
    // The local ID names the one device that carries the UID. With 0 matches there is none to
    // name, and a count of 2 stands for two or more, so neither may carry an ID.
    if (localObjectID.has_value() != (uidMatchCount == 1)) return false;
    if (localObjectID && *localObjectID == 0) return false;
    if (has(F::complete) && !has(F::idsComplete)) return false;
    // Nothing can be said about the expected object's UID or liveness unless the object was found.
    if ((has(F::expectedUIDMatches) || has(F::expectedAlive)) && !has(F::expectedPresent)) return false;
    if (!localObjectID && (has(F::localAlive) || has(F::localEligible))) return false;
    if (has(F::localEligible) && !has(F::localAlive)) return false;
    if (has(F::expectedUIDMatches) && uidMatchCount == 0) return false;
    if (uidMatchCount == 1) {
        // With one match, the expected object's UID matches exactly when that match
        // is the expected object itself; both ways round.
        const bool localIsExpected = localObjectID && *localObjectID == expectedObjectID;
        if (has(F::expectedUIDMatches) != localIsExpected) return false;
        if (localIsExpected) {
            if (!has(F::expectedPresent)) return false;
            // Both flags describe the same device here, so they cannot differ.
            if (has(F::expectedAlive) != has(F::localAlive)) return false;
        }
    }
    const bool ids = has(F::idsComplete), all = has(F::complete);
    // The reasons form a ladder: each case requires that the earlier ones do not apply. Say object
    // 7 is expected and listed, but only a dead object 9 carries the UID, with both lists
    // complete: flags are 1 + 2 + 4 = 7, the count is 1, the local ID is 9, and reason 5 holds.
    switch (reason) {
    case 1: return !ids;
    case 2: return ids && !all;
    case 3: return ids && all && uidMatchCount == 0;
    case 4: return ids && all && uidMatchCount == 2;
    case 5: return ids && all && !has(F::localAlive) && uidMatchCount == 1;
    case 6: return ids && all && has(F::localAlive) && !has(F::localEligible) && uidMatchCount == 1;
    }
    return false;
}

// Follows two devices in one pass: the one with the identity's object ID and the one with its UID,
// which need not be the same. If the identity says object 7 with UID A, and a complete snapshot
// has 7 with UID B and a live, eligible 9 with UID A, the result is none, because the UID decides
// and not the object ID.
std::optional<HelperSourceResolutionDiagnostic> helperObserveSource(const HelperIdentity& identity,
                                                                    const HelperSourceObservationSnapshot& snapshot) {
    HelperSourceResolutionDiagnostic d;
    d.version = 1;
    d.expectedObjectID = identity.sourceObjectID;

    std::uint32_t matches = 0;
    // Both pointers look into the snapshot's vector and are used only during this call.
    const HelperSourceObservationDevice* single = nullptr;
    const HelperSourceObservationDevice* expected = nullptr;
    for (const auto& device : snapshot.devices) {
        // If an object ID is listed twice, the first entry is kept.
        if (device.objectID == identity.sourceObjectID && !expected) expected = &device;
        if (device.uid && helperUIDBytesEqual(*device.uid, identity.sourceUID)) {
            ++matches;
            // Overwritten on each match, so it means something only when the final count is 1. The
            // code below tests the count before it reads through the pointer.
            single = &device;
        }
    }
    // Five matches are reported as 2, the largest count isValid accepts.
    d.uidMatchCount = matches > 2 ? 2 : matches;
    if (matches == 1) d.localObjectID = single->objectID;

    if (snapshot.idsComplete) d.flags |= F::idsComplete;
    if (snapshot.inventoryComplete) d.flags |= F::complete;
    if (expected) {
        d.flags |= F::expectedPresent;
        if (expected->uid && helperUIDBytesEqual(*expected->uid, identity.sourceUID)) d.flags |= F::expectedUIDMatches;
        // Unknown liveness counts as not alive.
        if (expected->alive.value_or(false)) d.flags |= F::expectedAlive;
    }
    const bool singleAlive = matches == 1 && single->alive.value_or(false);
    if (singleAlive) d.flags |= F::localAlive;
    if (matches == 1 && single->eligibleInput) d.flags |= F::localEligible;

    using R = HelperSourceResolutionReason;
    R reason;
    // Incomplete lists are tested first, since a count taken from a partial list proves neither a
    // missing nor a unique UID. The order must stay in step with the cases in isValid.
    if (!snapshot.idsComplete) reason = R::idsIncomplete;
    else if (!snapshot.inventoryComplete) reason = R::inventoryIncomplete;
    else if (matches == 0) reason = R::uidMissing;
    else if (matches > 1) reason = R::uidAmbiguous;
    else if (!singleAlive) reason = R::notAlive;
    else if (!single->eligibleInput) reason = R::ineligible;
    else return std::nullopt;  // a live, eligible single match is no failure
    d.reason = static_cast<std::uint32_t>(reason);
    return d;
}

// The resolution may be absent, but one that is present must pass its own check. The digest is
// tested for length only.
bool HelperPreCaptureSourceUnavailable::isValid() const {
    return version == 1 && configurationDigest.size() == 32 && (!sourceResolution || sourceResolution->isValid());
}

bool HelperSameSourceRevalidation::isValid() const { return version == 1 && configurationDigest.size() == 32; }

// Leaves the pre-capture and same-source records empty; this function fills in only the
// configuration rejection, which it copies unchecked.
HelperFailureBody helperOrdinaryFailureBody(std::string_view sentence, std::int32_t code, std::int32_t stage,
                                            const std::optional<CaptureFailureSnapshot>& latestSnapshot,
                                            const std::optional<HelperConfigRejection>& configRejection) {
    HelperFailureBody body;
    body.message = helperFaultMessage(sentence);
    body.code = code;
    body.stage = stage;
    if (latestSnapshot) {
        // Snapshot, code and stage are replaced together, so the numbers describe the same failure
        // as the JSON. If encoding yields nothing, the caller's code and stage stand.
        if (auto json = helperEncodeSnapshot(*latestSnapshot)) {
            body.snapshot = std::move(json);
            body.code = latestSnapshot->code;
            body.stage = latestSnapshot->stage;
        }
    }
    body.configRejection = configRejection;
    return body;
}

}  // namespace vl

// MARK: Fault sentence

namespace vl {

namespace {

// Invalid byte sequences become U+FFFD so that the cut can count characters.
std::string repairedUtf8(std::string_view s) {
    if (platform::isValidUtf8(s)) return std::string(s);
    std::string out;
    // The reserve is only a hint: a bad byte grows from one to three, so 8 spare bytes cover four
    // of them, and the string grows by itself beyond that.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = platform::utf8SequenceLength(s, i);
        // A length of 0 marks a byte that starts no valid sequence. Skipping just that byte keeps
        // the loop moving and saves the valid text after it: a, FF, b becomes five bytes.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

// Applies the character limit first and searches for a shorter prefix only when the byte limit is
// still exceeded, so a sentence of ordinary length costs a single cut.
std::string helperFaultMessage(std::string_view sentence) {
    const std::string text = repairedUtf8(sentence);
    std::string cut = platform::prefixGraphemes(text, kHelperFaultMessageCharacters).value_or(std::string());
    if (cut.size() <= kHelperFaultMessageBytes) return cut;
    // Within 400 characters but over the app's byte limit (characters of many
    // code points): keep the most whole characters that fit.
    std::size_t low = 0, high = kHelperFaultMessageCharacters;
    std::string best;
    // Throughout the search a prefix of low characters fits, and counts above high are known not
    // to. This relies on a longer prefix never taking fewer bytes. Starting from 400, it ends
    // after at most nine rounds.
    while (low < high) {
        // Rounding up is what lets the loop end: with low 3 and high 4, rounding down would give 3
        // again and low would never move.
        const std::size_t mid = (low + high + 1) / 2;
        std::string candidate = platform::prefixGraphemes(text, mid).value_or(std::string());
        if (candidate.size() <= kHelperFaultMessageBytes) {
            low = mid;
            // Set together with low, so it holds the longest prefix found to fit and needs no
            // further cut after the loop.
            best = std::move(candidate);
        } else {
            high = mid - 1;
        }
    }
    if (!best.empty()) return best;
    // A single character longer than the limit: cut it on a code point boundary.
    std::size_t end = 0;
    while (end < cut.size()) {
        std::size_t n = platform::utf8SequenceLength(cut, end);
        // Stops before a code point that would cross the limit: at 1,598 bytes a four-byte one
        // would reach 1,602, so the cut stays at 1,598.
        if (n == 0 || end + n > kHelperFaultMessageBytes) break;
        end += n;
    }
    return cut.substr(0, end);
}

// MARK: JSON

using namespace platform;

// The key strings are the wire format and must match those in decode. Values are written as they
// stand, without a call to validObservation.
void encode(JsonWriter& w, const HelperConfigRejection& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("propertyAttempted", v.propertyAttempted);
    w.field("localFieldsPresent", v.localFieldsPresent);
    w.field("served", v.served);
    w.field("attachedAtReturn", v.attachedAtReturn);
    w.field("cleanupAttempted", v.cleanupAttempted);
    w.field("propertyStatus", v.propertyStatus);
    w.field("cleanupStatus", v.cleanupStatus);
    w.endObject();
}

// Checks no ranges: a served value of 5 is stored here and refused only by validObservation.
void decode(const Json& json, HelperConfigRejection& out) {
    const Json& o = requireObjectValue(json, "HelperConfigRejection");
    out.version = requireU32(o, "version");
    out.propertyAttempted = requireU32(o, "propertyAttempted");
    out.localFieldsPresent = requireU32(o, "localFieldsPresent");
    out.served = requireU32(o, "served");
    out.attachedAtReturn = requireU32(o, "attachedAtReturn");
    out.cleanupAttempted = requireU32(o, "cleanupAttempted");
    out.propertyStatus = requireI32(o, "propertyStatus");
    out.cleanupStatus = requireI32(o, "cleanupStatus");
}

void encode(JsonWriter& w, const HelperSourceResolutionDiagnostic& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("reason", v.reason);
    w.field("flags", v.flags);
    w.field("expectedObjectID", v.expectedObjectID);
    w.optionalField("localObjectID", v.localObjectID);
    w.field("uidMatchCount", v.uidMatchCount);
    w.endObject();
}

void decode(const Json& json, HelperSourceResolutionDiagnostic& out) {
    const Json& o = requireObjectValue(json, "HelperSourceResolutionDiagnostic");
    out.version = requireU32(o, "version");
    out.reason = requireU32(o, "reason");
    out.flags = requireU32(o, "flags");
    out.expectedObjectID = requireU32(o, "expectedObjectID");
    // Read as an optional so that a missing ID stays distinct from 0, which isValid refuses.
    out.localObjectID = optionalU32(o, "localObjectID");
    out.uidMatchCount = requireU32(o, "uidMatchCount");
}

void encode(JsonWriter& w, const HelperPreCaptureSourceUnavailable& v) {
    w.beginObject();
    w.field("version", v.version);
    w.bytesField("configurationDigest", v.configurationDigest);
    // Without a resolution the key is left out altogether.
    if (v.sourceResolution) {
        w.key("sourceResolution");
        encode(w, *v.sourceResolution);
    }
    w.endObject();
}

void decode(const Json& json, HelperPreCaptureSourceUnavailable& out) {
    const Json& o = requireObjectValue(json, "HelperPreCaptureSourceUnavailable");
    out.version = requireU32(o, "version");
    out.configurationDigest = requireBytes(o, "configurationDigest");
    // Cleared first, so that a reused output object does not keep a resolution the new JSON lacks.
    out.sourceResolution.reset();
    if (const Json* r = optionalMember(o, "sourceResolution")) decode(*r, out.sourceResolution.emplace());
}

void encode(JsonWriter& w, const HelperSameSourceRevalidation& v) {
    w.beginObject();
    w.field("version", v.version);
    w.bytesField("configurationDigest", v.configurationDigest);
    w.endObject();
}

void decode(const Json& json, HelperSameSourceRevalidation& out) {
    const Json& o = requireObjectValue(json, "HelperSameSourceRevalidation");
    out.version = requireU32(o, "version");
    out.configurationDigest = requireBytes(o, "configurationDigest");
}

void encode(JsonWriter& w, const HelperFailureBody& v) {
    w.beginObject();
    w.field("message", v.message);
    w.field("code", v.code);
    w.field("stage", v.stage);
    // The snapshot is already encoded JSON and goes out through the bytes writer, not as a nested
    // object.
    w.optionalBytesField("snapshot", v.snapshot);
    if (v.configRejection) {
        w.key("configRejection");
        encode(w, *v.configRejection);
    }
    if (v.preCaptureSourceUnavailable) {
        w.key("preCaptureSourceUnavailable");
        encode(w, *v.preCaptureSourceUnavailable);
    }
    if (v.sameSourceRevalidation) {
        w.key("sameSourceRevalidation");
        encode(w, *v.sameSourceRevalidation);
    }
    w.endObject();
}

// Each evidence record is reset before its key is looked up, and a found one is decoded in place
// into a fresh default value. Nothing here limits how many of the three may appear together.
void decode(const Json& json, HelperFailureBody& out) {
    const Json& o = requireObjectValue(json, "HelperFailureBody");
    out.message = requireString(o, "message");
    out.code = requireI32(o, "code");
    out.stage = requireI32(o, "stage");
    out.snapshot = optionalBytes(o, "snapshot");
    out.configRejection.reset();
    if (const Json* c = optionalMember(o, "configRejection")) decode(*c, out.configRejection.emplace());
    out.preCaptureSourceUnavailable.reset();
    if (const Json* p = optionalMember(o, "preCaptureSourceUnavailable"))
        decode(*p, out.preCaptureSourceUnavailable.emplace());
    out.sameSourceRevalidation.reset();
    if (const Json* s = optionalMember(o, "sameSourceRevalidation")) decode(*s, out.sameSourceRevalidation.emplace());
}

}  // namespace vl

namespace vl {


}  // namespace vl
