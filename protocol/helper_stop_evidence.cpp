/*
 * Judges three kinds of stop evidence and turns each into JSON and back. A predicate reads only
 * the fields of its own record, so its verdict depends on no shared state and can be repeated on a
 * decoded copy. The decode functions do not call the predicates: a record can decode without error
 * and still fail, so the verdict has to be asked for separately afterwards. Each encode and decode
 * pair shares its key strings, and renaming a key on one side alone breaks the round trip.
 */
#include "protocol/helper_stop_evidence.h"

#include "native/status.h"
#include "platform/os_status.h"

namespace vl {

// Accepts one exact combination of values. The attempted mask must equal 7, so bits 0, 1 and 2 are
// all set and nothing else is: 3 and 15 both fail. Stop and destroy must have failed with the
// bad-device code but the listener with the bad-object code, so the two codes must not be swapped.
// A default-constructed record fails on its version of 0.
bool HelperUncertainSourceLossEvidence::isValid() const {
    return version == 1 && historicalAttemptedMask == 7 && rejectedMask == 0 && callbacksDrained &&
           registrationRetained && possibleLateAdmissionFault && firstStopStatus == platform::kAudioBadDeviceError &&
           firstDestroyStatus == platform::kAudioBadDeviceError && firstListenerStatus == platform::kAudioBadObjectError;
}

// A default record is not fault free, because version is 0 and driverCountersMonotonic is false.
// capturedFrames and acceptedFrames take no part in the verdict, so a gap between them does not
// fail it. One missing driver frame does, in contrast to the underrun record below, which needs at
// least one.
bool HelperDeliveredWatchdogStopEvidence::faultFree() const {
    return version == 1 && driverStatsStatus == 0 && driverCountersMonotonic && droppedFrames == 0 &&
           discontinuities == 0 && integrityFaults == 0 && ringDroppedFrames == 0 && ringDiscontinuities == 0 &&
           driverLatePackets == 0 && driverMissingFrames == 0 && driverIntegrityFaults == 0;
}

// Compares two readings of the driver, the plain driver fields and the retainedDriver fields. The
// record passes when missing output frames are the one kind of damage in both, the second reading
// continues the first, and the retained side shows no lifecycle error and is inactive.
bool HelperSourceLossReaderUnderrunEvidence::isValid() const {
    if (retainedDriverLifecycleError != 0 || retainedDriverActive != 0) return false;
    // The retained reading may end in one of two states, and the status has to fit the attached
    // value: not ready goes with 0, success with 1. An attached value of 2 fits neither and fails.
    const bool notReady = retainedDriverStatsStatus == kVLStatusDriverNotReady && retainedDriverAttached == 0;
    const bool attached = retainedDriverStatsStatus == 0 && retainedDriverAttached == 1;
    if (!notReady && !attached) return false;
    // This record has its own version, kVersion, which is 2, while the driver observation inside
    // it must still be 1. The two numbers change independently.
    if (version != kVersion || driverObservationVersion != 1 || driverObservationSource != 1) return false;
    // Both frame counts must be above zero, so a session in which nothing was captured or nothing
    // accepted cannot count as an underrun. Refusing epoch 0 also keeps the epoch comparison below
    // from matching two unset values.
    if (driverObservationEpoch == 0 || capturedInputFrames == 0 || acceptedOutputFrames == 0) return false;
    if (driverStatsStatus != 0 || !driverCountersMonotonic) return false;
    // This is the underrun itself; without a missing frame there is nothing to attribute to the
    // source loss.
    if (driverMissingOutputFrames == 0) return false;
    // Counters can be compared only within one driver epoch, so both readings must name the same
    // one.
    if (retainedDriverObservationVersion != 1 || retainedDriverObservationSource != 1 ||
        retainedDriverObservationEpoch != driverObservationEpoch)
        return false;
    // The missing count may stay or grow between the readings but not shrink: 480 then 960 passes,
    // 480 then 479 fails.
    if (!retainedDriverCountersMonotonic || retainedDriverMissingOutputFrames < driverMissingOutputFrames) return false;
    // Every other damage counter must be zero. The two missing-frame counters are left out because
    // the checks above already force them to be above zero.
    return droppedFrames == 0 && discontinuities == 0 && integrityFaults == 0 && ringDroppedFrames == 0 &&
           ringDiscontinuities == 0 && driverLatePackets == 0 && driverIntegrityFaults == 0 &&
           retainedDriverLatePackets == 0 && retainedDriverIntegrityFaults == 0;
}

}  // namespace vl

