/*
 * Pins down the exact text the JSON writer produces and the values and refusals the reader gives.
 * Writer tests chain calls on a JsonWriter and take the text from finish, which returns an empty
 * optional if an earlier call failed or the structure is incomplete. Reader tests parse text into
 * a Json tree and draw typed values from it through helpers that throw JsonError on a mismatch.
 * Some tests join both halves by parsing written text or writing a parsed tree. The tests share no
 * state, so they can run in any order.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vl::platform;

namespace {

// The argument keeps its own type, so a float and a double reach the writer as different types and
// can be spelled differently. The failure marker has no quotes around it, so no written string can
// be mistaken for it.
std::string writeValue(auto v) {
    JsonWriter w;
    w.value(v);
    auto s = w.finish();
    return s ? *s : std::string("<failed>");
}

}  // namespace

TEST(JsonWriter, DoubleSpellings) {
    // The text is the shortest that reads back to the same double: 0.30000000000000004 keeps all
    // its digits because 0.3 is a different double. Small values turn to scientific form between
    // 0.0001 and 0.00001, with at least two exponent digits, and negative zero keeps its sign.
    struct Case { double v; const char* text; } cases[] = {
        {12.0, "12"}, {0.5, "0.5"}, {-62.5, "-62.5"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {2.5e-10, "2.5e-10"}, {0.1, "0.1"}, {262144.0, "262144"}, {123456.789, "123456.789"},
        {0.0, "0"}, {-0.0, "-0"}, {1e-300, "1e-300"}, {-1.5e-7, "-1.5e-07"},
        {0.30000000000000004, "0.30000000000000004"},
        // At and above 2^53 doubles are written in scientific form.
        {9007199254740991.0, "9007199254740991"}, {9007199254740992.0, "9.007199254740992e+15"},
        {1e16, "1e+16"}, {1e300, "1e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(writeValue(c.v), c.text) << c.text;
}

TEST(JsonWriter, FloatSpellingsAreShortestForTheFloat) {
    // The switch to scientific form comes at 2^24 for floats, so 16777215 is plain and 16777216 is
    // not. Spelled as a double, the float nearest 1/3 would need 0.3333333432674408 instead of
    // 0.33333334.
    struct Case { float v; const char* text; } cases[] = {
        {0.1f, "0.1"}, {1.0f / 3.0f, "0.33333334"}, {-62.5f, "-62.5"}, {1e-5f, "1e-05"},
        {3.4028235e38f, "3.4028235e+38"}, {16777215.0f, "16777215"}, {16777216.0f, "1.6777216e+07"},
        {-0.0f, "-0"}, {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(writeValue(c.v), c.text) << c.text;
    // The float spelling reads back to the same float, not to the widened double.
    for (float f : {0.1f, 1.0f / 3.0f, 1e-7f, 123.456f}) {
        // The array brackets are needed because parseJson refuses a bare number by default.
        Json v = parseJson("[" + writeValue(f) + "]");
        EXPECT_EQ(asFloat(v[0]), f);
    }
}

TEST(JsonWriter, IntegersAreExact) {
    // The extremes of the 64-bit types lie far beyond 2^53, so passing them through a double could
    // lose digits.
    EXPECT_EQ(writeValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(writeValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(writeValue(std::uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(writeValue(-7), "-7");
    EXPECT_EQ(writeValue(true), "true");
}

TEST(JsonWriter, NonFiniteFailsTheWholeEncode) {
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        JsonWriter w;
        // The bad value sits deep inside valid output, and the calls after it still go through.
        // The failure must stick until finish, so that no partial text gets out.
        w.beginObject().field("a", 1).key("list").beginArray().value(1.0).value(bad).endArray().endObject();
        EXPECT_TRUE(w.failed());
        EXPECT_FALSE(w.finish().has_value());
    }
    JsonWriter f;
    f.value(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(f.finish().has_value());
}

TEST(JsonWriter, StringEscapes) {
    EXPECT_EQ(writeValue("a/b"), R"("a\/b")");
    EXPECT_EQ(writeValue("q\"b\\s"), R"("q\"b\\s")");
    EXPECT_EQ(writeValue("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    EXPECT_EQ(writeValue(std::string_view("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
    EXPECT_EQ(writeValue("é→😀"), "\"é→😀\"");  // non-ASCII stays raw UTF-8
    // Plain runs between escapes and multi-byte characters, at either end.
    EXPECT_EQ(writeValue("plain/run\"é\\tail text"), R"("plain\/run\"é\\tail text")");
    EXPECT_EQ(writeValue("/é/"), R"("\/é\/")");
    // Invalid UTF-8 (stray continuation, overlong, surrogate, truncated) cannot be written.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"})
        EXPECT_EQ(writeValue(bad), "<failed>") << bad;
    // Keys go through the same escaping as string values.
    JsonWriter keyed;
    keyed.beginObject().field("k/\x01", 1).endObject();
    EXPECT_EQ(*keyed.finish(), R"({"k\/\u0001":1})");
}

TEST(JsonWriter, FieldOrderSortedModeAndOptionals) {
    // Both writers get the same calls, so the results differ in key order alone. An absent
    // optional writes neither its key nor a null.
    auto build = [](JsonWriter& w) {
        std::optional<std::uint64_t> absent, present = 5;
        w.beginObject();
        w.field("zeta", 1);
        w.optionalField("absent", absent);
        w.key("inner").beginObject().field("b", 2).field("a", "x").endObject();
        w.optionalField("present", present);
        w.key("list").beginArray().value(3).beginObject().field("y", 1).field("x", 0).endObject().endArray();
        w.field("Alpha", false);
        w.endObject();
    };
    JsonWriter plain;
    build(plain);
    EXPECT_EQ(*plain.finish(), R"({"zeta":1,"inner":{"b":2,"a":"x"},"present":5,"list":[3,{"y":1,"x":0}],"Alpha":false})");
    JsonWriter sorted(JsonWriter::Sorted);
    build(sorted);
    // Sorting reaches nested objects, including those inside arrays, but array elements keep their
    // order. "Alpha" comes first because upper case precedes lower case in byte order.
    EXPECT_EQ(*sorted.finish(), R"({"Alpha":false,"inner":{"a":"x","b":2},"list":[3,{"x":0,"y":1}],"present":5,"zeta":1})");
}

TEST(JsonWriter, MisuseAndDuplicatesFail) {
    // Four ways to fail: a container left open, a value in an object without a key, a repeated key
    // in sorted mode, and a closing call of the wrong kind.
    JsonWriter open;
    open.beginObject();
    EXPECT_FALSE(open.finish().has_value());
    JsonWriter noKey;
    noKey.beginObject().value(1).endObject();
    EXPECT_FALSE(noKey.finish().has_value());
    JsonWriter dup(JsonWriter::Sorted);
    dup.beginObject().field("a", 1).field("a", 2).endObject();
    EXPECT_FALSE(dup.finish().has_value());
    JsonWriter mismatched;
    mismatched.beginArray().endObject();
    EXPECT_FALSE(mismatched.finish().has_value());
}

TEST(JsonWriter, UuidAndBytes) {
    auto id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    JsonWriter w;
    std::vector<std::uint8_t> data{0xFF, 0xEE, 0x01};
    w.beginObject().uuidField("id", id).bytesField("b", data).endObject();
    // The bytes FF EE 01 split into the six-bit values 63, 62, 56 and 1, which are "/+4B" in
    // Base64; the slash is then escaped like any other.
    EXPECT_EQ(*w.finish(), R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","b":"\/+4B"})");
}

TEST(JsonWriter, SortedTreeIsCanonical) {
    // Two spellings of the same value serialise identically once parsed.
    Json a = parseJson(R"({"b":[1.0,2.50,"a\/b"],"a":{"y":null,"x":1e-5},"c":-0.0})");
    // Differs from the first text in key order, spacing, number spelling and slash escaping, but
    // not in value.
    Json b = parseJson(R"({ "a" : {"x":0.00001, "y":null}, "c":-0.0, "b":[1, 25e-1, "a/b"] })");
    auto sa = writeJson(a, JsonWriter::Sorted), sb = writeJson(b, JsonWriter::Sorted);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, *sb);
    EXPECT_EQ(*sa, R"({"a":{"x":1e-05,"y":null},"b":[1,2.5,"a\/b"],"c":-0})");
}

TEST(JsonReader, RequiredOptionalAndUnknownKeys) {
    Json o = parseJson(R"({"s":"x","n":null,"u":7,"extra":{"deep":[1,2]},"b":true})");
    EXPECT_EQ(requireString(o, "s"), "x");
    EXPECT_EQ(optionalU64(o, "n"), std::nullopt);       // null is absent
    EXPECT_EQ(optionalU64(o, "missing"), std::nullopt);
    EXPECT_EQ(optionalU64(o, "u"), 7u);
    EXPECT_TRUE(requireBool(o, "b"));
    EXPECT_THROW(requireU64(o, "n"), JsonError);         // null for a required key
    EXPECT_THROW(requireU64(o, "missing"), JsonError);
    EXPECT_THROW(requireString(o, "u"), JsonError);      // wrong type
    EXPECT_THROW(optionalString(o, "u"), JsonError);     // present but wrong type
    EXPECT_THROW(requireBool(parseJson(R"({"b":1})"), "b"), JsonError);
    EXPECT_THROW(requireObject(o, "s"), JsonError);
    EXPECT_THROW(requireString(parseJson("[1]"), "s"), JsonError);  // not an object
    // EXPECT_THROW cannot look at the message, so this case catches the exception itself; FAIL
    // ends the test if nothing is thrown.
    try {
        requireU32(o, "s");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("'s'"), std::string::npos);  // names the key
    }
}

TEST(JsonReader, IntegerRangesAreExact) {
    // The return type is a plain auto, so the element is copied out before the temporary array it
    // sits in is destroyed.
    auto num = [](const char* text) { return parseJson(std::string("[") + text + "]")[0]; };
    EXPECT_EQ(asU64(num("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    // No double equals this number; the nearest one is 2^64, which is already out of range.
    EXPECT_EQ(asU64(num("18446744073709551614")), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(asU64(num("9007199254740993")), 9007199254740993ull);  // not through a double
    EXPECT_EQ(asI64(num("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(asU32(num("4294967295")), 4294967295u);
    EXPECT_EQ(asI32(num("-2147483648")), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(asU64(num("12.0")), 12u);  // a whole number written with a fraction
    EXPECT_EQ(asU64(num("1e2")), 100u);
    EXPECT_EQ(asU64(num("-0")), 0u);
    // "1e16" is whole and within range yet refused, while "1e2" passes above. It lies beyond 2^53,
    // where neighbouring whole numbers can share one double.
    const char* bad64[] = {"18446744073709551616", "-1", "1.5", "1e300", "\"1\"", "true", "1e16"};
    for (const char* t : bad64) EXPECT_THROW(asU64(num(t)), JsonError) << t;
    for (const char* t : {"4294967296", "-1"}) EXPECT_THROW(asU32(num(t)), JsonError) << t;
    for (const char* t : {"2147483648", "-2147483649"}) EXPECT_THROW(asI32(num(t)), JsonError) << t;
    EXPECT_THROW(asI64(num("9223372036854775808")), JsonError);
    EXPECT_THROW(asU8(num("256")), JsonError);
}

TEST(JsonReader, FloatingPointAndText) {
    auto num = [](const char* text) { return parseJson(std::string("[") + text + "]")[0]; };
    EXPECT_EQ(asDouble(num("-62.5")), -62.5);
    EXPECT_EQ(asDouble(num("3")), 3.0);
    // Reading as a double may round: this literal becomes 2^64 on both sides of the comparison.
    EXPECT_EQ(asDouble(num("18446744073709551615")), 18446744073709551615.0);
    EXPECT_THROW(asDouble(num("1e400")), JsonError);
    EXPECT_THROW(asDouble(num("\"1\"")), JsonError);
    // 1e39 fits a double but not a float, so the range is checked against the target type. Too
    // small a value is no error and becomes zero, as the next line shows.
    EXPECT_THROW(asFloat(num("1e39")), JsonError);
    EXPECT_EQ(asFloat(num("1e-50")), 0.0f);
    // "bad" has the right hex digits without hyphens. "AAE=" decodes to the bytes 0 and 1, and
    // "nb" is the same text without its pad.
    Json o = parseJson(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","bad":"E621E1F8C36C495A93FC0C247A3E6E5F","b":"AAE=","nb":"AAE"})");
    EXPECT_EQ(requireUuid(o, "id").string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_THROW(requireUuid(o, "bad"), JsonError);
    EXPECT_EQ(requireBytes(o, "b"), (Bytes{0, 1}));
    EXPECT_THROW(requireBytes(o, "nb"), JsonError);
}

TEST(JsonReader, ParserRefusals) {
    // Besides broken syntax, this covers trailing text, invalid UTF-8, a lone and a reversed
    // surrogate pair, a raw tab in a string, a comment and a leading byte order mark.
    const char* bad[] = {
        "", "tru", "[01]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1] x", "[\"\x80\"]", "[\"\\ud800\"]",
        "[\"\\udc00\\ud800\"]", "[\"a\tb\"]", "[\"\\x\"]", "{\"a\":1}{", "[nul]", "/* c */ []", "\xEF\xBB\xBF[]",
    };
    for (const char* t : bad) EXPECT_THROW(parseJson(t), JsonError) << t;
    EXPECT_THROW(parseJson("12"), JsonError);  // fragments only on request
    EXPECT_EQ(parseJson("12", {.allowFragments = true}), Json(12));
    // The two escapes form one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(parseJson("[\"\\ud83d\\ude00\"]")[0], "😀");
    EXPECT_FALSE(tryParseJson("[").has_value());
    // A NUL byte anywhere: nlohmann would stop at it and ignore what follows.
    using namespace std::string_view_literals;
    // The sv literals carry their full length. As plain C strings they would end at the NUL, and
    // "[1]" would be left as valid JSON.
    for (std::string_view t : {"{\"a\":1}\0 x"sv, "[1]\0"sv, "[\"a\0b\"]"sv, "\0[]"sv})
        EXPECT_THROW(parseJson(t), JsonError);
}

