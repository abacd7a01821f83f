// The start reads the source's stream pins twice, when it measures the source and
// again just before the hardware starts: pins that changed in between are not kept
// as the source's identity.
#include <gtest/gtest.h>

#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

constexpr std::int32_t kStageHardwareStart = 6;

class EnginePinReadings : public vltest::EngineGraphTest {};

TEST_F(EnginePinReadings, PinsThatChangeBetweenTheTwoReadingsAreNotKept) {
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "the physical format changes" : "nothing changes");
        addDevice(44100, 2);
        engine_ = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                                  [](const vl::capture::InputDevice&) { return HelperSourceState::current; });
        wire();
        Access::setStageHook(*engine_, [this, change](std::int32_t s) {
            // A property the hardware capture does not watch: only the pins tell.
            if (s == kStageHardwareStart && change) {
                SimDevices::instance().setStreamPhysicalFormat(device_, 0, vl::platform::simStreamFormat(96000.0, 2, true));
            }
        });
        engine_->start(device(), config_);
        const auto pins = Access::pins(*engine_, device_);
        ASSERT_TRUE(pins);
        if (change) {
            EXPECT_FALSE(Access::initialPins(*engine_)) << "a changed pin list is no identity";
        } else {
            ASSERT_TRUE(Access::initialPins(*engine_));
            EXPECT_EQ(*Access::initialPins(*engine_), *pins);
        }
        engine_->stop(true);
        engine_.reset();
        expectNothingLeft();
    }
}

}  // namespace
