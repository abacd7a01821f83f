#pragma once
// The helper's strict readers of what arrives on its control socket.
//
//   StrictJSONKeys::validate(bytes, 128);   // structural scan; throws HelperFrameException
//
//   StrictTimedFrameDecoder d;               // one per stream
//   auto envs = d.feed(chunk, nowNs);        // scan + exact envelope key sets + plain decode
//   d.checkDeadline(nowNs);                  // from a timer: truncated after 2 s partial
//   (feed(chunk) / checkDeadline() without `now` read platform::hostTicksNow())
//
//   auto body = StrictBodyDecoder::decode<HelperMonitoringVisibilityBody>(
//       bytes, {"visible"}, {"nodeID"});     // exact top-level keys, then T::decode
// Every failure is a HelperFrameException carrying oversized, malformed or truncated.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/helper_frame.h"

namespace vl {

// Single forward pass over JSON text that bounds depth (32), values (1,024), array
// lengths, key tokens (1,024 bytes as written) and keys per object (64), and refuses
// duplicate keys, raw control bytes in strings and trailing bytes. It checks shape
// only; a full parse afterwards refuses bad literals and escapes.
class StrictJSONKeys {
public:
    static constexpr int maximumDepth = 32;
    static constexpr std::size_t maximumValues = 1024;
    static constexpr std::size_t maximumKeyBytes = 1024;
    static constexpr std::size_t maximumKeysPerObject = 64;
    static constexpr int readerArrayLimit = 128;  // what the frame and body readers pass

    // maximumArrayCount must lie in 1...257 (else oversized).
    static void validate(std::span<const std::uint8_t> data, int maximumArrayCount);
    static void validate(std::string_view text, int maximumArrayCount) {
        validate(asBytes(text), maximumArrayCount);
    }

private:
    StrictJSONKeys(std::span<const std::uint8_t> bytes, int maximumArrayCount)
        : bytes_(bytes), maximumArrayCount_(maximumArrayCount) {}
    void skipWhitespace();
    void scanValue(int depth);
    void scanString();
    bool atEnd() const { return index_ >= bytes_.size(); }

    std::span<const std::uint8_t> bytes_;
    int maximumArrayCount_;
    std::size_t index_ = 0;
    std::size_t items_ = 0;
};

class StrictHelperFrameDecoder {
public:
    std::vector<HelperEnvelope> feed(std::span<const std::uint8_t> chunk);
    void finish() const;
    bool hasPartialFrame() const { return !buffer_.empty(); }

    // One payload through the scan, the key-set checks and the plain decode.
    static HelperEnvelope decodePayload(std::span<const std::uint8_t> payload);

private:
    std::vector<std::uint8_t> buffer_;
};

class StrictTimedFrameDecoder {
public:
    static constexpr std::uint64_t partialFrameDeadlineNs = 2'000'000'000;

    StrictTimedFrameDecoder() = default;
    explicit StrictTimedFrameDecoder(std::optional<std::uint64_t> partialSince) : partialSince_(partialSince) {}

    // `now` is monotonic uptime in nanoseconds.
    std::vector<HelperEnvelope> feed(std::span<const std::uint8_t> chunk, std::uint64_t now);
    std::vector<HelperEnvelope> feed(std::span<const std::uint8_t> chunk);
    // Truncated when a partial frame has waited 2 s or more, or `now` is before its start.
    void checkDeadline(std::uint64_t now) const;
    void checkDeadline() const;
    void finish() const { decoder_.finish(); }

    bool hasPartialFrame() const { return decoder_.hasPartialFrame(); }
    std::optional<std::uint64_t> partialSince() const { return partialSince_; }

private:
    StrictHelperFrameDecoder decoder_;
    std::optional<std::uint64_t> partialSince_;
};

class StrictBodyDecoder {
public:
    // Steps before the record decode: size (1...49,152 bytes, else oversized), scan,
    // parse to an object, every required key present and no key outside both sets.
    static platform::Json checkedObject(std::span<const std::uint8_t> data,
                                        const std::vector<std::string_view>& required,
                                        const std::vector<std::string_view>& optional);

    // The record's decode(const Json&, T&) must throw platform::JsonError on failure
    // (-> malformed).
    // The record's own validity rules are not applied here.
    template <class T>
    static T decode(std::span<const std::uint8_t> data, const std::vector<std::string_view>& required,
                    const std::vector<std::string_view>& optional = {}) {
        platform::Json obj = checkedObject(data, required, optional);
        try {
            return decodeRecordValue<T>(obj);
        } catch (const platform::JsonError&) {
            throw HelperFrameException(HelperFrameError::malformed);
        }
    }
};

}  // namespace vl
