// The volume the simulated driver holds for an output: only a value the driver's volume
// rule allows is ever held or written by the driver, so a region word it refuses never
// follows the output into its next configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/driver_volume.h"
#include "tests/native/transport_fixture.h"

using namespace vltest;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint64_t rawWord(std::uint32_t generation, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (static_cast<std::uint64_t>(generation) << 32) | bits;
}

float wordValue(std::uint64_t word) {
    const auto bits = static_cast<std::uint32_t>(word);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The driver's rule and the region readers' word check agree on every value.
TEST(DriverVolumeRule, HeldVolumesAreExactlyTheValuesARegionWordMayCarry) {
    const float belowFloor = std::nextafter(static_cast<float>(vl::platform::kDriverVolumeFloor), 0.0f);
    const float aboveOne = std::nextafter(1.0f, 2.0f);
    for (const float v : {0.0f, -0.0f, 1.0f, 0.5f, 2e-5f, 1e-5f, belowFloor, aboveOne, -0.5f, kNaN, kInf, -kInf,
                          std::numeric_limits<float>::denorm_min()}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(vl::platform::heldVolume(v).has_value(), vlshared::volumeWordValid(rawWord(1, v)));
    }
}

using HeldVolumeTest = TransportTest;

// A word the rule refuses, planted in the region, is not adopted when the region goes
// (released, or replaced by a configuration of the same output): the next configuration
// without the seed flag succeeds with the last valid volume.
TEST_F(HeldVolumeTest, AnInvalidRegionWordIsNeverHeldAndTheLastValidVolumeReturns) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(vl_output_configure(ctx_, "Velmora Mic", 1, 0, 1, 1280, 0.5, 2, 1), 0);  // seeded 0.5
    // The driver changes it, and holds the change once the region goes.
    ASSERT_TRUE(driver_->driverSetVolume(outputUID(), 0.75));
    ASSERT_EQ(vl_output_disconnect(ctx_), 0);
    ASSERT_EQ(configure(2, 1280, 1, 1, 0.25), 0);
    for (const bool release : {true, false}) {
        for (const float planted : {1e-5f, kNaN, -0.5f, 1.5f, kInf, -0.0f}) {
            SCOPED_TRACE(std::string(release ? "released, " : "reconfigured in place, ") + std::to_string(planted));
            ASSERT_TRUE(driver_->driverStoreVolumeWord(outputUID(), rawWord(7, planted)));
            if (release) {
                ASSERT_EQ(vl_output_disconnect(ctx_), 0);
            }
            ASSERT_EQ(configure(2, 1280, 1, 1, 0.25), 0) << "an unseeded configuration refused the held volume";
            VLOutputVolumeSnapshot s{};
            ASSERT_EQ(vl_output_get_volume(ctx_, &s), 0);
            EXPECT_EQ(wordValue(s.volumeWord), 0.75f);
            EXPECT_EQ(s.volumeWord >> 32, 2u);  // the driver's put-back over the initial word
        }
    }
}

// The driver's own changes: a value the rule refuses is an error and leaves the word as
// it was; one at or below -96 dB becomes 0.
TEST_F(HeldVolumeTest, TheDriversOwnChangesFollowTheRule) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2, 1280, 1, 1, 0.5), 0);
    struct Case {
        const char* name;
        double value;
        bool accepted;
        float held;  // when accepted
    };
    const double floor = vl::platform::kDriverVolumeFloor;
    const Case cases[] = {
        {"negative", -0.25, false, 0},
        {"just above 1", 1.0000001, false, 0},
        {"NaN", std::nan(""), false, 0},
        {"infinity", std::numeric_limits<double>::infinity(), false, 0},
        {"below the floor", 1e-5, true, 0.0f},
        {"at the floor", floor, true, 0.0f},
        {"valid", 0.3, true, 0.3f},
        {"just above the floor", 2e-5, true, 2e-5f},
        {"one", 1.0, true, 1.0f},
        {"zero", 0.0, true, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLOutputVolumeSnapshot before{};
        ASSERT_EQ(vl_output_get_volume(ctx_, &before), 0);
        EXPECT_EQ(driver_->driverSetVolume(outputUID(), c.value), c.accepted);
        VLOutputVolumeSnapshot after{};
        ASSERT_EQ(vl_output_get_volume(ctx_, &after), 0) << "the driver left a word the readers refuse";
        if (c.accepted) {
            EXPECT_EQ(after.volumeWord, rawWord(static_cast<std::uint32_t>(before.volumeWord >> 32) + 1, c.held));
        } else {
            EXPECT_EQ(after.volumeWord, before.volumeWord);
        }
    }
}

}  // namespace
