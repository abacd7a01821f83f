// The structural scan and the helper's strict frame, timed and body decoders.
#include <gtest/gtest.h>

#include "platform/host_clock.h"
#include "protocol/strict_decoders.h"
#include "tests/protocol/wire_test_support.h"

using namespace vl;
using namespace wiretest;
using E = HelperFrameError;

namespace {

// Runs only the structural scan, with no parsing into a record. An empty result means the text
// passed, and limit is the largest number of elements one array may hold.
std::optional<E> scan(const std::string& text, int limit = 128) {
    return errorOf([&] { StrictJSONKeys::validate(text, limit); });
}

// nested(2) gives [[]], and inner is placed inside the innermost pair.
std::string nested(int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}
std::string arrayOf(int n, const std::string& element = "0") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + element;
    return s + "]";
}
// The keys k0, k1 and so on are all different, so only their number can cause a refusal, not a
// duplicate.
std::string objectWithKeys(int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
}
// A top-level array holding `total` values in all (itself included), no array over 254.
std::string withValueCount(int total) {
    std::string s = "[";
    int remaining = total - 1;
    bool first = true;
    while (remaining > 0) {
        // An inner array costs its elements plus one for itself. For a total of 1,024, five arrays
        // of 200 use 1,005 of the remaining 1,023 and a last one with 17 elements uses the other
        // 18. When a single value is left, inner is 0 and a plain 0 is written.
        int inner = std::min(remaining - 1, 200);
        s += (first ? "" : ",") + (inner > 0 ? arrayOf(inner) : std::string("0"));
        remaining -= inner + 1;
        first = false;
    }
    return s + "]";
}
// A key token ("..." as written) of exactly `bytes` bytes, mostly \u escapes.
std::string keyToken(std::size_t bytes) {
    std::string body;
    while (body.size() + 6 <= bytes - 2) body += "\\u0062";
    // Plain letters fill what is too short for another escape. For 1,024 bytes, 170 escapes take
    // 1,020, two letters follow and the quotes add two. The key decodes to only 172 characters, so
    // the limit cases can tell the written length from the decoded one.
    body += std::string(bytes - 2 - body.size(), 'a');
    return "\"" + body + "\"";
}

// extra must start with a comma unless it is empty. The operation is left for the caller to
// supply, so an empty extra gives an envelope without one.
std::string envelopeWith(const std::string& extra, const std::string& identity = identityJson()) {
    return R"({"version":1,"identity":)" + identity + R"(,"requestID":7)" + extra + "}";
}

}  // namespace

TEST(StrictJSONKeys, LimitsAtTheirValueAndOnePast) {
    // Each limit is tried at its last accepted value and one past it. The outermost container is
    // at depth 0 and the deepest allowed depth is 32, so 33 brackets pass, but a scalar inside the
    // 33rd would be at depth 33 and fails. Too much depth or too many keys is malformed, while too
    // many elements or values, or too long a key, is oversized. The limit argument must itself lie
    // between 1 and 257, even when the array is empty.
    struct Case { std::string text; int limit; std::optional<E> want; const char* what; } cases[] = {
        {nested(33), 128, std::nullopt, "33 levels, innermost empty"},
        {nested(34), 128, E::malformed, "34 levels"},
        {nested(33, "0"), 128, E::malformed, "element inside the innermost"},
        {"{\"a\":" + nested(32) + "}", 128, std::nullopt, "object at depth 0, 32 arrays below"},
        {arrayOf(128), 128, std::nullopt, "128 elements"},
        {arrayOf(129), 128, E::oversized, "129 elements"},
        {arrayOf(257), 257, std::nullopt, "257 elements at the widest limit"},
        {arrayOf(1), 1, std::nullopt, "limit 1"},
        {arrayOf(2), 1, E::oversized, "limit 1, two elements"},
        {"[]", 0, E::oversized, "limit 0"},
        {"[]", 258, E::oversized, "limit 258"},
        {withValueCount(1024), 257, std::nullopt, "1,024 values"},
        {withValueCount(1025), 257, E::oversized, "1,025 values"},
        {objectWithKeys(64), 128, std::nullopt, "64 keys"},
        {objectWithKeys(65), 128, E::malformed, "65 keys"},
        {"{" + keyToken(1024) + ":1}", 128, std::nullopt, "key token of 1,024 bytes"},
        {"{" + keyToken(1025) + ":1}", 128, E::oversized, "key token of 1,025 bytes"},
        {"{\"" + std::string(1100, 'a') + "\\q\":1}", 128, E::oversized, "long key reported before its bad escape"},
        {"[\"" + std::string(60000, 'x') + "\"]", 128, std::nullopt, "long string value"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text, c.limit), c.want) << c.what;
    // Checks the builder itself: if it were off by one, the two key length cases would no longer
    // sit on either side of the limit.
    ASSERT_EQ(keyToken(1024).size(), 1024u);
}

