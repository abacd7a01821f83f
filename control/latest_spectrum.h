#pragma once
// The app's cache of the newest spectrum of the watched selection of one fenced
// helper session. The selection (a filter node, or none for the whole signal) is
// gated by an epoch that only rises: select with a higher epoch empties the
// cache, and records of another node or epoch never enter. Records are accepted
// only from the session's authenticated helper process, only when the record's
// own rules pass (complete, well-formed, not older than the age limit, not from
// the future) and only with a rising sequence.
//
// Times are host ticks (platform::hostTicksNow()); the owner passes the age limit
// (kTelemetryMaximumAgeTicks). A tick value of 0 or the largest value is refused.
//
// Threads: one owner, calling from one thread at a time (checked in debug
// builds); no locks, and no call waits for anything.
#include <cstdint>
#include <memory>
#include <optional>

#include "control/control_fence.h"
#include "model/signal_values.h"
#include "platform/uuid.h"
#include "protocol/helper_telemetry.h"

namespace vl {

class LatestSpectrum {
public:
    // Throws ControlError::invalid for a selection epoch of 0. The fence is not
    // checked, only compared with incoming ones.
    LatestSpectrum(const ControlFence& fence, std::optional<platform::Uuid> selectedNode,
                   std::uint64_t selectionEpoch);
    ~LatestSpectrum();
    LatestSpectrum(const LatestSpectrum&) = delete;
    LatestSpectrum& operator=(const LatestSpectrum&) = delete;

    // Moves to a new selection when `epoch` is above the current one (and the
    // cache is not retired), dropping the cached record. True when it moved.
    bool select(std::optional<platform::Uuid> node, std::uint64_t epoch);

    // True when the record became the latest (see the note above). False changes
    // nothing.
    bool offer(const SpectrumWire& record, std::int32_t authenticatedPID, const ControlFence& replyFence,
               std::uint64_t nowTicks, std::uint64_t maximumAgeTicks);

    // The cached spectrum while it is still fresh at `nowTicks`; absent otherwise.
    // The record stays cached either way.
    std::optional<SignalSpectrum> fresh(std::uint64_t nowTicks, std::uint64_t maximumAgeTicks) const;

    // Drops the cached record for good: every later offer and select is refused.
    void retire();

    const ControlFence& fence() const;
    const std::optional<platform::Uuid>& selectedNode() const;
    std::uint64_t selectionEpoch() const;
    const std::optional<SpectrumWire>& latest() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
