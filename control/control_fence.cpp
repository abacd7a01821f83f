/*
 * Checks a session fence's fields against their limits, and ties a message to its session by
 * requiring both the authenticated process id and the whole fence to match.
 */
#include "control/control_fence.h"

#include "platform/unicode.h"

namespace vl {

bool ControlFence::valid() const {
    if (version != kVersion) return false;
    if (sourceUID.empty() || sourceUID.size() > kMaximumSourceUIDBytes || !platform::isValidUtf8(sourceUID))
        return false;
    if (sourceObjectID == 0 || generation == 0 || configurationRevision == 0 || driverEpoch == 0) return false;
    return peerPID > 0;
}

bool senderMatches(const ControlFence& own, std::int32_t authenticatedPID, const ControlFence& replyFence) {
    return authenticatedPID == own.peerPID && replyFence == own;
}

}  // namespace vl
