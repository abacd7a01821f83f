#pragma once
// The body of `final`: whether the helper confirmed a clean shutdown, the first
// and last failure snapshots, how the native teardown went, the worker's faults
// around the stop, and the source-loss and delivery-stop records.
#include <cstdint>
#include <optional>

#include "protocol/helper_stop_evidence.h"
#include "protocol/helper_wire_types.h"

namespace vl {

struct HelperHardwareTeardown {
    std::uint32_t attemptedMask = 0;            // bit 1 stop, bit 2 destroy, bit 4 listener removal
    std::uint32_t historicalAttemptedMask = 0;
    std::optional<std::int32_t> stopStatus;      // present exactly with bit 1 of attemptedMask
    std::optional<std::int32_t> destroyStatus;   // ... bit 2
    std::optional<std::int32_t> listenerStatus;  // ... bit 4
    std::int32_t firstUnexpectedStop = 0;
    std::int32_t firstUnexpectedDestroy = 0;
    std::int32_t firstUnexpectedListener = 0;
    std::int32_t captureStatus = 0;
    std::int32_t callbackStatus = 0;
    bool unexpectedError = false;
    bool identityConflict = false;
    bool registrationRetained = false;

    static constexpr std::uint32_t kStop = 1, kDestroy = 2, kListener = 4;

    bool isValid() const;
    bool hasFailure() const;

    friend bool operator==(const HelperHardwareTeardown&, const HelperHardwareTeardown&) = default;
};

struct HelperTeardownEvidence {
    std::optional<std::int32_t> workerStatus;
    std::optional<std::int32_t> transportStatus;
    std::optional<HelperHardwareTeardown> hardware;

    bool isValid() const;
    bool hasFailure() const;

    friend bool operator==(const HelperTeardownEvidence&, const HelperTeardownEvidence&) = default;
};

struct HelperWorkerStopFaultEvidence {
    std::uint32_t preStopCount = 0;
    std::uint32_t shutdownOverlapCount = 0;
    std::int32_t firstPreStopCode = 0;
    std::int32_t firstPreStopStage = 0;
    std::int32_t firstShutdownOverlapCode = 0;
    std::int32_t firstShutdownOverlapStage = 0;

    bool isValid() const;
    bool permitsConfirmedSourceLoss() const;

    friend bool operator==(const HelperWorkerStopFaultEvidence&, const HelperWorkerStopFaultEvidence&) = default;
};

struct HelperFinalBody {
    bool shutdownConfirmed = false;
    std::optional<Bytes> firstFailure;
    std::optional<Bytes> finalFailure;
    std::optional<HelperTeardownEvidence> teardown;
    std::optional<bool> sourceLossAccepted;
    std::optional<bool> sourceLossDriverRetained;
    std::optional<HelperWorkerStopFaultEvidence> workerStopFaults;
    std::optional<bool> workerWasCreated;
    std::optional<HelperUncertainSourceLossEvidence> uncertainSourceLoss;
    std::optional<bool> sourceAbsent;
    std::optional<HelperDeliveredWatchdogStopEvidence> watchdogStopEvidence;
    std::optional<HelperSourceLossReaderUnderrunEvidence> sourceLossReaderUnderrun;

    friend bool operator==(const HelperFinalBody&, const HelperFinalBody&) = default;
};

// What the capture engine holds after its teardown, as the final body needs it.
struct HelperFinalEngineFacts {
    std::optional<CaptureFailureSnapshot> latestFailureSnapshot;
    std::optional<CaptureFailureSnapshot> lastNativeFailureSnapshot;
    std::optional<std::int32_t> workerStopFailure;
    std::optional<std::int32_t> transportStopFailure;
    std::optional<HelperHardwareTeardown> hardwareTeardown;
    std::optional<HelperWorkerStopFaultEvidence> workerStopFaults;
    bool workerWasCreated = false;
    std::optional<HelperUncertainSourceLossEvidence> uncertainSourceLoss;
    std::optional<HelperDeliveredWatchdogStopEvidence> watchdogStopEvidence;
    std::optional<HelperSourceLossReaderUnderrunEvidence> readerUnderrunEvidence;
    bool shutdownFailure = false;
    // The same-source retirement stayed intact (asked only after a same-source
    // revalidation fault was reported).
    bool sameSourceRetirementIntact = false;
};

// What the session knows when it answers `stop`.
struct HelperFinalSessionFacts {
    std::optional<HelperFinalEngineFacts> engine;  // none: no capture engine was made
    bool cancelledDuringAdmission = false;         // the start was cancelled while admitting, no fault reported
    bool sourceLossAccepted = false;               // the stop's outcomes
    bool driverRetained = false;
    bool recordingReleased = true;                 // no mailbox, or every recording reference released
    bool pairedTakeExists = false;
    bool sourceAbsent = false;                     // the identity names no source
    bool stopCarriedBody = false;
    bool sameSourceFaultReported = false;
    // Reader epochs the session recorded with the reader-underrun fault and binds now.
    std::optional<std::uint64_t> recordedReaderUnderrunEpoch;
    std::optional<std::uint64_t> boundReaderEpoch;
};

struct HelperFinalAssembly {
    // The body; none when reader-underrun evidence does not match the session's
    // reader epochs (the session then poisons its endpoint and sends no final).
    std::optional<HelperFinalBody> body;
    // The envelope's driverEpoch when the reader-underrun evidence is attached.
    std::optional<std::uint64_t> readerUnderrunDriverEpoch;
};

HelperFinalAssembly helperAssembleFinalBody(const HelperFinalSessionFacts& facts);

}  // namespace vl

namespace vl {

void encode(JsonWriter& w, const HelperHardwareTeardown& value);
void encode(JsonWriter& w, const HelperTeardownEvidence& value);
void encode(JsonWriter& w, const HelperWorkerStopFaultEvidence& value);
void encode(JsonWriter& w, const HelperFinalBody& value);
void decode(const Json& json, HelperHardwareTeardown& out);
void decode(const Json& json, HelperTeardownEvidence& out);
void decode(const Json& json, HelperWorkerStopFaultEvidence& out);
void decode(const Json& json, HelperFinalBody& out);

}  // namespace vl
