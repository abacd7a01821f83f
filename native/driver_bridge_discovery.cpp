// Driver discovery and capability: finding the plug-in object, reading and checking
// its capabilities, and setting its configure and release properties.
#include <string>

#include "native/driver_bridge_internal.h"
#include "native/status.h"

namespace vlbridge {

// Reads and checks the driver's capabilities ('vltr').
bool capabilities(std::uint32_t driverObjectID, std::uint32_t& pid, std::uint32_t& uid, VLTransportDiagnostic* diag,
                  const char* outputUID) noexcept {
    // The property call and the dictionary may allocate and throw; the function is noexcept, so an
    // escaping exception would end the process instead of reading as a failed check.
    try {
        hal::PropertyValue v;
        const hal::PropertyQualifier q =
            outputUID != nullptr ? hal::PropertyQualifier::string(outputUID) : hal::PropertyQualifier::none();
        if (hal::halGetPropertyValue(driverObjectID, {kSelCapabilities, hal::kScopeGlobal, hal::kElementMain}, q, v) !=
            0)
            return false;
        // Defaults are set only once the property has been read, and each id is filled as soon as
        // it passes its own range. A false return can therefore leave the arguments untouched,
        // defaulted or partly filled, so callers use them only after true.
        pid = 0;
        uid = 0xFFFFFFFFu;
        const hal::Dictionary* d = v.asDictionary();
        if (d == nullptr) return false;
        const auto version = d->number("version");
        const auto p = d->number("pid");
        const auto u = d->number("uid");
        const auto maxOutputs = d->number("maxOutputs");
        const auto flags = d->number("flags");
        const auto maxChannels = d->number("maxChannels");
        // The pid must fit a positive signed 32-bit value, while the uid may use the full unsigned
        // range; both are checked in the wide type because the casts below would silently cut off
        // higher bits.
        const bool pidOK = p && *p >= 1 && *p <= 2147483647;
        const bool uidOK = u && *u >= 0 && *u <= 4294967295LL;
        if (pidOK) pid = static_cast<std::uint32_t>(*p);
        if (uidOK) uid = static_cast<std::uint32_t>(*u);
        // Every field must be present and match exactly: a driver reporting version 7, or 16
        // outputs, is refused rather than adapted to.
        if (!version || *version != 6 || !pidOK || !uidOK || !maxOutputs || *maxOutputs != 8 || !flags ||
            *flags != 7 || !maxChannels || *maxChannels != 8)
            return false;
        if (diag != nullptr) {
            const auto stage = d->number("stage");
            const auto err = d->number("errno");
            // The double cast keeps the low 32 bits and reads them as signed, so 4294967295
            // becomes -1; a missing key gives 0.
            diag->driverStage = stage ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*stage)) : 0;
            diag->driverError = err ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*err)) : 0;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::int32_t sendProperty(std::uint32_t driverObjectID, std::uint32_t selector, const hal::Dictionary& d) noexcept {
    try {
        return hal::halSetPropertyValue(driverObjectID, {selector, hal::kScopeGlobal, hal::kElementMain},
                                        hal::PropertyQualifier::none(), hal::PropertyValue::dictionary(d));
    } catch (...) {
        return hal::kAudioUnspecifiedError;
    }
}

std::int32_t releaseProperty(VLOutputContext* ctx, std::uint64_t epoch) noexcept {
    // Configure passes the epoch explicitly because, during its cleanup, ctx->session is still the
    // earlier session or null, not the one being released.
    if (epoch == 0) epoch = ctx->session != nullptr ? ctx->session->epoch : 0;
    try {
        hal::Dictionary d;
        d.set("outputUID", std::string(ctx->outputUID));
        d.set("epoch", static_cast<std::int64_t>(epoch));
        return sendProperty(ctx->driverObjectID, kSelRelease, d);
    } catch (...) {
        return hal::kAudioUnspecifiedError;
    }
}

}  // namespace vlbridge

using namespace vlbridge;

extern "C" {

std::uint32_t vl_driver_find() noexcept {
    try {
        std::uint32_t id = 0;
        std::uint32_t size = sizeof id;
        const std::int32_t st = hal::halGetPropertyData(
            hal::kSystemObject, {kSelTranslateBundle, hal::kScopeGlobal, hal::kElementMain},
            hal::PropertyQualifier::string("org.velmora.driver"), &size, &id);
        // The call updates size, so an id counts only when all four of its bytes were written; 0
        // means no driver was found.
        return st == 0 && size == sizeof id ? id : 0;
    } catch (...) {
        return 0;
    }
}

std::int32_t vl_driver_check_protocol(std::uint32_t driverObjectID) noexcept {
    std::uint32_t pid = 0, uid = 0;
    return capabilities(driverObjectID, pid, uid, nullptr, nullptr) ? 0 : vl::kVLStatusTransport;
}

std::int32_t vl_driver_get_capabilities(std::uint32_t driverObjectID, VLDriverCapabilities* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    *out = VLDriverCapabilities{};
    std::uint32_t pid = 0, uid = 0;
    // The capability check has already required these exact values, so the constants below equal
    // what the driver reported; on failure the caller keeps the zeroed struct.
    if (!capabilities(driverObjectID, pid, uid, nullptr, nullptr)) return vl::kVLStatusTransport;
    *out = VLDriverCapabilities{6, pid, uid, 8, 7, 8};
    return 0;
}

std::int32_t vl_driver_get_transport_identity(std::uint32_t driverObjectID, VLTransportIdentity* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    *out = VLTransportIdentity{};
    std::uint32_t pid = 0, uid = 0;
    if (!capabilities(driverObjectID, pid, uid, nullptr, nullptr)) return vl::kVLStatusTransport;
    *out = VLTransportIdentity{6, pid, uid};
    return 0;
}

}  // extern "C"
