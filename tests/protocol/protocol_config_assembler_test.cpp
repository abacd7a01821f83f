/*
 * Tests the assembler that rebuilds a configuration document from chunks. A transfer is opened
 * with an identity, an announced size and digest, a reservation and a deadline; chunks are then
 * appended in order, and finish hands the document out once. Any error closes the transfer for
 * good, so the tests build a new assembler after each failure. Time is passed in as a plain
 * number, which lets the deadline be tested without waiting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/sha256.h"
#include "protocol/helper_config_assembler.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/protocol_fixture.h"

using namespace vl;
using Failure = HelperConfigAssembler::Failure;

namespace {

const Uuid kTransaction = vltest::uuidOf("9B2D7C55-6E1A-4F0B-8C3D-2A1B0C9D8E7F");
// The deadline is exclusive: 1,999 is still in time and 2,000 is too late.
constexpr std::uint64_t kNow = 1'000, kDeadline = 2'000;

// Repeatable contents that vary from byte to byte: the first three are 7, 138 and 13, the last
// being 269 reduced to one byte.
Bytes document(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// Announces the true size and digest, so a test that wants a refusal spoils just one field of the
// result.
HelperConfigBegin beginFor(const Bytes& doc) {
    const auto d = platform::sha256(std::span<const std::uint8_t>(doc.data(), doc.size()));
    return HelperConfigBegin{kTransaction, doc.size(), Bytes(d.begin(), d.end())};
}

// The range must lie inside the document, since the iterators are not checked. Chunks that are
// meant to run past the end are built by hand instead.
HelperConfigChunk chunk(const Bytes& doc, std::size_t offset, std::size_t size) {
    return HelperConfigChunk{kTransaction, offset, Bytes(doc.begin() + offset, doc.begin() + offset + size)};
}

// Gives an empty optional when nothing is thrown. Only the assembler's own error is caught;
// another exception type escapes and fails the test.
template <class F>
std::optional<Failure> failureOf(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (const HelperConfigAssembler::Error& e) {
        return e.failure;
    }
}

}  // namespace

TEST(ConfigAssembler, CreationRules) {
    const auto id = vltest::sessionIdentity();
    const Bytes doc = document(100);
    // Construction alone is under test, so the assembler is dropped at once.
    auto create = [&](HelperConfigBegin b, std::uint64_t reserved, std::uint64_t now = kNow) {
        return failureOf([&] { HelperConfigAssembler a(id, b, reserved, now, kDeadline); });
    };
    EXPECT_EQ(create(beginFor(doc), 100), std::nullopt);  // total equal to the reservation
    EXPECT_EQ(create(beginFor(doc), 99), Failure::invalid);
    auto zero = beginFor(doc);
    zero.totalBytes = 0;
    EXPECT_EQ(create(zero, 100), Failure::invalid);
    auto huge = beginFor(doc);
    // The reservation passed with this is the 64-bit maximum, so 2^63 is refused for its own size
    // and not for exceeding the reservation.
    huge.totalBytes = std::uint64_t(1) << 63;
    EXPECT_EQ(create(huge, ~std::uint64_t(0)), Failure::invalid);
    auto nilTransaction = beginFor(doc);
    nilTransaction.transaction = Uuid::nil();
    EXPECT_EQ(create(nilTransaction, 100), Failure::invalid);
    auto shortDigest = beginFor(doc);
    shortDigest.sha256.resize(31);
    EXPECT_EQ(create(shortDigest, 100), Failure::invalid);
    // Opening exactly at the deadline is already too late.
    EXPECT_EQ(create(beginFor(doc), 100, kDeadline), Failure::invalid);
    auto badIdentity = id;
    badIdentity.generation = 0;
    EXPECT_EQ(failureOf([&] { HelperConfigAssembler a(badIdentity, beginFor(doc), 100, kNow, kDeadline); }),
              Failure::invalid);
}

TEST(ConfigAssembler, OrderedChunksAssembleTheDocumentOnce) {
    const auto id = vltest::sessionIdentity();
    // 24,571 bytes: two full chunks of 8,192 and a last one of 8,187.
    const Bytes doc = document(3 * 8192 - 5);
    // A huge reservation is never allocated up front.
    HelperConfigAssembler a(id, beginFor(doc), std::uint64_t(1) << 40, kNow, kDeadline);
    a.append(id, chunk(doc, 0, 8192), kNow);
    a.append(id, chunk(doc, 8192, 8192), kNow);
    EXPECT_EQ(a.receivedBytes(), 16384u);
    // Only 16,384 of 24,571 bytes are there. Finishing early does not leave the transfer open for
    // the rest; it closes it.
    EXPECT_EQ(failureOf([&] { a.finish(id, kTransaction, kNow); }), Failure::incomplete);  // one chunk short
    EXPECT_TRUE(a.isClosed());
    EXPECT_EQ(a.receivedBytes(), 0u);  // released when it closed

    HelperConfigAssembler b(id, beginFor(doc), doc.size(), kNow, kDeadline);
    b.append(id, chunk(doc, 0, 8192), kNow);
    b.append(id, chunk(doc, 8192, 8192), kNow);
    // Both the last chunk and finish arrive at 1,999, the last moment allowed.
    b.append(id, chunk(doc, 16384, doc.size() - 16384), kDeadline - 1);
    EXPECT_EQ(b.finish(id, kTransaction, kDeadline - 1), doc);
    // Success closes the transfer too, so the document cannot be taken twice.
    EXPECT_EQ(failureOf([&] { b.finish(id, kTransaction, kNow); }), Failure::cancelled);
}

// The failure kind depends on the call: a foreign transaction or session is invalid in append but
// incomplete in finish, and lateness is expired in both.
TEST(ConfigAssembler, AnyBadChunkEndsTheTransfer) {
    const auto id = vltest::sessionIdentity();
    const Bytes doc = document(20000);
    auto otherUID = id;
    otherUID.sourceUID = "Caf\xC3\xA9";  // precomposed
    auto decomposed = id;
    decomposed.sourceUID = "Cafe\xCC\x81";  // the same text with a combining accent
    struct Case {
        const char* name;
        std::function<void(HelperConfigAssembler&)> act;
        Failure failure;
    } cases[] = {
        {"8193 bytes", [&](auto& a) { a.append(id, HelperConfigChunk{kTransaction, 0, Bytes(8193, 1)}, kNow); }, Failure::invalid},
        {"empty chunk", [&](auto& a) { a.append(id, HelperConfigChunk{kTransaction, 0, {}}, kNow); }, Failure::invalid},
        {"gap", [&](auto& a) { a.append(id, chunk(doc, 8192, 8192), kNow); }, Failure::invalid},
        {"repeat", [&](auto& a) { a.append(id, chunk(doc, 0, 8192), kNow); a.append(id, chunk(doc, 0, 8192), kNow); }, Failure::invalid},
        {"out of order", [&](auto& a) { a.append(id, chunk(doc, 0, 8192), kNow); a.append(id, chunk(doc, 16384, 100), kNow); }, Failure::invalid},
        {"past total", [&](auto& a) {
             a.append(id, chunk(doc, 0, 8192), kNow);
             a.append(id, chunk(doc, 8192, 8192), kNow);
             // 3,617 bytes from offset 16,384 end at 20,001, one past the total. The chunk is well
             // below 8,192 bytes, so the size limit plays no part.
             a.append(id, HelperConfigChunk{kTransaction, 16384, Bytes(20000 - 16384 + 1, 1)}, kNow);
         }, Failure::invalid},
        {"other transaction", [&](auto& a) { a.append(id, HelperConfigChunk{Uuid::random(), 0, Bytes(1, 1)}, kNow); }, Failure::invalid},
        {"other session", [&](auto& a) { a.append(vltest::sessionIdentity(58), chunk(doc, 0, 10), kNow); }, Failure::invalid},
        {"deadline", [&](auto& a) { a.append(id, chunk(doc, 0, 10), kDeadline); }, Failure::expired},
        {"finish at deadline", [&](auto& a) { a.finish(id, kTransaction, kDeadline); }, Failure::expired},
        {"finish other transaction", [&](auto& a) { a.finish(id, Uuid::random(), kNow); }, Failure::incomplete},
    };
    for (auto& c : cases) {
        HelperConfigAssembler a(id, beginFor(doc), doc.size(), kNow, kDeadline);
        EXPECT_EQ(failureOf([&] { c.act(a); }), c.failure) << c.name;
        EXPECT_TRUE(a.isClosed()) << c.name;
        // This would be a proper first chunk, so the refusal shows that the transfer stays closed.
        EXPECT_EQ(failureOf([&] { a.append(id, chunk(doc, 0, 10), kNow); }), Failure::cancelled) << c.name;
    }

    // A UID that differs only in normalisation is another session.
    auto doc2 = document(10);
    HelperConfigAssembler n(otherUID, beginFor(doc2), 10, kNow, kDeadline);
    EXPECT_EQ(failureOf([&] { n.append(decomposed, chunk(doc2, 0, 10), kNow); }), Failure::invalid);
    // A second assembler is needed because the failed append closed the first.
    HelperConfigAssembler m(otherUID, beginFor(doc2), 10, kNow, kDeadline);
    // The document is complete here, so only the differing UID can make finish fail.
    m.append(otherUID, chunk(doc2, 0, 10), kNow);
    EXPECT_EQ(failureOf([&] { m.finish(decomposed, kTransaction, kNow); }), Failure::incomplete);
}

TEST(ConfigAssembler, WrongDigestAndCancel) {
    const auto id = vltest::sessionIdentity();
    const Bytes doc = document(10);
    auto begin = beginFor(doc);
    // Flipping one bit guarantees a digest that differs from the true one. It is noticed only in
    // finish, after all the bytes have arrived.
    begin.sha256[0] ^= 1;
    HelperConfigAssembler a(id, begin, 10, kNow, kDeadline);
    a.append(id, chunk(doc, 0, 10), kNow);
    EXPECT_EQ(failureOf([&] { a.finish(id, kTransaction, kNow); }), Failure::invalid);
    EXPECT_TRUE(a.isClosed());

    HelperConfigAssembler c(id, beginFor(doc), 10, kNow, kDeadline);
    c.append(id, chunk(doc, 0, 5), kNow);
    c.cancel();
    // Cancelling again must do no harm.
    c.cancel();
    EXPECT_EQ(c.receivedBytes(), 0u);
    // Offset 5 is the next one expected, so only the cancellation can explain the refusal.
    EXPECT_EQ(failureOf([&] { c.append(id, chunk(doc, 5, 5), kNow); }), Failure::cancelled);
    EXPECT_EQ(failureOf([&] { c.finish(id, kTransaction, kNow); }), Failure::cancelled);
}

TEST(ConfigAssembler, BodiesRoundTrip) {
    // Decoding accepts a total that the assembler would refuse; the limits are applied when a
    // transfer is opened, not when its body is read.
    const HelperConfigBegin begin{kTransaction, ~std::uint64_t(0), Bytes(32, 0xEE)};
    const auto b = helperDecodeBytes<HelperConfigBegin>(vltest::encodedBytes(begin));
    EXPECT_EQ(b.transaction, begin.transaction);
    EXPECT_EQ(b.totalBytes, begin.totalBytes);
    EXPECT_EQ(b.sha256, begin.sha256);
    // Hides the helper function of the same name for the rest of this test.
    const HelperConfigChunk chunk{kTransaction, ~std::uint64_t(0), Bytes(8192, 0x5A)};
    const Bytes data = vltest::encodedBytes(chunk);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<HelperConfigChunk>(data));
    const auto c = helperDecodeBytes<HelperConfigChunk>(data);
    EXPECT_EQ(c.offset, chunk.offset);
    EXPECT_EQ(c.bytes, chunk.bytes);
}

// A transfer announcing a huge document holds only what has arrived.
TEST(ConfigAssembler, HoldsOnlyWhatArrived) {
    const auto id = vltest::sessionIdentity();
    HelperConfigBegin begin{kTransaction, std::uint64_t(1) << 32, Bytes(32, 1)};
    // Built before counting starts, so its own 8,192 bytes are not charged to the assembler.
    const HelperConfigChunk first{kTransaction, 0, Bytes(8192, 3)};
    vltest::resetAllocationCounts();
    std::uint64_t bytes = 0;
    {
        vltest::ScopedAllocationCount scope;
        HelperConfigAssembler a(id, begin, std::uint64_t(1) << 32, kNow, kDeadline);
        a.append(id, first, kNow);
        // Read while the assembler is still alive and counting is still on.
        bytes = vltest::countedAllocatedBytes();
    }
    // 64 KiB leaves room for copies and bookkeeping around one 8 KiB chunk, yet is far below the
    // announced 4 GiB.
    EXPECT_LT(bytes, 64u * 1024u);
}
