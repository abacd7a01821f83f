#pragma once
// JSON coding of the model's records, on the platform's writer and checked readers.
//
// Every record type T of the model has two overloads in namespace vl:
//   void encode(platform::JsonWriter& w, const T& value);   // one JSON value
//   void decode(const platform::Json& json, T& out);        // throws platform::JsonError
// and the byte-level helpers below:
//   std::optional<std::string> text = vl::encodeJSON(profile);     // nullopt: encode failed
//   auto p = vl::decodeJSON<vl::LearnedNoiseProfile>(text);        // throws platform::JsonError
// Records nest by calling encode/decode of the inner record. Writers keep field
// order; pass JsonWriter::Sorted for canonical (hashed or compared) text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace vl {

using platform::Json;
using platform::JsonError;
using platform::JsonWriter;

template <class T>
std::optional<std::string> encodeJSON(const T& value, JsonWriter::KeyOrder order = JsonWriter::FieldOrder) {
    JsonWriter w(order);
    encode(w, value);
    return w.finish();
}

template <class T>
T decodeJSON(std::string_view text) {
    const Json root = platform::parseJson(text);
    T out{};
    decode(root, out);
    return out;
}

}  // namespace vl
