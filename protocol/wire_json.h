#pragma once
// How every wire record is coded: as every record of the model (model/model_json.h),
// a record type T has two overloads in namespace vl,
//
//   void encode(platform::JsonWriter& w, const T& value);  // keys in field order,
//                                                          // absent optionals left out
//   void decode(const platform::Json& json, T& out);       // plain reader; throws
//                                                          // platform::JsonError
//
// and these helpers turn it into body bytes and back:
//
//   std::optional<Bytes> bytes = encodeRecord(body);            // nullopt: unwritable
//   std::optional<std::string> canon = encodeRecordSorted(body); // canonical form
//   T body = decodeRecord<T>(bytes);                            // throws JsonError
//   T body = decodeRecordValue<T>(json);                        // from a parsed value
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace vl {

using Bytes = std::vector<std::uint8_t>;

template <class T>
std::optional<std::string> encodeRecordText(const T& record,
                                            platform::JsonWriter::KeyOrder order = platform::JsonWriter::FieldOrder) {
    platform::JsonWriter w(order);
    encode(w, record);
    return w.finish();
}

template <class T>
std::optional<Bytes> encodeRecord(const T& record) {
    auto text = encodeRecordText(record);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

template <class T>
std::optional<std::string> encodeRecordSorted(const T& record) {
    return encodeRecordText(record, platform::JsonWriter::Sorted);
}

// The record decoded from an already parsed value; throws platform::JsonError.
template <class T>
T decodeRecordValue(const platform::Json& value) {
    T out{};
    decode(value, out);
    return out;
}

template <class T>
T decodeRecord(std::span<const std::uint8_t> bytes) {
    return decodeRecordValue<T>(platform::parseJson(bytes));
}
template <class T>
T decodeRecord(std::string_view text) {
    return decodeRecordValue<T>(platform::parseJson(text));
}

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vl
