// Numbers in sentences, host-tick conversion and the error object.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/error.h"
#include "platform/host_clock.h"
#include "platform/number_text.h"
#include "platform/unicode.h"

using namespace vl::platform;

// Whole values keep a trailing ".0" and zero keeps its sign. The rows also pin where exponent form
// starts: 0.0001 is still plain but 0.00001 is not, and 9007199254740992 is plain while 1e16 is
// not.
TEST(PlatformNumberText, DecimalDescription) {
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {80.0 / 3.0, "26.666666666666668"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {32.0, "32.0"},
        {44100.0, "44100.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& row : rows) EXPECT_EQ(decimalDescription(row.value), row.text) << row.text;
}

TEST(PlatformNumberText, HostTicksAndSeconds) {
    // One tick is a nanosecond, so 500,000,000 ticks are 0.5 seconds.
    EXPECT_EQ(hostTicksToSeconds(500'000'000), 0.5);
    EXPECT_EQ(hostTicksToSeconds(0), 0.0);
    EXPECT_EQ(secondsToHostTicks(5.0), 5'000'000'000ull);
    EXPECT_EQ(secondsToHostTicks(0.25), 250'000'000ull);
    // Input with no valid tick count is clamped: negative and NaN give 0, while 1e30 seconds, or
    // 1e39 ticks, exceeds 64 bits and gives the maximum.
    EXPECT_EQ(secondsToHostTicks(-1.0), 0u);
    EXPECT_EQ(secondsToHostTicks(std::nan("")), 0u);
    EXPECT_EQ(secondsToHostTicks(1e30), UINT64_MAX);
    EXPECT_EQ(secondsToHostTicks(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

TEST(PlatformNumberText, ErrorCarriesDomainCodeAndSentence) {
    const Error e = Error::velmora(-70101, "The selected source local binding is unavailable.");
    EXPECT_EQ(e.domain(), "Velmora");
    EXPECT_EQ(e.code(), -70101);
    EXPECT_STREQ(e.what(), "The selected source local binding is unavailable.");
}

TEST(PlatformNumberText, Utf16Length) {
    EXPECT_EQ(utf16Length("abc"), 3u);
    // Four UTF-8 bytes form one character, which UTF-16 stores as a surrogate pair, hence 2.
    EXPECT_EQ(utf16Length("\xF0\x9F\x8E\xA4"), 2u) << "one character outside the basic plane";
    // A lead byte without its continuation is malformed and yields no length.
    EXPECT_EQ(utf16Length("\xC3"), std::nullopt);
}
