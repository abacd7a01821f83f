/*
 * Presents PipeWire's source nodes as audio devices in the object store: a source's serial becomes
 * the device's id, with one input stream object beneath it. Graph events change the device table
 * under the mutex m_, and the property handlers read the same table. Listeners are notified after
 * the mutex is released, since a listener may read a property back and the handlers lock it. A
 * source that goes away leaves its entry marked vanished, so that its capture can still be stopped
 * and destroyed.
 */
#include "platform/pipewire/pw_devices.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/audio_device.h"
#include "platform/audio_device_properties.h"
#include "platform/sim/sim_hal.h"

namespace vl::pw {
namespace {

using platform::fourCC;
using platform::kAudioNoError;
using platform::kScopeGlobal;
using platform::kScopeInput;
using platform::kScopeWildcard;
using platform::kElementMain;
using platform::kElementWildcard;
using platform::PropertyAddress;
using platform::PropertyHandler;
using platform::PropertyQualifier;
using platform::PropertyValue;
using platform::SimHAL;

using namespace platform::device_property;
constexpr std::uint32_t kTransportBuiltIn = fourCC("bltn");
constexpr std::uint32_t kTransportUSB = fourCC("usb ");
constexpr std::uint32_t kTransportUnknown = 0;
constexpr std::uint32_t kInputDirection = 1;

PropertyAddress global(std::uint32_t selector) { return {selector, kScopeGlobal, kElementMain}; }
PropertyAddress input(std::uint32_t selector) { return {selector, kScopeInput, kElementMain}; }

// The bus is asked before the form factor, so an internal microphone wired over USB reports USB.
std::uint32_t transportOf(const SourceNode& n) {
    if (n.bus == "usb") return kTransportUSB;
    if (n.formFactor == "internal" || n.bus == "pci") return kTransportBuiltIn;
    return kTransportUnknown;
}

platform::AudioStreamBasicDescription formatOf(double rate, std::uint32_t channels) {
    platform::AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = platform::kAudioFormatLinearPCM;
    f.mFormatFlags = platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked;
    f.mBytesPerFrame = 4 * channels;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

// Builds a buffer list of one buffer that carries only a channel count: the number of buffers in
// the first 4 bytes, 4 bytes of padding that align the pointer in the buffer, and the buffer at
// byte 8 with no size and no data.
PropertyValue layoutOf(std::uint32_t channels) {
    std::vector<std::uint8_t> bytes(platform::audioBufferListBytes(1));
    const std::uint32_t n = 1;
    std::memcpy(bytes.data(), &n, 4);
    const platform::AudioBuffer buffer{channels, 0, nullptr};
    std::memcpy(bytes.data() + 8, &buffer, sizeof buffer);
    return PropertyValue{std::move(bytes)};
}

}  // namespace

PwDevices& PwDevices::instance() {
    static PwDevices devices;
    return devices;
}

// Compares by name, since the session manager names its default and may do so before that source
// shows up; until then the answer is the unknown object. The caller holds m_.
AudioObjectID PwDevices::defaultLocked() const {
    for (const auto& [id, d] : devices_)
        if (!d->vanished && d->uid == defaultName_) return id;
    return platform::kObjectUnknown;
}

void PwDevices::installSystemProperties() {
    SimHAL& hal = SimHAL::instance();
    PropertyHandler list;
    list.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<AudioObjectID> ids;
        for (const auto& [id, d] : devices_)
            if (!d->vanished) ids.push_back(id);
        out = PropertyValue::array(ids);
        return kAudioNoError;
    };
    hal.addProperty(platform::kSystemObject, global(kSelDeviceList), list);
    PropertyHandler byDefault;
    byDefault.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
        std::lock_guard<std::mutex> g(m_);
        out = PropertyValue::of(defaultLocked());
        return kAudioNoError;
    };
    // Choosing the default input asks the session manager; it is taken at once here, and
    // the session manager's answer, when it comes, is what the default then reads.
    byDefault.set = [this](AudioObjectID, const PropertyAddress& a, const PropertyQualifier&, const PropertyValue& in) {
        const std::vector<std::uint8_t>* bytes = in.asBytes();
        if (bytes == nullptr || bytes->size() != sizeof(AudioObjectID)) return platform::kAudioBadPropertySizeError;
        AudioObjectID id = platform::kObjectUnknown;
        std::memcpy(&id, bytes->data(), sizeof id);
        std::string name;
        {
            std::lock_guard<std::mutex> g(m_);
            const auto it = devices_.find(id);
            if (it == devices_.end() || it->second->vanished) return platform::kAudioBadDeviceError;
            name = it->second->uid;
            defaultName_ = name;
        }
        PwGraph::instance().setDefaultSource(name);
        SimHAL::instance().notify(platform::kSystemObject, {a});
        return kAudioNoError;
    };
    hal.addProperty(platform::kSystemObject, global(kSelDefaultInput), byDefault);
    PropertyHandler byUID;
    byUID.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier& q, PropertyValue& out) {
        const std::string* uid = q.asString();
        // A missing string is an error, but a UID that no live device has is not: it reads as the
        // unknown object.
        if (uid == nullptr) return platform::kAudioBadPropertySizeError;
        std::lock_guard<std::mutex> g(m_);
        AudioObjectID found = platform::kObjectUnknown;
        for (const auto& [id, d] : devices_)
            if (!d->vanished && d->uid == *uid) {
                found = id;
                break;
            }
        out = PropertyValue::of(found);
        return kAudioNoError;
    };
    hal.addProperty(platform::kSystemObject, global(kSelDeviceForUID), byUID);
}

