#pragma once
// Simulated audio HAL: the process-wide object model that answers the calls of
// platform/audio_hal.h. This is the builder side, used by the simulated devices and
// driver and by tests; engine code never includes it.
//
//   SimHAL& hal = SimHAL::instance();
//   AudioObjectID dev = hal.createObject(fourCC("adev"), kSystemObject);
//   hal.setStaticValue(dev, {fourCC("uid "), kScopeGlobal, 0}, PropertyValue::string("mic-1"));
//   hal.addProperty(dev, {fourCC("lat "), kScopeWildcard, kElementWildcard}, handler);
//   hal.notify(dev, {addr});                                   // queue listener delivery
//   hal.failProperty(dev, fourCC("lat "), kAudioHardwareUnspecified...);   // scripted failure
// A handler registered with a wildcard scope or element answers every address it covers
// that has no exact handler. Handlers run without the HAL's lock held, so they may call
// back into the HAL.
//
// Threads: any thread but the real-time ones; handlers run on the calling thread,
// listeners on the HAL's notification thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/audio_hal.h"

namespace vl::platform {

// How an object answers one property (or a wildcard family of them). `get` is
// required; `set` may be empty (read-only property). Both receive the caller's exact
// address.
struct PropertyHandler {
    std::function<OSStatus(AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out)> get;
    std::function<OSStatus(AudioObjectID, const PropertyAddress&, const PropertyQualifier&, const PropertyValue& in)> set;
};

class SimHAL {
public:
    static SimHAL& instance();

    // Objects. createObject returns a fresh id (never reused, never one already taken); the system object (1)
    // always exists. destroyObject drops the object's handlers, listeners and extension.
    AudioObjectID createObject(std::uint32_t classID, AudioObjectID owner = kSystemObject);
    // An object with an id chosen by its audio system (which numbers its own objects);
    // false when the id is 0, the system object's or taken.
    bool createObjectWithID(AudioObjectID id, std::uint32_t classID, AudioObjectID owner = kSystemObject);
    // createObject hands out ids from `first` upwards from now on, leaving the ids below
    // it to an audio system that numbers its own objects.
    void reserveIDsBelow(AudioObjectID first);
    bool destroyObject(AudioObjectID id);
    bool exists(AudioObjectID id) const;
    std::uint32_t classOf(AudioObjectID id) const;  // 0 when absent
    AudioObjectID ownerOf(AudioObjectID id) const;
    std::vector<AudioObjectID> objectsOfClass(std::uint32_t classID) const;  // in creation order

    // Properties. addProperty replaces an existing handler for the same pattern.
    bool addProperty(AudioObjectID id, const PropertyAddress& pattern, PropertyHandler handler);
    bool removeProperty(AudioObjectID id, const PropertyAddress& pattern);
    // A stored value answered by get; settable when `settable` (a set replaces the value
    // and notifies listeners of that address).
    bool setStaticValue(AudioObjectID id, const PropertyAddress& pattern, PropertyValue value,
                        bool settable = false);

    // Per-object state owned by the platform code that made the object.
    void setExtension(AudioObjectID id, std::shared_ptr<void> ext);
    std::shared_ptr<void> extension(AudioObjectID id) const;

    // Queues one delivery per matching listener (wildcards match both ways).
    void notify(AudioObjectID id, const std::vector<PropertyAddress>& addresses);
    // Blocks until every delivery queued before the call has run (not from a listener).
    void flushNotifications();

    // Scripted failures: every get/size/set of `selector` (kSelectorWildcard: any) on the
    // object answers `status`, `count` times (-1: until cleared).
    void failProperty(AudioObjectID id, std::uint32_t selector, OSStatus status, int count = -1);
    // The same for adding and removing listeners of `selector` on the object; the
    // failing call changes nothing.
    void failListener(AudioObjectID id, std::uint32_t selector, OSStatus status, int count = -1);
    void clearFailures();

    // Drops every object but the system object, every listener and failure (tests).
    void reset();

    ~SimHAL();
    SimHAL(const SimHAL&) = delete;
    SimHAL& operator=(const SimHAL&) = delete;

    struct Impl;

private:
    SimHAL();
    std::unique_ptr<Impl> impl_;
    friend Impl& simImpl();
};

}  // namespace vl::platform
