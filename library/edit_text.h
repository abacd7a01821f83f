#pragma once
// Name handling of the library editor: names are cut by user-perceived
// characters (extended grapheme clusters), never by bytes.
//
// Threads: pure functions, callable from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vl {

// The first `maxCharacters` grapheme clusters of valid UTF-8 `text` (all of it
// when shorter). Invalid UTF-8 gives an empty string: callers check it first.
std::string cutToCharacters(std::string_view text, std::size_t maxCharacters);

// `text` with each byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string repairedUtf8(std::string_view text);

}  // namespace vl
