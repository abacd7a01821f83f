// Envelope, identity, operations, framing and the app-side frame decoder.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/helper_frame.h"
#include "tests/protocol/wire_test_support.h"

using namespace vl;
using namespace wiretest;
using E = HelperFrameError;

// Pins the wire names and the numeric order of the enum together, so renaming, reordering or
// inserting a case fails here before it can break the other end of the protocol.
TEST(HelperOperation, RawValuesAreTheCaseNamesInDeclarationOrder) {
    EXPECT_EQ(helperOperationRawValue(HelperOperation::hello), "hello");
    EXPECT_EQ(helperOperationRawValue(HelperOperation::takeFinal), "takeFinal");
    EXPECT_EQ(static_cast<int>(HelperOperation::monitoringVisibility), 23);
    // Casting each integer from 0 up to the count only works while the enum values are contiguous.
    // The round trip also shows that no two operations share a name, because the lookup could then
    // return only one of them.
    for (int i = 0; i < kHelperOperationCount; ++i) {
        auto op = static_cast<HelperOperation>(i);
        EXPECT_EQ(helperOperationFromRawValue(helperOperationRawValue(op)), op);
    }
    // The lookup is an exact match: a different case, a trailing space or an underscore gives an
    // empty optional, not the nearest operation and not an exception.
    for (const char* bad : {"", "Start", "finalack", "start ", "take_final", "unknown"})
        EXPECT_FALSE(helperOperationFromRawValue(bad).has_value()) << bad;
}

TEST(HelperIdentity, ValidityAndByteEquality) {
    EXPECT_TRUE(sampleIdentity().isValid());
    // Each call starts from a fresh valid identity and changes one thing, so a false result can
    // only come from that change.
    auto with = [](auto change) {
        HelperIdentity id = sampleIdentity();
        change(id);
        return id.isValid();
    };
    EXPECT_FALSE(with([](HelperIdentity& i) { i.outputID = Uuid::nil(); }));
    EXPECT_FALSE(with([](HelperIdentity& i) { i.helperEpoch = Uuid::nil(); }));
    EXPECT_FALSE(with([](HelperIdentity& i) { i.generation = 0; }));
    EXPECT_FALSE(with([](HelperIdentity& i) { i.configRevision = 0; }));
    EXPECT_FALSE(with([](HelperIdentity& i) { i.sourceUID = ""; }));
    // The UID limit is inclusive: 1,024 bytes pass and 1,025 fail.
    EXPECT_TRUE(with([](HelperIdentity& i) { i.sourceUID = std::string(1024, 'u'); }));
    EXPECT_FALSE(with([](HelperIdentity& i) { i.sourceUID = std::string(1025, 'u'); }));
    std::string twoByte;
    for (int i = 0; i < 512; ++i) twoByte += "\xC3\xA9";  // 512 characters, 1,024 bytes
    EXPECT_TRUE(with([&](HelperIdentity& i) { i.sourceUID = twoByte; }));
    // This string has only 513 characters but 1,025 bytes, so the refusal shows that the limit
    // counts encoded bytes and not characters.
    EXPECT_FALSE(with([&](HelperIdentity& i) { i.sourceUID = twoByte + "x"; }));
    EXPECT_TRUE(with([](HelperIdentity& i) { i.sourceObjectID = 0; }));  // not checked
    HelperIdentity absent = sampleIdentity();
    // A zero object ID marks the absent output. That state has to travel in an otherwise valid
    // identity, which is why isValid must keep accepting it.
    absent.sourceObjectID = 0;
    EXPECT_TRUE(absent.isAbsentOutput());
    EXPECT_FALSE(sampleIdentity().isAbsentOutput());

    HelperIdentity a = sampleIdentity(), b = sampleIdentity();
    // Both UIDs display the same text. The first holds the composed letter (C3 A9), the second a
    // plain e followed by a combining accent (CC 81). Comparison is by bytes with no Unicode
    // normalization, so they name different sources, and identity equality must follow the same
    // rule.
    a.sourceUID = "Mic-Caf\xC3\xA9";
    b.sourceUID = "Mic-Cafe\xCC\x81";
    EXPECT_FALSE(helperUIDBytesEqual(a.sourceUID, b.sourceUID));
    EXPECT_NE(a, b);
    b.sourceUID = a.sourceUID;
    EXPECT_EQ(a, b);
}

