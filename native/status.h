#pragma once
// Status codes of the native engine. 0 is success; engine failures are negative
// numbers in the -70001..-70999 band. Audio-system statuses (four-character codes)
// and system error numbers pass through unchanged.
#include <cstdint>

namespace vl {

enum : std::int32_t {
    kVLStatusOK = 0,
    kVLStatusLate = -70001,                 // block or packet late for its deadline
    kVLStatusDiscontinuity = -70002,        // ring discontinuity; block refused by the send path
    kVLStatusDriverNotReady = -70003,       // not attached, inactive, or another fault latched
    kVLStatusTransport = -70004,            // transport/protocol failure; record buffer too small
    kVLStatusOutputsExhausted = -70005,     // all 8 output contexts in use
    kVLStatusOutputIdentifier = -70006,     // malformed/duplicate/unregistered output id
    kVLStatusVolumeInvalid = -70007,        // invalid volume value or stored word
    kVLStatusVolumeContention = -70008,     // volume CAS failed 8 times
    kVLStatusVolumeGeneration = -70009,     // volume generation would overflow
    kVLStatusVolumeMismatch = -70010,       // stored volume word differs from expected
    kVLStatusChannelCount = -70011,         // channel count outside 1..8 at configuration
    kVLStatusIntegrity = -70013,            // non-finite audio or latched integrity fault
    kVLStatusSourceChanged = -70101,        // capture source changed
    kVLStatusCaptureLayout = -70102,        // unexpected capture buffer layout
    kVLStatusCaptureHostTime = -70103,      // time stamp without host time
    kVLStatusCaptureTiming = -70104,        // capture timing out of range
    kVLStatusCapturePool = -70105,          // capture pool/tickets/generations exhausted
    kVLStatusStartupDeadline = -70106,      // startup deadline missed
    kVLStatusRingDropped = -70107,          // capture ring dropped frames
    kVLStatusWorkerState = -70108,          // worker create/start/stop/policy failures
    kVLStatusMailbox = -70109,              // mailbox command refused, cancelled or late
    kVLStatusReaderUnderrun = -70111,       // driver reader underrun above baseline
    kVLStatusInputStall = -70112,           // input stall
    kVLStatusCaptureDrain = -70114,         // callbacks did not drain / entry refused
    kVLStatusRegistrationRetained = -70115, // an audio-system registration is still retained
    kVLStatusConverterArgument = -70990,
    kVLStatusConverterMemory = -70991,
    kVLStatusConverterAmount = -70992,
    kVLStatusConverterUnsupported = -70993,
    kVLStatusConverterEndOfInput = -70999,  // internal marker, never returned to callers
};

}  // namespace vl
