#pragma once
// Values the capture engine keeps about its source, its teardowns and its ticketed
// control. Plain values; the engine holds them on the main thread.
#include <array>
#include <cstdint>
#include <optional>

#include "capture/helper_control_types.h"
#include "native/hardware_capture.h"
#include "platform/uuid.h"

namespace vl::capture {

// The answer of the source-currency callback and the engine's sticky verdict.
enum class HelperSourceState { current, unavailable, identityConflict };

// What a native teardown could not confirm, in rising severity. A fault at least as
// severe as priorFailure is one of the last five cases.
enum class NativeStopFault { none, unconfirmed, unknownEvidence, priorFailure, hardware, worker, transport, identityConflict };

enum class NativeStopDisposition { fullyStopped, localDeliveryDetachedHALRetained, refused };

struct NativeSourceLossResult {
    NativeStopDisposition disposition = NativeStopDisposition::refused;
    bool localDeliveryDetached = false;
    VLHardwareTeardown hardware{};
    bool hardwareEvidenceAvailable = false;
    NativeStopFault failure = NativeStopFault::none;
    bool driverRetainedForHelperExit = false;
};

// The identity of one input stream, pinned at start and compared on revalidation.
struct HelperStreamPin {
    std::uint32_t objectID = 0;
    std::uint32_t startingChannel = 0;
    std::uint32_t latencyFrames = 0;
    // Sample-rate bit pattern, format id, flags, bytes per packet, frames per packet,
    // bytes per frame, channels per frame, bits per channel.
    std::array<std::uint64_t, 8> physical{};
    std::array<std::uint64_t, 8> virtualFormat{};

    bool operator==(const HelperStreamPin&) const = default;
};

// The one ticketed control in flight.
struct HelperPendingControl {
    std::uint64_t request = 0;
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
    double deadline = 0;  // seconds of process uptime
    HelperControlCommit commit;
};

// A selection whose first step is done and that waits for the app's continuation.
struct HelperAwaitingSelection {
    std::uint64_t request = 0;
    std::uint64_t generation = 0;
    double deadline = 0;
    std::optional<platform::Uuid> node;
    std::optional<std::int64_t> index;
};

}  // namespace vl::capture