TEST(JsonReader, DuplicateKeysLastWinsOrRefused) {
    EXPECT_EQ(requireU32(parseJson(R"({"a":1,"a":2})"), "a"), 2u);
    const JsonParseOptions strict{.allowDuplicateKeys = false};
    for (const char* t : {R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"([{"x":{"a":1,"b":2,"a":1}}])"})
        EXPECT_THROW(parseJson(t, strict), JsonError) << t;
    // A name may recur in different objects, even in one nested under the same name, and case
    // makes names distinct.
    EXPECT_NO_THROW(parseJson(R"({"a":{"a":1},"b":{"a":2},"A":3})", strict));
}

TEST(JsonReader, DeepNestingFailsWithoutExhaustingTheStack) {
    // The depth sits under a key that no caller asks for, so the limit has to hold while parsing,
    // not when a value is read.
    std::string deep = R"({"ok":1,"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_THROW(parseJson(deep), JsonError);
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
    deepObjects += "1" + std::string(100000, '}');
    EXPECT_THROW(parseJson(deepObjects), JsonError);
    // At the limit it parses and writes back.
    std::string limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    // kMaxJsonDepth itself is still allowed; one more pair of brackets around the same text is
    // refused.
    Json v = parseJson(limit);
    EXPECT_EQ(writeJson(v), limit);
    EXPECT_THROW(parseJson("[" + limit + "]"), JsonError);
    EXPECT_THROW(parseJson("[[[1]]]", {.maxDepth = 2}), JsonError);
}

TEST(JsonReader, ArraysAndEnums) {
    Json o = parseJson(R"({"p":[1,0.5,-2],"q":[1,"x"],"e":"on","f":"On"})");
    EXPECT_EQ(requireArrayOf(o, "p", asFloat), (std::vector<float>{1.0f, 0.5f, -2.0f}));
    // One element that does not convert fails the whole array, so no shortened list is returned.
    EXPECT_THROW(requireArrayOf(o, "q", asDouble), JsonError);
    enum class Mode { on, off };
    // The callback answers an unknown name with an empty optional, which requireEnum turns into a
    // JsonError. For optionalEnum a missing key is simply no value.
    auto parseMode = [](const std::string& s) -> std::optional<Mode> {
        if (s == "on") return Mode::on;
        if (s == "off") return Mode::off;
        return std::nullopt;
    };
    EXPECT_EQ(requireEnum<Mode>(o, "e", parseMode), Mode::on);
    EXPECT_THROW(requireEnum<Mode>(o, "f", parseMode), JsonError);  // exact match only
    EXPECT_EQ(optionalEnum<Mode>(o, "g", parseMode), std::nullopt);
}
