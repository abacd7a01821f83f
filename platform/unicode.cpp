/*
 * Checks, measures, normalises and trims UTF-8 text, with ICU supplying the Unicode data. The
 * public functions that return an optional validate first, because the decoding and cluster
 * helpers assume well-formed input. Normalisation goes through UTF-16 and back, while cluster work
 * runs on the UTF-8 bytes directly, so its boundaries are byte offsets. Each thread keeps one
 * break iterator, which is detached from the caller's text after each use.
 */
#include "platform/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

namespace vl::platform {

// Takes the payload bits of the lead byte, appends six from each continuation byte, then rejects
// values that the byte pattern alone lets through. E2 82 AC gives 0x2, then 0x82, then 0x20AC, so
// the answer is 3. The caller must keep i below s.size(), since s[i] is read before any bound
// check.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    char32_t cp;
    // C0 and C1 are left out because they could only start overlong forms, so the range check
    // below needs no case for n == 2.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0 and F4 90 80 80 to 0x110000; their lead and continuation bytes pass
    // the tests above, so only this line stops them.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Decodes the (valid) sequence at s[i] of length n.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) return c;
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

std::optional<std::u16string> toUtf16(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    // With no buffer ICU only measures, and reports U_BUFFER_OVERFLOW_ERROR for that, so this one
    // error counts as success. The status must be reset afterwards, because ICU calls do nothing
    // when handed a failure code.
    u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

std::optional<std::string> toUtf8(const std::u16string& s) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    // The buffer has no room counted for a terminator; ICU reports that as a warning, which
    // U_FAILURE lets pass.
    u_strToUTF8(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// One character break iterator per thread: opening one loads the break rules.
struct BreakIteratorCache {
    UBreakIterator* bi = nullptr;
    ~BreakIteratorCache() {
        if (bi) ubrk_close(bi);
    }
    UBreakIterator* get() {
        if (!bi) {
            UErrorCode status = U_ZERO_ERROR;
            bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
            // A failed open leaves bi null, so the next call on this thread tries again.
            if (U_FAILURE(status)) bi = nullptr;
        }
        return bi;
    }
};

// Calls visit(boundaryByteOffset) for each cluster end until it returns false.
template <class Visit>
bool forEachClusterEnd(std::string_view s, Visit visit) {
    thread_local BreakIteratorCache cache;
    UBreakIterator* bi = cache.get();
    if (!bi) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return false;
    ubrk_setUText(bi, ut, &status);
    bool ok = U_SUCCESS(status);
    if (ok) {
        // Offset 0 is a boundary but not the end of a cluster, so visiting starts with the
        // ubrk_next after it.
        ubrk_first(bi);
        for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi))
            if (!visit(static_cast<std::size_t>(b))) break;
    }
    // Detach the text before closing it.
    UErrorCode reset = U_ZERO_ERROR;
    // The cached iterator outlives this call and the caller's bytes may not, so it must not go on
    // referring to them.
    ubrk_setText(bi, u"", 0, &reset);
    utext_close(ut);
    // Stopping early through visit still counts as success; only an ICU failure gives false.
    return ok;
}

}  // namespace

std::optional<std::string> toNFC(std::string_view s) {
    if (!isValidUtf8(s)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::nullopt;
    auto u16 = toUtf16(s);
    if (!u16) return std::nullopt;
    // Text already in NFC is returned as it came, which saves normalising it and converting it
    // back.
    if (unorm2_isNormalized(nfc, u16->data(), static_cast<int32_t>(u16->size()), &status) &&
        U_SUCCESS(status))
        return std::string(s);
    status = U_ZERO_ERROR;
    // Measured first because composing changes the length: e followed by U+0301 is two units in
    // and one unit, U+00E9, out.
    int32_t len = unorm2_normalize(nfc, u16->data(), static_cast<int32_t>(u16->size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(nfc, u16->data(), static_cast<int32_t>(u16->size()), out.data(), len, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return toUtf8(out);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Must come first: toNFC gives nullopt for invalid text, so without this line such text would
    // not equal itself.
    if (a == b) return true;
    auto na = toNFC(a);
    auto nb = toNFC(b);
    return na && nb && *na == *nb;
}

std::optional<std::size_t> utf16Length(std::string_view s) {
    // ICU takes the length as an int32_t, so more than 2147483647 bytes is refused before the
    // cast.
    if (!isValidUtf8(s) || s.size() > 0x7FFFFFFFu) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    // The measuring pass is enough here. A four-byte sequence adds two units, so U+1F600 alone
    // gives 2.
    u_strFromUTF8(nullptr, 0, &units, s.data(), static_cast<std::int32_t>(s.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    return static_cast<std::size_t>(units);
}

std::optional<std::size_t> graphemeCount(std::string_view s) {
    if (!isValidUtf8(s)) return std::nullopt;
    if (s.empty()) return 0;
    std::size_t n = 0;
    if (!forEachClusterEnd(s, [&](std::size_t) {
            ++n;
            return true;
        }))
        return std::nullopt;
    return n;
}

std::optional<std::string> prefixGraphemes(std::string_view s, std::size_t maxClusters) {
    if (!isValidUtf8(s)) return std::nullopt;
    if (maxClusters == 0 || s.empty()) return std::string();
    std::size_t n = 0;
    // Starts as the whole string, so text with fewer than maxClusters clusters comes back uncut.
    // For "abc" and 2, the second boundary sets it to 2.
    std::size_t end = s.size();
    if (!forEachClusterEnd(s, [&](std::size_t b) {
            if (++n == maxClusters) {
                end = b;
                return false;
            }
            return true;
        }))
        return std::nullopt;
    return std::string(s.substr(0, end));
}

bool isWhitespaceOrNewline(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
    // Category Zs holds the plain space and U+00A0 but not tabs or line breaks, hence the explicit
    // tests above.
    return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

std::optional<std::string> trimWhitespaceAndNewlines(std::string_view s) {
    if (!isValidUtf8(s)) return std::nullopt;
    // first == s.size() means nothing to keep was found yet. last moves just past each
    // non-whitespace character, so inner whitespace survives: " a b " ends with first 1 and last
    // 4.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SequenceLength(s, i);
        if (!isWhitespaceOrNewline(decodeAt(s, i, n))) {
            if (first == s.size()) first = i;
            last = i + n;
        }
        i += n;
    }
    if (first == s.size()) return std::string();
    return std::string(s.substr(first, last - first));
}

bool isControlOrFormat(char32_t cp) {
    const auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::optional<bool> containsControlOrFormat(std::string_view s) {
    if (!isValidUtf8(s)) return std::nullopt;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        if (isControlOrFormat(decodeAt(s, i, n))) return true;
        i += n;
    }
    return false;
}

std::optional<bool> isBlank(std::string_view s) {
    auto t = trimWhitespaceAndNewlines(s);
    if (!t) return std::nullopt;
    return t->empty();
}

}  // namespace vl::platform
