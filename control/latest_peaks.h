#pragma once
// The app's cache of the newest peak history of the watched filter node of one
// fenced helper session. The selection is gated by an epoch that only rises:
// select with a higher epoch empties the cache, and records of another node or
// epoch never enter. Records are accepted only from the session's authenticated
// helper process, only when the record's own rules pass (well-formed, its end
// time from 0 to 0.5 s before `now`) and only with a rising bin ordinal.
//
// Times are seconds on the clock of the records' end time (host ticks divided by
// platform::kHostTicksPerSecond); NaN, infinities and negative times are refused.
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

class LatestPeaks {
public:
    // Throws ControlError::invalid for a selection epoch of 0. The fence is not
    // checked, only compared with incoming ones.
    LatestPeaks(const ControlFence& fence, const platform::Uuid& selectedNode, std::uint64_t selectionEpoch);
    ~LatestPeaks();
    LatestPeaks(const LatestPeaks&) = delete;
    LatestPeaks& operator=(const LatestPeaks&) = delete;

    // Moves to a new selection when `epoch` is above the current one (and the
    // cache is not retired), dropping the cached record. True when it moved.
    bool select(const platform::Uuid& node, std::uint64_t epoch);

    // True when the record became the latest (see the note above). False changes
    // nothing.
    bool offer(const PeaksWire& record, std::int32_t authenticatedPID, const ControlFence& replyFence, double now);

    // The cached peak history while it is still fresh at `now`; absent otherwise.
    // The record stays cached either way.
    std::optional<SignalPeakHistory> fresh(double now) const;

    // Drops the cached record for good: every later offer and select is refused.
    void retire();

    const ControlFence& fence() const;
    const platform::Uuid& selectedNode() const;
    std::uint64_t selectionEpoch() const;
    const std::optional<PeaksWire>& latest() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
