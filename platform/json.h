#pragma once
// JSON for every wire and stored record.
//
// Writing: our own JsonWriter. Compact output, keys in the order they are written
// (or sorted by their UTF-8 bytes at every level with JsonWriter::Sorted), numbers in
// one fixed form (shortest digits that read back to the same value; whole values
// without ".0"; magnitudes below 0.0001 as 1e-05; "-0" for negative zero), "/"
// written as "\/", control characters as \b \f \n \r \t or \u00xx (lower-case hex).
// A non-finite double or a string that is not valid UTF-8 fails the whole encode.
//
//   JsonWriter w;                         // or JsonWriter w(JsonWriter::Sorted);
//   w.beginObject();
//   w.field("version", 1u);
//   w.key("identity"); encode(w, identity);          // nested record
//   w.optionalField("driverEpoch", env.driverEpoch); // left out when absent
//   w.bytesField("body", bodyBytes);                 // base64
//   w.uuidField("outputID", id);                     // upper case
//   w.endObject();
//   std::optional<std::string> text = w.finish();    // nullopt when the encode failed
//
// Reading: parseJson() on nlohmann-json with a bounded nesting depth, then checked
// accessors that throw JsonError naming the key:
//
//   const Json root = parseJson(bytes);               // throws JsonError
//   const Json& obj = requireObjectValue(root);
//   std::uint64_t id = requireU64(obj, "requestID");  // whole number within the type
//   std::optional<std::uint64_t> e = optionalU64(obj, "driverEpoch"); // null = absent
//   Uuid u = requireUuid(obj, "outputID");            // either case
//   Bytes b = requireBytes(obj, "body");              // strict base64
//   const Json& nested = requireObject(obj, "identity");
//   for (const Json& x : requireArray(obj, "powers")) float f = asFloat(x, "powers");
//
// Unknown keys are ignored by these readers; the strict protocol readers check key
// sets separately. Never call nlohmann's get<>() or dump() on a checked path: they
// truncate integers and write NaN as null.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uuid.h"

namespace vl::platform {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A decode failure; the message names the key or value that failed.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Number spellings used by the writer (exposed for tests and for text fields).
// Both return nullopt for NaN and infinities.
std::optional<std::string> formatJsonDouble(double value);
std::optional<std::string> formatJsonFloat(float value);

class JsonWriter {
public:
    enum KeyOrder { FieldOrder, Sorted };
    explicit JsonWriter(KeyOrder order = FieldOrder);

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& value(bool v);
    JsonWriter& value(std::string_view v);
    JsonWriter& value(const char* v) { return value(std::string_view(v)); }
    JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
    JsonWriter& value(double v);
    JsonWriter& value(float v);  // shortest digits that read back to the same float
    JsonWriter& value(const Uuid& v);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    JsonWriter& value(T v) {
        if constexpr (std::is_signed_v<T>) return writeSigned(static_cast<std::int64_t>(v));
        else return writeUnsigned(static_cast<std::uint64_t>(v));
    }
    JsonWriter& bytes(std::span<const std::uint8_t> data);  // base64 string
    // Writes an already parsed tree (objects follow this writer's key order).
    JsonWriter& tree(const Json& v);

    template <class T>
    JsonWriter& field(std::string_view name, const T& v) { key(name); return value(v); }
    template <class T>
    JsonWriter& optionalField(std::string_view name, const std::optional<T>& v) {
        if (v) field(name, *v);
        return *this;
    }
    JsonWriter& uuidField(std::string_view name, const Uuid& v) { return field(name, v); }
    JsonWriter& bytesField(std::string_view name, std::span<const std::uint8_t> data) {
        key(name);
        return bytes(data);
    }
    JsonWriter& optionalBytesField(std::string_view name, const std::optional<Bytes>& data) {
        if (data) bytesField(name, *data);
        return *this;
    }

    // Marks the encode as failed (for a record that finds one of its own values unwritable).
    void fail() { failed_ = true; }
    bool failed() const { return failed_; }
    // The text, or nullopt when anything failed or a container is still open.
    std::optional<std::string> finish();

private:
    struct Frame {
        bool object = false;
        std::size_t count = 0;
        std::string text;                                     // field order / arrays
        std::vector<std::pair<std::string, std::string>> members;  // sorted objects
        std::string pendingKey;
        bool haveKey = false;
    };
    JsonWriter& emit(std::string&& text);
    JsonWriter& writeSigned(std::int64_t v);
    JsonWriter& writeUnsigned(std::uint64_t v);

