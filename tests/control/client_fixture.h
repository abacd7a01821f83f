/*
 * Supplies defaults that fit together, so that a test spells out only the part it is about.
 * validFence carries kPeerPID and kDriverEpoch, volumeState uses the same epoch, and gain and
 * queued share a key and a node; a reply made with defaults thus answers a request made with them.
 * The specific reply helpers all go through reply, and errorOf turns a thrown ControlError into a
 * value to compare.
 */
#pragma once
// Shared set-up of the control client tests: a valid fence, operations and
// replies, and the test-only way to start a ledger at a chosen id.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "control/control_ledger.h"
#include "control/control_messages.h"
#include "model/signal_values.h"
#include "platform/uuid.h"

namespace vl {
struct ControlLedgerTestAccess {
    // Lets a test start next to the largest id, which could not be reached by issuing requests one
    // by one.
    static void setNextID(ControlLedger& ledger, std::uint64_t nextID) { ledger.setNextIDForTesting(nextID); }
};
}  // namespace vl

namespace vltest {

using vl::ControlFence;
using vl::ControlOperation;
using vl::ControlReply;
using vl::ControlReplyValue;
using vl::OutputVolumeState;
using vl::platform::Uuid;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

constexpr std::int32_t kPeerPID = 4'242;
constexpr std::uint64_t kDriverEpoch = 41;

inline Uuid fixedUuid(std::uint8_t seed) {
    Uuid id;
    // The bytes count up from the seed, so 0x10 and 0x11 give ids that differ in every byte.
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return id;
}

inline ControlFence validFence() {
    ControlFence f;
    f.version = 1;
    f.outputID = fixedUuid(0x10);
    // The ledger tests swap this é for its decomposed spelling to show that fences compare by
    // bytes, so the text must keep it.
    f.sourceUID = "AppleUSBAudioEngine:Caf\xC3\xA9:1";  // precomposed U+00E9
    f.sourceObjectID = 57;
    f.generation = 3;
    f.configurationRevision = 9;
    f.helperEpoch = fixedUuid(0x40);
    f.driverEpoch = kDriverEpoch;
    f.peerPID = kPeerPID;
    return f;
}

inline const Uuid kNode = fixedUuid(0x70);
inline const Uuid kOtherNode = fixedUuid(0x90);

// Nothing is checked here: a NaN or an empty key goes into the operation, and valid() has to find
// it.
inline ControlOperation gain(double value, std::string key = "gain", Uuid node = kNode) {
    return ControlOperation::parameter(node, std::move(key), value);
}

inline OutputVolumeState volumeState(double value, std::uint32_t revision, std::uint64_t epoch = kDriverEpoch) {
    return OutputVolumeState::fromValue(value, revision, epoch);
}

inline ControlOperation volume(double value, OutputVolumeState expected = volumeState(0.5, 7)) {
    return ControlOperation::volume(value, expected);
}

inline ControlReply reply(std::uint64_t requestID, ControlReplyValue value, ControlFence fence = validFence()) {
    return ControlReply{std::move(fence), requestID, std::move(value)};
}

inline ControlReply queued(std::uint64_t requestID, double value, std::string key = "gain", Uuid node = kNode) {
    return reply(requestID, ControlReplyValue::ParameterQueued{node, std::move(key), value});
}

inline ControlReply rejected(std::uint64_t requestID, std::int32_t code) {
    return reply(requestID, ControlReplyValue::Rejected{code});
}

inline ControlReply volumeAccepted(std::uint64_t requestID, OutputVolumeState state) {
    return reply(requestID, ControlReplyValue::VolumeAccepted{state});
}

inline std::shared_ptr<vl::ControlLedger> makeLedger(ControlFence fence = validFence()) {
    return std::make_shared<vl::ControlLedger>(fence);
}

// The kind of ControlError that `f` throws, or none.
template <class F>
std::optional<vl::ControlError::Kind> errorOf(F&& f) {
    // Only ControlError is caught; another exception passes through to the test.
    try {
        f();
    } catch (const vl::ControlError& e) {
        return e.kind();
    }
    return std::nullopt;
}

}  // namespace vltest
