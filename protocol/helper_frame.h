#pragma once
// Frames on the control stream: a 4-byte big-endian length N (1...65,536) followed by
// N bytes of JSON, one HelperEnvelope each.
//
//   Bytes frame = HelperFrameDecoder::encode(env);     // throws HelperFrameException
//   HelperFrameDecoder d;                              // app side: one per stream
//   std::vector<HelperEnvelope> got = d.feed(chunk);   // throws oversized / malformed
//   d.finish();                                        // throws truncated on a partial frame
//   catch (const HelperFrameException& e) { e.error == HelperFrameError::malformed ... }
// After any failure the stream has lost its alignment: drop the decoder and close.
//
//   HelperRequestSequence seq;  // main thread only
//   std::uint64_t id = seq.next();                     // 1, 2, 3, ...; throws when exhausted
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "protocol/helper_envelope.h"

namespace vl {

enum class HelperFrameError : std::uint8_t { oversized = 0, malformed = 1, truncated = 2 };

class HelperFrameException : public std::exception {
public:
    explicit HelperFrameException(HelperFrameError e) : error(e) {}
    const char* what() const noexcept override;
    HelperFrameError error;
};

struct HelperFrameLimits {
    static constexpr std::size_t maximumPayload = 65536;
    static constexpr std::size_t maximumBuffered = maximumPayload + 4;
    static constexpr std::size_t maximumEnvelopesPerChunk = 16;
};

class HelperFrameDecoder {
public:
    static constexpr std::size_t maximumPayload = HelperFrameLimits::maximumPayload;
    static constexpr std::size_t maximumBuffered = HelperFrameLimits::maximumBuffered;

    // The envelope as one frame; malformed for an invalid envelope, a failed encode or
    // a payload over 65,536 bytes.
    static Bytes encode(const HelperEnvelope& envelope);

    // The envelopes the chunk completes, in stream order. Each payload must decode to a
    // valid envelope whose parsed JSON equals that of its own re-encoding.
    std::vector<HelperEnvelope> feed(std::span<const std::uint8_t> chunk);
    void finish() const;
    bool hasPartialFrame() const { return !buffer_.empty(); }

private:
    std::vector<std::uint8_t> buffer_;
};

class HelperRequestSequence {
public:
    class Failure : public std::exception {
    public:
        enum Kind { exhausted };
        Kind kind = exhausted;
        const char* what() const noexcept override { return "request numbers exhausted"; }
    };

    HelperRequestSequence() = default;
    // Starts at the given next value (tests use it to reach the end of the range).
    explicit HelperRequestSequence(std::uint64_t nextValue) : nextValue_(nextValue) {}
    HelperRequestSequence(const HelperRequestSequence&) = delete;
    HelperRequestSequence& operator=(const HelperRequestSequence&) = delete;

    // Must run on the main thread (the process aborts otherwise). Returns 1, 2, ...
    // up to 2^64 - 2, then throws Failure without changing anything.
    std::uint64_t next();

private:
    std::uint64_t nextValue_ = 1;
};

namespace detail {
// Splits a chunk into frames, calling decode(payload) for each complete payload, with
// the checks both frame decoders share (chunk size, length header, 16 envelopes).
template <class Decode>
std::vector<HelperEnvelope> feedFrames(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk,
                                       Decode decode);
}  // namespace detail

}  // namespace vl

#include "protocol/helper_frame_impl.h"