// Each handler shares ownership of the device, so its values stay readable for as long as the
// store holds the handler.
void PwDevices::installDeviceProperties(const std::shared_ptr<Device>& d) {
    SimHAL& hal = SimHAL::instance();
    auto property = [&](AudioObjectID object, PropertyAddress pattern, auto make) {
        PropertyHandler h;
        // make runs with m_ held, so it may read the device and rate_ but must not call a method
        // that locks m_, such as target.
        h.get = [this, d, make](AudioObjectID, const PropertyAddress& a, const PropertyQualifier&, PropertyValue& out) {
            std::lock_guard<std::mutex> g(m_);
            out = make(*d, a);
            return kAudioNoError;
        };
        hal.addProperty(object, pattern, std::move(h));
    };
    const AudioObjectID id = d->id;
    property(id, global(kSelUID), [](Device& x, const PropertyAddress&) { return PropertyValue::string(x.uid); });
    property(id, global(kSelName), [](Device& x, const PropertyAddress&) { return PropertyValue::string(x.name); });
    property(id, global(kSelTransportType), [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.transport); });
    property(id, global(kSelAlive), [](Device& x, const PropertyAddress&) {
        return PropertyValue::of(static_cast<std::uint32_t>(x.vanished ? 0 : 1));
    });
    // The stream is listed for the input and global scopes; another scope, such as output, answers
    // an empty list rather than an error, as the device only captures.
    property(id, {kSelStreams, kScopeWildcard, kElementWildcard}, [](Device& x, const PropertyAddress& a) {
        std::vector<AudioObjectID> ids;
        if (a.scope == kScopeInput || a.scope == kScopeGlobal) ids.push_back(x.stream);
        return PropertyValue::array(ids);
    });
    property(id, input(kSelStreamFormat),
             [this](Device& x, const PropertyAddress&) { return PropertyValue::of(formatOf(rate_, x.channels)); });
    property(id, global(kSelNominalRate), [this](Device&, const PropertyAddress&) { return PropertyValue::of(rate_); });
    property(id, global(kSelBufferFrames),
             [](Device&, const PropertyAddress&) { return PropertyValue::of(kCaptureBufferFrames); });
    // Reads the published figure, not the capture's live one, so that the value changes only when
    // tick also notifies.
    property(id, input(kSelLatency), [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.latency); });
    property(id, input(kSelSafety), [](Device&, const PropertyAddress&) { return PropertyValue::of(std::uint32_t{0}); });
    property(id, input(kSelStreamConfiguration), [](Device& x, const PropertyAddress&) { return layoutOf(x.channels); });
    const AudioObjectID sid = d->stream;
    property(sid, global(kSelStreamFormat),
             [this](Device& x, const PropertyAddress&) { return PropertyValue::of(formatOf(rate_, x.channels)); });
    property(sid, global(kSelPhysicalFormat),
             [this](Device& x, const PropertyAddress&) { return PropertyValue::of(formatOf(rate_, x.channels)); });
    property(sid, global(kSelLatency), [](Device&, const PropertyAddress&) { return PropertyValue::of(std::uint32_t{0}); });
    property(sid, global(kSelDirection), [](Device&, const PropertyAddress&) { return PropertyValue::of(kInputDirection); });
    property(sid, global(kSelStartingChannel),
             [](Device&, const PropertyAddress&) { return PropertyValue::of(std::uint32_t{1}); });
}

