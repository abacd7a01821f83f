/*
 * Turns the contents of the telemetry caches into a level pair and a one-line spectrum. Offered
 * frames go to a meter cache and, for the parts they carry, to a spectrum and a peak cache; the
 * readers then ask those caches for what is fresh at the given time. The spectrum cache also
 * decides whether a selection is accepted, and the peak cache follows its answer.
 */
#include "app/runner_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vl::app {

namespace {

constexpr double kFloorDB = -120;
// Eighths of a block, lowest first.
constexpr const char* kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};

std::string dbText(double db) {
    if (!std::isfinite(db)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", db);
    return text;
}

}  // namespace

std::string spectrumBars(const std::vector<float>& dbfs, std::size_t bars) {
    std::string out;
    if (dbfs.empty() || bars == 0) return out;
    for (std::size_t b = 0; b < bars; ++b) {
        // Integer bounds split the bins without gaps: 100 bins over 32 bars give bar 0 bins 0 to 2
        // and bar 1 bins 3 to 5. With fewer bins than bars, the minimum width of one makes
        // neighbouring bars repeat a bin.
        const std::size_t from = b * dbfs.size() / bars;
        const std::size_t to = std::max(from + 1, (b + 1) * dbfs.size() / bars);
        double level = -INFINITY;
        for (std::size_t i = from; i < to && i < dbfs.size(); ++i)
            if (std::isfinite(dbfs[i])) level = std::max(level, static_cast<double>(dbfs[i]));
        if (!(level > kFloorDB)) {
            out += ' ';
            continue;
        }
        const double fraction = std::min(1.0, (level - kFloorDB) / -kFloorDB);
        // -60 dBFS gives 0.5 and so index 4, the fifth block; 0 dBFS gives 8, which the limit
        // brings back to index 7.
        out += kBlocks[std::min<std::size_t>(7, static_cast<std::size_t>(fraction * 8))];
    }
    return out;
}

RunnerMonitor::RunnerMonitor(const ControlFence& fence, std::optional<std::int64_t> measuredChannels)
    : fence_(fence), meter_(fence, kTelemetryMaximumAgeTicks, measuredChannels), spectrum_(fence, std::nullopt, 1) {}

void RunnerMonitor::offer(const MeterFrame& frame, std::int32_t pid, const ControlFence& replyFence,
                          std::uint64_t nowTicks) {
    meter_.offer(frame, pid, replyFence, nowTicks);
    if (frame.spectrum) spectrum_.offer(*frame.spectrum, pid, replyFence, nowTicks, kTelemetryMaximumAgeTicks);
    // Peaks are dropped until a first node has been selected, since that creates their cache. It
    // takes its time in seconds, unlike the other two, which take ticks.
    if (frame.peaks && peaks_)
        peaks_->offer(*frame.peaks, pid, replyFence,
                      static_cast<double>(nowTicks) / static_cast<double>(platform::kHostTicksPerSecond));
}

void RunnerMonitor::select(std::optional<platform::Uuid> node, std::uint64_t epoch) {
    // A refused selection returns before anything else changes, so both caches and `selected_`
    // stay on the same node.
    if (!spectrum_.select(node, epoch)) return;
    selected_ = node;
    if (!node) return;
    if (!peaks_) {
        peaks_ = std::make_unique<LatestPeaks>(fence_, *node, epoch);
    } else {
        peaks_->select(*node, epoch);
    }
}

std::pair<std::optional<double>, std::optional<double>> RunnerMonitor::levels(std::uint64_t nowTicks) const {
    const auto frame = meter_.projectedWhole(nowTicks);
    if (!frame) return {};
    return {frame->input.rms, frame->output.rms};
}

std::optional<std::string> RunnerMonitor::spectrumLine(std::uint64_t nowTicks) const {
    if (!selected_) return std::nullopt;
    const auto spectrum = spectrum_.fresh(nowTicks, kTelemetryMaximumAgeTicks);
    std::string line = spectrum ? spectrumBars(spectrum->outputDBFS) : std::string("(no fresh spectrum)");
    double peak = -INFINITY;
    const double now = static_cast<double>(nowTicks) / static_cast<double>(platform::kHostTicksPerSecond);
    if (peaks_) {
        if (const auto history = peaks_->fresh(now)) {
            // The history holds linear values: 0.5 becomes about -6.0 dBFS. Zeros are skipped, so
            // silence or a stale history leaves the peak at -inf.
            for (float v : history->output)
                if (v > 0) peak = std::max(peak, 20 * std::log10(static_cast<double>(v)));
        }
    }
    return "|" + line + "| 3 s peak " + dbText(peak);
}

}  // namespace vl::app
