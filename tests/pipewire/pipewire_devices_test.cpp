// PipeWire's source nodes as the HAL's input devices: what each device answers, the
// default input, and additions and removals told to the listeners.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sim/sim_scenario.h"
#include "tests/support/pipewire_hal.h"
#include "tests/support/tone_source.h"

namespace {

using namespace vltest;
using vl::platform::kSystemObject;

class PipeWireDevices : public PipeWireHalTest {};

TEST_F(PipeWireDevices, EachSourceIsADeviceWithItsNameUIDRateChannelsAndTransport) {
    // Zero is the expected transport when the options give neither `device.bus` nor
    // `device.form-factor`. The virtual case shows that the media class alone does not change it.
    struct Case {
        ToneSource::Options options;
        std::uint32_t transport;
    };
    std::vector<Case> cases{
        {{.name = "vl-dev-plain", .description = "Plain Tone", .channels = 2}, 0},
        {{.name = "vl-dev-usb", .description = "USB Tone", .channels = 1, .properties = {{"device.bus", "usb"}}},
         fourCC("usb ")},
        {{.name = "vl-dev-card",
          .description = "Card Tone",
          .channels = 6,
          .properties = {{"device.form-factor", "internal"}}},
         fourCC("bltn")},
        {{.name = "vl-dev-virtual", .description = "Virtual Tone", .channels = 8, .mediaClass = "Audio/Source/Virtual"},
         0},
    };
    // All four tones stay alive until the test ends, so the second loop checks each device while
    // the other three are also present.
    std::vector<std::unique_ptr<ToneSource>> tones;
    for (const Case& c : cases) {
        tones.push_back(std::make_unique<ToneSource>(c.options));
        ASSERT_TRUE(tones.back()->ok()) << tones.back()->error();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.options.name);
        // A device's object id is expected to be its PipeWire serial, so the test knows the id
        // before asking the HAL for it.
        const auto id = static_cast<AudioObjectID>(tones[i]->serial());
        // A new source reaches the HAL asynchronously. The property reads below need a published
        // device, so the test polls first and stops here if it never appears.
        ASSERT_TRUE(eventually([&] { return deviceForUID(c.options.name) == id; }));
        const auto listed = deviceList();
        EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end());
        EXPECT_EQ(stringProperty(id, fourCC("uid ")), c.options.name);
        EXPECT_EQ(stringProperty(id, fourCC("lnam")), c.options.description);
        EXPECT_EQ(u32Property(id, globalAddress(fourCC("tran"))).value, c.transport);
        EXPECT_EQ(u32Property(id, globalAddress(fourCC("livn"))).value, 1u);
        EXPECT_EQ(rateProperty(id), 48000.0);
        const auto format = inputFormat(id);
        ASSERT_TRUE(format);
        EXPECT_EQ(format->mChannelsPerFrame, c.options.channels);
        EXPECT_EQ(format->mSampleRate, 48000.0);
        // Masking leaves only the float bit, so the other format flags may have any value.
        EXPECT_EQ(format->mFormatFlags & vl::platform::kAudioFormatFlagIsFloat, vl::platform::kAudioFormatFlagIsFloat);
        EXPECT_EQ(u32Property(id, globalAddress(fourCC("fsiz"))).value, 256u);
        EXPECT_EQ(u32Property(id, inputAddress(fourCC("saft"))).value, 0u);
        // One interleaved stream of all the channels.
        AudioObjectID streams[8] = {};
        // `size` goes in as the capacity, room for eight ids, and comes back as the bytes filled.
        // A result of exactly one id therefore proves there is one stream.
        std::uint32_t size = sizeof streams;
        ASSERT_EQ(vl::platform::halGetPropertyData(id, inputAddress(fourCC("stm#")), {}, &size, streams), 0);
        ASSERT_EQ(size, sizeof(AudioObjectID));
        EXPECT_NE(streams[0], id);
        EXPECT_EQ(u32Property(streams[0], globalAddress(fourCC("schn"))).value, 1u);
        vl::platform::AudioBufferList8 layout{};
        // The stream query left `size` at a single id, so it must be set again or the larger
        // layout would not fit. For the card tone the answer is one buffer of six channels.
        size = sizeof layout;
        ASSERT_EQ(vl::platform::halGetPropertyData(id, inputAddress(fourCC("slay")), {}, &size, &layout), 0);
        EXPECT_EQ(layout.mNumberBuffers, 1u);
        EXPECT_EQ(layout.mBuffers[0].mNumberChannels, c.options.channels);
    }
}

