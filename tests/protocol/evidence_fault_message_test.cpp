#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"
#include "protocol/helper_fault_evidence.h"

using namespace vl;

namespace {

std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

std::size_t characters(const std::string& s) { return platform::graphemeCount(s).value(); }

}  // namespace

// A fault sentence keeps its first 400 user-perceived characters; the cut never
// splits a character, whatever it is made of.
TEST(FaultMessage, CutsAtFourHundredCharacters) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence, 18 bytes
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E, 8 bytes
    const std::string combining = "e\xCC\x81\xCC\xA3";             // e + two combining marks, 5 bytes
    const std::string crlf = "\r\n";                               // one character, 2 bytes
    struct Case {
        const char* name;
        std::string unit;
    } cases[] = {{"ZWJ", family}, {"flag", flag}, {"combining", combining}, {"CRLF", crlf}, {"ASCII", "a"}};
    for (const auto& c : cases) {
        const std::string at400 = repeat(c.unit, 400);
        const std::string at401 = repeat(c.unit, 401);
        ASSERT_EQ(characters(at400), 400u) << c.name;
        const std::string cut400 = helperFaultMessage(at400);
        const std::string cut401 = helperFaultMessage(at401);
        EXPECT_TRUE(platform::isValidUtf8(cut401)) << c.name;
        if (at400.size() <= kHelperFaultMessageBytes) {
            EXPECT_EQ(cut400, at400) << c.name;  // 400 characters pass unchanged
            EXPECT_EQ(cut401, at400) << c.name;  // the 401st is dropped whole
        } else {
            // Characters of many code points: the app's byte limit binds first,
            // and the cut keeps as many whole characters as fit.
            EXPECT_LE(cut401.size(), kHelperFaultMessageBytes) << c.name;
            EXPECT_EQ(cut401, repeat(c.unit, kHelperFaultMessageBytes / c.unit.size())) << c.name;
            EXPECT_EQ(cut400, cut401) << c.name;
        }
    }
    // A mixed sentence: 399 letters then a ZWJ family then more.
    const std::string mixed = repeat("x", 399) + family + "tail";
    EXPECT_EQ(helperFaultMessage(mixed), repeat("x", 399) + family);
    EXPECT_EQ(helperFaultMessage("Short sentence."), "Short sentence.");
    EXPECT_EQ(helperFaultMessage(""), "");
}

// 400 characters of 4 bytes each make exactly the 1,600 bytes the app accepts:
// such a sentence passes unchanged. One more character is cut away.
TEST(FaultMessage, FourByteCharactersMeetTheByteLimitExactly) {
    const std::string mic = "\xF0\x9F\x8E\x99";  // U+1F399, one code point, 4 bytes
    const std::string at400 = repeat(mic, 400);
    ASSERT_EQ(at400.size(), 1600u);
    EXPECT_EQ(helperFaultMessage(at400), at400);
    EXPECT_EQ(helperFaultMessage(at400 + mic), at400);
    EXPECT_EQ(helperFaultMessage(at400 + "!").size(), 1600u);
}

TEST(FaultMessage, AlwaysValidUtf8) {
    EXPECT_EQ(helperFaultMessage("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
    const std::string truncatedSequence = repeat("a", 399) + "\xF0\x9F\x8E";
    const std::string cut = helperFaultMessage(truncatedSequence);
    EXPECT_TRUE(platform::isValidUtf8(cut));
    EXPECT_EQ(characters(cut), 400u);
    // One character longer than the byte limit (a letter with 1,000 marks) is cut
    // on a code point boundary rather than sent whole or dropped.
    const std::string heavy = "a" + repeat("\xCC\x81", 1000);
    const std::string heavyCut = helperFaultMessage(heavy);
    EXPECT_TRUE(platform::isValidUtf8(heavyCut));
    EXPECT_LE(heavyCut.size(), 1600u);
    EXPECT_GE(heavyCut.size(), 1599u);
}

TEST(FaultMessage, OrdinaryFaultTakesTheSnapshotsCodeAndStage) {
    CaptureFailureSnapshot s;
    s.code = -70111;
    s.stage = 8;
    s.sampleRate = 48'000;
    auto body = helperOrdinaryFailureBody(repeat("y", 450), -1, 2, s, std::nullopt);
    EXPECT_EQ(body.message.size(), 400u);
    EXPECT_EQ(body.code, -70111);
    EXPECT_EQ(body.stage, 8);
    ASSERT_TRUE(body.snapshot);
    CaptureFailureSnapshot bad = s;
    bad.dspMS = std::numeric_limits<double>::infinity();
    auto withoutSnapshot = helperOrdinaryFailureBody("Stopped.", -70106, 18, bad, HelperConfigRejection{1, 1, 1, 0, 0, 0, -70004, 0});
    EXPECT_FALSE(withoutSnapshot.snapshot);
    EXPECT_EQ(withoutSnapshot.code, -70106);
    EXPECT_EQ(withoutSnapshot.stage, 18);
    EXPECT_TRUE(withoutSnapshot.configRejection);
}
