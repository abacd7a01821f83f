#pragma once
// The property selectors an input device of the audio system answers (and the system
// object's device list, default input and device-of-UID), as the audio systems in
// platform/sim/ and platform/pipewire/ publish them.
//
// Threads: constants only.
#include <cstdint>

#include "platform/os_status.h"

namespace vl::platform::device_property {

inline constexpr std::uint32_t kSelDeviceList = fourCC("dev#");
inline constexpr std::uint32_t kSelDefaultInput = fourCC("dIn ");
inline constexpr std::uint32_t kSelDeviceForUID = fourCC("uidd");
inline constexpr std::uint32_t kSelUID = fourCC("uid ");
inline constexpr std::uint32_t kSelName = fourCC("lnam");
inline constexpr std::uint32_t kSelTransportType = fourCC("tran");
inline constexpr std::uint32_t kSelAlive = fourCC("livn");
inline constexpr std::uint32_t kSelStreams = fourCC("stm#");
inline constexpr std::uint32_t kSelStreamFormat = fourCC("sfmt");
inline constexpr std::uint32_t kSelNominalRate = fourCC("nsrt");
inline constexpr std::uint32_t kSelBufferFrames = fourCC("fsiz");
inline constexpr std::uint32_t kSelLatency = fourCC("ltnc");
inline constexpr std::uint32_t kSelSafety = fourCC("saft");
inline constexpr std::uint32_t kSelStreamConfiguration = fourCC("slay");
inline constexpr std::uint32_t kSelDirection = fourCC("sdir");
inline constexpr std::uint32_t kSelStartingChannel = fourCC("schn");
inline constexpr std::uint32_t kSelPhysicalFormat = fourCC("pft ");

}  // namespace vl::platform::device_property
