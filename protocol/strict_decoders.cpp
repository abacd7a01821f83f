/*
 * Turns untrusted-shape JSON bytes from a stream into envelopes or a body's top-level object,
 * throwing HelperFrameException on the first broken rule. Payloads and bodies take the same path:
 * the byte scan first, then the full parse, then the key-set checks, with envelopes also decoded
 * and tested by isValid(). The scan builds no values, so its limits hold before the parser
 * allocates for the input. Stream decoding keeps state between calls: the unfinished frame's
 * bytes, and in the timed decoder the moment that frame began. Callers end a stream with finish(),
 * which refuses leftover bytes.
 */
#include "protocol/strict_decoders.h"

#include <algorithm>
#include <array>

#include "platform/host_clock.h"
#include "platform/unicode.h"

namespace vl {
namespace {

using platform::Json;

[[noreturn]] void fail(HelperFrameError e) { throw HelperFrameException(e); }

bool isWhitespace(std::uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D; }

// The decoded text of a key token (quotes included). Plain tokens are their own text;
// a token with escapes is decoded by the JSON parser as the one string of "[token]".
std::string decodeKey(std::span<const std::uint8_t> token) {
    // The token comes from a successful scanString, so it has at least its two quotes and the
    // substr below cannot underflow.
    std::string_view raw = asText(token);
    if (raw.find('\\') == std::string_view::npos) {
        std::string_view inner = raw.substr(1, raw.size() - 2);
        if (!platform::isValidUtf8(inner)) fail(HelperFrameError::malformed);
        return std::string(inner);
    }
    std::string wrapped;
    wrapped.reserve(raw.size() + 2);
    wrapped += '[';
    wrapped += raw;
    wrapped += ']';
    auto parsed = platform::tryParseJson(wrapped);
    if (!parsed || parsed->size() != 1 || !(*parsed)[0].is_string()) fail(HelperFrameError::malformed);
    return (*parsed)[0].get_ref<const std::string&>();
}

// Must contain every required key below; a key required but not listed here would make every
// payload malformed.
constexpr std::array<std::string_view, 7> kEnvelopeKeys = {
    "version", "identity", "driverEpoch", "requestID", "operation", "body", "eventSequence"};
constexpr std::array<std::string_view, 4> kRequiredEnvelopeKeys = {"version", "identity", "requestID", "operation"};
constexpr std::array<std::string_view, 6> kIdentityKeys = {
    "outputID", "sourceUID", "sourceObjectID", "generation", "configRevision", "helperEpoch"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
    return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

// ---- structural scan ----

void StrictJSONKeys::validate(std::span<const std::uint8_t> data, int maximumArrayCount) {
    // Checked before any byte is read, so a limit outside the range is refused whatever the data
    // holds.
    if (maximumArrayCount < 1 || maximumArrayCount > 257) fail(HelperFrameError::oversized);
    StrictJSONKeys scan(data, maximumArrayCount);
    scan.scanValue(0);
    // scanValue stops right after the root value, so white space may follow it but a second value,
    // as in {} {}, is malformed.
    scan.skipWhitespace();
    if (!scan.atEnd()) fail(HelperFrameError::malformed);
}

void StrictJSONKeys::skipWhitespace() {
    while (!atEnd() && isWhitespace(bytes_[index_])) ++index_;
}

void StrictJSONKeys::scanString() {
    skipWhitespace();
    if (atEnd() || bytes_[index_] != '"') fail(HelperFrameError::malformed);
    ++index_;
    while (!atEnd()) {
        std::uint8_t b = bytes_[index_];
        if (b == '\\') {
            if (index_ + 1 >= bytes_.size()) fail(HelperFrameError::malformed);
            // Steps over the escaped byte too, so the \" in "a\"b" does not end the string. Which
            // escape it is stays unchecked here. If the step lands on the end, the loop stops and
            // the string counts as unterminated.
            index_ += 2;
        } else if (b == '"') {
            ++index_;
            return;
        } else if (b <= 0x1F) {
            fail(HelperFrameError::malformed);
        } else {
            ++index_;
        }
    }
    fail(HelperFrameError::malformed);
}

// Recursion is bounded by depth: the root is 0 and depth 32 still passes, so 33 nested levels are
// the most accepted.
void StrictJSONKeys::scanValue(int depth) {
    skipWhitespace();
    if (depth > maximumDepth || atEnd()) fail(HelperFrameError::malformed);
    // Counts containers as well as their contents, but not keys: [1,2] costs three. The total runs
    // over the whole text, so many small arrays cannot get round the limit.
    if (++items_ > maximumValues) fail(HelperFrameError::oversized);
    const std::uint8_t b = bytes_[index_];
    if (b == '"') {
        scanString();
    } else if (b == '[') {
        ++index_;
        skipWhitespace();
        if (!atEnd() && bytes_[index_] == ']') {
            ++index_;
            return;
        }
        for (int element = 1;; ++element) {
            // Tested before the element is scanned: with a limit of 128, the 129th is refused
            // unread.
            if (element > maximumArrayCount_) fail(HelperFrameError::oversized);
            scanValue(depth + 1);
            skipWhitespace();
            if (atEnd()) fail(HelperFrameError::malformed);
            if (bytes_[index_] == ']') {
                ++index_;
                return;
            }
            if (bytes_[index_] != ',') fail(HelperFrameError::malformed);
            ++index_;
        }
    } else if (b == '{') {
        ++index_;
        skipWhitespace();
        if (!atEnd() && bytes_[index_] == '}') {
            ++index_;
            return;
        }
        std::vector<std::string> keys;
        for (;;) {
            // Needed before start is taken: scanString skips white space itself, and decodeKey
            // expects the token to begin at its quote.
            skipWhitespace();
            const std::size_t start = index_;
            scanString();
            const std::size_t tokenLength = index_ - start;
            // The length includes both quotes, leaving 1,022 bytes for the key as written.
            if (tokenLength > maximumKeyBytes) fail(HelperFrameError::oversized);
            std::string key = decodeKey(bytes_.subspan(start, tokenLength));
            // A linear search is enough, since the 65th key ends the scan.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) fail(HelperFrameError::malformed);
            keys.push_back(std::move(key));
            if (keys.size() > maximumKeysPerObject) fail(HelperFrameError::malformed);
            skipWhitespace();
            if (atEnd() || bytes_[index_] != ':') fail(HelperFrameError::malformed);
            ++index_;
            scanValue(depth + 1);
            skipWhitespace();
            if (atEnd()) fail(HelperFrameError::malformed);
            if (bytes_[index_] == '}') {
                ++index_;
                return;
            }
            skipWhitespace();
            if (bytes_[index_] != ',') fail(HelperFrameError::malformed);
            ++index_;
        }
    } else {
        const std::size_t start = index_;
        while (!atEnd()) {
            std::uint8_t c = bytes_[index_];
            if (isWhitespace(c) || c == ',' || c == ']' || c == '}') break;
            ++index_;
        }
        // An empty run means a value is absent, as after the comma in [1,]. A non-empty run such
        // as tru passes here and is left to the parser.
        if (index_ == start) fail(HelperFrameError::malformed);
    }
}

// ---- strict frame decoder ----

HelperEnvelope StrictHelperFrameDecoder::decodePayload(std::span<const std::uint8_t> payload) {
    // Must precede the parse: a repeated key is visible in the bytes but not in the parsed object.
    StrictJSONKeys::validate(payload, StrictJSONKeys::readerArrayLimit);
    try {
        Json parsed = platform::parseJson(payload);
        if (!parsed.is_object() || parsed.empty()) fail(HelperFrameError::malformed);
        auto identity = parsed.find("identity");
        if (identity == parsed.end() || !identity->is_object()) fail(HelperFrameError::malformed);
        // Unknown keys are refused, then absent required ones; driverEpoch, body and eventSequence
        // may be left out.
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            if (!contains(kEnvelopeKeys, it.key())) fail(HelperFrameError::malformed);
        for (std::string_view k : kRequiredEnvelopeKeys)
            if (!parsed.contains(k)) fail(HelperFrameError::malformed);
        // Six unique keys, each from the list of six, can only be the full set, so no separate
        // test for absent keys is needed.
        if (identity->size() != kIdentityKeys.size()) fail(HelperFrameError::malformed);
        for (auto it = identity->begin(); it != identity->end(); ++it)
            if (!contains(kIdentityKeys, it.key())) fail(HelperFrameError::malformed);
        HelperEnvelope env = decodeRecordValue<HelperEnvelope>(parsed);
        if (!env.isValid()) fail(HelperFrameError::malformed);
        return env;
    } catch (const platform::JsonError&) {
        fail(HelperFrameError::malformed);
    }
}

std::vector<HelperEnvelope> StrictHelperFrameDecoder::feed(std::span<const std::uint8_t> chunk) {
    return detail::feedFrames(buffer_, chunk, decodePayload);
}

void StrictHelperFrameDecoder::finish() const {
    if (!buffer_.empty()) fail(HelperFrameError::truncated);
}

// ---- timed decoder ----

void StrictTimedFrameDecoder::checkDeadline(std::uint64_t now) const {
    // The first comparison guards the unsigned subtraction, which would wrap if now were earlier.
    // A frame begun at 5 s passes at 6.9 s and fails at exactly 7 s.
    if (partialSince_ && (now < *partialSince_ || now - *partialSince_ >= partialFrameDeadlineNs))
        fail(HelperFrameError::truncated);
}

void StrictTimedFrameDecoder::checkDeadline() const { checkDeadline(platform::hostTicksNow()); }

std::vector<HelperEnvelope> StrictTimedFrameDecoder::feed(std::span<const std::uint8_t> chunk, std::uint64_t now) {
    // Runs before the chunk is consumed, so bytes that arrive too late cannot complete the frame.
    checkDeadline(now);
    // Read before feeding, which changes the buffer. If feeding throws, partialSince_ keeps its
    // old value.
    const bool wasEmpty = !decoder_.hasPartialFrame();
    std::vector<HelperEnvelope> out = decoder_.feed(chunk);
    if (!decoder_.hasPartialFrame()) {
        partialSince_.reset();
    } else if (wasEmpty || !partialSince_ || !out.empty()) {
        // A partial frame that began in this call (or right after a frame completed in
        // it) is timed from now; trickling bytes do not extend an older one.
        partialSince_ = now;
    }
    return out;
}

std::vector<HelperEnvelope> StrictTimedFrameDecoder::feed(std::span<const std::uint8_t> chunk) {
    // The clock is read once, so the deadline check and a new start time use the same instant.
    return feed(chunk, platform::hostTicksNow());
}

// ---- body decoder ----

Json StrictBodyDecoder::checkedObject(std::span<const std::uint8_t> data, const std::vector<std::string_view>& required,
                                      const std::vector<std::string_view>& optional) {
    // Empty data is reported as oversized too, not as malformed.
    if (data.empty() || data.size() > HelperEnvelope::maximumBody) fail(HelperFrameError::oversized);
    StrictJSONKeys::validate(data, StrictJSONKeys::readerArrayLimit);
    auto parsed = platform::tryParseJson(asText(data));
    if (!parsed || !parsed->is_object()) fail(HelperFrameError::malformed);
    for (std::string_view k : required)
        if (!parsed->contains(k)) fail(HelperFrameError::malformed);
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& k = it.key();
        if (std::find(required.begin(), required.end(), k) == required.end() &&
            std::find(optional.begin(), optional.end(), k) == optional.end())
            fail(HelperFrameError::malformed);
    }
    // The move is explicit because *parsed is not a plain local variable; without it the whole
    // tree would be copied.
    return std::move(*parsed);
}

}  // namespace vl
