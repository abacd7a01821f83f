// The simulated input devices as a capturing client sees them through the HAL.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/host_clock.h"
#include "platform/sim/sim_devices.h"

using namespace vl::platform;

namespace {

// Devices, queued notifications and injected failures live in process-wide singletons, so whatever
// one test leaves there would reach the next. Teardown therefore empties them, flushing
// notifications before the devices they concern are reset. Locals of a test body, such as its
// clock and client data, are already destroyed when this runs.
class CaptureSimDevices : public ::testing::Test {
protected:
    void TearDown() override {
        SimHAL::instance().flushNotifications();
        SimDevices::instance().reset();
        SimHAL::instance().clearFailures();
    }
};

// Atomic so that the count stays valid whichever thread delivers the notification.
std::atomic<int> gAliveChanges{0};
OSStatus countAlive(AudioObjectID, std::uint32_t, const PropertyAddress*, void*) {
    ++gAliveChanges;
    return 0;
}

TEST_F(CaptureSimDevices, DevicesAnswerTheirPropertiesAndVanish) {
    SimDevices& sim = SimDevices::instance();
    SimDeviceConfig c;
    c.uid = "mic-a";
    c.sampleRate = 96000;
    const AudioObjectID dev = sim.add(c);

    PropertyValue uid;
    ASSERT_EQ(halGetPropertyValue(dev, {fourCC("uid "), kScopeGlobal, 0}, {}, uid), 0);
    EXPECT_EQ(*uid.asString(), "mic-a");
    std::uint32_t size = 0;
    ASSERT_EQ(halGetPropertyDataSize(kSystemObject, {kSimDeviceListSelector, kScopeGlobal, 0}, {}, &size), 0);
    // One AudioObjectID takes 4 bytes, so this size means exactly one device is listed.
    EXPECT_EQ(size, 4u);
    AudioObjectID def = 0;
    // The size is passed by pointer and reused, so it is set to the capacity of the destination
    // before each data read.
    size = sizeof def;
    ASSERT_EQ(halGetPropertyData(kSystemObject, {kSimDefaultInputSelector, kScopeGlobal, 0}, {}, &size, &def), 0);
    EXPECT_EQ(def, dev);
    double rate = 0;
    size = sizeof rate;
    ASSERT_EQ(halGetPropertyData(dev, {fourCC("nsrt"), kScopeGlobal, 0}, {}, &size, &rate), 0);
    EXPECT_EQ(rate, 96000);
    // A scope without streams is a successful query of size zero, not an error.
    ASSERT_EQ(halGetPropertyDataSize(dev, {fourCC("stm#"), kScopeOutput, 0}, {}, &size), 0);
    EXPECT_EQ(size, 0u) << "no output streams";

    ASSERT_EQ(halAddPropertyListener(dev, {fourCC("livn"), kScopeGlobal, 0}, countAlive, nullptr), 0);
    sim.vanish(dev);
    // The count is read only after the flush, so that a notification still queued by the vanish is
    // included.
    SimHAL::instance().flushNotifications();
    EXPECT_EQ(gAliveChanges.load(), 1);
    EXPECT_EQ(halGetPropertyDataSize(dev, {fourCC("fsiz"), kScopeGlobal, 0}, {}, &size), kAudioBadDeviceError);
    AudioDeviceIOProcID id = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(dev, [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                                const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                                void*) -> OSStatus { return 0; },
                                        nullptr, &id),
              kAudioBadDeviceError);
    ASSERT_EQ(halGetPropertyDataSize(kSystemObject, {kSimDeviceListSelector, kScopeGlobal, 0}, {}, &size), 0);
    EXPECT_EQ(size, 0u);
    // Unlike property queries, removing a listener still succeeds once the device is gone.
    EXPECT_EQ(halRemovePropertyListener(dev, {fourCC("livn"), kScopeGlobal, 0}, countAlive, nullptr), 0);
}

// The defaults tell "no callback yet" from a first cycle: sampleTime starts at -1 because 0 is a
// real first value.
struct Seen {
    std::vector<std::uint32_t> shape;
    double sampleTime = -1;
    std::uint64_t hostTime = 0;
    float first = 0;
};

// Overwrites the client's Seen on each cycle, so only the latest one is kept. The Seen must
// outlive the registered callback, and the input needs at least one non-empty buffer because the
// first sample is read unconditionally.
OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* t,
                AudioBufferList*, const AudioTimeStamp*, void* client) {
    auto* seen = static_cast<Seen*>(client);
    seen->shape.clear();
    for (std::uint32_t b = 0; b < in->mNumberBuffers; ++b) seen->shape.push_back(in->mBuffers[b].mNumberChannels);
    seen->sampleTime = t->mSampleTime;
    seen->hostTime = t->mHostTime;
    seen->first = static_cast<const float*>(in->mBuffers[0].mData)[0];
    return 0;
}

