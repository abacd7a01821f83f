/*
 * Supplies a fixed sample envelope, its identity as JSON text, and helpers that frame and join
 * bytes. The identity is written out twice, as C++ values and as JSON, so a change to one must be
 * made in the other.
 */
#pragma once
// Envelopes and frames shared by the wire tests.
#include <algorithm>
#include <string>
#include <string_view>

#include "protocol/helper_frame.h"

namespace wiretest {

inline vl::HelperIdentity sampleIdentity() {
    return vl::HelperIdentity{*vl::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "BuiltInMicrophoneDevice", 73,
                              5, 9, *vl::Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9")};
}

inline vl::HelperEnvelope sampleEnvelope(std::uint64_t requestID = 7) {
    return vl::HelperEnvelope(vl::HelperEnvelope::currentVersion, sampleIdentity(), std::nullopt, requestID,
                              vl::HelperOperation::start, vl::Bytes{'{', '}'});
}

// The compact JSON of sampleEnvelope() with a placeholder-free field order.
inline std::string identityJson(std::string_view outputID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") {
    // `outputID` is pasted in without escaping, so the caller decides whether the result is valid
    // JSON.
    return std::string(R"({"outputID":")") + std::string(outputID) +
           R"(","sourceUID":"BuiltInMicrophoneDevice","sourceObjectID":73,"generation":5,"configRevision":9,"helperEpoch":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})";
}

// The four-byte prefix is big-endian and counts the payload alone: 300 bytes give 00 00 01 2C and
// a frame of 304. An empty payload gives four zero bytes.
inline vl::Bytes frameOf(std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    vl::Bytes f(payload.size() + 4);
    f[0] = static_cast<std::uint8_t>(n >> 24);
    f[1] = static_cast<std::uint8_t>(n >> 16);
    f[2] = static_cast<std::uint8_t>(n >> 8);
    f[3] = static_cast<std::uint8_t>(n);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

inline vl::Bytes concat(std::initializer_list<vl::Bytes> parts) {
    vl::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The error a call throws, or nullopt when it returns normally.
template <class F>
std::optional<vl::HelperFrameError> errorOf(F&& f) {
    // Other exception types pass through to the caller.
    try {
        f();
    } catch (const vl::HelperFrameException& e) {
        return e.error;
    }
    return std::nullopt;
}

}  // namespace wiretest