    KeyOrder order_;
    bool failed_ = false;
    bool done_ = false;
    std::vector<Frame> stack_;
    std::string result_;
};

// Appends `s` as a JSON string literal; false (nothing appended) when s is not UTF-8.
bool appendJsonString(std::string& out, std::string_view s);

// Serialises a parsed tree: nullopt for non-finite numbers, invalid strings or a tree
// nested deeper than kMaxJsonDepth.
std::optional<std::string> writeJson(const Json& v, JsonWriter::KeyOrder order = JsonWriter::FieldOrder);

// ---- reading ----

// Deepest nesting parseJson accepts; deeper input fails instead of using up the stack.
constexpr int kMaxJsonDepth = 512;

struct JsonParseOptions {
    bool allowFragments = false;  // false: the top level must be an object or an array
    int maxDepth = kMaxJsonDepth;
    // The plain reader lets the last of a repeated key win; false refuses a key that
    // appears twice in one object (also when spelled with other escapes).
    bool allowDuplicateKeys = true;
};
// Parses UTF-8 JSON text. Throws JsonError on bad syntax, invalid UTF-8, a lone
// surrogate escape, a byte order mark, a disallowed top level, nesting deeper than
// maxDepth, or a repeated key when allowDuplicateKeys is false.
Json parseJson(std::string_view text, JsonParseOptions options = {});
Json parseJson(std::span<const std::uint8_t> bytes, JsonParseOptions options = {});
std::optional<Json> tryParseJson(std::string_view text, JsonParseOptions options = {});

// Value-level conversions; `what` names the value in the error message.
const Json& requireObjectValue(const Json& v, std::string_view what = "value");
const Json& requireArrayValue(const Json& v, std::string_view what = "value");
std::string asString(const Json& v, std::string_view what = "value");
bool asBool(const Json& v, std::string_view what = "value");
std::uint64_t asU64(const Json& v, std::string_view what = "value");
std::uint32_t asU32(const Json& v, std::string_view what = "value");
std::uint16_t asU16(const Json& v, std::string_view what = "value");
std::uint8_t asU8(const Json& v, std::string_view what = "value");
std::int64_t asI64(const Json& v, std::string_view what = "value");
std::int32_t asI32(const Json& v, std::string_view what = "value");
double asDouble(const Json& v, std::string_view what = "value");  // finite
float asFloat(const Json& v, std::string_view what = "value");    // finite, within float range
Uuid asUuid(const Json& v, std::string_view what = "value");
Bytes asBytes(const Json& v, std::string_view what = "value");    // strict base64

// Object members. require*: the key must be present and not null. optional*: a
// missing key or null gives nullopt; a present value of the wrong type throws.
const Json& requireMember(const Json& obj, std::string_view key);
const Json* optionalMember(const Json& obj, std::string_view key);  // nullptr for missing/null

const Json& requireObject(const Json& obj, std::string_view key);
const Json& requireArray(const Json& obj, std::string_view key);
const Json* optionalObject(const Json& obj, std::string_view key);
const Json* optionalArray(const Json& obj, std::string_view key);

#define VL_JSON_ACCESSORS(Name, Type)                                              \
    Type require##Name(const Json& obj, std::string_view key);                     \
    std::optional<Type> optional##Name(const Json& obj, std::string_view key);
VL_JSON_ACCESSORS(String, std::string)
VL_JSON_ACCESSORS(Bool, bool)
VL_JSON_ACCESSORS(U64, std::uint64_t)
VL_JSON_ACCESSORS(U32, std::uint32_t)
VL_JSON_ACCESSORS(U16, std::uint16_t)
VL_JSON_ACCESSORS(U8, std::uint8_t)
VL_JSON_ACCESSORS(I64, std::int64_t)
VL_JSON_ACCESSORS(I32, std::int32_t)
VL_JSON_ACCESSORS(Double, double)
VL_JSON_ACCESSORS(Float, float)
VL_JSON_ACCESSORS(Uuid, Uuid)
VL_JSON_ACCESSORS(Bytes, Bytes)
#undef VL_JSON_ACCESSORS

// Enumerations with string raw values: `parse` maps a raw string to the case or
// nullopt; an unknown string throws.
template <class E, class Parse>
E requireEnum(const Json& obj, std::string_view key, Parse parse) {
    std::string raw = requireString(obj, key);
    std::optional<E> e = parse(raw);
    if (!e) throw JsonError("key '" + std::string(key) + "': unknown value \"" + raw + "\"");
    return *e;
}
template <class E, class Parse>
std::optional<E> optionalEnum(const Json& obj, std::string_view key, Parse parse) {
    if (!optionalMember(obj, key)) return std::nullopt;
    return requireEnum<E>(obj, key, parse);
}

// Every member of an array, converted by `convert(const Json&, std::string_view what)`.
template <class Convert>
auto requireArrayOf(const Json& obj, std::string_view key, Convert convert) {
    const Json& arr = requireArray(obj, key);
    std::vector<decltype(convert(arr, key))> out;
    out.reserve(arr.size());
    for (const Json& v : arr) out.push_back(convert(v, key));
    return out;
}

}  // namespace vl::platform