TEST(HelperEnvelope, Validity) {
    EXPECT_TRUE(sampleEnvelope().isValid());
    // Same pattern as for the identity: one change to a valid envelope per check.
    auto with = [](auto change) {
        HelperEnvelope e = sampleEnvelope();
        change(e);
        return e.isValid();
    };
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.version = 2; }));
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.requestID = 0; }));
    // driverEpoch and eventSequence may be left out, but once present they must not be zero. An
    // absent value and a zero are therefore never interchangeable.
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.driverEpoch = 0; }));
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.eventSequence = 0; }));
    // The envelope is only as valid as the identity inside it.
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.identity.generation = 0; }));
    EXPECT_FALSE(with([](HelperEnvelope& e) { e.body = Bytes(49153, 'x'); }));
    EXPECT_TRUE(with([](HelperEnvelope& e) { e.body = Bytes(49152, 'x'); }));
    // An empty body and a missing body are different states, and both are valid.
    EXPECT_TRUE(with([](HelperEnvelope& e) { e.body = Bytes{}; }));
    EXPECT_TRUE(with([](HelperEnvelope& e) { e.body.reset(); e.driverEpoch = 1; e.eventSequence = 3; }));
}

TEST(HelperEnvelope, JsonFormAndRoundTrip) {
    HelperEnvelope e = sampleEnvelope();
    e.body = Bytes{0xFF, 0xEE, 0x01};
    // The largest 64-bit value has to survive as an integer. Passing it through a double would
    // round it up to 2^64 and the round trip would fail.
    e.eventSequence = 18446744073709551615ull;
    auto text = encodeRecordText(e);
    ASSERT_TRUE(text.has_value());
    // The exact text is compared, so key order and escaping are part of the contract. The bytes FF
    // EE 01 split into the 6-bit groups 63, 62, 56 and 1, which base64 writes as /+4B, and the
    // slash is then escaped as \/ in the JSON string.
    EXPECT_EQ(*text, R"({"version":1,"identity":)" + identityJson() +
                         R"(,"requestID":7,"operation":"start","body":"\/+4B","eventSequence":18446744073709551615})");
    EXPECT_EQ(decodeRecord<HelperEnvelope>(*text), e);
    e.driverEpoch = 99;
    e.body.reset();
    e.eventSequence.reset();
    // Fields without a value are left out of the text and not written as null. driverEpoch, when
    // set, sits between identity and requestID.
    EXPECT_EQ(*encodeRecordText(e), R"({"version":1,"identity":)" + identityJson() +
                                        R"(,"driverEpoch":99,"requestID":7,"operation":"start"})");
    EXPECT_EQ(decodeRecord<HelperEnvelope>(*encodeRecordText(e)), e);
}

TEST(HelperFrameDecoder, EncodeChecksValidityAndSize) {
    // A frame is the payload's length in four big-endian bytes followed by the payload text, with
    // nothing after it.
    Bytes frame = HelperFrameDecoder::encode(sampleEnvelope());
    std::string payload = *encodeRecordText(sampleEnvelope());
    EXPECT_EQ(frame, frameOf(payload));
    HelperEnvelope invalid = sampleEnvelope(0);
    EXPECT_EQ(errorOf([&] { HelperFrameDecoder::encode(invalid); }), E::malformed);
    // A body at the 49,152-byte limit is valid but its base64 alone fills 65,536 bytes.
    HelperEnvelope big = sampleEnvelope();
    big.body = Bytes(49152, 'x');
    EXPECT_EQ(errorOf([&] { HelperFrameDecoder::encode(big); }), E::malformed);
    // 48,900 bytes become 65,200 base64 characters, which leaves 336 bytes of the 65,536 for the
    // rest of the envelope. The frame fits, and the decoder must give back the same envelope.
    big.body = Bytes(48900, 'x');
    EXPECT_EQ(HelperFrameDecoder().feed(HelperFrameDecoder::encode(big)), std::vector<HelperEnvelope>{big});
    HelperEnvelope badUID = sampleEnvelope();
    badUID.identity.sourceUID = "\xFF";
    EXPECT_EQ(errorOf([&] { HelperFrameDecoder::encode(badUID); }), E::malformed);  // unwritable string
}

