#pragma once
// What the protocol's bodies and records share: byte data, UUIDs, the JSON
// coding conventions (encode/decode overloads, see model/model_json.h), the
// envelope and identity, and the model's signal values they carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model_json.h"
#include "model/noise_learning.h"
#include "model/noise_profile.h"
#include "model/signal_values.h"
#include "platform/json.h"
#include "platform/uuid.h"
#include "protocol/helper_envelope.h"
#include "protocol/helper_frame.h"
#include "protocol/strict_decoders.h"
#include "protocol/wire_json.h"

namespace vl {

using platform::Uuid;

// The JSON bytes of a record, or none when it cannot be encoded.
template <class T>
std::optional<Bytes> helperEncodeBytes(const T& value, JsonWriter::KeyOrder order = JsonWriter::FieldOrder) {
    auto text = encodeJSON(value, order);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

// Decodes a record from JSON bytes with the plain reader; throws platform::JsonError.
template <class T>
T helperDecodeBytes(const Bytes& data) {
    const Json root = platform::parseJson(std::span<const std::uint8_t>(data.data(), data.size()));
    T out{};
    decode(root, out);
    return out;
}

// The JSON of a failure snapshot, as fault and final bodies carry it.
inline std::optional<Bytes> helperEncodeSnapshot(const CaptureFailureSnapshot& snapshot) {
    return helperEncodeBytes(snapshot);
}

// True when `received` is exactly the JSON of `decoded` up to key order and
// white space: both are parsed and written again with sorted keys and must be
// byte-equal. Any failure of encoder, parser or writer gives false.
template <class T>
bool helperCanonicalMatches(const Bytes& received, const T& decoded) {
    try {
        auto encoded = encodeJSON(decoded);
        if (!encoded) return false;
        auto a = platform::tryParseJson(
            std::string_view(reinterpret_cast<const char*>(received.data()), received.size()));
        auto b = platform::tryParseJson(*encoded);
        if (!a || !b) return false;
        auto sa = platform::writeJson(*a, JsonWriter::Sorted);
        auto sb = platform::writeJson(*b, JsonWriter::Sorted);
        return sa && sb && *sa == *sb;
    } catch (...) {
        return false;
    }
}

}  // namespace vl
