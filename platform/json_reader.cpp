/*
 * Turns JSON text into a Json tree and reads typed values out of it, reporting bad input by
 * throwing JsonError. parseJson checks the raw text, then lets the library's parser send events to
 * BoundedDomSax, which hangs each value on the tree being built; tryParseJson turns the exception
 * into nullopt. Callers then look members up by key: requireMember or optionalMember finds the
 * value, a converter checks its type and range, and the error message carries the quoted key. The
 * integer converters share wholeNumber and integerOf, so one set of rules decides what counts as
 * an integer.
 */
#include <cmath>
#include <limits>

#include "platform/base64.h"
#include "platform/json.h"

namespace vl::platform {
namespace {

// Builds the tree from nlohmann's SAX events (its parser is iterative), refusing
// nesting deeper than the limit before it is built, so every recursive walk over the
// tree stays shallow; on request it refuses a key that appears twice in one object.
class BoundedDomSax {
public:
    BoundedDomSax(Json& root, int maxDepth, bool allowDuplicateKeys)
        : root_(root), maxDepth_(maxDepth), allowDuplicateKeys_(allowDuplicateKeys) {}
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // False from a callback stops the parse. add returns the address of the stored value, so these
    // comparisons give true.
    bool null() { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return add(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const string_t&) { return add(Json(v)) != nullptr; }
    bool string(string_t& v) { return add(Json(std::move(v))) != nullptr; }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return enter(Json::value_t::object); }
    bool start_array(std::size_t) { return enter(Json::value_t::array); }
    bool end_object() { stack_.pop_back(); return true; }
    bool end_array() { stack_.pop_back(); return true; }
    // Inserts the member with a null placeholder and leaves its address in member_, where the next
    // value lands. With duplicates allowed, emplace keeps the existing entry and the later value
    // overwrites it: {"a":1,"a":2} yields 2.
    bool key(string_t& k) {
        auto& obj = stack_.back()->get_ref<Json::object_t&>();
        auto [it, inserted] = obj.emplace(std::move(k), nullptr);
        if (!inserted && !allowDuplicateKeys_) {
            problem_ = "duplicate key \"" + it->first + "\"";
            return false;
        }
        member_ = &it->second;
        return true;
    }
    // A template because the parser reports syntax errors and out-of-range numbers as different
    // exception types.
    template <class E>
    bool parse_error(std::size_t, const std::string&, const E& ex) {
        problem_ = ex.what();
        return false;
    }
    const std::string& problem() const { return problem_; }

private:
    // Puts v where the parse stands: the root when no container is open, the end of the innermost
    // array, or the member that key prepared. The returned address is what enter pushes for a new
    // container.
    Json* add(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            auto& arr = parent->get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    // The check comes before the container is added, so with maxDepth_ 2 the text [[1]] passes and
    // [[[ stops at the third bracket. A limit of 0 refuses even a top-level [].
    bool enter(Json::value_t type) {
        if (static_cast<int>(stack_.size()) >= maxDepth_) {
            problem_ = "JSON nested too deeply";
            return false;
        }
        // add runs before the push, so it still sees the parent as the innermost container.
        stack_.push_back(add(Json(type)));
        return true;
    }
    Json& root_;
    int maxDepth_;
    bool allowDuplicateKeys_;
    // Open containers, outermost first. The pointers into arrays hold because an array gets new
    // elements only while it is innermost, so it can't reallocate while one of its elements is on
    // the stack.
    std::vector<Json*> stack_;
    // Nested objects overwrite this, which does no harm: the outer object's next value is preceded
    // by its own key event.
    Json* member_ = nullptr;
    std::string problem_;
};

// Being noreturn, it lets callers end a branch here without a return value or with a variable
// still unset.
[[noreturn]] void fail(std::string_view what, std::string_view problem) {
    throw JsonError(std::string(what) + ": " + std::string(problem));
}

// Sign and magnitude are kept apart so that one type covers both -2^63 and 2^64-1.
struct Whole {
    bool negative;
    std::uint64_t magnitude;
};

// A whole number, exact for integer tokens; a token written with a fraction or an
// exponent counts only when it is whole and within +-2^53, where doubles are exact.
Whole wholeNumber(const Json& v, std::string_view what) {
    // Must come before the is_number_integer test, which is true for unsigned values as well.
    if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i >= 0) return {false, static_cast<std::uint64_t>(i)};
        // Negating the lowest int64 directly would overflow. Adding 1 first gives
        // -9223372036854775807, which negates cleanly, and the last 1 is added back in unsigned
        // arithmetic to reach 9223372036854775808.
        return {true, static_cast<std::uint64_t>(-(i + 1)) + 1};
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 1e3 passes as 1000, while 1.5 and 1e16 are refused. The bound also keeps the cast to
        // uint64 below within range.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9007199254740992.0)
            fail(what, "expected a whole number");
        return {d < 0, static_cast<std::uint64_t>(std::fabs(d))};
    }
    fail(what, "expected a number");
}

// Narrows the exact value to T and throws instead of wrapping: 256 fails for uint8, and so does -1
// for an unsigned type.
template <class T>
T integerOf(const Json& v, std::string_view what) {
    Whole w = wholeNumber(v, what);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if constexpr (std::is_unsigned_v<T>) {
        if ((w.negative && w.magnitude != 0) || w.magnitude > max) fail(what, "number out of range");
        return static_cast<T>(w.magnitude);
    } else {
        if (!w.negative) {
            if (w.magnitude > max) fail(what, "number out of range");
            return static_cast<T>(w.magnitude);
        }
        // A signed type reaches one further below zero than above: int32 accepts magnitude
        // 2147483648 here, but only 2147483647 when positive.
        if (w.magnitude > max + 1) fail(what, "number out of range");
        if (w.magnitude == 0) return 0;
        // Subtracting 1 before the negation keeps the magnitude within int64: for -2147483648 it
        // computes -2147483647 - 1. A zero magnitude would wrap at that subtraction, hence the
        // return above.
        return static_cast<T>(-static_cast<std::int64_t>(w.magnitude - 1) - 1);
    }
}

std::string quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

}  // namespace