void PwDevices::sourceUpdated(const SourceNode& node) {
    SimHAL& hal = SimHAL::instance();
    // Tested at full width before the serial is narrowed to an id: 4294967301 would otherwise turn
    // into 5 and hit another source. Ids from kFirstStoreObjectID up belong to the store.
    if (node.serial == 0 || node.serial >= kFirstStoreObjectID) {
        std::fprintf(stderr, "PipeWire source %s: its serial %llu cannot be an object id; left out\n", node.name.c_str(),
                     static_cast<unsigned long long>(node.serial));
        return;
    }
    const auto id = static_cast<AudioObjectID>(node.serial);
    std::shared_ptr<Device> existing;
    bool defaultChanged = false;
    {
        std::lock_guard<std::mutex> g(m_);
        const auto it = devices_.find(id);
        if (it != devices_.end()) existing = it->second;
        if (existing != nullptr) {
            // For a known serial only the channel count is followed; a new name or description
            // changes nothing, and a vanished device does not come back.
            if (existing->vanished || existing->channels == node.channels) return;
            existing->channels = node.channels;
        }
    }
    if (existing != nullptr) {
        hal.notify(id, {input(kSelStreamFormat), input(kSelStreamConfiguration)});
        hal.notify(existing->stream, {global(kSelStreamFormat), global(kSelPhysicalFormat)});
        return;
    }
    auto d = std::make_shared<Device>();
    d->id = id;
    d->uid = node.name;
    d->name = node.description;
    d->transport = transportOf(node);
    d->channels = node.channels;
    d->capture = std::make_shared<PwCapture>(id);
    if (!hal.createObjectWithID(id, platform::kClassDevice, platform::kSystemObject)) {
        std::fprintf(stderr, "PipeWire source %s: object id %u is taken; left out\n", node.name.c_str(), id);
        return;
    }
    d->stream = hal.createObject(platform::kClassStream, id);
    // Installed before the device enters the table, so that whoever finds the id in the list can
    // already read its properties.
    installDeviceProperties(d);
    {
        std::lock_guard<std::mutex> g(m_);
        // Adding a device can settle the default: when the name was known first, defaultLocked
        // goes from unknown to this id, and that is announced along with the new list.
        const AudioObjectID before = defaultLocked();
        devices_[id] = d;
        defaultChanged = defaultLocked() != before;
    }
    std::vector<PropertyAddress> changes{global(kSelDeviceList)};
    if (defaultChanged) changes.push_back(global(kSelDefaultInput));
    hal.notify(platform::kSystemObject, changes);
}

// Both a removed source and a lost connection end here; a second call for the same device returns
// early, so listeners hear of it once. The entry is not erased: capture still hands it out, and
// its IOProcs can be stopped.
void PwDevices::vanish(AudioObjectID id) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> g(m_);
        const auto it = devices_.find(id);
        if (it == devices_.end() || it->second->vanished) return;
        d = it->second;
        d->vanished = true;
    }
    d->capture->markVanished();
    SimHAL& hal = SimHAL::instance();
    // Later reads of the device and of its stream answer an error, each with its own kind, and
    // this is in place before the listeners hear of the change.
    hal.failProperty(id, platform::kSelectorWildcard, platform::kAudioBadDeviceError);
    hal.failProperty(d->stream, platform::kSelectorWildcard, platform::kAudioBadObjectError);
    hal.notify(id, {global(kSelAlive)});
    hal.notify(platform::kSystemObject, {global(kSelDeviceList), global(kSelDefaultInput)});
}

