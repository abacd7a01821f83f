#pragma once
// Input-device side of the audio system: stream formats, buffer lists, time stamps
// and the IOProc calls that run a device. Property reads and listeners live with the
// object model; this header adds what a capturing client needs on top of it.
#include <cstdint>

#include "platform/os_status.h"

namespace vl::platform {

using AudioObjectID = std::uint32_t;

// Linear PCM format of one stream (40 bytes, as the audio system lays it out).
struct AudioStreamBasicDescription {
    double mSampleRate;
    std::uint32_t mFormatID;
    std::uint32_t mFormatFlags;
    std::uint32_t mBytesPerPacket;
    std::uint32_t mFramesPerPacket;
    std::uint32_t mBytesPerFrame;
    std::uint32_t mChannelsPerFrame;
    std::uint32_t mBitsPerChannel;
    std::uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr std::uint32_t kAudioFormatLinearPCM = static_cast<std::uint32_t>(fourCC("lpcm"));
constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 0x2;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 0x8;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioBuffer {
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};
static_assert(sizeof(AudioBuffer) == 16);

// Variable-length: mNumberBuffers entries follow the count. A list of n buffers
// occupies 8 + 16 x n bytes.
struct AudioBufferList {
    std::uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBufferList) == 24);
constexpr std::uint32_t audioBufferListBytes(std::uint32_t buffers) { return 8 + 16 * buffers; }

// A buffer list with room for up to 8 buffers.
struct AudioBufferList8 {
    std::uint32_t mNumberBuffers;
    AudioBuffer mBuffers[8];
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(this); }
    const AudioBufferList* list() const { return reinterpret_cast<const AudioBufferList*>(this); }
};
static_assert(sizeof(AudioBufferList8) == audioBufferListBytes(8));

struct SMPTETime {
    std::int16_t mSubframes;
    std::int16_t mSubframeDivisor;
    std::uint32_t mCounter;
    std::uint32_t mType;
    std::uint32_t mFlags;
    std::int16_t mHours;
    std::int16_t mMinutes;
    std::int16_t mSeconds;
    std::int16_t mFrames;
};

struct AudioTimeStamp {
    double mSampleTime;
    std::uint64_t mHostTime;
    double mRateScalar;
    std::uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    std::uint32_t mFlags;
    std::uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);
constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 0x1;
constexpr std::uint32_t kAudioTimeStampHostTimeValid = 0x2;

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                       void* clientData);
struct OpaqueAudioIOProc;
using AudioDeviceIOProcID = OpaqueAudioIOProc*;

// Registers an IOProc on a device; the id is written only on success.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
// Starts or stops calling one registered IOProc from the device's I/O thread.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);

}  // namespace vl::platform
