#pragma once
// Shared frame splitting of the app-side and strict decoders (included by helper_frame.h).
#include <algorithm>

namespace vl::detail {

template <class Decode>
std::vector<HelperEnvelope> feedFrames(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk,
                                       Decode decode) {
    if (chunk.size() > HelperFrameLimits::maximumBuffered) throw HelperFrameException(HelperFrameError::oversized);
    std::vector<HelperEnvelope> out;
    if (chunk.empty()) return out;
    std::size_t pos = 0;
    auto take = [&](std::size_t want) {
        std::size_t n = std::min(want, chunk.size() - pos);
        buffer.insert(buffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(pos),
                      chunk.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    };
    for (;;) {
        if (buffer.size() < 4) {
            take(4 - buffer.size());
            if (buffer.size() < 4) return out;
        }
        const std::size_t length = (std::size_t(buffer[0]) << 24) | (std::size_t(buffer[1]) << 16) |
                                   (std::size_t(buffer[2]) << 8) | std::size_t(buffer[3]);
        // A bad header stays buffered, so every later call fails the same way.
        if (length == 0 || length > HelperFrameLimits::maximumPayload)
            throw HelperFrameException(HelperFrameError::oversized);
        std::vector<std::uint8_t> frame;
        std::span<const std::uint8_t> payload;
        if (buffer.size() == 4 && chunk.size() - pos >= length) {
            // The whole payload is in this chunk: decode it in place.
            payload = chunk.subspan(pos, length);
            pos += length;
            buffer.clear();
        } else {
            take(length + 4 - buffer.size());
            if (buffer.size() < length + 4) return out;
            frame.swap(buffer);  // the buffer is empty before the payload is checked
            payload = std::span<const std::uint8_t>(frame).subspan(4);
        }
        out.push_back(decode(payload));
        if (out.size() > HelperFrameLimits::maximumEnvelopesPerChunk)
            throw HelperFrameException(HelperFrameError::oversized);
        if (pos == chunk.size()) return out;
    }
}

}  // namespace vl::detail
