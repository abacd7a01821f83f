// Stream pins of simulated devices: one pin per input stream in order, none for nine
// streams or for a stream whose channels run past channel 8; and a revalidation with
// nothing latched answers false.
#include <gtest/gtest.h>

#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

// Builds one simulated input whose streams carry the given channel counts in list order. The
// device stays registered after the return, so each caller has to remove it.
vl::platform::AudioObjectID deviceWith(const std::vector<std::uint32_t>& channels) {
    vl::platform::SimDeviceConfig c;
    c.uid = "engine-pins-input";
    // Emptied first so that the device has exactly the listed streams, whatever the config starts
    // out with.
    c.streams.clear();
    for (std::uint32_t n : channels) {
        vl::platform::SimStreamConfig s;
        s.channels = n;
        c.streams.push_back(s);
    }
    c.manualClock = true;
    return SimDevices::instance().add(c);
}

// Each row gives a device layout and the first channel expected for each stream. Numbering starts
// at 1 and runs on across streams: with {2, 1} the first stream covers channels 1 and 2, so the
// second starts at 3. With {4, 5} the second stream would cover 5 to 9, and that one overrun
// leaves the whole device without pins.
TEST(EnginePins, OnePinPerStreamAndNoneBeyondEightChannelsOrStreams) {
    CaptureEngine engine;
    struct Row {
        const char* name;
        std::vector<std::uint32_t> streams;
        // No value means that no pin list at all may come back, which is different from an empty
        // list.
        std::optional<std::vector<std::uint32_t>> startingChannels;
    };
    const Row rows[] = {
        {"two streams", {2, 1}, std::vector<std::uint32_t>{1, 3}},
        {"eight mono streams", std::vector<std::uint32_t>(8, 1), std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}},
        {"nine streams", std::vector<std::uint32_t>(9, 1), std::nullopt},
        {"channels past 8", {4, 5}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto device = deviceWith(row.streams);
        const auto pins = Access::pins(engine, device);
        // Fatal on a mismatch, because the block below dereferences both optionals after testing
        // only one of them.
        ASSERT_EQ(pins.has_value(), row.startingChannels.has_value());
        if (pins) {
            ASSERT_EQ(pins->size(), row.startingChannels->size());
            const auto ids = SimDevices::instance().streams(device);
            for (std::size_t i = 0; i < pins->size(); ++i) {
                EXPECT_EQ((*pins)[i].objectID, ids[i]);
                EXPECT_EQ((*pins)[i].startingChannel, (*row.startingChannels)[i]);
                EXPECT_EQ((*pins)[i].virtualFormat[6], row.streams[i]) << "channels per frame";
            }
            EXPECT_EQ(Access::pins(engine, device), pins) << "a second reading is equal";
        }
        // Every row reuses the same uid, so the device has to go before the next row adds its own.
        SimDevices::instance().remove(device);
    }
    EXPECT_EQ(Access::pins(engine, 0xFFFF), std::nullopt) << "unknown device";
}

class EngineRevalidation : public vltest::LiveGraphTest {};

TEST_F(EngineRevalidation, NothingLatchedAnswersFalse) {
    CaptureEngine& engine = startToReady([] {
        return std::make_unique<CaptureEngine>(
            [](std::uint64_t b) { return b; },
            [](const vl::capture::InputDevice&) { return vl::capture::HelperSourceState::current; });
    });
    VL_SKIP_WITHOUT_REALTIME();
    Access::setHelperControlMode(engine, true);
    EXPECT_FALSE(engine.revalidateHelperSourceAfterListenerFault(device()));
    EXPECT_TRUE(engine.sourceDeviceIsCurrent(device()));
    engine.stop(true);
    expectNothingLeft();
}

TEST_F(EngineRevalidation, AGenuineSourceChangeOnAnUnchangedDeviceAnswersTrue) {
    CaptureEngine& engine = startToReady([] {
        return std::make_unique<CaptureEngine>(
            [](std::uint64_t b) { return b; },
            [](const vl::capture::InputDevice&) { return vl::capture::HelperSourceState::current; });
    });
    VL_SKIP_WITHOUT_REALTIME();
    Access::setHelperControlMode(engine, true);
    // A listener fires on the device's nominal rate although nothing changed.
    vl::platform::SimHAL::instance().notify(
        device_, {vl::platform::PropertyAddress{vl::platform::fourCC("nsrt"), vl::platform::kScopeGlobal,
                                                 vl::platform::kElementMain}});
    // The failure arrives some time after the notification, so the test waits for it before
    // reading the snapshot or the first flag.
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    VL_SKIP_IF_LATE();
    ASSERT_TRUE(engine.latestFailureSnapshot);
    EXPECT_EQ(engine.latestFailureSnapshot->code, -70101);
    EXPECT_TRUE(missingFlags_[0]);
    // The same call answers false in the test above, where no failure came first. Here the
    // reported failure gives it something to revalidate, and the device still matches.
    EXPECT_TRUE(engine.revalidateHelperSourceAfterListenerFault(device()));
    // A changed buffer size moves the transport size: no longer the same source.
    vl::platform::SimDevices::instance().setBufferFrames(device_, 4096);
    EXPECT_FALSE(engine.revalidateHelperSourceAfterListenerFault(device()));
    engine.stop(true);
    expectNothingLeft();
}

}  // namespace