void PwDevices::sourceRemoved(std::uint64_t serial) {
    // The same bounds as in sourceUpdated, so a serial that was left out there cannot be narrowed
    // onto another device.
    if (serial == 0 || serial >= kFirstStoreObjectID) return;
    vanish(static_cast<AudioObjectID>(serial));
}

void PwDevices::defaultSourceChanged(const std::string& nodeName) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_);
        // Ids are compared, not names: a change from one absent source to another reads as unknown
        // both times and is not announced.
        const AudioObjectID before = defaultLocked();
        defaultName_ = nodeName;
        changed = defaultLocked() != before;
    }
    if (changed) SimHAL::instance().notify(platform::kSystemObject, {global(kSelDefaultInput)});
}

// The graph has one rate for all devices, so every live one is told, through a copied list because
// the lock is released first.
void PwDevices::graphRateChanged(double rate) {
    std::vector<std::shared_ptr<Device>> live;
    {
        std::lock_guard<std::mutex> g(m_);
        if (rate == rate_) return;
        rate_ = rate;
        for (const auto& [id, d] : devices_)
            if (!d->vanished) live.push_back(d);
    }
    SimHAL& hal = SimHAL::instance();
    for (const auto& d : live) {
        hal.notify(d->id, {global(kSelNominalRate), input(kSelStreamFormat)});
        hal.notify(d->stream, {global(kSelStreamFormat), global(kSelPhysicalFormat)});
    }
}

// A running capture whose cycles need more latency than the device reports publishes
// it: the engine sees the change as a device's timing change.
void PwDevices::tick() {
    std::vector<AudioObjectID> changed;
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& [id, d] : devices_) {
            if (d->vanished) continue;
            const std::uint32_t need = d->capture->neededLatency();
            // The reported latency only rises: a need of 1280 after 512 is published, a later 512
            // is not. It also stays when a new stream resets the capture's own figure to 0.
            if (need > d->latency) {
                d->latency = need;
                changed.push_back(id);
            }
        }
    }
    for (AudioObjectID id : changed) SimHAL::instance().notify(id, {input(kSelLatency)});
}

void PwDevices::disconnected(const std::string&) {
    std::vector<AudioObjectID> ids;
    {
        std::lock_guard<std::mutex> g(m_);
        // The ids are collected first because vanish locks m_ itself and would deadlock under it.
        for (const auto& [id, d] : devices_) ids.push_back(id);
    }
    for (AudioObjectID id : ids) vanish(id);
}

// At exit: a capture still running gives up its stream while the graph can take it.
void PwDevices::graphStopping() {
    std::vector<std::shared_ptr<PwCapture>> captures;
    {
        std::lock_guard<std::mutex> g(m_);
        // Vanished devices are included, as their streams may still run until an IOProc is
        // stopped. The copies keep the captures alive outside the lock.
        for (const auto& [id, d] : devices_) captures.push_back(d->capture);
    }
    for (const auto& c : captures) c->abandon();
}

// Finds vanished devices too, unlike target, so that stop and destroy reach their capture. Sharing
// ownership keeps it alive during the call.
std::shared_ptr<PwCapture> PwDevices::capture(AudioObjectID device) {
    std::lock_guard<std::mutex> g(m_);
    const auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second->capture;
}

// A vanished device has no target, so a start fails before it reaches the capture. The UID is the
// node name that the stream aims at.
std::optional<PwCapture::Target> PwDevices::target(AudioObjectID device) {
    std::lock_guard<std::mutex> g(m_);
    const auto it = devices_.find(device);
    if (it == devices_.end() || it->second->vanished) return std::nullopt;
    return PwCapture::Target{it->second->uid, it->second->channels, rate_};
}

}  // namespace vl::pw
