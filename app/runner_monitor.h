#pragma once
// What the session runner shows of a running helper's telemetry, read only through
// the client's caches: the whole-signal levels from the latest meter frame, and
// while a node is selected its spectrum (one line of block characters) and the
// highest level of its 3 s peak history. Records of another session, an older
// sequence, another selection or that have grown stale never reach the display.
//
//   RunnerMonitor monitor(fence, measuredChannels);
//   monitor.offer(frame, authenticatedPID, replyFence, platform::hostTicksNow());
//   monitor.select(nodeID, epoch);                 // nullopt: nothing selected
//   monitor.levels(nowTicks) -> {input dBFS, output dBFS}
//   monitor.spectrumLine(nowTicks) -> "▁▂▃▅▇█... | 3 s peak -3.2 dBFS"
//
// Threads: one owner thread (the runner's).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/control_fence.h"
#include "control/latest_meter.h"
#include "control/latest_peaks.h"
#include "control/latest_spectrum.h"
#include "protocol/helper_telemetry.h"

namespace vl::app {

// The levels (dBFS) drawn as `bars` block characters from -120 to 0 dBFS, each the
// highest of its share of the bins; a space below the floor.
std::string spectrumBars(const std::vector<float>& dbfs, std::size_t bars = 32);

class RunnerMonitor {
public:
    RunnerMonitor(const ControlFence& fence, std::optional<std::int64_t> measuredChannels);

    // Offers the frame (and the spectrum and peaks it carries) to the caches.
    void offer(const MeterFrame& frame, std::int32_t authenticatedPID, const ControlFence& replyFence,
               std::uint64_t nowTicks);
    // Watches `node` (none: nothing) from `epoch` on; an epoch not above the last does nothing.
    void select(std::optional<platform::Uuid> node, std::uint64_t epoch);

    // The whole-signal RMS levels (dBFS) in and out; none where nothing fresh is cached.
    std::pair<std::optional<double>, std::optional<double>> levels(std::uint64_t nowTicks) const;
    // While a node is selected: its spectrum after the node and its 3 s peak in words.
    std::optional<std::string> spectrumLine(std::uint64_t nowTicks) const;
    bool selected() const { return selected_.has_value(); }

private:
    ControlFence fence_;
    LatestMeter meter_;
    LatestSpectrum spectrum_;
    std::unique_ptr<LatestPeaks> peaks_;
    std::optional<platform::Uuid> selected_;
};

}  // namespace vl::app