TEST(StrictJSONKeys, ShapeErrors) {
    // The scan looks at structure, raw control characters and keys. It decodes keys, because
    // duplicates must be found after unescaping, so a lone surrogate or invalid UTF-8 fails in a
    // key but passes in a value. The string holding a zero byte is built with its length of 7,
    // since it would otherwise end at that byte.
    struct Case { std::string text; std::optional<E> want; } cases[] = {
        {"", E::malformed},
        {"   ", E::malformed},
        {"12", std::nullopt},  // a lone scalar passes the scan
        {" \t\r\n{}\n ", std::nullopt},
        {"{} x", E::malformed},
        {"{}\v", E::malformed},  // only four whitespace bytes
        {"{\"a\":1,\"\\u0061\":2}", E::malformed},  // duplicate after unescaping
        {"{\"a\":1,\"A\":2}", std::nullopt},
        {"{\"a\":{\"a\":1}}", std::nullopt},  // key sets are per object
        {"[\"a\tb\"]", E::malformed},         // raw tab inside a string
        {"[\t\"ab\"\t]", std::nullopt},       // tab between tokens
        {std::string("[\"a\0b\"]", 7), E::malformed},
        {"[\"a\x7f\"]", std::nullopt},
        {"\"abc", E::malformed},
        {"\"ab\\", E::malformed},
        {"[1,]", E::malformed},
        {"[1 2]", E::malformed},
        {"[1", E::malformed},
        {"{\"a\" 1}", E::malformed},
        {"{\"a\":1,}", E::malformed},
        {"{\"a\":1 \"b\":2}", E::malformed},
        {"{\"a\":}", E::malformed},
        {"{a:1}", E::malformed},
        {"{\"\\ud800\":1}", E::malformed},  // undecodable key
        {"{\"\xff\":1}", E::malformed},
        // Shapes the scan lets through; the parser refuses them later.
        {"[tru]", std::nullopt},
        {"[01]", std::nullopt},
        {"[\"\\ud800\"]", std::nullopt},
        {"[\"\xff\"]", std::nullopt},
        {"[1\"x\"]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.want) << c.text;
}

TEST(StrictHelperFrameDecoder, PayloadChecks) {
    // Three stages are covered in order: the structural scan, the exact key sets of the envelope
    // and its identity, then the parse and validity of the values. Unlike the app-side decoder,
    // this one accepts a null optional and a lower-case UUID. The large body has 65,136 base64
    // characters, which decode to 48,852 bytes, within the body limit. In the last case an array
    // is the wrong type for driverEpoch, yet the answer is oversized because the scan runs first.
    struct Case { std::string payload; std::optional<E> want; const char* what; } cases[] = {
        {envelopeWith(R"(,"operation":"start")"), std::nullopt, "minimal"},
        {envelopeWith(R"(,"operation":"start")") + " ", std::nullopt, "trailing space"},
        {envelopeWith(R"(,"operation":"start")") + "\n", std::nullopt, "trailing line feed"},
        {envelopeWith(R"(,"operation":"start")") + "x", E::malformed, "trailing byte"},
        {envelopeWith(R"(,"operation":"start","driverEpoch":3,"body":"e30=","eventSequence":2)"), std::nullopt,
         "all keys"},
        {envelopeWith(R"(,"operation":"start","driverEpoch":null)"), std::nullopt, "null optional (no re-encode)"},
        {envelopeWith(R"(,"operation":"start")", identityJson("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")), std::nullopt,
         "lower-case UUID"},
        {envelopeWith(R"(,"operation":"start","extra":1)"), E::malformed, "eighth top-level key"},
        {envelopeWith(""), E::malformed, "no operation"},
        {envelopeWith(R"(,"operation":"start","operation":"stop")"), E::malformed, "duplicate key"},
        {envelopeWith(R"(,"operation":"start","\u006fperation":"stop")"), E::malformed, "escaped duplicate"},
        {R"({"version":1,"identity":{},"requestID":7,"operation":"start"})", E::malformed, "empty identity"},
        {envelopeWith(R"(,"operation":"start")", identityJson().substr(0, identityJson().size() - 1) + ",\"x\":1}"),
         E::malformed, "seventh identity key"},
        {R"({"version":1,"identity":[],"requestID":7,"operation":"start"})", E::malformed, "identity not an object"},
        {"[" + envelopeWith(R"(,"operation":"start")") + "]", E::malformed, "top-level array"},
        {"{}", E::malformed, "empty object"},
        {"7", E::malformed, "scalar"},
        {envelopeWith(R"(,"operation":tru)"), E::malformed, "bad literal"},
        {envelopeWith(R"(,"operation":"start","driverEpoch":01)"), E::malformed, "leading zero"},
        {envelopeWith(",\"operation\":\"st\xff\"", identityJson()), E::malformed, "invalid UTF-8"},
        {envelopeWith(R"(,"operation":"\ud800start")"), E::malformed, "lone surrogate"},
        {envelopeWith(R"(,"operation":"start","driverEpoch":0)"), E::malformed, "invalid envelope"},
        {envelopeWith(R"(,"operation":"start","body":"e30")"), E::malformed, "bad base64"},
        {envelopeWith(R"(,"operation":"start","body":")" + std::string(65536 - 400, 'A') + "\""), std::nullopt,
         "large body"},
        {envelopeWith(R"(,"operation":"start","driverEpoch":)" + arrayOf(129) + ""), E::oversized, "scan limit first"},
    };
    for (const auto& c : cases) {
        // A new decoder for each case, so bytes or errors left by one payload cannot affect the
        // next.
        StrictHelperFrameDecoder d;
        EXPECT_EQ(errorOf([&] { d.feed(frameOf(c.payload)); }), c.want) << c.what;
    }
}

// Needs only a default constructor and a feed that takes one chunk, so a decoder with a different
// interface can be tested through a small wrapper.
template <class Decoder>
void checkStrictFrameLimits() {
    const std::string payload = envelopeWith(R"(,"operation":"start")");
    Bytes full = frameOf(payload + std::string(65536 - payload.size(), ' '));
    EXPECT_EQ(Decoder().feed(full).size(), 1u);
    // One more byte makes the chunk 65,541 bytes long, which is refused although the frame in
    // front of it is complete and legal.
    full.push_back(0);
    EXPECT_EQ(errorOf([&] { Decoder().feed(full); }), E::oversized);
    for (std::uint32_t bad : {0u, 65537u}) {
        Bytes header{std::uint8_t(bad >> 24), std::uint8_t(bad >> 16), std::uint8_t(bad >> 8), std::uint8_t(bad)};
        // Four header bytes are enough for the refusal, so no payload has to arrive first.
        EXPECT_EQ(errorOf([&] { Decoder().feed(header); }), E::oversized);
    }
    Bytes sixteen;
    for (int i = 0; i < 16; ++i) sixteen = concat({sixteen, frameOf(payload)});
    EXPECT_EQ(Decoder().feed(sixteen).size(), 16u);
    // The same limit of 16 frames per feed applies here as in the app-side decoder.
    EXPECT_EQ(errorOf([&] { Decoder().feed(concat({sixteen, frameOf(payload)})); }), E::oversized);
}

TEST(StrictHelperFrameDecoder, Limits) { checkStrictFrameLimits<StrictHelperFrameDecoder>(); }

TEST(StrictHelperFrameDecoder, AnySplitYieldsTheSameEnvelopes) {
    HelperEnvelope a = sampleEnvelope(1), b = sampleEnvelope(2);
    b.eventSequence = 9;
    // The frames come from the app-side encoder, so this also shows that what one end writes is
    // accepted by the stricter reader at the other.
    const Bytes stream = concat({HelperFrameDecoder::encode(a), HelperFrameDecoder::encode(b)});
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        StrictHelperFrameDecoder d;
        auto first = d.feed(std::span(stream).subspan(0, i));
        auto second = d.feed(std::span(stream).subspan(i));
        first.insert(first.end(), second.begin(), second.end());
        ASSERT_EQ(first, (std::vector<HelperEnvelope>{a, b})) << i;
        EXPECT_FALSE(d.hasPartialFrame());
    }
}

