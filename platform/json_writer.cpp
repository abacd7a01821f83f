/*
 * Builds JSON text piece by piece and formats its numbers and strings. Each open container has a
 * Frame on a stack; a finished value goes through emit, which adds it to the innermost frame or
 * makes it the result, and closing a container emits its text as a value of the parent. Misuse or
 * an unwritable value sets failed_, after which calls change nothing and finish returns nullopt,
 * so callers can chain calls and check once at the end. In Sorted order, members are held back
 * until endObject, which sorts them and refuses duplicates.
 */
#include "platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/base64.h"
#include "platform/unicode.h"

namespace vl::platform {
namespace {

// Shapes the shortest round-trip digits of `v` into the writer's number form:
// plain decimal for decimal exponents -4 and up (and magnitudes below `bigLimit`),
// else d.ddde±XX with at least two exponent digits.
template <class T>
std::optional<std::string> formatShortest(T v, T bigLimit) {
    // JSON has no form for infinity or NaN, so the caller gets nullopt.
    if (!std::isfinite(v)) return std::nullopt;
    if (v == 0) return std::string(std::signbit(v) ? "-0" : "0");
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back to the same T.
    // That is why float has its own instantiation: 0.1f gives 1e-01, where the same value widened
    // to double would need many more digits.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (res.ec != std::errc()) return std::nullopt;
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    if (e == std::string_view::npos) return std::nullopt;
    std::string digits;
    // Drops the point to leave bare digits: 1.2345e+02 becomes "12345" with exponent 2.
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string_view es = s.substr(e + 1);
    // from_chars does not accept a leading plus sign.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    int exp = 0;
    if (std::from_chars(es.data(), es.data() + es.size(), exp).ec != std::errc()) return std::nullopt;

    std::string out = negative ? "-" : "";
    // 0.00001 comes out as 1e-05 and 2^53 as 9.007199254740992e+15.
    if (exp < -4 || std::fabs(v) >= bigLimit) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int ae = exp < 0 ? -exp : exp;
        if (ae < 10) out += '0';
        out += std::to_string(ae);
    } else if (exp >= 0) {
        // Count of digits before the point. 123.45 has exponent 2, so 3 digits go before it; 1500
        // has digits "15" and exponent 3, so two zeros are appended and no point is written.
        auto whole = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    } else {
        out += "0.";
        // 0.00012 has exponent -4, so three zeros stand between the point and "12".
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::optional<std::string> formatJsonDouble(double value) {
    return formatShortest<double>(value, 9007199254740992.0);  // 2^53
}
std::optional<std::string> formatJsonFloat(float value) {
    return formatShortest<float>(value, 16777216.0f);  // 2^24
}

namespace {

// The characters a JSON string holds as they are: printable ASCII but for '"', '\\'
// and '/'.
constexpr auto kPlainJsonChar = [] {
    std::array<bool, 256> plain{};
    // Entries from 0x80 up stay false, which sends those bytes through the UTF-8 check in
    // appendJsonString; control characters stay false so that they get escaped.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
    return plain;
}();

}  // namespace

// Appends s to out in quotes, with escapes. On malformed UTF-8 it cuts out back to its original
// length and returns false, so the caller never keeps half a string.
bool appendJsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    out.reserve(out.size() + s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        // Runs of characters written as they are go out in one append.
        std::size_t plain = i;
        while (plain < s.size() && kPlainJsonChar[static_cast<unsigned char>(s[plain])]) ++plain;
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(s, i);
            if (n == 0) {
                out.resize(start);
                return false;
            }
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return true;
}

JsonWriter::JsonWriter(KeyOrder order) : order_(order) {}

// Takes one complete value as text and places it. With no container open it becomes the result,
// and a second top-level value is a failure. Inside an object it needs a pending key, which it
// uses up.
JsonWriter& JsonWriter::emit(std::string&& text) {
    if (failed_) return *this;
    if (stack_.empty()) {
        if (done_) {
            failed_ = true;
        } else {
            result_ = std::move(text);
            done_ = true;
        }
        return *this;
    }
    Frame& f = stack_.back();
    if (f.object) {
        if (!f.haveKey) {
            failed_ = true;
            return *this;
        }
        f.haveKey = false;
        // Sorted order stores the pair unescaped for endObject to sort; otherwise the member is
        // written at once in call order, and keys aren't compared.
        if (order_ == Sorted) {
            f.members.emplace_back(std::move(f.pendingKey), std::move(text));
        } else {
            if (f.count > 0) f.text += ',';
            if (!appendJsonString(f.text, f.pendingKey)) failed_ = true;
            f.text += ':';
            f.text += text;
        }
    } else {
        if (f.count > 0) f.text += ',';
        f.text += text;
    }
    ++f.count;
    return *this;
}

// Only opens a frame. Whether an object may stand here, for example whether its parent has a key
// waiting, is checked when endObject emits the finished text.
JsonWriter& JsonWriter::beginObject() {
    if (!failed_) {
        stack_.emplace_back();
        stack_.back().object = true;
    }
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    if (!failed_) stack_.emplace_back();
    return *this;
}

// Fails outside an object or when the previous key has no value yet. The name is copied, so the
// view need not outlive the call.
JsonWriter& JsonWriter::key(std::string_view name) {
    if (failed_) return *this;
    if (stack_.empty() || !stack_.back().object || stack_.back().haveKey) {
        failed_ = true;
        return *this;
    }
    stack_.back().pendingKey.assign(name);
    stack_.back().haveKey = true;
    return *this;
}

// A key still waiting for its value makes the close fail, as does closing an array with this call.
JsonWriter& JsonWriter::endObject() {
    if (failed_) return *this;
    if (stack_.empty() || !stack_.back().object || stack_.back().haveKey) {
        failed_ = true;
        return *this;
    }
    // The frame must be off the stack before emit runs, so that the text lands in the parent and
    // not in the object being closed.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string text;
    if (order_ == Sorted) {
        // Keys compare byte by byte, so "B" comes before "a". Sorting also puts equal keys side by
        // side, so comparing neighbours finds each duplicate.
        std::stable_sort(f.members.begin(), f.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        text += '{';
        for (std::size_t i = 0; i < f.members.size(); ++i) {
            if (i > 0) {
                if (f.members[i].first == f.members[i - 1].first) {
                    failed_ = true;  // a duplicate key has no canonical form
                    return *this;
                }
                text += ',';
            }
            if (!appendJsonString(text, f.members[i].first)) {
                failed_ = true;
                return *this;
            }
            text += ':';
            text += f.members[i].second;
        }
        text += '}';
    } else {
        text.reserve(f.text.size() + 2);
        text += '{';
        text += f.text;
        text += '}';
    }
    return emit(std::move(text));
}

JsonWriter& JsonWriter::endArray() {
    if (failed_) return *this;
    if (stack_.empty() || stack_.back().object) {
        failed_ = true;
        return *this;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::string text;
    text.reserve(f.text.size() + 2);
    text += '[';
    text += f.text;
    text += ']';
    return emit(std::move(text));
}

JsonWriter& JsonWriter::null() { return emit("null"); }
JsonWriter& JsonWriter::value(bool v) { return emit(v ? "true" : "false"); }

JsonWriter& JsonWriter::value(std::string_view v) {
    if (failed_) return *this;
    std::string text;
    text.reserve(v.size() + 2);
    if (!appendJsonString(text, v)) {
        failed_ = true;
        return *this;
    }
    return emit(std::move(text));
}

// NaN and infinity fail the whole document, since formatJsonDouble returns nullopt for them.
JsonWriter& JsonWriter::value(double v) {
    auto s = formatJsonDouble(v);
    if (!s) {
        failed_ = true;
        return *this;
    }
    return emit(std::move(*s));
}

JsonWriter& JsonWriter::value(float v) {
    auto s = formatJsonFloat(v);
    if (!s) {
        failed_ = true;
        return *this;
    }
    return emit(std::move(*s));
}

JsonWriter& JsonWriter::value(const Uuid& v) { return emit('"' + v.string() + '"'); }
JsonWriter& JsonWriter::writeSigned(std::int64_t v) { return emit(std::to_string(v)); }
JsonWriter& JsonWriter::writeUnsigned(std::uint64_t v) { return emit(std::to_string(v)); }

JsonWriter& JsonWriter::bytes(std::span<const std::uint8_t> data) {
    return value(std::string_view(base64Encode(data)));  // "/" is escaped like any string
}

namespace {
// Feeds a tree to the writer by recursion, with the depth check bounding the stack use. It returns
// as soon as the writer has failed, so the rest of a large tree isn't walked for nothing.
void writeTree(JsonWriter& w, const Json& v, int depth) {
    if (depth > kMaxJsonDepth) {
        w.fail();
        return;
    }
    switch (v.type()) {
    case Json::value_t::null: w.null(); break;
    case Json::value_t::boolean: w.value(v.get<bool>()); break;
    case Json::value_t::number_integer: w.value(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: w.value(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: w.value(v.get<double>()); break;
    case Json::value_t::string: w.value(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
        w.beginArray();
        for (const Json& e : v) {
            writeTree(w, e, depth + 1);
            if (w.failed()) return;
        }
        w.endArray();
        break;
    case Json::value_t::object:
        w.beginObject();
        for (auto it = v.begin(); it != v.end(); ++it) {
            w.key(it.key());
            writeTree(w, it.value(), depth + 1);
            if (w.failed()) return;
        }
        w.endObject();
        break;
    // Reached by binary and discarded values, which have no JSON text.
    default: w.fail(); break;
    }
}
}  // namespace

// The tree counts as one value, so it can also be placed inside an open array or after a key.
JsonWriter& JsonWriter::tree(const Json& v) {
    writeTree(*this, v, 0);
    return *this;
}

// Gives text only when exactly one top-level value was completed and no container is left open. It
// moves the text out, so call it once.
std::optional<std::string> JsonWriter::finish() {
    if (failed_ || !done_ || !stack_.empty()) return std::nullopt;
    return std::move(result_);
}

std::optional<std::string> writeJson(const Json& v, JsonWriter::KeyOrder order) {
    JsonWriter w(order);
    w.tree(v);
    return w.finish();
}

}  // namespace vl::platform
