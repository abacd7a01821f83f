#pragma once
// What a fault carries beyond its sentence, for the runner and the benchmarks: the
// figures of a missed delivery deadline (-70001) read from its failure snapshot and
// which side was late, and whether the fault's sentence offers Retry.
//
//   if (auto f = lateFaultFigures(body)) say("  " + describeLateFault(*f));
//   //   "the worker was late: packet age 27.3 ms, worker gap 16.1 ms (largest 16.1 ms), ..."
//   faultOffersRetry(body)   // -70001 and -70113
//
// Threads: plain functions of their arguments; any thread.
#include <optional>
#include <string>

#include "protocol/helper_fault_evidence.h"

namespace vl::app {

struct LateFaultFigures {
    double packetAgeMS = 0;
    double transportMS = 0;  // the deadline's length (0: unknown)
    double currentWorkerGapMS = 0;
    double maxWorkerGapMS = 0;
    std::optional<double> queueWaitMS;
    std::optional<double> newestArrivalAgeMS;
    std::optional<double> sourceAgeAtArrivalMS;
    bool workerLate = false;  // else the buffer arrived late
};

// The figures of a -70001 fault whose snapshot is readable; none for any other fault.
std::optional<LateFaultFigures> lateFaultFigures(const HelperFailureBody& fault);
// "the buffer arrived late: packet age ... (transport ...), worker gap ... (largest ...), queue wait ...,
// newest arrival ... ago, source age at arrival ..."; a figure the snapshot lacks reads "unknown".
std::string describeLateFault(const LateFaultFigures& figures);
// The fault's sentence offers Retry: a missed deadline or the delivery watchdog.
bool faultOffersRetry(const HelperFailureBody& fault);

}  // namespace vl::app
