// Feeds a byte stream to the helper's timed strict decoder in fuzzer-chosen chunks
// with fuzzer-chosen clock steps, and checks it against the same stream fed one byte
// at a time to the untimed strict decoder:
// - only the three frame errors ever come out (anything else escapes and crashes);
// - every returned envelope is valid and can be framed again;
// - the envelopes do not depend on the split: the chunked run returns a prefix of the
//   byte-wise run's envelopes, all of them when it ends without error, and fails
//   "malformed" exactly where the byte-wise run does.
//
// Input: byte 0 = K, then K control bytes (pairs: chunk length, clock step), then the stream.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "protocol/strict_decoders.h"

using namespace vl;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkEnvelopes(const std::vector<HelperEnvelope>& envs) {
    for (const auto& e : envs) {
        check(e.isValid());
        Bytes again = HelperFrameDecoder::encode(e);  // throws (and crashes) if unframeable
        check(again.size() > 4);
    }
}

struct Run {
    std::vector<HelperEnvelope> envelopes;
    std::optional<HelperFrameError> error;
    bool partial = false;
};

Run byteWise(std::span<const std::uint8_t> stream) {
    Run r;
    StrictHelperFrameDecoder d;
    try {
        for (std::size_t i = 0; i < stream.size(); ++i) {
            auto got = d.feed(stream.subspan(i, 1));
            check(got.size() <= 1);
            r.envelopes.insert(r.envelopes.end(), got.begin(), got.end());
        }
    } catch (const HelperFrameException& e) {
        check(e.error == HelperFrameError::oversized || e.error == HelperFrameError::malformed);
        r.error = e.error;
    }
    r.partial = d.hasPartialFrame();
    return r;
}

Run chunked(std::span<const std::uint8_t> control, std::span<const std::uint8_t> stream) {
    Run r;
    StrictTimedFrameDecoder d;
    std::uint64_t now = 10'000'000'000;
    std::size_t pos = 0, step = 0;
    try {
        while (pos < stream.size()) {
            std::uint8_t lenByte = 0xFF, timeByte = 0;
            if (control.size() >= 2) {
                lenByte = control[(2 * step) % (control.size() & ~std::size_t{1})];
                timeByte = control[(2 * step + 1) % (control.size() & ~std::size_t{1})];
            }
            ++step;
            std::size_t len;
            if (lenByte < 200) len = lenByte + 1u;
            else if (lenByte < 250) len = std::size_t(lenByte - 200) * 1400 + 1;
            else len = stream.size() - pos;
            len = std::min(len, stream.size() - pos);
            if (timeByte < 200) now += std::uint64_t(timeByte) * 10'000'000;
            else if (timeByte < 240) now += 2'000'000'000 + (timeByte - 200);
            else if (timeByte < 248) now -= std::uint64_t(timeByte - 239);
            else {
                now += timeByte;
                d.checkDeadline(now);
            }
            auto got = d.feed(stream.subspan(pos, len), now);
            check(got.size() <= 16);
            pos += len;
            r.envelopes.insert(r.envelopes.end(), got.begin(), got.end());
            check(d.partialSince().has_value() == d.hasPartialFrame());
        }
    } catch (const HelperFrameException& e) {
        check(e.error == HelperFrameError::oversized || e.error == HelperFrameError::malformed ||
              e.error == HelperFrameError::truncated);
        r.error = e.error;
    }
    r.partial = d.hasPartialFrame();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t k = std::min<std::size_t>(data[0], size - 1);
    std::span<const std::uint8_t> control(data + 1, k);
    std::span<const std::uint8_t> stream(data + 1 + k, size - 1 - k);

    Run a = chunked(control, stream);
    Run b = byteWise(stream);
    checkEnvelopes(a.envelopes);
    checkEnvelopes(b.envelopes);

    check(a.envelopes.size() <= b.envelopes.size());
    for (std::size_t i = 0; i < a.envelopes.size(); ++i) check(a.envelopes[i] == b.envelopes[i]);
    if (!a.error) {
        check(!b.error);
        check(a.envelopes.size() == b.envelopes.size());
        check(a.partial == b.partial);
    }
    if (a.error == HelperFrameError::malformed) check(b.error == HelperFrameError::malformed);
    return 0;
}
