/*
 * Forwards property, listener and IOProc calls to the platform layer and turns any C++ exception
 * into kAudioUnspecifiedError. The functions are noexcept, so an exception that escaped would end
 * the process; with the catch, callers handle every failure as a status. Statuses returned by the
 * platform pass through unchanged, and nothing is retried or stored here.
 */
#include "native/hardware_hal.h"

namespace vl::hw {

OSStatus propertySize(AudioObjectID object, Address address, std::uint32_t* size) noexcept {
    try {
        return platform::halGetPropertyDataSize(object, address, platform::PropertyQualifier::none(), size);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

// *ioSize carries the capacity of data in and the number of bytes delivered out, which is why
// callers compare it again after the read.
OSStatus propertyData(AudioObjectID object, Address address, std::uint32_t* ioSize, void* data) noexcept {
    try {
        return platform::halGetPropertyData(object, address, platform::PropertyQualifier::none(), ioSize, data);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

OSStatus addListener(AudioObjectID object, Address address, ListenerProc proc, void* clientData) noexcept {
    try {
        return platform::halAddPropertyListener(object, address, proc, clientData);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

// Removal identifies a listener by object, address, proc and client data together, so pass the
// same four values used when adding it.
OSStatus removeListener(AudioObjectID object, Address address, ListenerProc proc, void* clientData) noexcept {
    try {
        return platform::halRemovePropertyListener(object, address, proc, clientData);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

// The id written here is what start, stop and destroy need later, along with the same device.
OSStatus createIOProc(AudioObjectID device, platform::AudioDeviceIOProc proc, void* clientData,
                      platform::AudioDeviceIOProcID* id) noexcept {
    try {
        return platform::AudioDeviceCreateIOProcID(device, proc, clientData, id);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

OSStatus destroyIOProc(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept {
    try {
        return platform::AudioDeviceDestroyIOProcID(device, id);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

OSStatus startDevice(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept {
    try {
        return platform::AudioDeviceStart(device, id);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

OSStatus stopDevice(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept {
    try {
        return platform::AudioDeviceStop(device, id);
    } catch (...) {
        return platform::kAudioUnspecifiedError;
    }
}

}  // namespace vl::hw
