#pragma once
// The app's cache of the newest telemetry frame of one fenced helper session,
// and its projection to a moment: a level reading that has grown older than the
// age limit, or that claims to come from the future, is shown as stale rather
// than as a live level.
//
// Frames are accepted only from the session's authenticated helper process, only
// when the telemetry records' own rules pass (with the source's measured channel
// count) and only with a rising sequence. Times are host ticks
// (platform::hostTicksNow(), nanoseconds); a tick value of 0 stands for no time
// at all, and the largest value is refused as well. The cache reads no clock.
//
// Threads: one owner, calling from one thread at a time (checked in debug
// builds); no locks, and no call waits for anything.
//
//   vl::LatestMeter meter(fence, vl::kTelemetryMaximumAgeTicks, measuredChannels);
//   meter.offer(frame, authenticatedPID, replyFence, platform::hostTicksNow());
//   auto shown = meter.projected(platform::hostTicksNow());
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "control/control_fence.h"
#include "model/signal_values.h"
#include "platform/host_clock.h"
#include "platform/uuid.h"
#include "protocol/helper_telemetry.h"

namespace vl {

// The age limit that owners pass to the meter and spectrum caches: a reading more
// than 0.5 s old is stale.
inline constexpr std::uint64_t kTelemetryMaximumAgeTicks = platform::kHostTicksPerSecond / 2;

class LatestMeter {
public:
    // Never fails; the fence is not checked, only compared with incoming ones.
    LatestMeter(const ControlFence& fence, std::uint64_t maximumAgeTicks,
                std::optional<std::int64_t> measuredChannelCount);
    ~LatestMeter();
    LatestMeter(const LatestMeter&) = delete;
    LatestMeter& operator=(const LatestMeter&) = delete;

    // True when the frame became the latest: the cache is not retired, the sender
    // is the fence's peer with the fence, the age limit and `nowTicks` are usable,
    // the frame passes MeterFrame::valid with the measured channel count, and its
    // sequence is above the cached frame's. False changes nothing.
    bool offer(const MeterFrame& frame, std::int32_t authenticatedPID, const ControlFence& replyFence,
               std::uint64_t nowTicks);

    // The cached frame projected at `atTicks`: whole-signal, channel and stage
    // levels projected; spectrum and peaks copied unchanged. Absent when nothing
    // is cached or `atTicks` is 0.
    std::optional<MeterFrame> projected(std::uint64_t atTicks) const;
    // As projected, but only the whole-signal and channel levels: no stages,
    // spectrum or peaks.
    std::optional<MeterFrame> projectedWhole(std::uint64_t atTicks) const;
    // The projected levels of the first stage with `nodeID`, whatever its
    // selection epoch; absent when there is none or a reading does not convert.
    std::optional<SignalLevels> stageSignal(const platform::Uuid& nodeID, std::uint64_t atTicks) const;
    // The projected levels of each channel of the stage with `nodeID`, when that
    // stage carries exactly `selectionEpoch`; a channel that does not convert is
    // left out. Empty when there is nothing to show.
    std::vector<SignalLevels> stageChannelLevels(const platform::Uuid& nodeID, std::uint64_t selectionEpoch,
                                                 std::uint64_t atTicks) const;

    // Drops the cached frame for good: every later offer is refused.
    void retire();

    const ControlFence& fence() const;
    std::uint64_t maximumAgeTicks() const;
    std::optional<std::int64_t> measuredChannelCount() const;
    const std::optional<MeterFrame>& latest() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl
