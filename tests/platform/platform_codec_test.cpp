// Base64, UUIDs and SHA-256.
#include <gtest/gtest.h>

#include <set>

#include "platform/base64.h"
#include "platform/sha256.h"
#include "platform/uuid.h"

using namespace vl::platform;

namespace {
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, RoundTripsAndPads) {
    // Three bytes become four characters, and a shorter tail is padded. "f" is 0x66: its bits
    // 011001 and 10, filled up to 100000, give "Z" and "g", then two pads. The last two cases
    // reach the characters "+" and "/", values 62 and 63.
    struct Case { const char* plain; const char* encoded; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), bytesOf(c.plain)) << c.encoded;
    }
    // Covers each byte value once; 256 is 85 groups of three plus one byte, so the text also ends
    // in two pads.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, RefusesAnythingNotStrict) {
    // In "Zh==" the "h" is 100001, whose low four bits belong to no byte. Ignoring them would
    // decode it to "f", the same as "Zg==", and give one value two spellings.
    const char* bad[] = {
        "Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9v YmFy",
        "Zm-v", "Zm_v", "Zm9v*A==", "Zh==",  // "Zh==": unused bits not zero
        "Zm9=",                               // unused bits not zero with one pad
        "\xC3\xA9\x41\x41",
    };
    for (const char* b : bad) EXPECT_FALSE(base64Decode(b).has_value()) << b;
}

TEST(Uuid, ParsesEitherCaseWritesUpper) {
    auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto mixed = Uuid::parse("e621E1F8-c36C-495a-93Fc-0c247A3E6e5F");
    ASSERT_TRUE(lower && upper && mixed);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(lower->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(upper->lowerString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(lower->bytes[0], 0xE6);
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNil());
    EXPECT_FALSE(lower->isNil());
    // The last two have the right length of 36: one has its first hyphen a place early, the other
    // a space where a hex digit belongs.
    const char* bad[] = {
        "", "e621e1f8c36c495a93fc0c247a3e6e5f", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
        "e621e1f8-c36c-495a-93fc-0c247a3e6e5", "e621e1f8-c36c-495a-93fc-0c247a3e6e5ff",
        "e621e1f8_c36c-495a-93fc-0c247a3e6e5f", "g621e1f8-c36c-495a-93fc-0c247a3e6e5f",
        "e621e1f-8c36c-495a-93fc-0c247a3e6e5f", " 621e1f8-c36c-495a-93fc-0c247a3e6e5f",
    };
    for (const char* b : bad) EXPECT_FALSE(Uuid::parse(b).has_value()) << b;
}

TEST(Uuid, RandomAreVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid u = Uuid::random();
        // The high four bits of byte 6 hold the version, and the top two bits of byte 8 hold the
        // variant, binary 10.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] >> 6, 2);
        EXPECT_EQ(Uuid::parse(u.string()), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
    EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string million(1000000, 'a');
    EXPECT_EQ(sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    Sha256 h;
    // 4099 is 64 * 64 + 3, so pieces end at shifting offsets within SHA-256's 64-byte blocks and
    // partial blocks must carry over between updates. The last piece is shorter, as substr stops
    // at the end.
    for (std::size_t i = 0; i < million.size(); i += 4099)
        h.update(std::string_view(million).substr(i, 4099));
    EXPECT_EQ(h.finish(), sha256(million));
    // After finish the object starts over.
    h.update(bytesOf("abc"));
    EXPECT_EQ(hexLower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