Json parseJson(std::string_view text, JsonParseOptions options) {
    // nlohmann skips a leading byte order mark; JSON text has none, so refuse it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") throw JsonError("invalid JSON: byte order mark");
    // nlohmann takes a NUL byte for the end of input and would ignore what follows;
    // JSON text never holds one (not even inside a string), so refuse it.
    if (text.find('\0') != std::string_view::npos) throw JsonError("invalid JSON: NUL byte");
    Json root;
    BoundedDomSax sax(root, options.maxDepth, options.allowDuplicateKeys);
    // The two flags make the parser demand that the whole input is one JSON value, so trailing
    // text is an error, and refuse comments.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                              true, false);
    // root may be half built at this point; throwing keeps it from the caller.
    if (!ok) throw JsonError("invalid JSON: " + sax.problem());
    // Without allowFragments, a bare value such as 5 or "x" is refused although it parsed.
    if (!options.allowFragments && !root.is_object() && !root.is_array())
        throw JsonError("invalid JSON: top level is not an object or an array");
    return root;
}

Json parseJson(std::span<const std::uint8_t> bytes, JsonParseOptions options) {
    return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     options);
}

// Only JsonError becomes nullopt; anything else, such as running out of memory, still propagates.
std::optional<Json> tryParseJson(std::string_view text, JsonParseOptions options) {
    try {
        return parseJson(text, options);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

const Json& requireObjectValue(const Json& v, std::string_view what) {
    if (!v.is_object()) fail(what, "expected an object");
    return v;
}
const Json& requireArrayValue(const Json& v, std::string_view what) {
    if (!v.is_array()) fail(what, "expected an array");
    return v;
}
std::string asString(const Json& v, std::string_view what) {
    if (!v.is_string()) fail(what, "expected a string");
    return v.get_ref<const std::string&>();
}
// No coercion: 0, 1 and "true" are refused.
bool asBool(const Json& v, std::string_view what) {
    if (!v.is_boolean()) fail(what, "expected a Boolean");
    return v.get<bool>();
}
std::uint64_t asU64(const Json& v, std::string_view what) { return integerOf<std::uint64_t>(v, what); }
std::uint32_t asU32(const Json& v, std::string_view what) { return integerOf<std::uint32_t>(v, what); }
std::uint16_t asU16(const Json& v, std::string_view what) { return integerOf<std::uint16_t>(v, what); }
std::uint8_t asU8(const Json& v, std::string_view what) { return integerOf<std::uint8_t>(v, what); }
std::int64_t asI64(const Json& v, std::string_view what) { return integerOf<std::int64_t>(v, what); }
std::int32_t asI32(const Json& v, std::string_view what) { return integerOf<std::int32_t>(v, what); }

// Accepts integer tokens too, so 3 reads as 3.0. Integers beyond 2^53 may round: 9007199254740993
// becomes 9007199254740992.
double asDouble(const Json& v, std::string_view what) {
    double d;
    if (v.is_number_unsigned()) d = static_cast<double>(v.get<std::uint64_t>());
    else if (v.is_number_integer()) d = static_cast<double>(v.get<std::int64_t>());
    else if (v.is_number_float()) d = v.get<double>();
    else fail(what, "expected a number");
    if (!std::isfinite(d)) fail(what, "number out of range");
    return d;
}

float asFloat(const Json& v, std::string_view what) {
    double d = asDouble(v, what);
    // Checked before the cast because converting an out-of-range double to float is undefined.
    // Lost precision is accepted: 0.1 becomes the nearest float.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        fail(what, "number does not fit a 32-bit float");
    return static_cast<float>(d);
}

Uuid asUuid(const Json& v, std::string_view what) {
    if (!v.is_string()) fail(what, "expected a UUID string");
    auto u = Uuid::parse(v.get_ref<const std::string&>());
    if (!u) fail(what, "invalid UUID");
    return *u;
}

Bytes asBytes(const Json& v, std::string_view what) {
    if (!v.is_string()) fail(what, "expected a base64 string");
    auto b = base64Decode(v.get_ref<const std::string&>());
    if (!b) fail(what, "invalid base64");
    return std::move(*b);
}

// Treats an explicit null like an absent key, so {"a":null} gives nullptr for "a". A non-object
// obj throws instead. The pointer refers into obj and lasts only as long as that tree stays alive
// and unmodified.
const Json* optionalMember(const Json& obj, std::string_view key) {
    if (!obj.is_object()) throw JsonError("expected an object holding " + quoted(key));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Because it builds on optionalMember, a null member is reported as a missing key.
const Json& requireMember(const Json& obj, std::string_view key) {
    const Json* m = optionalMember(obj, key);
    if (!m) throw JsonError("missing required key " + quoted(key));
    return *m;
}

const Json& requireObject(const Json& obj, std::string_view key) {
    return requireObjectValue(requireMember(obj, key), quoted(key));
}
const Json& requireArray(const Json& obj, std::string_view key) {
    return requireArrayValue(requireMember(obj, key), quoted(key));
}
// Optional covers absence only: a member that is present with the wrong type still throws.
const Json* optionalObject(const Json& obj, std::string_view key) {
    const Json* m = optionalMember(obj, key);
    if (m) requireObjectValue(*m, quoted(key));
    return m;
}
const Json* optionalArray(const Json& obj, std::string_view key) {
    const Json* m = optionalMember(obj, key);
    if (m) requireArrayValue(*m, quoted(key));
    return m;
}

// Generates a require/optional pair per type around one converter. The optional form gives nullopt
// for an absent or null member but throws on a bad value: optionalU8 on {"n":300} fails with "'n':
// number out of range".
#define VL_JSON_ACCESSORS(Name, Type, conv)                                                \
    Type require##Name(const Json& obj, std::string_view key) {                            \
        return conv(requireMember(obj, key), quoted(key));                                 \
    }                                                                                      \
    std::optional<Type> optional##Name(const Json& obj, std::string_view key) {            \
        const Json* m = optionalMember(obj, key);                                          \
        if (!m) return std::nullopt;                                                       \
        return conv(*m, quoted(key));                                                      \
    }
VL_JSON_ACCESSORS(String, std::string, asString)
VL_JSON_ACCESSORS(Bool, bool, asBool)
VL_JSON_ACCESSORS(U64, std::uint64_t, asU64)
VL_JSON_ACCESSORS(U32, std::uint32_t, asU32)
VL_JSON_ACCESSORS(U16, std::uint16_t, asU16)
VL_JSON_ACCESSORS(U8, std::uint8_t, asU8)
VL_JSON_ACCESSORS(I64, std::int64_t, asI64)
VL_JSON_ACCESSORS(I32, std::int32_t, asI32)
VL_JSON_ACCESSORS(Double, double, asDouble)
VL_JSON_ACCESSORS(Float, float, asFloat)
VL_JSON_ACCESSORS(Uuid, Uuid, asUuid)
VL_JSON_ACCESSORS(Bytes, Bytes, asBytes)
#undef VL_JSON_ACCESSORS

}  // namespace vl::platform
