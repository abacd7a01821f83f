#pragma once
// Unicode helpers on ICU for names, UIDs and fault sentences. Strings are UTF-8;
// every function that counts or cuts characters refuses invalid UTF-8 (nullopt).
//
//   isValidUtf8(s)                       strict: no overlongs, surrogates or > U+10FFFF
//   canonicallyEqual(a, b)               equal NFC forms ("equal" strings)
//   toNFC(s)                             NFC form
//   graphemeCount(s)                     user-perceived characters (extended clusters)
//   utf16Length(s)                       UTF-16 code units
//   prefixGraphemes(s, 400)              the first 400 clusters (all of s if shorter)
//   isWhitespaceOrNewline(cp)            Foundation's whitespace-and-newline set
//   trimWhitespaceAndNewlines(s)         that set cut from both ends
//   containsControlOrFormat(s)           any character of category Cc or Cf
// Byte-for-byte comparison needs no helper: compare the std::string values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform {

bool isValidUtf8(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

std::optional<std::string> toNFC(std::string_view s);
// True when the NFC forms are equal. Invalid UTF-8 is equal only to identical bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

std::optional<std::size_t> graphemeCount(std::string_view s);
// UTF-16 code units of s.
std::optional<std::size_t> utf16Length(std::string_view s);
std::optional<std::string> prefixGraphemes(std::string_view s, std::size_t maxClusters);

// Zs, U+0009-U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t cp);
std::optional<std::string> trimWhitespaceAndNewlines(std::string_view s);
// True when s is empty or made only of the whitespace-and-newline set (invalid: nullopt).
std::optional<bool> isBlank(std::string_view s);

// General category Cc (controls) or Cf (format characters such as U+200D).
bool isControlOrFormat(char32_t cp);
// True when s holds a character of category Cc or Cf (invalid UTF-8: nullopt).
std::optional<bool> containsControlOrFormat(std::string_view s);

}  // namespace vl::platform
