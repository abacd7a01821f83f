// Take message bodies: exact keys, 64-bit values, the optional message, and the
// byte order of the hand-off identity blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording/take_messages.h"
#include "tests/recording/recording_support.h"

namespace {

using vl::HelperPairedPrepare;
using vl::HelperPairedReply;
using vl::HelperPairedStop;

// Goes through real JSON text, not just a document in memory, so number formatting and parsing are
// tested too. T needs a default constructor, and the callers compare with ==.
template <class T>
T roundTrip(const T& v) {
    T out;
    decode(vl::platform::parseJson(vl::asText(vltest::bodyBytes(v))), out);
    return out;
}

TEST(TakeMessages, RoundTripsAbove2To53) {
    HelperPairedPrepare p = vltest::samplePrepare();
    // 2^53 + 1 is the first whole number a double cannot hold; passed through one,
    // 9007199254740993 would come back as 9007199254740992. The all-ones inode and the witness
    // above 2^63 also catch a signed 64-bit conversion.
    p.device = (1ULL << 53) + 1;
    p.inode = ~0ULL;
    p.replacementConfirmed = true;
    EXPECT_EQ(roundTrip(p), p);

    const HelperPairedStop s{p.takeID, (1ULL << 63) + 3};
    EXPECT_EQ(roundTrip(s), s);

    HelperPairedReply r{p.takeID, "progress", (1ULL << 53) + 7, 0, 0, std::nullopt};
    EXPECT_EQ(roundTrip(r), r);
    // The same reply again with a message present and a negative code, so both forms of the
    // optional field survive.
    r.message = "disk full";
    r.code = -5;
    EXPECT_EQ(roundTrip(r), r);
}

// An absent message leaves its key out altogether instead of writing null. Comparing whole strings
// also fixes the key order and the spacing.
TEST(TakeMessages, ExactKeysAndAbsentMessage) {
    const HelperPairedReply r{vltest::samplePrepare().takeID, "finished", 0, 4, 0, std::nullopt};
    EXPECT_EQ(vl::asText(vltest::bodyBytes(r)),
              "{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\",\"phase\":\"finished\",\"frames\":0,"
              "\"state\":4,\"code\":0}");
    EXPECT_EQ(vl::asText(vltest::bodyBytes(HelperPairedStop{r.takeID, 9})),
              "{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\",\"witnessRequestID\":9}");
    const auto prepareJson = vl::platform::parseJson(vl::asText(vltest::bodyBytes(vltest::samplePrepare())));
    std::vector<std::string> keys;
    for (auto it = prepareJson.begin(); it != prepareJson.end(); ++it) keys.push_back(it.key());
    // Both lists are sorted because only the set of keys matters here: what is written must agree
    // with keys().
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want(HelperPairedPrepare::keys().begin(), HelperPairedPrepare::keys().end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
}

TEST(TakeMessages, MissingKeyRefused) {
    const std::string good(vl::asText(vltest::bodyBytes(vltest::samplePrepare())));
    // Each key is removed in turn from an otherwise valid body, so none of them can silently take
    // a default.
    for (const auto& key : HelperPairedPrepare::keys()) {
        auto j = vl::platform::parseJson(good);
        j.erase(std::string(key));
        HelperPairedPrepare out;
        EXPECT_THROW(decode(j, out), vl::platform::JsonError) << key;
    }
    HelperPairedStop s;
    EXPECT_THROW(decode(vl::platform::parseJson("{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\"}"), s),
                 vl::platform::JsonError);
    // The reply lacks both code and message. Since message is optional, the error must come from
    // code.
    HelperPairedReply r;
    EXPECT_THROW(decode(vl::platform::parseJson("{\"takeID\":\"0F0E0D0C-0B0A-0908-0706-050403020100\","
                                                "\"phase\":\"active\",\"frames\":0,\"state\":0}"),
                        r),
                 vl::platform::JsonError);
}

// The bytes follow the text of the UUID from left to right: 00112233 becomes 00 11 22 33. A layout
// with a little-endian first field would start with 33 and fail.
TEST(TakeMessages, TakeWireBytesInStringOrder) {
    HelperPairedPrepare p = vltest::samplePrepare();
    const auto epoch = *vl::platform::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    const int r = vl::withTakeWire(p, epoch, [&](const std::uint8_t* take, const std::uint8_t* e, const std::uint8_t* n) {
        EXPECT_EQ(take[0], 0x0F);
        EXPECT_EQ(take[15], 0x00);
        EXPECT_EQ(e[0], 0x00);
        EXPECT_EQ(e[1], 0x11);
        EXPECT_EQ(e[15], 0xFF);
        // The nonce is passed as a pointer into p, not as a copy, so p has to outlive the call.
        EXPECT_EQ(n, p.nonce.data());
        return 42;
    });
    // The callback's return value comes back unchanged, which also proves that the callback ran.
    EXPECT_EQ(r, 42);
}

}  // namespace
