#pragma once
// Chunked configuration transfer: `configBegin` announces a document by size and
// SHA-256, `configChunk` bodies carry its bytes in order, and the assembler on
// the receiving side hands the document out only when it is complete and its
// digest matches. Any failure closes the transfer for good.
#include <cstdint>

#include "platform/sha256.h"
#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperConfigBegin {
    Uuid transaction;
    std::uint64_t totalBytes = 0;
    Bytes sha256;
};

struct HelperConfigChunk {
    Uuid transaction;
    std::uint64_t offset = 0;
    Bytes bytes;
};

void encode(JsonWriter& w, const HelperConfigBegin& value);
void encode(JsonWriter& w, const HelperConfigChunk& value);
void decode(const Json& json, HelperConfigBegin& out);
void decode(const Json& json, HelperConfigChunk& out);

class HelperConfigAssembler {
public:
    enum class Failure { invalid = 0, expired = 1, cancelled = 2, incomplete = 3 };

    // Thrown by every operation that fails.
    struct Error : std::exception {
        explicit Error(Failure failure) noexcept : failure(failure) {}
        const char* what() const noexcept override;
        Failure failure;
    };

    static constexpr std::size_t chunkLimit = 8'192;

    // `reservedBytes` is the largest document the receiver will hold; the
    // announced total is never allocated up front.
    HelperConfigAssembler(const HelperIdentity& identity, const HelperConfigBegin& begin, std::uint64_t reservedBytes,
                          std::uint64_t now, std::uint64_t deadline);

    void append(const HelperIdentity& identity, const HelperConfigChunk& chunk, std::uint64_t now);
    Bytes finish(const HelperIdentity& identity, const Uuid& transaction, std::uint64_t now);
    void cancel() noexcept { close(); }

    bool isClosed() const noexcept { return closed_; }
    std::uint64_t receivedBytes() const noexcept { return bytes_.size(); }

private:
    void close() noexcept;
    [[noreturn]] void closeAndThrow(Failure failure);

    HelperIdentity identity_;
    Uuid transaction_;
    std::uint64_t total_;
    Bytes expected_;
    std::uint64_t deadline_;
    Bytes bytes_;
    platform::Sha256 digest_;
    bool closed_ = false;
};

}  // namespace vl
