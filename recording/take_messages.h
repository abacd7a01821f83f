#pragma once
// The bodies of the paired-take messages inside HelperEnvelopes, and the raw
// identity blocks of a prepared take for the descriptor hand-off.
//
//   takePrepare (app -> helper)   HelperPairedPrepare
//   takeStop    (app -> helper)   HelperPairedStop
//   every take reply (helper -> app)  HelperPairedReply
//
//   platform::JsonWriter w; encode(w, prepare); auto text = w.finish();
//   HelperPairedPrepare p; decode(platform::parseJson(text), p);   // throws JsonError
//   withTakeWire(prepare, epoch, [](const uint8_t* take, const uint8_t* epoch,
//                                   const uint8_t* nonce) { ... });
//
// The records only code and decode; their value limits are the admission gate's.
// Decoders ignore unknown keys (the strict body decoder checks key sets first).
//
// Threads: plain values and free functions, usable on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/uuid.h"

namespace vl {

struct HelperPairedPrepare {
    platform::Uuid takeID;
    std::vector<std::uint8_t> nonce;
    std::string socketPath;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t channels = 0;
    bool replacementConfirmed = false;

    // The exact key set of the body on the wire.
    static const std::vector<std::string_view>& keys();
    friend bool operator==(const HelperPairedPrepare&, const HelperPairedPrepare&) = default;
};

struct HelperPairedStop {
    platform::Uuid takeID;
    std::uint64_t witnessRequestID = 0;

    static const std::vector<std::string_view>& keys();
    friend bool operator==(const HelperPairedStop&, const HelperPairedStop&) = default;
};

// Phases of a take reply, as written on the wire.
inline constexpr std::string_view kTakePhaseFailed = "failed";
inline constexpr std::string_view kTakePhaseActive = "active";
inline constexpr std::string_view kTakePhaseProgress = "progress";
inline constexpr std::string_view kTakePhaseEnded = "ended";
inline constexpr std::string_view kTakePhaseFinished = "finished";

struct HelperPairedReply {
    platform::Uuid takeID;
    std::string phase;
    std::uint64_t frames = 0;
    std::uint32_t state = 0;
    std::int32_t code = 0;
    std::optional<std::string> message;  // left out of the JSON when absent

    friend bool operator==(const HelperPairedReply&, const HelperPairedReply&) = default;
};

void encode(platform::JsonWriter& w, const HelperPairedPrepare& v);
void decode(const platform::Json& j, HelperPairedPrepare& v);
void encode(platform::JsonWriter& w, const HelperPairedStop& v);
void decode(const platform::Json& j, HelperPairedStop& v);
void encode(platform::JsonWriter& w, const HelperPairedReply& v);
void decode(const platform::Json& j, HelperPairedReply& v);

// The 16 bytes of a UUID in the order of its string form's hexadecimal digits.
inline constexpr std::size_t kTakeWireUuidBytes = 16;

// Calls `f(takeID, epoch, nonce)` with read-only byte pointers valid only during
// the call: the take id and the epoch copied in canonical byte order, the nonce's
// own bytes. The nonce must not be empty (the gate guarantees 32 bytes).
template <class F>
auto withTakeWire(const HelperPairedPrepare& prepare, const platform::Uuid& epoch, F&& f) {
    std::uint8_t take[kTakeWireUuidBytes];
    std::uint8_t epochBytes[kTakeWireUuidBytes];
    for (std::size_t i = 0; i < kTakeWireUuidBytes; ++i) {
        take[i] = prepare.takeID.bytes[i];
        epochBytes[i] = epoch.bytes[i];
    }
    const std::uint8_t* nonce = prepare.nonce.data();
    return std::forward<F>(f)(static_cast<const std::uint8_t*>(take), static_cast<const std::uint8_t*>(epochBytes),
                              nonce);
}

}  // namespace vl
