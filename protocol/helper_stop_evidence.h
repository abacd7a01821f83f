#pragma once
// Evidence records of the `final` body that let the app judge, from counters
// and native statuses alone, how a stop after a particular failure went: the
// certain source loss behind failed native calls, the counters at a stop after
// a delivery-watchdog failure, and the reader underrun caused by a source loss.
#include <cstdint>
#include <optional>

#include "protocol/helper_session_bodies.h"
#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperUncertainSourceLossEvidence {
    std::uint32_t version = 0;
    std::uint32_t historicalAttemptedMask = 0;
    std::uint32_t rejectedMask = 0;
    bool callbacksDrained = false;
    bool registrationRetained = false;
    bool possibleLateAdmissionFault = false;
    std::int32_t firstStopStatus = 0;
    std::int32_t firstDestroyStatus = 0;
    std::int32_t firstListenerStatus = 0;

    bool isValid() const;

    friend bool operator==(const HelperUncertainSourceLossEvidence&, const HelperUncertainSourceLossEvidence&) = default;
};

struct HelperDeliveredWatchdogStopEvidence {
    std::uint32_t version = 0;
    std::uint64_t capturedFrames = 0;
    std::uint64_t acceptedFrames = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t integrityFaults = 0;
    std::uint64_t ringDroppedFrames = 0;
    std::uint64_t ringDiscontinuities = 0;
    std::int32_t driverStatsStatus = 0;
    bool driverCountersMonotonic = false;
    std::uint64_t driverLatePackets = 0;
    std::uint64_t driverMissingFrames = 0;
    std::uint64_t driverIntegrityFaults = 0;

    // Nothing was dropped, broken or damaged before the stop.
    bool faultFree() const;
    // The capture engine's name for the same test.
    bool isValid() const { return faultFree(); }

    friend bool operator==(const HelperDeliveredWatchdogStopEvidence&, const HelperDeliveredWatchdogStopEvidence&) = default;
};

struct HelperSourceLossReaderUnderrunEvidence {
    std::uint32_t version = 0;
    std::uint32_t driverObservationVersion = 0;
    std::uint32_t driverObservationSource = 0;
    std::uint64_t driverObservationEpoch = 0;
    std::uint64_t capturedInputFrames = 0;
    std::uint64_t acceptedOutputFrames = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t integrityFaults = 0;
    std::uint64_t ringDroppedFrames = 0;
    std::uint64_t ringDiscontinuities = 0;
    std::int32_t driverStatsStatus = 0;
    bool driverCountersMonotonic = false;
    std::uint64_t driverLatePackets = 0;
    std::uint64_t driverMissingOutputFrames = 0;
    std::uint64_t driverIntegrityFaults = 0;
    std::uint32_t retainedDriverObservationVersion = 0;
    std::uint32_t retainedDriverObservationSource = 0;
    std::uint64_t retainedDriverObservationEpoch = 0;
    std::uint32_t retainedDriverAttached = 0;
    std::uint32_t retainedDriverActive = 0;
    std::int32_t retainedDriverLifecycleError = 0;
    std::int32_t retainedDriverStatsStatus = 0;
    bool retainedDriverCountersMonotonic = false;
    std::uint64_t retainedDriverLatePackets = 0;
    std::uint64_t retainedDriverMissingOutputFrames = 0;
    std::uint64_t retainedDriverIntegrityFaults = 0;

    static constexpr std::uint32_t kVersion = 2;

    bool isValid() const;

    friend bool operator==(const HelperSourceLossReaderUnderrunEvidence&,
                           const HelperSourceLossReaderUnderrunEvidence&) = default;

    // Classifier of this family (defined with the other classifiers).
    static std::optional<CaptureFailureSnapshot> snapshot(const Bytes& data);
    static std::optional<CaptureFailureSnapshot> failure(const HelperEnvelope& envelope);
    static bool final(const Bytes& body, const HelperEnvelope& following, const HelperSourceLossStop& stop,
                      const HelperIdentity& identity);
};

}  // namespace vl

namespace vl {
void encode(JsonWriter& w, const HelperUncertainSourceLossEvidence& value);
void decode(const Json& json, HelperUncertainSourceLossEvidence& out);
void encode(JsonWriter& w, const HelperDeliveredWatchdogStopEvidence& value);
void decode(const Json& json, HelperDeliveredWatchdogStopEvidence& out);
void encode(JsonWriter& w, const HelperSourceLossReaderUnderrunEvidence& value);
void decode(const Json& json, HelperSourceLossReaderUnderrunEvidence& out);

}  // namespace vl