TEST(HelperFrameDecoder, AnySplitYieldsTheSameEnvelopes) {
    HelperEnvelope a = sampleEnvelope(1), b = sampleEnvelope(2), c = sampleEnvelope(3);
    // The three envelopes differ in which optional fields they carry, so their frames differ in
    // content and a mix-up between neighbours would show.
    b.driverEpoch = 4;
    c.body.reset();
    const Bytes stream = concat({HelperFrameDecoder::encode(a), HelperFrameDecoder::encode(b),
                                 HelperFrameDecoder::encode(c)});
    const std::vector<HelperEnvelope> want{a, b, c};
    // Every single cut, and a grid of double cuts.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        // When i is a multiple of 5, j moves on in steps of 11 and gives double cuts. Otherwise
        // the step is larger than the stream, so the loop runs once with j equal to i, which is a
        // single cut with an empty middle chunk.
        for (std::size_t j = i; j <= stream.size(); j += (i % 5 == 0 ? 11 : stream.size() + 1)) {
            HelperFrameDecoder d;
            std::vector<HelperEnvelope> got;
            // The three ranges cover the stream without gap or overlap. Some are empty, so empty
            // chunks are exercised as well.
            for (auto [from, to] : {std::pair{std::size_t{0}, i}, {i, j}, {j, stream.size()}}) {
                auto part = d.feed(std::span(stream).subspan(from, to - from));
                got.insert(got.end(), part.begin(), part.end());
            }
            ASSERT_EQ(got, want) << i << " " << j;
            EXPECT_FALSE(d.hasPartialFrame());
            // Ending the stream is allowed only on a frame boundary, which is where every split
            // must leave the decoder.
            EXPECT_EQ(errorOf([&] { d.finish(); }), std::nullopt);
        }
    }
    // Byte by byte, each envelope arrives with its last byte.
    HelperFrameDecoder d;
    std::size_t completed = 0;
    const std::size_t firstEnd = HelperFrameDecoder::encode(a).size();
    for (std::size_t k = 0; k < stream.size(); ++k) {
        auto got = d.feed(std::span(stream).subspan(k, 1));
        completed += got.size();
        // k + 1 is the number of bytes fed so far. Even one byte of an unfinished header counts as
        // a partial frame.
        if (k + 1 == firstEnd) {
            EXPECT_EQ(got, std::vector<HelperEnvelope>{a});
        } else if (k + 1 < firstEnd) {
            EXPECT_TRUE(d.hasPartialFrame());
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(completed, 3u);
}

// The framing limits, shared by the app-side and the strict decoder.
template <class Decoder>
void checkFrameLimits() {
    // Decoder must be default constructible and offer feed, finish and hasPartialFrame. The checks
    // also fix what each kind of failure does to the buffered bytes.
    const std::string payload = *encodeRecordText(sampleEnvelope());
    // A payload of exactly 65,536 bytes (trailing spaces) in a chunk of exactly 65,540.
    std::string padded = payload + std::string(65536 - payload.size(), ' ');
    // Padding with spaces reaches the exact size without changing the envelope, because JSON
    // allows white space after the value.
    Bytes full = frameOf(padded);
    ASSERT_EQ(full.size(), 65540u);
    EXPECT_EQ(Decoder().feed(full).size(), 1u);
    Bytes over = full;
    over.push_back(0);
    {
        Decoder d;
        // Two header bytes are buffered first, so the checks that follow can tell whether the
        // refused chunk was partly taken in.
        d.feed(Bytes{0, 0});
        EXPECT_EQ(errorOf([&] { d.feed(over); }), E::oversized);
        EXPECT_TRUE(d.hasPartialFrame());  // the chunk-size failure left the buffer alone
        // Together with the two zeros already held, the header becomes 00 00 01 00, a legal length
        // of 256, so the decoder just waits for the payload. Had any of the refused chunk been
        // kept, these bytes would not complete the header.
        EXPECT_EQ(d.feed(Bytes{0x01, 0x00}).size(), 0u);
    }
    // Zero and 65,537 lie just outside the legal lengths of 1 to 65,536. The all-ones value would
    // slip under the limit if the length were read as a signed number.
    for (std::uint32_t bad : {0u, 65537u, 0xFFFFFFFFu}) {
        Decoder d;
        Bytes header{std::uint8_t(bad >> 24), std::uint8_t(bad >> 16), std::uint8_t(bad >> 8), std::uint8_t(bad)};
        // Half a header says nothing about the length yet, so no error may be raised. The failure
        // comes with the fourth byte, without waiting for any payload.
        EXPECT_EQ(errorOf([&] { d.feed(std::span(header).subspan(0, 2)); }), std::nullopt);
        EXPECT_EQ(errorOf([&] { d.feed(std::span(header).subspan(2)); }), E::oversized) << bad;
        // The bad header is still at the front of the buffer, so even a good frame fails after it.
        // The stream cannot be resynchronized on the same decoder.
        EXPECT_EQ(errorOf([&] { d.feed(frameOf(payload)); }), E::oversized);  // it stays
        EXPECT_EQ(d.feed(Bytes{}).size(), 0u);  // an empty chunk changes nothing
    }
    // One feed may complete at most 16 frames. These frames are small, so 17 of them stay far
    // below the chunk size limit and the refusal comes from the frame count alone.
    Bytes sixteen, seventeen;
    for (int i = 0; i < 16; ++i) sixteen = concat({sixteen, frameOf(payload)});
    seventeen = concat({sixteen, frameOf(payload)});
    EXPECT_EQ(Decoder().feed(sixteen).size(), 16u);
    Decoder d17;
    EXPECT_EQ(errorOf([&] { d17.feed(seventeen); }), E::oversized);
    // One complete frame plus the start of the next: one envelope, the rest buffered.
    Decoder partial;
    Bytes two = concat({frameOf(payload), frameOf(payload)});
    EXPECT_EQ(partial.feed(std::span(two).subspan(0, two.size() - 10)).size(), 1u);
    EXPECT_TRUE(partial.hasPartialFrame());
    // finish only reports the unfinished frame and does not discard it: the last ten bytes, fed
    // next, still complete the second envelope.
    EXPECT_EQ(errorOf([&] { partial.finish(); }), E::truncated);
    EXPECT_EQ(partial.feed(std::span(two).subspan(two.size() - 10)).size(), 1u);
    EXPECT_EQ(errorOf([&] { partial.finish(); }), std::nullopt);
    Decoder three;
    // Three bytes are less than a header, yet ending here is a truncation too.
    three.feed(std::span(two).subspan(0, 3));
    EXPECT_EQ(errorOf([&] { three.finish(); }), E::truncated);
    EXPECT_EQ(errorOf([&] { Decoder().finish(); }), std::nullopt);
    // A bad payload fails and empties the buffer.
    Decoder bad;
    // A payload that fails to decode is removed from the buffer, unlike a bad length header, which
    // stays there.
    EXPECT_EQ(errorOf([&] { bad.feed(frameOf("{}")); }), E::malformed);
    EXPECT_FALSE(bad.hasPartialFrame());
}

TEST(HelperFrameDecoder, Limits) { checkFrameLimits<HelperFrameDecoder>(); }

TEST(HelperFrameDecoder, AppSideCheckRefusesWhatThePlainReaderAccepts) {
    const std::string id = identityJson();
    const std::string good = R"({"version":1,"identity":)" + id + R"(,"requestID":7,"operation":"start"})";
    // The unchanged text must be accepted first, so each refusal further down can be put down to
    // the one thing altered in it.
    ASSERT_EQ(HelperFrameDecoder().feed(frameOf(good)).size(), 1u);
    // Key order and white space are free.
    const std::string reordered =
        " {\"operation\" : \"start\",\n\"requestID\":7,\"identity\":" + id + ",\"version\":1.0 } ";
    // The number 1.0 is accepted as version 1, so the check compares values and not the received
    // text byte for byte.
    EXPECT_EQ(HelperFrameDecoder().feed(frameOf(reordered)).size(), 1u);
    // An unknown key, an explicit null for an optional field and a lower-case UUID. All three give
    // a readable envelope, so only the frame decoder's extra check can refuse them.
    const std::string refused[] = {
        R"({"version":1,"identity":)" + id + R"(,"requestID":7,"operation":"start","extra":1})",
        R"({"version":1,"identity":)" + id + R"(,"driverEpoch":null,"requestID":7,"operation":"start"})",
        R"({"version":1,"identity":)" + identityJson("e621e1f8-c36c-495a-93fc-0c247a3e6e5f") +
            R"(,"requestID":7,"operation":"start"})",
    };
    // A repeated key is refused, so the app never accepts what the helper's strict
    // reader would refuse.
    const std::string duplicated = R"({"version":1,"identity":)" + id +
                                   R"(,"requestID":5,"requestID":7,"operation":"start"})";
    // Kept apart from the list because the loop below also requires the plain reader to accept
    // each text, and for a repeated key only the refusal is asserted.
    EXPECT_EQ(errorOf([&] { HelperFrameDecoder().feed(frameOf(duplicated)); }), E::malformed);
    for (const auto& text : refused) {
        EXPECT_NO_THROW(decodeRecord<HelperEnvelope>(text));  // the plain reader takes it
        HelperFrameDecoder d;
        EXPECT_EQ(errorOf([&] { d.feed(frameOf(text)); }), E::malformed) << text;
    }
    // These fail on their content, since the frame header is correct each time: values outside the
    // valid range, a wrong-case or missing operation, base64 without its padding, a negative
    // number for an unsigned field, a non-object and broken JSON.
    const std::string malformed[] = {
        R"({"version":2,"identity":)" + id + R"(,"requestID":7,"operation":"start"})",
        R"({"version":1,"identity":)" + id + R"(,"requestID":0,"operation":"start"})",
        R"({"version":1,"identity":)" + id + R"(,"requestID":7,"operation":"Start"})",
        R"({"version":1,"identity":)" + id + R"(,"requestID":7})",
        R"({"version":1,"identity":)" + id + R"(,"requestID":7,"operation":"start","body":"e30"})",
        R"({"version":1,"identity":)" + id + R"(,"requestID":-7,"operation":"start"})",
        "[1]", "tru", "{\"version\":1",
    };
    for (const auto& text : malformed) {
        HelperFrameDecoder d;
        EXPECT_EQ(errorOf([&] { d.feed(frameOf(text)); }), E::malformed) << text;
    }
}

TEST(HelperRequestSequence, CountsUpAndEndsExhausted) {
    HelperRequestSequence seq;
    // Counting starts at 1 because an envelope with request ID 0 is invalid.
    EXPECT_EQ(seq.next(), 1u);
    EXPECT_EQ(seq.next(), 2u);
    EXPECT_EQ(seq.next(), 3u);
    // The argument is the first value handed out. UINT64_MAX itself is never issued: the sequence
    // throws instead of wrapping round to 0, an invalid ID, and then to IDs already used.
    HelperRequestSequence end(UINT64_MAX - 1);
    EXPECT_EQ(end.next(), UINT64_MAX - 1);
    EXPECT_THROW(end.next(), HelperRequestSequence::Failure);
    EXPECT_THROW(end.next(), HelperRequestSequence::Failure);  // and stays there
}

TEST(HelperRequestSequenceDeathTest, OffTheMainThreadStopsTheProcess) {
    // The threadsafe style runs the test binary again for the child process instead of only
    // forking. That matters here because the statement under test starts a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sequence is built on the child's main thread and only next runs elsewhere, so the call
    // itself must stop the process. If it returned, the join would finish, the statement would
    // complete and the test would fail.
    EXPECT_DEATH(
        {
            HelperRequestSequence seq;
            std::thread([&] { seq.next(); }).join();
        },
        "");
}
