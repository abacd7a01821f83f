/*
 * Cuts names at whole grapheme clusters and repairs broken UTF-8, leaving the Unicode rules to the
 * platform helpers.
 */
#include "library/edit_text.h"

#include "platform/unicode.h"

namespace vl {

std::string cutToCharacters(std::string_view text, std::size_t maxCharacters) {
    return platform::prefixGraphemes(text, maxCharacters).value_or(std::string());
}

std::string repairedUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::utf8SequenceLength(text, i);
        if (length == 0) {
            out += kReplacement;
            // Moves on by one byte only, so a valid character right after a bad byte survives.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace vl
