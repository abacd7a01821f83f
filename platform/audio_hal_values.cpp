// The value types of the audio object model: address matching, the driver's
// dictionary and its flat encoding, property values and qualifiers.
#include "platform/audio_hal.h"

#include <algorithm>
#include <cstring>

namespace vl::platform {

// Only `p` acts as a pattern, and each field is tested on its own. A wildcard in `a` has no
// special meaning, so it matches only when `p` holds that same wildcard value.
bool addressCovers(const PropertyAddress& p, const PropertyAddress& a) {
    return (p.selector == kSelectorWildcard || p.selector == a.selector) &&
           (p.scope == kScopeWildcard || p.scope == a.scope) &&
           (p.element == kElementWildcard || p.element == a.element);
}

// ---- Dictionary ------------------------------------------------------------------------

void Dictionary::set(const std::string& key, Value v) {
    // Overwriting in place keeps keys unique and leaves the entry at its first position, which is
    // also the order encode() writes.
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = std::move(v);
            return;
        }
    }
    entries_.emplace_back(key, std::move(v));
}

// The pointer refers to the value held in entries_, so it is good only until set() or erase()
// changes the dictionary.
const Dictionary::Value* Dictionary::find(const std::string& key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

bool Dictionary::has(const std::string& key) const { return find(key) != nullptr; }

void Dictionary::erase(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // Erasing invalidates `it`, so the loop must end here; since set() keeps keys unique,
            // no second match can follow. An absent key changes nothing.
            entries_.erase(it);
            return;
        }
    }
}

std::optional<std::int64_t> Dictionary::number(const std::string& key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    if (const auto* d = std::get_if<double>(v)) {
        // Whole values inside the int64 range only (2^63 itself is out of range).
        if (*d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            // The range test has to come first because casting an unrepresentable double is
            // undefined; NaN fails it as well. The cast back exposes a lost fraction: 2.5 becomes
            // 2, 2.0 differs from 2.5, and the result is nullopt, while 2.0 yields 2.
            const auto i = static_cast<std::int64_t>(*d);
            if (static_cast<double>(i) == *d) return i;
        }
    }
    return std::nullopt;
}

std::optional<double> Dictionary::real(const std::string& key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    // Integers beyond 2^53 in magnitude may round here: 2^53 + 1 comes back as 2^53.
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<bool> Dictionary::boolean(const std::string& key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    // No conversion is made, so a stored integer 1 is not a boolean.
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return std::nullopt;
}

std::optional<std::string> Dictionary::string(const std::string& key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

namespace {
// Shifting out the low byte first fixes little-endian order whatever the host: 0x0102 becomes 02
// 01 00 00.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A bounds-checked cursor over borrowed bytes. Every read keeps `at` <= `n`, so `n - at` cannot
// wrap. A failed str() may already have consumed its length, so a reader is not resumed after a
// failure.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t at = 0;
    bool u8(std::uint8_t& v) {
        if (n - at < 1) return false;
        v = p[at++];
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (n - at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[at + i]) << (8 * i);
        at += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (n - at < 8) return false;
        v = 0;
        // Widening before the shift matters: a byte would otherwise promote to int, and shifting
        // that by 32 or more is undefined.
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
        at += 8;
        return true;
    }
    bool str(std::string& s) {
        std::uint32_t len = 0;
        // Comparing with the bytes left, rather than computing `at + len`, cannot overflow even
        // for a huge length.
        if (!u32(len) || n - at < len) return false;
        s.assign(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return true;
    }
};
}  // namespace

std::vector<std::uint8_t> Dictionary::encode() const {
    std::vector<std::uint8_t> out;
    putU32(out, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [k, v] : entries_) {
        putU32(out, static_cast<std::uint32_t>(k.size()));
        out.insert(out.end(), k.begin(), k.end());
        // The tag is the variant index, so decode()'s case numbers depend on the order of the
        // alternatives in Value; reordering them changes the format.
        out.push_back(static_cast<std::uint8_t>(v.index()));
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            putU64(out, static_cast<std::uint64_t>(*i));
        } else if (const auto* d = std::get_if<double>(&v)) {
            std::uint64_t bits;
            // Copying the bit pattern carries negative zero, infinities and NaN through unchanged.
            std::memcpy(&bits, d, 8);
            putU64(out, bits);
        } else if (const auto* b = std::get_if<bool>(&v)) {
            out.push_back(*b ? 1 : 0);
        } else {
            // Whatever is left is taken to be a string; std::get throws if a further alternative
            // is added without a branch above.
            const auto& s = std::get<std::string>(v);
            putU32(out, static_cast<std::uint32_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

// All or nothing: any malformed part gives nullopt, never a partial dictionary. For example, 01 00
// 00 00, 01 00 00 00 61, 02, 01 reads as one entry, key "a", tag 2, value true.
std::optional<Dictionary> Dictionary::decode(const std::uint8_t* p, std::size_t n) {
    Reader r{p, n};
    std::uint32_t count = 0;
    // An entry takes at least six bytes (key length, tag, one-byte value), so a count above `n` is
    // refused before looping. An empty dictionary is four zero bytes; zero bytes of input fail.
    if (!r.u32(count) || count > n) return std::nullopt;
    Dictionary d;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string key;
        std::uint8_t type = 0;
        if (!r.str(key) || !r.u8(type)) return std::nullopt;
        std::uint64_t bits = 0;
        switch (type) {
            case 0:
                if (!r.u64(bits)) return std::nullopt;
                // Going through set() means a repeated key keeps its last value at its first
                // position.
                d.set(key, static_cast<std::int64_t>(bits));
                break;
            case 1: {
                if (!r.u64(bits)) return std::nullopt;
                double v;
                std::memcpy(&v, &bits, 8);
                d.set(key, v);
                break;
            }
            case 2: {
                std::uint8_t b = 0;
                // Refusing other byte values leaves each boolean exactly one encoding.
                if (!r.u8(b) || b > 1) return std::nullopt;
                d.set(key, b == 1);
                break;
            }
            case 3: {
                std::string s;
                if (!r.str(s)) return std::nullopt;
                d.set(key, std::move(s));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // Trailing bytes after the last entry make the whole input invalid.
    if (r.at != n) return std::nullopt;
    return d;
}

// ---- Values ------------------------------------------------------------------------------

PropertyValue PropertyValue::bytes(const void* p, std::size_t n) {
    // The bytes are copied, so the caller's buffer need not outlive the value.
    const auto* b = static_cast<const std::uint8_t*>(p);
    return PropertyValue{std::vector<std::uint8_t>(b, b + n)};
}

// Bytes report their length and an unset value 0; every other alternative reports the size of one
// pointer, 8 on a 64-bit build.
std::uint32_t PropertyValue::dataSize() const {
    if (const auto* b = asBytes()) return static_cast<std::uint32_t>(b->size());
    if (std::holds_alternative<std::monostate>(v)) return 0;
    return static_cast<std::uint32_t>(sizeof(void*));
}

PropertyQualifier PropertyQualifier::bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return PropertyQualifier{std::vector<std::uint8_t>(b, b + n)};
}

}  // namespace vl::platform
