/*
 * Pins down the text rules of the platform layer: UTF-8 validity, canonical equality, user-visible
 * character counting, cutting, trimming and the control or format categories. Functions that
 * transform or measure text return an optional, and malformed UTF-8 gives an empty one rather than
 * a partial answer. Canonical comparison still gives a plain yes or no for such bytes.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

using namespace vl::platform;

TEST(Unicode, Utf8Validation) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain ascii"));
    EXPECT_TRUE(isValidUtf8("é€😀\xF4\x8F\xBF\xBF"));  // up to U+10FFFF
    // Covers lone continuation bytes, overlong forms, encoded surrogates, values past U+10FFFF, a
    // sequence cut short and a lead byte followed by a non-continuation byte.
    const char* bad[] = {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
                         "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "a\xE2\x82",
                         "\xE2\x28\xA1"};
    for (const char* b : bad) EXPECT_FALSE(isValidUtf8(b)) << b;
}

TEST(Unicode, CanonicalEqualityComparesNfcForms) {
    const std::string precomposed = "Caf\xC3\xA9";   // U+00E9
    const std::string combining = "Cafe\xCC\x81";    // e + U+0301
    EXPECT_NE(precomposed, combining);                // byte for byte they differ
    EXPECT_TRUE(canonicallyEqual(precomposed, combining));
    EXPECT_EQ(toNFC(combining), precomposed);
    EXPECT_FALSE(canonicallyEqual("Cafe", "Caf\xC3\xA9"));
    EXPECT_FALSE(canonicallyEqual("ABC", "abc"));
    // Compatibility forms are not canonical equivalents.
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // U+FB01 ligature
    EXPECT_FALSE(toNFC("\xC3").has_value());
    // Malformed text has no NFC form, yet identical bytes must still compare equal, so equality
    // cannot depend on normalisation succeeding.
    EXPECT_TRUE(canonicallyEqual("\xC3", "\xC3"));
    EXPECT_FALSE(canonicallyEqual("\xC3", "\xC3\xA9"));
}

TEST(Unicode, GraphemeClusters) {
    // Counts follow the joining rules, not code points: regional indicators pair from the left, so
    // three of them give one flag and one leftover, 2 in all. CR joins only a following LF, which
    // is why the reversed order counts 2.
    struct Case { const char* text; std::size_t clusters; } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},                                           // CRLF is one cluster
        {"a\r\nb", 3},
        {"\n\r", 2},
        {"e\xCC\x81\xCC\xA3x", 2},                             // combining marks stay
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // ZWJ family
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},  // flags FR DE
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 2},  // a dangling regional indicator
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},               // skin tone modifier
        {"\xED\x95\x9C\xEA\xB8\x80", 2},                         // Hangul syllables
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},             // conjoining jamo
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.clusters) << c.text;
    // The two good letters before the bad byte do not produce a count of 2.
    EXPECT_FALSE(graphemeCount("ab\xFF").has_value());
}

TEST(Unicode, PrefixCutsOnClusterBoundaries) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flags = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    EXPECT_EQ(prefixGraphemes("ab" + family + "c", 3), "ab" + family);
    EXPECT_EQ(prefixGraphemes(flags, 1), "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    EXPECT_EQ(prefixGraphemes("xe\xCC\x81y", 2), "xe\xCC\x81");
    EXPECT_EQ(prefixGraphemes("a\r\nb", 2), "a\r\n");
    EXPECT_EQ(prefixGraphemes("abc", 0), "");
    EXPECT_EQ(prefixGraphemes("abc", 3), "abc");
    // Asking for more clusters than exist returns the whole text and is no error.
    EXPECT_EQ(prefixGraphemes("abc", 400), "abc");
    // The one cluster asked for is well formed, but the bad bytes after it still void the result.
    EXPECT_FALSE(prefixGraphemes("a\xC0\x80", 1).has_value());
    std::string many;
    // No joiner sits between two copies, so each stays its own cluster. One copy is 18 bytes, so
    // the cut must be 400 * 18 = 7,200 bytes long.
    for (int i = 0; i < 500; ++i) many += family;
    auto cut = prefixGraphemes(many, 400);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->size(), 400 * family.size());
    EXPECT_EQ(graphemeCount(*cut), 400u);
}

TEST(Unicode, WhitespaceAndNewlineSet) {
    for (char32_t ws : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                        U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(isWhitespaceOrNewline(ws)) << static_cast<unsigned>(ws);
    // Zero-width characters are not white space here, so trimming must leave them in place.
    for (char32_t other : {U'a', U'\0', U'\u001F', U'\u200B', U'\uFEFF', U'\u180E', U'\u00AD'})
        EXPECT_FALSE(isWhitespaceOrNewline(other)) << static_cast<unsigned>(other);
    // Only the ends are trimmed: the inner U+00A0 stays although it belongs to the white-space
    // set.
    EXPECT_EQ(trimWhitespaceAndNewlines("\u3000 \t name \u00A0x\r\n\u2029"), "name \u00A0x");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(isBlank("\u2028 "), true);
    EXPECT_EQ(isBlank(" a"), false);
    EXPECT_FALSE(trimWhitespaceAndNewlines(" \xFF ").has_value());
}

TEST(Unicode, ControlAndFormatCategories) {
    // Cc: C0, DEL, C1; Cf: soft hyphen, zero-width joiner, byte-order mark, tag characters.
    for (char32_t cf : {U'\0', U'\t', U'\u001F', U'\u007F', U'\u0085', U'\u009F', U'\u00AD', U'\u200B', U'\u200D',
                        U'\u2066', U'\uFEFF', U'\U000E0001'})
        EXPECT_TRUE(isControlOrFormat(cf)) << static_cast<unsigned>(cf);
    // Spaces, line separators, letters, combining marks and private use are not.
    for (char32_t other : {U' ', U'a', U'\u00A0', U'\u0301', U'\u2028', U'\uE000', U'\U0001F600'})
        EXPECT_FALSE(isControlOrFormat(other)) << static_cast<unsigned>(other);
    // The result is an optional bool, so it is compared with a value; a plain truth test would
    // only show that a result is present.
    EXPECT_EQ(containsControlOrFormat("gain"), false);
    EXPECT_EQ(containsControlOrFormat(""), false);
    EXPECT_EQ(containsControlOrFormat("ga\tin"), true);
    // The literal is split because a hex escape would otherwise take the following b as another
    // digit.
    EXPECT_EQ(containsControlOrFormat("a\xE2\x80\x8D" "b"), true);  // U+200D
    // The explicit length keeps the embedded NUL, where a plain C string would end after the a.
    EXPECT_EQ(containsControlOrFormat(std::string_view("a\0b", 3)), true);
    EXPECT_FALSE(containsControlOrFormat("ab\xFF").has_value());
}
