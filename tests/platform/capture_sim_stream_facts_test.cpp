// The simulated HAL's stream facts, device lookup by UID, settable default input and
// listed-but-dead devices.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/sim_devices.h"

using namespace vl::platform;

namespace {

// The HAL and the device table are process-wide singletons, so devices or settings left by one
// test would be seen by the next. The size check at the end of this suite counts listed devices
// and depends on starting from none.
class CaptureSimStreamFacts : public ::testing::Test {
protected:
    void TearDown() override {
        SimHAL::instance().flushNotifications();
        SimDevices::instance().reset();
        SimHAL::instance().clearFailures();
    }
};

// The parameter type accepts just a four-character literal plus its terminating NUL. A failed read
// is recorded without ending the test, and the zero that v starts with is returned if nothing was
// written.
std::uint32_t scalar(AudioObjectID object, const char (&selector)[5]) {
    std::uint32_t v = 0, size = sizeof v;
    EXPECT_EQ(halGetPropertyData(object, {static_cast<std::uint32_t>(fourCC(selector)), kScopeGlobal, 0}, {}, &size, &v), 0);
    return v;
}

TEST_F(CaptureSimStreamFacts, StartingChannelsAndPhysicalFormats) {
    SimDeviceConfig c;
    c.streams = {SimStreamConfig{}, SimStreamConfig{}, SimStreamConfig{}};
    c.streams[0].channels = 2;
    c.streams[1].channels = 1;
    c.streams[1].interleaved = false;
    c.streams[2].channels = 3;
    SimDevices& sim = SimDevices::instance();
    const AudioObjectID dev = sim.add(c);
    const std::vector<AudioObjectID> streams = sim.streams(dev);
    ASSERT_EQ(streams.size(), 3u);
    // Channel numbers start at 1 and run on across the device's streams: with 2, 1 and 3 channels
    // the streams start at 1, 1 + 2 = 3 and 3 + 1 = 4. The non-interleaved stream in the middle
    // counts by its channels like the others.
    EXPECT_EQ(scalar(streams[0], "schn"), 1u);
    EXPECT_EQ(scalar(streams[1], "schn"), 3u);
    EXPECT_EQ(scalar(streams[2], "schn"), 4u);

    auto format = [](AudioObjectID s, const char (&selector)[5]) {
        AudioStreamBasicDescription f{};
        std::uint32_t size = sizeof f;
        EXPECT_EQ(halGetPropertyData(s, {static_cast<std::uint32_t>(fourCC(selector)), kScopeGlobal, 0}, {}, &size, &f), 0);
        return f;
    };
    const AudioStreamBasicDescription reported = format(streams[1], "pft "), virt = format(streams[1], "sfmt");
    EXPECT_EQ(std::memcmp(&reported, &virt, sizeof reported), 0) << "the physical format defaults to the format";
    AudioStreamBasicDescription physical = simStreamFormat(48000, 1, false);
    physical.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    physical.mBitsPerChannel = 24;
    // The override touches the physical format alone: "pft " then reports 24 bits while "sfmt"
    // keeps its 32.
    sim.setStreamPhysicalFormat(dev, 1, physical);
    EXPECT_EQ(format(streams[1], "pft ").mBitsPerChannel, 24u);
    EXPECT_EQ(format(streams[1], "sfmt").mBitsPerChannel, 32u);
    // An empty optional removes the override, so the physical format follows the stream's own
    // format again.
    sim.setStreamPhysicalFormat(dev, 1, std::nullopt);
    EXPECT_EQ(format(streams[1], "pft ").mBitsPerChannel, 32u);
}

TEST_F(CaptureSimStreamFacts, UIDLookupDefaultInputAndDeadDevices) {
    SimDevices& sim = SimDevices::instance();
    SimDeviceConfig a, b, speaker;
    a.uid = "a";
    b.uid = "b";
    speaker.uid = "speaker";
    // A device without streams; its size query below must succeed with 0 bytes instead of failing.
    speaker.streams = {};
    const AudioObjectID da = sim.add(a);
    const AudioObjectID db = sim.add(b);
    const AudioObjectID ds = sim.add(speaker);

    auto lookup = [](const std::string& uid) {
        // Starts at a value other than kObjectUnknown, so a lookup that wrote nothing could not
        // pass for "not found".
        AudioObjectID id = 99;
        std::uint32_t size = sizeof id;
        // The UID travels as the qualifier. An unknown UID is no error: the call succeeds and the
        // answer is kObjectUnknown.
        EXPECT_EQ(halGetPropertyData(kSystemObject, {static_cast<std::uint32_t>(fourCC("uidd")), kScopeGlobal, 0},
                                     PropertyQualifier::string(uid), &size, &id),
                  0);
        return id;
    };
    EXPECT_EQ(lookup("b"), db);
    EXPECT_EQ(lookup("none"), kObjectUnknown);

    std::uint32_t size = 0;
    ASSERT_EQ(halGetPropertyDataSize(ds, {fourCC("stm#"), kScopeInput, 0}, {}, &size), 0);
    EXPECT_EQ(size, 0u) << "no input streams";

    const PropertyAddress def{kSimDefaultInputSelector, kScopeGlobal, 0};
    // With nothing written yet, the default input is the first device added.
    EXPECT_EQ(scalar(kSystemObject, "dIn "), da);
    EXPECT_EQ(halSetPropertyData(kSystemObject, def, {}, sizeof db, &db), 0);
    EXPECT_EQ(scalar(kSystemObject, "dIn "), db);
    const AudioObjectID missing = 12345;
    // An id that names no device is refused, and the later read of db shows that the refusal left
    // the default alone.
    EXPECT_EQ(halSetPropertyData(kSystemObject, def, {}, sizeof missing, &missing), kAudioBadDeviceError);
    // From here a write reports success but changes nothing, so only reading the property back
    // shows which device is the default.
    sim.setDefaultInputWritesIgnored(true);
    EXPECT_EQ(halSetPropertyData(kSystemObject, def, {}, sizeof da, &da), 0);
    EXPECT_EQ(scalar(kSystemObject, "dIn "), db) << "accepted and ignored";

    sim.setAlive(da, false);
    EXPECT_EQ(scalar(da, "livn"), 0u);
    ASSERT_EQ(halGetPropertyDataSize(kSystemObject, {kSimDeviceListSelector, kScopeGlobal, 0}, {}, &size), 0);
    // Three devices at 4 bytes per id make 12, so the dead one is still counted.
    EXPECT_EQ(size, 12u) << "still listed";
}

}  // namespace
