#include "app/fault_figures.h"

#include <cstdio>

#include "model/signal_values.h"
#include "protocol/wire_json.h"

namespace vl::app {

namespace {

constexpr std::int32_t kMissedDeadlineCode = -70001, kDeliveryWatchdogCode = -70113;

std::string figureText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", v);
    return text;
}

std::string figureText(const std::optional<double>& v) { return v ? figureText(*v) : std::string("unknown"); }

}  // namespace

std::optional<LateFaultFigures> lateFaultFigures(const HelperFailureBody& fault) {
    if (fault.code != kMissedDeadlineCode || !fault.snapshot) return std::nullopt;
    CaptureFailureSnapshot s;
    try {
        s = decodeRecord<CaptureFailureSnapshot>(*fault.snapshot);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    LateFaultFigures f;
    f.packetAgeMS = s.packetAgeMS;
    f.transportMS = s.transportFrames * 1000.0 / 48000.0;
    f.currentWorkerGapMS = s.currentWorkerGapMS;
    f.maxWorkerGapMS = s.maxWorkerGapMS;
    f.queueWaitMS = s.queueWaitMS;
    f.newestArrivalAgeMS = s.newestArrivalAgeMS;
    f.sourceAgeAtArrivalMS = s.sourceAgeAtArrivalMS;
    // The worker faults -70001 when a packet it has just taken from the ring is as old
    // as the transport's length (its frames at 48 kHz). That age is the packet's age on
    // arrival in the ring (its source age, plus the converter's delay the capture time
    // carries) plus the time it waited there for the worker. The worker was late when
    // the packet arrived with time to spare, more than the 1 ms a real-time wake-up may
    // take, and its wait used that up; a packet that arrived with less left, or already
    // past its deadline, arrived late. Without arrival stamps, or without the transport's
    // length, the gap since the worker's previous batch decides: at least half the
    // packet's age means the worker was away.
    constexpr double kWakeAllowanceMS = 1.0;
    if (f.queueWaitMS && s.transportFrames > 0) {
        f.workerLate = f.packetAgeMS - *f.queueWaitMS + kWakeAllowanceMS < f.transportMS;
    } else {
        f.workerLate = 2 * f.currentWorkerGapMS >= f.packetAgeMS;
    }
    return f;
}

std::string describeLateFault(const LateFaultFigures& f) {
    return std::string(f.workerLate ? "the worker was late" : "the buffer arrived late") + ": packet age " +
           figureText(f.packetAgeMS) + " (transport " + figureText(f.transportMS) + "), worker gap " +
           figureText(f.currentWorkerGapMS) + " (largest " + figureText(f.maxWorkerGapMS) +
           "), queue wait " + figureText(f.queueWaitMS) + ", newest arrival " + figureText(f.newestArrivalAgeMS) +
           " ago, source age at arrival " + figureText(f.sourceAgeAtArrivalMS);
}

bool faultOffersRetry(const HelperFailureBody& fault) {
    return fault.code == kMissedDeadlineCode || fault.code == kDeliveryWatchdogCode;
}

}  // namespace vl::app
