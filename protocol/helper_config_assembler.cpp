/*
 * Collects one document from in-order chunks, hashing each as it lands so that finish needs no
 * second pass over the bytes. The constructor vets the announcement, append runs once per chunk,
 * and finish moves the bytes out to the caller. They share bytes_, digest_ and closed_, and once
 * append or finish has thrown an Error both answer cancelled from then on. The JSON functions
 * carry the announcement and the chunks, leaving size and order rules to the assembler.
 */
#include "protocol/helper_config_assembler.h"

#include <algorithm>

namespace vl {

const char* HelperConfigAssembler::Error::what() const noexcept {
    switch (failure) {
    case Failure::invalid: return "invalid";
    case Failure::expired: return "expired";
    case Failure::cancelled: return "cancelled";
    case Failure::incomplete: return "incomplete";
    }
    return "invalid";
}

HelperConfigAssembler::HelperConfigAssembler(const HelperIdentity& identity, const HelperConfigBegin& begin,
                                             std::uint64_t reservedBytes, std::uint64_t now, std::uint64_t deadline)
    : identity_(identity),
      transaction_(begin.transaction),
      total_(begin.totalBytes),
      expected_(begin.sha256),
      deadline_(deadline) {
    // A deadline equal to now is already too late, matching the now >= deadline_ test in append
    // and finish.
    const bool ok = identity.isValid() && !begin.transaction.isNil() && begin.totalBytes >= 1 &&
                    begin.totalBytes <= reservedBytes && begin.totalBytes < (std::uint64_t(1) << 63) &&
                    begin.sha256.size() == 32 && now < deadline;
    if (!ok) throw Error(Failure::invalid);
}

void HelperConfigAssembler::close() noexcept {
    closed_ = true;
    Bytes().swap(bytes_);  // release the received bytes now
}

void HelperConfigAssembler::closeAndThrow(Failure failure) {
    close();
    throw Error(failure);
}

void HelperConfigAssembler::append(const HelperIdentity& identity, const HelperConfigChunk& chunk, std::uint64_t now) {
    // Tested first, so calls after a failure report cancelled and not the original cause.
    if (closed_) throw Error(Failure::cancelled);
    if (now >= deadline_) closeAndThrow(Failure::expired);
    if (!(identity == identity_) || !(chunk.transaction == transaction_)) closeAndThrow(Failure::invalid);
    if (chunk.bytes.empty() || chunk.bytes.size() > chunkLimit) closeAndThrow(Failure::invalid);
    const std::uint64_t received = bytes_.size();
    // A gap, a repeat or a reordered chunk ends the transfer: after 8,192 bytes only offset 8192
    // is accepted.
    if (chunk.offset != received) closeAndThrow(Failure::invalid);
    // Subtracting cannot wrap because received never exceeds total_. With 10,000 announced and
    // 8,192 held, 1,808 bytes still fit and 1,809 are refused.
    if (total_ - received < chunk.bytes.size()) closeAndThrow(Failure::invalid);
    // Grows with what arrived, never to the announced total at once.
    bytes_.insert(bytes_.end(), chunk.bytes.begin(), chunk.bytes.end());
    digest_.update(std::span<const std::uint8_t>(chunk.bytes.data(), chunk.bytes.size()));
}

Bytes HelperConfigAssembler::finish(const HelperIdentity& identity, const Uuid& transaction, std::uint64_t now) {
    if (closed_) throw Error(Failure::cancelled);
    if (now >= deadline_) closeAndThrow(Failure::expired);
    // A wrong identity or transaction counts as incomplete here, where append says invalid.
    // Finishing early also closes the transfer, so it cannot be resumed.
    if (!(identity == identity_) || !(transaction == transaction_) || bytes_.size() < total_)
        closeAndThrow(Failure::incomplete);
    const auto actual = digest_.finish();
    // Set before the comparison, so a digest mismatch ends the transfer just as success does.
    closed_ = true;
    Bytes document;
    document.swap(bytes_);
    if (actual.size() != expected_.size() || !std::equal(actual.begin(), actual.end(), expected_.begin()))
        throw Error(Failure::invalid);
    return document;
}

// MARK: JSON

using namespace platform;

void encode(JsonWriter& w, const HelperConfigBegin& v) {
    w.beginObject();
    w.field("transaction", v.transaction);
    w.field("totalBytes", v.totalBytes);
    w.bytesField("sha256", v.sha256);
    w.endObject();
}

void decode(const Json& json, HelperConfigBegin& out) {
    const Json& o = requireObjectValue(json, "HelperConfigBegin");
    out.transaction = requireUuid(o, "transaction");
    out.totalBytes = requireU64(o, "totalBytes");
    out.sha256 = requireBytes(o, "sha256");
}

void encode(JsonWriter& w, const HelperConfigChunk& v) {
    w.beginObject();
    w.field("transaction", v.transaction);
    w.field("offset", v.offset);
    w.bytesField("bytes", v.bytes);
    w.endObject();
}

void decode(const Json& json, HelperConfigChunk& out) {
    const Json& o = requireObjectValue(json, "HelperConfigChunk");
    out.transaction = requireUuid(o, "transaction");
    out.offset = requireU64(o, "offset");
    out.bytes = requireBytes(o, "bytes");
}

}  // namespace vl

namespace vl {


}  // namespace vl
