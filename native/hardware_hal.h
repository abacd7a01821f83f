/*
 * Gives the capture code one noexcept, status-returning entry for each device call, together with
 * the property codes it uses. A caller builds an Address from a selector, a scope and element 0,
 * asks propertySize how large the value is, and then reads it with propertyData.
 */
#pragma once
// The property and listener calls the hardware capture makes, in one place.
#include <cstdint>

#include "platform/audio_device.h"
#include "platform/audio_hal.h"

namespace vl::hw {

using platform::AudioObjectID;
using platform::OSStatus;

// The array reference admits only literals of four characters plus the terminator, so a code of
// another length does not compile.
constexpr std::uint32_t code(const char (&s)[5]) { return static_cast<std::uint32_t>(platform::fourCC(s)); }

constexpr std::uint32_t kScopeGlobal = code("glob");
constexpr std::uint32_t kScopeInput = code("inpt");
constexpr std::uint32_t kSelNominalRate = code("nsrt");
constexpr std::uint32_t kSelAlive = code("livn");
constexpr std::uint32_t kSelStreamFormat = code("sfmt");
constexpr std::uint32_t kSelBufferFrames = code("fsiz");
constexpr std::uint32_t kSelLatency = code("ltnc");
constexpr std::uint32_t kSelSafetyOffset = code("saft");
constexpr std::uint32_t kSelStreams = code("stm#");
constexpr std::uint32_t kSelStreamConfiguration = code("slay");

using Address = platform::PropertyAddress;
// Guards the three 32-bit fields, which callers fill by position as selector, scope and element.
static_assert(sizeof(Address) == 12);

OSStatus propertySize(AudioObjectID object, Address address, std::uint32_t* size) noexcept;
OSStatus propertyData(AudioObjectID object, Address address, std::uint32_t* ioSize, void* data) noexcept;

using ListenerProc = platform::PropertyListenerProc;
OSStatus addListener(AudioObjectID object, Address address, ListenerProc proc, void* clientData) noexcept;
OSStatus removeListener(AudioObjectID object, Address address, ListenerProc proc, void* clientData) noexcept;

OSStatus createIOProc(AudioObjectID device, platform::AudioDeviceIOProc proc, void* clientData,
                      platform::AudioDeviceIOProcID* id) noexcept;
OSStatus destroyIOProc(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept;
OSStatus startDevice(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept;
OSStatus stopDevice(AudioObjectID device, platform::AudioDeviceIOProcID id) noexcept;

}  // namespace vl::hw