TEST_F(PipeWireDevices, TheDefaultInputIsTheDefaultSourceAndCanBeChosen) {
    ToneSource a({.name = "vl-default-a", .description = "Default A"});
    ToneSource b({.name = "vl-default-b", .description = "Default B"});
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    const auto idA = static_cast<AudioObjectID>(a.serial()), idB = static_cast<AudioObjectID>(b.serial());
    // Both sources must be known before either is chosen, because the setter refuses an id it does
    // not know, as the last check shows.
    ASSERT_TRUE(eventually([&] { return deviceForUID("vl-default-a") == idA && deviceForUID("vl-default-b") == idB; }));
    // The listener is registered before the first choice, so neither change can slip past its
    // count.
    ListenerLog changes(kSystemObject, globalAddress(fourCC("dIn ")));
    ASSERT_EQ(changes.status(), 0);
    // Taking A and then B means the second pass has to move the default away from a source this
    // test chose itself.
    for (AudioObjectID chosen : {idA, idB}) {
        ASSERT_EQ(vl::platform::halSetPropertyData(kSystemObject, globalAddress(fourCC("dIn ")), {}, sizeof chosen, &chosen),
                  0);
        // The session manager's answer settles on the chosen source.
        EXPECT_TRUE(eventually([&] {
            const auto [st, id] = u32Property(kSystemObject, globalAddress(fourCC("dIn ")));
            return st == 0 && id == chosen;
        })) << "chosen " << chosen;
        // The tool reads the default from PipeWire's own metadata. This shows that the choice
        // reached the graph and is not merely echoed back by the HAL.
        const auto [status, value] = pipewire().runTool("pw-metadata", {"-n", "default", "0", "default.audio.source"});
        EXPECT_NE(value.find(chosen == idA ? "vl-default-a" : "vl-default-b"), std::string::npos) << value;
    }
    // The count is a lower bound, since one choice may be announced more than once.
    EXPECT_GE(changes.count(), 2);
    const AudioObjectID unknown = 0x3FFFFFF0;
    EXPECT_EQ(vl::platform::halSetPropertyData(kSystemObject, globalAddress(fourCC("dIn ")), {}, sizeof unknown, &unknown),
              vl::platform::kAudioBadDeviceError);
}

// The scripting channel the runner asks for a device's object id finds PipeWire's
// devices, and refuses to script them as simulated ones.
TEST_F(PipeWireDevices, TheScriptingChannelFindsASourceAndDoesNotScriptIt) {
    ToneSource tone({.name = "vl-dev-scripted", .description = "Scripted"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    const auto id = static_cast<AudioObjectID>(tone.serial());
    ASSERT_TRUE(eventually([&] { return deviceForUID("vl-dev-scripted") == id; }));
    // The reply is the word ok and the decimal object id: a serial of 57 gives "ok 57".
    EXPECT_EQ(vl::platform::simScenarioScript("device vl-dev-scripted"), "ok " + std::to_string(id));
    for (const char* command : {"vanish vl-dev-scripted", "stall vl-dev-scripted 1", "rate vl-dev-scripted 44100"}) {
        EXPECT_EQ(vl::platform::simScenarioScript(command), "error not a simulated device: vl-dev-scripted") << command;
    }
    // The refused commands must also have had no effect: the device is still alive and its rate is
    // 48000, not the 44100 asked for.
    EXPECT_EQ(u32Property(id, globalAddress(fourCC("livn"))).value, 1u);
    EXPECT_EQ(rateProperty(id), 48000.0);
}

TEST_F(PipeWireDevices, ASourceAddedAndRemovedIsToldToTheListeners) {
    ListenerLog list(kSystemObject, globalAddress(fourCC("dev#")));
    ASSERT_EQ(list.status(), 0);
    // Waiting beyond this count demands a new notification, whatever the log already holds from
    // before the tone existed.
    const int before = list.count();
    auto tone = std::make_unique<ToneSource>(ToneSource::Options{.name = "vl-dev-added", .description = "Added"});
    ASSERT_TRUE(tone->ok()) << tone->error();
    const auto id = static_cast<AudioObjectID>(tone->serial());
    ASSERT_TRUE(list.waitBeyond(before));
    // The notification could belong to another change in the list, so the test polls for this id
    // instead of reading once.
    ASSERT_TRUE(eventually([&] {
        const auto ids = deviceList();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }));

    // This listener is on the device itself, so it has to be added while the device still exists.
    ListenerLog alive(id, globalAddress(fourCC("livn")));
    ASSERT_EQ(alive.status(), 0);
    // The baseline is taken again just before removal, so the notification for the addition cannot
    // satisfy the later wait.
    const int listed = list.count();
    tone->remove();
    EXPECT_TRUE(alive.waitBeyond(0));
    EXPECT_TRUE(list.waitBeyond(listed));
    // The list is read once, without polling: by the time listeners hear of the removal, the id
    // must already be gone from it.
    const auto ids = deviceList();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end());
    EXPECT_EQ(deviceForUID("vl-dev-added"), 0u);
    // A device gone answers as a vanished one.
    EXPECT_EQ(u32Property(id, globalAddress(fourCC("livn"))).status, vl::platform::kAudioBadDeviceError);
}

}  // namespace
