#pragma once
// The fence of one helper session: the identity that every control request,
// reply, volume event and telemetry record of that session carries.
//
// Threads: a plain value; any thread may use its own copy.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/uuid.h"

namespace vl {

struct ControlFence {
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::size_t kMaximumSourceUIDBytes = 1'024;

    std::uint32_t version = kVersion;
    platform::Uuid outputID;
    std::string sourceUID;
    std::uint32_t sourceObjectID = 0;
    std::uint64_t generation = 0;
    std::uint64_t configurationRevision = 0;
    platform::Uuid helperEpoch;
    std::uint64_t driverEpoch = 0;
    std::int32_t peerPID = 0;

    // Version 1; a source UID of 1 to 1,024 bytes of valid UTF-8; source object,
    // generation, configuration revision and driver epoch non-zero; a peer
    // process id above 0. The two UUIDs are not checked.
    bool valid() const;

    // All nine fields equal; the source UID byte for byte, never by Unicode
    // equivalence.
    friend bool operator==(const ControlFence&, const ControlFence&) = default;
};

// True when a message came from the session's own helper: the process id that the
// transport authenticated is the fence's peer, and the message's fence is the
// fence itself, field by field.
bool senderMatches(const ControlFence& own, std::int32_t authenticatedPID, const ControlFence& replyFence);

}  // namespace vl
