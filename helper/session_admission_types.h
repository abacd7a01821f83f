#pragma once
// What the session's start keeps about its source and its driver reader, and the two
// quiet ends of a start: plain records and error types.
//
// Threads: plain values; the session uses them on the main thread only.
#include <cstdint>
#include <exception>
#include <optional>

#include "capture/device_catalog.h"
#include "protocol/helper_envelope.h"
#include "protocol/helper_fault_evidence.h"

namespace vl::helper {

// The device the session bound to at start, with the identity it was bound for.
struct HelperLocalSourceBinding {
    HelperIdentity identity;
    capture::InputDevice device;
};

// What the first `ready` saw: the engine, the session identity, the configuration
// digest and the driver epoch of its enrollment. A later ready that differs in any
// of them invalidates the binding.
struct HelperReaderReadyBinding {
    const void* engine = nullptr;
    HelperIdentity identity;
    Bytes configDigest;
    std::uint64_t driverEpoch = 0;

    bool operator==(const HelperReaderReadyBinding&) const = default;
};

// One look at the catalog: the session's source when it is present and usable,
// otherwise why not; and whether the bound device now carries another UID.
struct LocalSourceObservation {
    std::optional<capture::InputDevice> device;
    std::optional<HelperSourceResolutionDiagnostic> failure;
    bool bindingConflict = false;
};

// The start was cancelled (or the session poisoned) while it was being admitted.
struct HelperAdmissionCancelled : std::exception {
    const char* what() const noexcept override { return "The helper start was cancelled during admission."; }
};

// A sourceless start found its source present again: it ends without a fault.
struct HelperAbsenceSuperseded : std::exception {
    const char* what() const noexcept override { return "The absent source is present again."; }
};

}  // namespace vl::helper
