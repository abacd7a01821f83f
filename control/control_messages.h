#pragma once
// The values that pass between the app's control client and one helper session:
// what a request asks for (ControlOperation), the request itself, the helper's
// reply, and the outcome that the ledger makes of it.
//
// Threads: plain values; any thread may use its own copies.
//
// Equality is memberwise: doubles compare numerically (so NaN is never equal),
// parameter keys as text (canonically equivalent keys are equal), volume states by
// epoch and word, fences field by field with the source UID byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "control/control_fence.h"
#include "model/signal_values.h"
#include "platform/uuid.h"

namespace vl {

namespace control_operation {
// Set one parameter of one filter node.
struct Parameter {
    platform::Uuid node;
    std::string key;
    double value = 0;
    friend bool operator==(const Parameter& a, const Parameter& b);
};
// Set the output volume (linear, 0 to 1) given the state the app last saw.
struct Volume {
    double value = 0;
    OutputVolumeState expected;
    friend bool operator==(const Volume&, const Volume&) = default;
};
}  // namespace control_operation

class ControlOperation {
public:
    using Parameter = control_operation::Parameter;
    using Volume = control_operation::Volume;

    static constexpr std::size_t kMaximumKeyBytes = 64;

    ControlOperation() = default;  // an empty (invalid) parameter
    ControlOperation(Parameter parameter) : payload_(std::move(parameter)) {}
    ControlOperation(Volume volume) : payload_(std::move(volume)) {}
    static ControlOperation parameter(platform::Uuid node, std::string key, double value) {
        return Parameter{node, std::move(key), value};
    }
    static ControlOperation volume(double value, OutputVolumeState expected) { return Volume{value, expected}; }

    // Null when the operation is of the other kind.
    const Parameter* asParameter() const { return std::get_if<Parameter>(&payload_); }
    const Volume* asVolume() const { return std::get_if<Volume>(&payload_); }

    // A parameter: a key of 1 to 64 bytes of valid UTF-8 with no character of
    // category Cc or Cf, and a finite value. A volume: a value that
    // OutputVolumeState::normalized accepts and a valid expected state.
    bool valid() const;

    friend bool operator==(const ControlOperation&, const ControlOperation&) = default;

private:
    std::variant<Parameter, Volume> payload_;
};

struct ControlRequest {
    ControlFence fence;
    std::uint64_t requestID = 0;  // never 0
    ControlOperation operation;
    double deadline = 0;  // seconds on the owner's clock

    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// What the helper answered.
class ControlReplyValue {
public:
    // The helper's worker took the parameter change into its queue.
    struct ParameterQueued {
        platform::Uuid node;
        std::string key;
        double value = 0;
        friend bool operator==(const ParameterQueued& a, const ParameterQueued& b);
    };
    // The driver-side volume state after the change.
    struct VolumeAccepted {
        OutputVolumeState state;
        friend bool operator==(const VolumeAccepted&, const VolumeAccepted&) = default;
    };
    // Refused, with the helper's failure code.
    struct Rejected {
        std::int32_t code = 0;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };

    ControlReplyValue(ParameterQueued v) : payload_(std::move(v)) {}
    ControlReplyValue(VolumeAccepted v) : payload_(v) {}
    ControlReplyValue(Rejected v) : payload_(v) {}

    const ParameterQueued* asParameterQueued() const { return std::get_if<ParameterQueued>(&payload_); }
    const VolumeAccepted* asVolumeAccepted() const { return std::get_if<VolumeAccepted>(&payload_); }
    const Rejected* asRejected() const { return std::get_if<Rejected>(&payload_); }

    friend bool operator==(const ControlReplyValue&, const ControlReplyValue&) = default;

private:
    std::variant<ParameterQueued, VolumeAccepted, Rejected> payload_;
};

// One reply as the owner hands it over; it has no equality.
struct ControlReply {
    ControlFence fence;
    std::uint64_t requestID = 0;
    ControlReplyValue value;
};

enum class ControlDisposition {
    workerAcceptedUnconfirmed,  // a queued parameter change
    driverConfirmed,            // a volume change that the driver's state shows
};

// How a request ended; every case carries the request's operation.
class ControlOutcome {
public:
    struct Accepted {
        ControlOperation operation;
        ControlDisposition disposition = ControlDisposition::workerAcceptedUnconfirmed;
        std::optional<OutputVolumeState> acceptedVolume;
        std::optional<OutputVolumeState> currentVolume;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        ControlOperation operation;
        std::int32_t code = 0;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // The request may or may not have taken effect.
    struct Unknown {
        ControlOperation operation;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    ControlOutcome(Accepted v) : payload_(std::move(v)) {}
    ControlOutcome(Rejected v) : payload_(std::move(v)) {}
    ControlOutcome(Unknown v) : payload_(std::move(v)) {}

    const Accepted* asAccepted() const { return std::get_if<Accepted>(&payload_); }
    const Rejected* asRejected() const { return std::get_if<Rejected>(&payload_); }
    const Unknown* asUnknown() const { return std::get_if<Unknown>(&payload_); }
    const ControlOperation& operation() const;

    friend bool operator==(const ControlOutcome&, const ControlOutcome&) = default;

private:
    std::variant<Accepted, Rejected, Unknown> payload_;
};

}  // namespace vl