TEST_F(CaptureSimDevices, IOProcSeesStreamShapedBuffersAndAdvancingTime) {
    SimDevices& sim = SimDevices::instance();
    TestHostClock clock(7'000'000'000ull);
    SimDeviceConfig c;
    c.manualClock = true;
    c.bufferFrames = 480;
    c.streams.assign(2, SimStreamConfig{});
    c.streams[0].channels = 3;
    c.streams[0].interleaved = false;
    c.streams[1].channels = 2;
    // Samples are ordered frame by frame across both streams: channel 0 holds 0.5 then -0.5, and
    // the other four channels are silent.
    c.signal = {0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0};  // two frames of five channels
    const AudioObjectID dev = sim.add(c);
    Seen seen;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, record, &seen, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    ASSERT_TRUE(sim.step(dev, 1));
    // The three-channel non-interleaved stream yields three mono buffers, while the interleaved
    // one yields a single two-channel buffer.
    EXPECT_EQ(seen.shape, (std::vector<std::uint32_t>{1, 1, 1, 2}));
    EXPECT_EQ(seen.sampleTime, 0);
    EXPECT_EQ(seen.hostTime, 7'000'000'000ull);
    EXPECT_EQ(seen.first, 0.5f);
    ASSERT_TRUE(sim.step(dev, 1));
    EXPECT_EQ(seen.sampleTime, 480);
    // Host time moves by 10,000,000 for 480 frames, which is 10 ms in nanoseconds at 48000 frames
    // per second.
    EXPECT_EQ(seen.hostTime, 7'010'000'000ull);
    // The two-frame signal repeats, so frame 481 maps to 481 % 2 = 1, the frame holding -0.5.
    EXPECT_EQ(sim.signalSample(dev, 0, 481), -0.5f);
    EXPECT_EQ(AudioDeviceStop(dev, id), 0);
    EXPECT_FALSE(sim.step(dev, 1)) << "a stopped device runs no cycle";
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), kAudioIllegalOperationError);
}

TEST_F(CaptureSimDevices, StalledDeviceResumesOnTheHostClock) {
    SimDevices& sim = SimDevices::instance();
    TestHostClock clock(1'000'000'000ull);
    SimDeviceConfig c;
    c.manualClock = true;
    c.bufferFrames = 480;
    const AudioObjectID dev = sim.add(c);
    Seen seen;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, record, &seen, &id), 0);
    ASSERT_EQ(AudioDeviceStart(dev, id), 0);
    ASSERT_TRUE(sim.step(dev, 1));
    sim.stall(dev, true);
    // The step reports failure, yet its request stays pending and runs once the stall ends.
    EXPECT_FALSE(sim.step(dev, 1));
    EXPECT_EQ(sim.cycles(dev), 1u);
    clock.advance(2'000'000'000ull);
    sim.stall(dev, false);
    ASSERT_TRUE(sim.waitForCycles(dev, 2));  // the step asked for during the stall
    // Sample time continues at 480 without a gap, whereas host time goes from 1,000,000,000 to
    // 3,000,000,000 instead of 1,010,000,000.
    EXPECT_EQ(seen.sampleTime, 480);
    EXPECT_EQ(seen.hostTime, 3'000'000'000ull) << "time stamps jump by the stall";
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(CaptureSimDevices, DevicesFromText) {
    // Semicolons separate devices and commas separate fields. In streams, plus joins entries made
    // of a channel count and a layout letter, so 2i+1n gives a two-channel interleaved stream and
    // a mono non-interleaved one.
    auto configs = simDeviceConfigsFromText("uid=mic-a,name=Mic A,rate=44100,buffer=256,streams=2i+1n;uid=b");
    ASSERT_TRUE(configs.has_value());
    ASSERT_EQ(configs->size(), 2u);
    const SimDeviceConfig& a = (*configs)[0];
    EXPECT_EQ(a.uid, "mic-a");
    EXPECT_EQ(a.name, "Mic A");
    EXPECT_EQ(a.sampleRate, 44100);
    EXPECT_EQ(a.bufferFrames, 256u);
    ASSERT_EQ(a.streams.size(), 2u);
    EXPECT_TRUE(a.streams[0].interleaved);
    EXPECT_EQ(a.streams[1].channels, 1u);
    EXPECT_FALSE(a.streams[1].interleaved);
    EXPECT_EQ((*configs)[1].uid, "b");
    // One bad field rejects the whole text: a missing value, a non-number, an unknown layout
    // letter or key, or a value out of range, as with 9i, which is otherwise formed like 2i.
    for (const char* bad : {"uid", "rate=fast", "streams=2x", "streams=9i", "buffer=-1", "colour=red", "manual=2"}) {
        EXPECT_FALSE(simDeviceConfigsFromText(bad).has_value()) << bad;
    }
}

}  // namespace