TEST(StrictTimedFrameDecoder, DeadlineBoundaries) {
    const Bytes frame = HelperFrameDecoder::encode(sampleEnvelope());
    // The partial frame starts at 1,000,000,000 ns and has a budget of two seconds. At
    // 2,999,999,999 the elapsed time is 1,999,999,999 and passes; at 3,000,000,000 it is exactly
    // two seconds and fails. A time before the start also fails, while the start itself passes
    // with nothing elapsed.
    struct Case { std::uint64_t now; std::optional<E> want; } cases[] = {
        {2'999'999'999, std::nullopt}, {3'000'000'000, E::truncated}, {999'999'999, E::truncated},
        {1'000'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        // The constructor argument sets the start of the clock directly, without any bytes having
        // been buffered.
        StrictTimedFrameDecoder d(1'000'000'000);
        EXPECT_EQ(errorOf([&] { d.checkDeadline(c.now); }), c.want) << c.now;
        EXPECT_EQ(d.partialSince(), 1'000'000'000u);  // checkDeadline changes nothing
        // feed applies the same deadline test as checkDeadline, so a late chunk is refused even
        // when it holds a whole valid frame.
        EXPECT_EQ(errorOf([&] { d.feed(frame, c.now); }), c.want) << c.now;
    }
    // Nothing waiting: any clock is fine.
    StrictTimedFrameDecoder idle;
    EXPECT_NO_THROW(idle.checkDeadline(0));
    // The frame arrives whole, so no start time is recorded and the earlier time in the next call
    // has nothing to be compared with.
    EXPECT_EQ(idle.feed(frame, 5).size(), 1u);
    EXPECT_NO_THROW(idle.feed(frame, 1));  // backwards, but nothing was partial
}

TEST(StrictTimedFrameDecoder, PartialFrameClock) {
    const Bytes frame = HelperFrameDecoder::encode(sampleEnvelope());
    const std::span<const std::uint8_t> f(frame);
    const std::uint64_t t0 = 10'000'000'000;
    {
        // Trickling bytes do not extend the budget; a late completion still fails.
        StrictTimedFrameDecoder d;
        EXPECT_TRUE(d.feed(f.subspan(0, 2), t0).empty());
        // The clock starts with the first byte held back, here after only half a header.
        EXPECT_EQ(d.partialSince(), t0);
        EXPECT_TRUE(d.feed(f.subspan(2, 5), t0 + 1'500'000'000).empty());
        EXPECT_EQ(d.partialSince(), t0);
        // The chunk would complete the frame, but the budget is used up at exactly two seconds,
        // counted from the first byte and not from the last chunk.
        EXPECT_EQ(errorOf([&] { d.feed(f.subspan(7), t0 + 2'000'000'000); }), E::truncated);
    }
    {
        // Completed just in time: the clock clears.
        StrictTimedFrameDecoder d;
        d.feed(f.subspan(0, 10), t0);
        EXPECT_EQ(d.feed(f.subspan(10), t0 + 1'999'999'999).size(), 1u);
        EXPECT_EQ(d.partialSince(), std::nullopt);
        EXPECT_NO_THROW(d.checkDeadline(t0 + 100'000'000'000));
    }
    {
        // A completion that also starts the next frame restarts the clock at that call.
        StrictTimedFrameDecoder d;
        d.feed(f.subspan(0, 10), t0);
        // The chunk holds the end of the first frame and three bytes of the next one.
        Bytes rest = concat({Bytes(frame.begin() + 10, frame.end()), Bytes(frame.begin(), frame.begin() + 3)});
        EXPECT_EQ(d.feed(rest, t0 + 1'000'000'000).size(), 1u);
        // The new partial frame gets its full two seconds from this call. If the old start were
        // kept, the check at t0 + 2,999,999,999 below would already fail.
        EXPECT_EQ(d.partialSince(), t0 + 1'000'000'000);
        EXPECT_NO_THROW(d.checkDeadline(t0 + 2'999'999'999));
        EXPECT_EQ(errorOf([&] { d.checkDeadline(t0 + 3'000'000'000); }), E::truncated);
    }
    {
        // A clock earlier than the partial frame's start fails.
        StrictTimedFrameDecoder d;
        d.feed(f.subspan(0, 1), t0);
        EXPECT_EQ(errorOf([&] { d.feed(f.subspan(1), t0 - 1); }), E::truncated);
    }
    {
        // Without an explicit time the host clock is read.
        platform::TestHostClock clock(t0);
        StrictTimedFrameDecoder d;
        d.feed(f.subspan(0, 3));
        EXPECT_EQ(d.partialSince(), t0);
        clock.advance(2'000'000'000);
        EXPECT_EQ(errorOf([&] { d.checkDeadline(); }), E::truncated);
    }
    {
        // Frame errors pass through the timed decoder.
        StrictTimedFrameDecoder d;
        EXPECT_EQ(errorOf([&] { d.feed(frameOf("[]"), t0); }), E::malformed);
        EXPECT_EQ(errorOf([&] { StrictTimedFrameDecoder().feed(Bytes(65541, 0), t0); }), E::oversized);
        StrictTimedFrameDecoder p;
        // No time has passed here, so the truncation comes from ending the stream inside a frame
        // and not from the deadline.
        p.feed(f.subspan(0, 3), t0);
        EXPECT_EQ(errorOf([&] { p.finish(); }), E::truncated);
    }
}

TEST(StrictTimedFrameDecoder, Limits) {
    // Adapts the timed decoder to the one-argument feed that the shared checks call. The time is
    // fixed at 1, so no time ever elapses and any failure comes from the frame limits and not from
    // the deadline.
    struct Timed {
        StrictTimedFrameDecoder d;
        std::vector<HelperEnvelope> feed(std::span<const std::uint8_t> c) { return d.feed(c, 1); }
    };
    checkStrictFrameLimits<Timed>();
}

namespace {
struct VisibilityBody {
    bool visible = false;
    std::optional<Uuid> nodeID;
};
// Reads the values only: requireBool refuses anything but a boolean, and nodeID may be missing.
// Unknown keys are not looked for here, as that is the job of the key sets given to
// StrictBodyDecoder.
void decode(const platform::Json& v, VisibilityBody& out) {
    out = {platform::requireBool(v, "visible"), platform::optionalUuid(v, "nodeID")};
}
}  // namespace

TEST(StrictBodyDecoder, ExactKeySets) {
    // The first set lists the keys that must be present and the second those that may be. Any
    // other key is refused.
    auto decode = [](const std::string& text) {
        return errorOf([&] { StrictBodyDecoder::decode<VisibilityBody>(asBytes(text), {"visible"}, {"nodeID"}); });
    };
    EXPECT_EQ(decode(R"({"visible":true})"), std::nullopt);
    EXPECT_EQ(decode(R"({"visible":false,"nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"), std::nullopt);
    EXPECT_EQ(decode("{}"), E::malformed);
    EXPECT_EQ(decode(R"({"visible":true,"other":1})"), E::malformed);
    // An optional key does not make up for the missing required one.
    EXPECT_EQ(decode(R"({"nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"), E::malformed);
    EXPECT_EQ(decode(R"({"visible":"yes"})"), E::malformed);  // the record's own decode
    EXPECT_EQ(decode(R"({"visible":true,"visible":true})"), E::malformed);
    EXPECT_EQ(decode("[true]"), E::malformed);
    // The size is checked before any parsing and must be from 1 to 49,152 bytes, so an empty body
    // is reported as oversized and not as malformed.
    EXPECT_EQ(decode(""), E::oversized);
    // The object is 16 bytes long, so the spaces bring the body to exactly 49,152 bytes, and the
    // next line goes one past that.
    EXPECT_EQ(decode(R"({"visible":true})" + std::string(49152 - 16, ' ')), std::nullopt);
    EXPECT_EQ(decode(R"({"visible":true})" + std::string(49153 - 16, ' ')), E::oversized);
    // The array is also the wrong type for nodeID, but the scan's element limit is reached before
    // the record is decoded.
    EXPECT_EQ(decode(R"({"visible":true,"nodeID":)" + arrayOf(129) + "}"), E::oversized);
    // A null for an optional key satisfies the key check and leaves the field empty, just as if
    // the key were absent.
    auto body = StrictBodyDecoder::decode<VisibilityBody>(asBytes(R"({"visible":true,"nodeID":null})"), {"visible"},
                                                          {"nodeID"});
    EXPECT_TRUE(body.visible);
    EXPECT_FALSE(body.nodeID.has_value());
}
