#pragma once
// Small helpers for protocol and evidence tests: identities, UUIDs, byte
// strings, and the two checks every encoded body must pass (the helper's strict
// structural scan and the app's canonical comparison).
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/helper_wire_types.h"

namespace vltest {

inline vl::platform::Uuid uuidOf(std::string_view text) { return *vl::platform::Uuid::parse(text); }

inline vl::Bytes bytesOf(std::string_view s) { return vl::Bytes(s.begin(), s.end()); }
inline std::string textOf(const vl::Bytes& b) { return std::string(b.begin(), b.end()); }

inline vl::HelperIdentity sessionIdentity(std::uint32_t sourceObjectID = 57) {
    vl::HelperIdentity id;
    id.outputID = uuidOf("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    id.sourceUID = "BuiltInMicrophoneDevice";
    id.sourceObjectID = sourceObjectID;
    id.generation = 3;
    id.configRevision = 9;
    id.helperEpoch = uuidOf("0F8FAD5B-D9CB-469F-A165-70867728950E");
    return id;
}

// A string with quotes, backslash, slash, control characters and non-ASCII text.
inline std::string awkwardText() { return "Mic \"Ä\" \\ / \t\n\x01 \xE2\x80\xA8 \xF0\x9F\x8E\x99 end"; }

template <class T>
vl::Bytes encodedBytes(const T& value) {
    auto b = vl::helperEncodeBytes(value);
    if (!b) throw std::runtime_error("encode failed");
    return *b;
}

// The helper's strict scan accepts the text and the app's canonical
// comparison holds for the value decoded from it.
template <class T>
bool passesStrictAndCanonical(const vl::Bytes& data, int maximumArrayCount = 128) {
    try {
        vl::StrictJSONKeys::validate(data, maximumArrayCount);
    } catch (...) {
        return false;
    }
    T decoded = vl::helperDecodeBytes<T>(data);
    return vl::helperCanonicalMatches(data, decoded);
}

}  // namespace vltest