// MARK: JSON

namespace vl {

using namespace platform;
// Writes the fields as they stand, without asking isValid, and includes those at their defaults
// because the decoder requires every key.
void encode(JsonWriter& w, const HelperUncertainSourceLossEvidence& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("historicalAttemptedMask", v.historicalAttemptedMask);
    w.field("rejectedMask", v.rejectedMask);
    w.field("callbacksDrained", v.callbacksDrained);
    w.field("registrationRetained", v.registrationRetained);
    w.field("possibleLateAdmissionFault", v.possibleLateAdmissionFault);
    w.field("firstStopStatus", v.firstStopStatus);
    w.field("firstDestroyStatus", v.firstDestroyStatus);
    w.field("firstListenerStatus", v.firstListenerStatus);
    w.endObject();
}

// Fields go straight into out, so if a read throws part way, the earlier fields have already been
// replaced. Use out only after a normal return.
void decode(const Json& json, HelperUncertainSourceLossEvidence& out) {
    const Json& o = requireObjectValue(json, "HelperUncertainSourceLossEvidence");
    out.version = requireU32(o, "version");
    out.historicalAttemptedMask = requireU32(o, "historicalAttemptedMask");
    out.rejectedMask = requireU32(o, "rejectedMask");
    out.callbacksDrained = requireBool(o, "callbacksDrained");
    out.registrationRetained = requireBool(o, "registrationRetained");
    out.possibleLateAdmissionFault = requireBool(o, "possibleLateAdmissionFault");
    // The three statuses are signed, as in the struct, so a negative native code keeps its value.
    out.firstStopStatus = requireI32(o, "firstStopStatus");
    out.firstDestroyStatus = requireI32(o, "firstDestroyStatus");
    out.firstListenerStatus = requireI32(o, "firstListenerStatus");
}

void encode(JsonWriter& w, const HelperDeliveredWatchdogStopEvidence& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("capturedFrames", v.capturedFrames);
    w.field("acceptedFrames", v.acceptedFrames);
    w.field("droppedFrames", v.droppedFrames);
    w.field("discontinuities", v.discontinuities);
    w.field("integrityFaults", v.integrityFaults);
    w.field("ringDroppedFrames", v.ringDroppedFrames);
    w.field("ringDiscontinuities", v.ringDiscontinuities);
    w.field("driverStatsStatus", v.driverStatsStatus);
    w.field("driverCountersMonotonic", v.driverCountersMonotonic);
    w.field("driverLatePackets", v.driverLatePackets);
    w.field("driverMissingFrames", v.driverMissingFrames);
    w.field("driverIntegrityFaults", v.driverIntegrityFaults);
    w.endObject();
}

void decode(const Json& json, HelperDeliveredWatchdogStopEvidence& out) {
    const Json& o = requireObjectValue(json, "HelperDeliveredWatchdogStopEvidence");
    out.version = requireU32(o, "version");
    // Read and required like the rest although faultFree ignores them; they carry context for the
    // verdict.
    out.capturedFrames = requireU64(o, "capturedFrames");
    out.acceptedFrames = requireU64(o, "acceptedFrames");
    out.droppedFrames = requireU64(o, "droppedFrames");
    out.discontinuities = requireU64(o, "discontinuities");
    out.integrityFaults = requireU64(o, "integrityFaults");
    out.ringDroppedFrames = requireU64(o, "ringDroppedFrames");
    out.ringDiscontinuities = requireU64(o, "ringDiscontinuities");
    out.driverStatsStatus = requireI32(o, "driverStatsStatus");
    out.driverCountersMonotonic = requireBool(o, "driverCountersMonotonic");
    out.driverLatePackets = requireU64(o, "driverLatePackets");
    out.driverMissingFrames = requireU64(o, "driverMissingFrames");
    out.driverIntegrityFaults = requireU64(o, "driverIntegrityFaults");
}

void encode(JsonWriter& w, const HelperSourceLossReaderUnderrunEvidence& v) {
    w.beginObject();
    w.field("version", v.version);
    w.field("driverObservationVersion", v.driverObservationVersion);
    w.field("driverObservationSource", v.driverObservationSource);
    w.field("driverObservationEpoch", v.driverObservationEpoch);
    w.field("capturedInputFrames", v.capturedInputFrames);
    w.field("acceptedOutputFrames", v.acceptedOutputFrames);
    w.field("droppedFrames", v.droppedFrames);
    w.field("discontinuities", v.discontinuities);
    w.field("integrityFaults", v.integrityFaults);
    w.field("ringDroppedFrames", v.ringDroppedFrames);
    w.field("ringDiscontinuities", v.ringDiscontinuities);
    w.field("driverStatsStatus", v.driverStatsStatus);
    w.field("driverCountersMonotonic", v.driverCountersMonotonic);
    w.field("driverLatePackets", v.driverLatePackets);
    w.field("driverMissingOutputFrames", v.driverMissingOutputFrames);
    w.field("driverIntegrityFaults", v.driverIntegrityFaults);
    // From here on the second reading is written. Its keys differ from the first group's only by
    // prefix, so a mix-up compiles and shows only when isValid compares the two.
    w.field("retainedDriverObservationVersion", v.retainedDriverObservationVersion);
    w.field("retainedDriverObservationSource", v.retainedDriverObservationSource);
    w.field("retainedDriverObservationEpoch", v.retainedDriverObservationEpoch);
    w.field("retainedDriverAttached", v.retainedDriverAttached);
    w.field("retainedDriverActive", v.retainedDriverActive);
    w.field("retainedDriverLifecycleError", v.retainedDriverLifecycleError);
    w.field("retainedDriverStatsStatus", v.retainedDriverStatsStatus);
    w.field("retainedDriverCountersMonotonic", v.retainedDriverCountersMonotonic);
    w.field("retainedDriverLatePackets", v.retainedDriverLatePackets);
    w.field("retainedDriverMissingOutputFrames", v.retainedDriverMissingOutputFrames);
    w.field("retainedDriverIntegrityFaults", v.retainedDriverIntegrityFaults);
    w.endObject();
}

void decode(const Json& json, HelperSourceLossReaderUnderrunEvidence& out) {
    const Json& o = requireObjectValue(json, "HelperSourceLossReaderUnderrunEvidence");
    out.version = requireU32(o, "version");
    out.driverObservationVersion = requireU32(o, "driverObservationVersion");
    out.driverObservationSource = requireU32(o, "driverObservationSource");
    out.driverObservationEpoch = requireU64(o, "driverObservationEpoch");
    out.capturedInputFrames = requireU64(o, "capturedInputFrames");
    out.acceptedOutputFrames = requireU64(o, "acceptedOutputFrames");
    out.droppedFrames = requireU64(o, "droppedFrames");
    out.discontinuities = requireU64(o, "discontinuities");
    out.integrityFaults = requireU64(o, "integrityFaults");
    out.ringDroppedFrames = requireU64(o, "ringDroppedFrames");
    out.ringDiscontinuities = requireU64(o, "ringDiscontinuities");
    out.driverStatsStatus = requireI32(o, "driverStatsStatus");
    out.driverCountersMonotonic = requireBool(o, "driverCountersMonotonic");
    out.driverLatePackets = requireU64(o, "driverLatePackets");
    out.driverMissingOutputFrames = requireU64(o, "driverMissingOutputFrames");
    out.driverIntegrityFaults = requireU64(o, "driverIntegrityFaults");
    out.retainedDriverObservationVersion = requireU32(o, "retainedDriverObservationVersion");
    out.retainedDriverObservationSource = requireU32(o, "retainedDriverObservationSource");
    out.retainedDriverObservationEpoch = requireU64(o, "retainedDriverObservationEpoch");
    // Attached and active are read as numbers, not Booleans, so an unexpected value such as 2
    // reaches isValid and is refused there.
    out.retainedDriverAttached = requireU32(o, "retainedDriverAttached");
    out.retainedDriverActive = requireU32(o, "retainedDriverActive");
    out.retainedDriverLifecycleError = requireI32(o, "retainedDriverLifecycleError");
    out.retainedDriverStatsStatus = requireI32(o, "retainedDriverStatsStatus");
    out.retainedDriverCountersMonotonic = requireBool(o, "retainedDriverCountersMonotonic");
    out.retainedDriverLatePackets = requireU64(o, "retainedDriverLatePackets");
    out.retainedDriverMissingOutputFrames = requireU64(o, "retainedDriverMissingOutputFrames");
    out.retainedDriverIntegrityFaults = requireU64(o, "retainedDriverIntegrityFaults");
}

}  // namespace vl

namespace vl {


}  // namespace vl
