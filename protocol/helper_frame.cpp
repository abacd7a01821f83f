#include "protocol/helper_frame.h"

#include "platform/main_thread.h"

namespace vl {

using platform::Json;
using platform::JsonWriter;

const char* HelperFrameException::what() const noexcept {
    switch (error) {
    case HelperFrameError::oversized: return "oversized";
    case HelperFrameError::malformed: return "malformed";
    case HelperFrameError::truncated: return "truncated";
    }
    return "frame error";
}

Bytes HelperFrameDecoder::encode(const HelperEnvelope& envelope) {
    if (!envelope.isValid()) throw HelperFrameException(HelperFrameError::malformed);
    auto text = encodeRecordText(envelope);
    if (!text || text->empty() || text->size() > maximumPayload)
        throw HelperFrameException(HelperFrameError::malformed);
    Bytes frame;
    frame.reserve(text->size() + 4);
    const auto n = static_cast<std::uint32_t>(text->size());
    frame.push_back(static_cast<std::uint8_t>(n >> 24));
    frame.push_back(static_cast<std::uint8_t>(n >> 16));
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
    frame.insert(frame.end(), text->begin(), text->end());
    return frame;
}

namespace {

// Decodes one payload on the app side, with the canonical re-encode check: the parsed
// payload, written with sorted keys, must equal the envelope's own encoding parsed and
// written the same way.
HelperEnvelope decodeAppPayload(std::span<const std::uint8_t> payload) {
    try {
        // A repeated key is refused here: its parsed value would hide the other
        // spelling, and the helper's strict reader refuses it too.
        Json parsed = platform::parseJson(payload, {.allowDuplicateKeys = false});
        HelperEnvelope env = decodeRecordValue<HelperEnvelope>(parsed);
        if (!env.isValid()) throw HelperFrameException(HelperFrameError::malformed);
        auto again = encodeRecordText(env);
        if (!again) throw HelperFrameException(HelperFrameError::malformed);
        auto left = platform::writeJson(parsed, JsonWriter::Sorted);
        auto right = platform::writeJson(platform::parseJson(*again), JsonWriter::Sorted);
        if (!left || !right || *left != *right) throw HelperFrameException(HelperFrameError::malformed);
        return env;
    } catch (const platform::JsonError&) {
        throw HelperFrameException(HelperFrameError::malformed);
    }
}

}  // namespace

std::vector<HelperEnvelope> HelperFrameDecoder::feed(std::span<const std::uint8_t> chunk) {
    return detail::feedFrames(buffer_, chunk, decodeAppPayload);
}

void HelperFrameDecoder::finish() const {
    if (!buffer_.empty()) throw HelperFrameException(HelperFrameError::truncated);
}

std::uint64_t HelperRequestSequence::next() {
    platform::requireMainThread();
    if (nextValue_ == 0 || nextValue_ == UINT64_MAX) throw Failure();
    return nextValue_++;
}

}  // namespace vl
