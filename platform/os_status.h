/*
 * Packs four characters into one integer at compile time, so the error constants compare as plain
 * numbers yet still read as text.
 */
#pragma once
// Audio-system status codes: four-character codes read as big-endian int32.
#include <cstdint>

namespace vl::platform {

// The length 5 is four characters plus the terminator, which is not packed; a literal of another
// length does not compile.
constexpr std::int32_t fourCC(const char (&s)[5]) {
    // Widening through unsigned char stops a byte above 0x7F from sign-extending over the others.
    // "!dev" gives 0x21646576.
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])));
}

using OSStatus = std::int32_t;
// Distinct from the codes below, whose bytes are all nonzero.
constexpr OSStatus kAudioNoError = 0;
constexpr OSStatus kAudioBadDeviceError = fourCC("!dev");
constexpr OSStatus kAudioBadObjectError = fourCC("!obj");
constexpr OSStatus kAudioBadPropertySizeError = fourCC("!siz");
constexpr OSStatus kAudioUnsupportedFormatError = fourCC("!dat");
constexpr OSStatus kAudioIllegalOperationError = fourCC("nope");
constexpr OSStatus kAudioPropertyError = fourCC("prop");
constexpr OSStatus kAudioUnknownPropertyError = fourCC("who?");
constexpr OSStatus kAudioUnspecifiedError = fourCC("what");

}  // namespace vl::platform
