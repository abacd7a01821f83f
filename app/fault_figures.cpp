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
    f.currentWorkerGapMS = s.currentWorkerGapMS;
    f.maxWorkerGapMS = s.maxWorkerGapMS;
    f.queueWaitMS = s.queueWaitMS;
    f.newestArrivalAgeMS = s.newestArrivalAgeMS;
    f.sourceAgeAtArrivalMS = s.sourceAgeAtArrivalMS;
    // The worker faults -70001 when a packet it has just taken from the ring is as old
    // as the transport's length: its age is the source's age when it reached the ring
    // (its host time to its arrival) plus the time it waited there for the worker, plus
    // the converter's delay. Whichever share is larger used up the budget: a packet
    // that waited longer in the ring than it took to reach it waited for a worker that
    // did not run; otherwise the packet reached the ring late (device, driver reader).
    // A packet that arrives on time is about one device buffer old, so a fault with
    // such a packet needs a queue wait longer than that buffer. Without arrival stamps
    // the gap since the worker's previous batch decides: at least half the packet's
    // age means the worker was away.
    if (f.queueWaitMS && f.sourceAgeAtArrivalMS) {
        f.workerLate = *f.queueWaitMS >= *f.sourceAgeAtArrivalMS;
    } else {
        f.workerLate = 2 * f.currentWorkerGapMS >= f.packetAgeMS;
    }
    return f;
}

std::string describeLateFault(const LateFaultFigures& f) {
    return std::string(f.workerLate ? "the worker was late" : "the buffer arrived late") + ": packet age " +
           figureText(f.packetAgeMS) + ", worker gap " + figureText(f.currentWorkerGapMS) + " (largest " + figureText(f.maxWorkerGapMS) +
           "), queue wait " + figureText(f.queueWaitMS) + ", newest arrival " + figureText(f.newestArrivalAgeMS) +
           " ago, source age at arrival " + figureText(f.sourceAgeAtArrivalMS);
}

bool faultOffersRetry(const HelperFailureBody& fault) {
    return fault.code == kMissedDeadlineCode || fault.code == kDeliveryWatchdogCode;
}

}  // namespace vl::app
