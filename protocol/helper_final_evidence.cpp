/*
 * Turns what the session and its engine know at stop time into the body of the final message, and
 * judges the teardown and worker-fault records it carries. The assembler copies engine facts,
 * derives the release and source-loss outcomes, matches reader epochs, and only then decides
 * whether the shutdown is confirmed, because that verdict reads fields set earlier. An isValid
 * method asks whether a record agrees with itself, while hasFailure asks whether the teardown went
 * wrong, so a valid record may well report a failure. Neither the assembler nor the JSON code
 * calls these checks; that is left to their callers.
 */
#include "protocol/helper_final_evidence.h"

namespace vl {

// Ties each status to its mask bit. An attemptedMask of 3 (stop and destroy) needs both of those
// statuses, even if they are 0, and must have no listener status.
bool HelperHardwareTeardown::isValid() const {
    if (attemptedMask > 7 || historicalAttemptedMask > 7) return false;
    // The historical mask has to include the current attempts. With attempted 5 and historical 1,
    // bit 4 is left over and the record is refused.
    if ((attemptedMask & ~historicalAttemptedMask) != 0) return false;
    if (stopStatus.has_value() != ((attemptedMask & kStop) != 0)) return false;
    if (destroyStatus.has_value() != ((attemptedMask & kDestroy) != 0)) return false;
    if (listenerStatus.has_value() != ((attemptedMask & kListener) != 0)) return false;
    // Tested against the historical mask, since the first unexpected status may stem from an
    // earlier attempt: attempted 0, historical 1 and a nonzero firstUnexpectedStop is valid.
    if (firstUnexpectedStop != 0 && (historicalAttemptedMask & kStop) == 0) return false;
    if (firstUnexpectedDestroy != 0 && (historicalAttemptedMask & kDestroy) == 0) return false;
    if (firstUnexpectedListener != 0 && (historicalAttemptedMask & kListener) == 0) return false;
    return true;
}

// A missing status counts as 0, so a step that was not attempted is no failure. The first
// unexpected statuses count as well, so a later attempt that succeeds does not hide an earlier one
// that failed.
bool HelperHardwareTeardown::hasFailure() const {
    if (unexpectedError || identityConflict || registrationRetained) return true;
    if (stopStatus.value_or(0) != 0 || destroyStatus.value_or(0) != 0 || listenerStatus.value_or(0) != 0) return true;
    return firstUnexpectedStop != 0 || firstUnexpectedDestroy != 0 || firstUnexpectedListener != 0 ||
           captureStatus != 0 || callbackStatus != 0;
}

bool HelperTeardownEvidence::isValid() const {
    // Unlike the hardware statuses, these two are present only on failure, so a stored 0 would
    // contradict itself. hasFailure relies on this and tests presence alone.
    if (workerStatus && *workerStatus == 0) return false;
    if (transportStatus && *transportStatus == 0) return false;
    return !hardware || hardware->isValid();
}

bool HelperTeardownEvidence::hasFailure() const {
    if (workerStatus || transportStatus) return true;
    return hardware && hardware->hasFailure();
}

namespace {
// A count of 0 must come with a zero code and stage; any other count needs a nonzero code and a
// stage from 1 to 64. So count 2, code -5, stage 8 passes, while count 0 with stage 8 does not.
bool counterPairValid(std::uint32_t count, std::int32_t code, std::int32_t stage) {
    if (count == 0) return code == 0 && stage == 0;
    return code != 0 && stage >= 1 && stage <= 64;
}
}  // namespace

bool HelperWorkerStopFaultEvidence::isValid() const {
    return counterPairValid(preStopCount, firstPreStopCode, firstPreStopStage) &&
           counterPairValid(shutdownOverlapCount, firstShutdownOverlapCode, firstShutdownOverlapStage);
}

// Tolerates no fault during shutdown and at most one before the stop, which must have exactly this
// code and stage. A second earlier fault refuses even when the first one matches, since the record
// holds no code for it. The zero tests on code and stage make a malformed record fail here too,
// without a prior isValid.
bool HelperWorkerStopFaultEvidence::permitsConfirmedSourceLoss() const {
    const bool noOverlap = shutdownOverlapCount == 0 && firstShutdownOverlapCode == 0 && firstShutdownOverlapStage == 0;
    if (!noOverlap) return false;
    if (preStopCount == 0 && firstPreStopCode == 0 && firstPreStopStage == 0) return true;
    return preStopCount == 1 && firstPreStopCode == -70101 && firstPreStopStage == 8;
}

HelperFinalAssembly helperAssembleFinalBody(const HelperFinalSessionFacts& facts) {
    HelperFinalAssembly result;
    // Built apart from the result and moved in at the very end, so the early return on an epoch
    // mismatch hands back no body at all.
    HelperFinalBody body;
    const HelperFinalEngineFacts* engine = facts.engine ? &*facts.engine : nullptr;

    // A start cancelled during admission can leave a snapshot with code 0, which is not reported
    // as a failure; one with a nonzero code still is. If encoding yields nothing, the field stays
    // empty.
    if (engine && engine->latestFailureSnapshot &&
        !(facts.cancelledDuringAdmission && engine->latestFailureSnapshot->code == 0))
        body.firstFailure = helperEncodeSnapshot(*engine->latestFailureSnapshot);
    if (engine && engine->lastNativeFailureSnapshot)
        body.finalFailure = helperEncodeSnapshot(*engine->lastNativeFailureSnapshot);

    // Attached even without an engine, in which case the record is present but all its fields are
    // empty.
    HelperTeardownEvidence teardown;
    if (engine) {
        teardown.workerStatus = engine->workerStopFailure;
        teardown.transportStatus = engine->transportStopFailure;
        teardown.hardware = engine->hardwareTeardown;
    }
    body.teardown = teardown;

    // A paired take that still exists holds recording references: nothing was
    // released and the stop's outcomes do not count.
    const bool released = facts.recordingReleased && !facts.pairedTakeExists;
    // With a paired take in existence all three values are false, whatever the session's own flags
    // say.
    const bool accepted = facts.sourceLossAccepted && !facts.pairedTakeExists;
    const bool retained = facts.driverRetained && !facts.pairedTakeExists;
    // Only true is ever stored: an outcome that did not happen stays absent instead of being sent
    // as false. The line for shutdownConfirmed below depends on this.
    if (accepted && released) body.sourceLossAccepted = true;
    if (retained && released) body.sourceLossDriverRetained = true;

    if (engine) body.workerStopFaults = engine->workerStopFaults;
    // Set in every case, so a missing engine is reported as false and not left out.
    body.workerWasCreated = engine ? engine->workerWasCreated : false;
    if (engine && released) body.uncertainSourceLoss = engine->uncertainSourceLoss;
    if (facts.sourceAbsent) body.sourceAbsent = true;
    if (engine) body.watchdogStopEvidence = engine->watchdogStopEvidence;

    // Evidence is attached only if the source loss was accepted, the recording released, the
    // driver retained and the stop carried a body. If one of these is missing, the evidence is
    // left out and the body is still sent.
    if (engine && accepted && released && retained && facts.stopCarriedBody && engine->readerUnderrunEvidence) {
        const auto& evidence = *engine->readerUnderrunEvidence;
        const std::uint64_t epoch = evidence.driverObservationEpoch;
        // Both session epochs must equal the one in the evidence. An unset epoch compares unequal
        // to any number, so evidence epoch 5 with recorded 5 and bound unset ends here without a
        // body.
        if (facts.recordedReaderUnderrunEpoch != epoch || facts.boundReaderEpoch != epoch) return result;
        body.sourceLossReaderUnderrun = evidence;
        result.readerUnderrunDriverEpoch = epoch;
    }

    // With no engine there was nothing to shut down, which counts as clean.
    const bool engineClean = !engine || !engine->shutdownFailure;
    // Once a same-source fault was reported, the engine must exist and vouch for the retirement;
    // here a missing engine counts against a clean result.
    const bool sameSourceClean = !facts.sameSourceFaultReported || (engine && engine->sameSourceRetirementIntact);
    // The driver-retained field is tested for presence, not for its value, which works because
    // only true is stored in it. It follows that a body with reader-underrun evidence is never
    // confirmed, as that evidence requires a retained driver. Teardown statuses are reported but
    // play no part in this verdict.
    body.shutdownConfirmed = released && engineClean && !body.sourceLossDriverRetained && sameSourceClean;
    result.body = std::move(body);
    return result;
}

}  // namespace vl

// MARK: JSON

namespace vl {

using namespace platform;

namespace {

// Leaves the key out when there is no value, so the reader can tell absence from a default record.
// The encode call is resolved by the type of T, so each nested record needs its own overload.
template <class T>
void nested(JsonWriter& w, std::string_view key, const std::optional<T>& value) {
    if (!value) return;
    w.key(key);
    encode(w, *value);
}

// Clears the old value first, so a reused output object cannot carry a record over from an earlier
// message. The first argument tells this overload from the writing one.
template <class T>
void nested(const Json& o, std::string_view key, std::optional<T>& out) {
    out.reset();
    if (const Json* v = optionalMember(o, key)) decode(*v, out.emplace());
}

}  // namespace

// The three statuses are optional fields while the rest are written in every case, matching the
// optional and required reads in decode.
void encode(JsonWriter& w, const HelperHardwareTeardown& v) {
    w.beginObject();
    w.field("attemptedMask", v.attemptedMask);
    w.field("historicalAttemptedMask", v.historicalAttemptedMask);
    w.optionalField("stopStatus", v.stopStatus);
    w.optionalField("destroyStatus", v.destroyStatus);
    w.optionalField("listenerStatus", v.listenerStatus);
    w.field("firstUnexpectedStop", v.firstUnexpectedStop);
    w.field("firstUnexpectedDestroy", v.firstUnexpectedDestroy);
    w.field("firstUnexpectedListener", v.firstUnexpectedListener);
    w.field("captureStatus", v.captureStatus);
    w.field("callbackStatus", v.callbackStatus);
    w.field("unexpectedError", v.unexpectedError);
    w.field("identityConflict", v.identityConflict);
    w.field("registrationRetained", v.registrationRetained);
    w.endObject();
}

// Masks and statuses are taken over without comparing them; a mask of 9 is stored here and refused
// only by isValid.
void decode(const Json& json, HelperHardwareTeardown& out) {
    const Json& o = requireObjectValue(json, "HelperHardwareTeardown");
    out.attemptedMask = requireU32(o, "attemptedMask");
    out.historicalAttemptedMask = requireU32(o, "historicalAttemptedMask");
    out.stopStatus = optionalI32(o, "stopStatus");
    out.destroyStatus = optionalI32(o, "destroyStatus");
    out.listenerStatus = optionalI32(o, "listenerStatus");
    out.firstUnexpectedStop = requireI32(o, "firstUnexpectedStop");
    out.firstUnexpectedDestroy = requireI32(o, "firstUnexpectedDestroy");
    out.firstUnexpectedListener = requireI32(o, "firstUnexpectedListener");
    out.captureStatus = requireI32(o, "captureStatus");
    out.callbackStatus = requireI32(o, "callbackStatus");
    out.unexpectedError = requireBool(o, "unexpectedError");
    out.identityConflict = requireBool(o, "identityConflict");
    out.registrationRetained = requireBool(o, "registrationRetained");
}

void encode(JsonWriter& w, const HelperTeardownEvidence& v) {
    w.beginObject();
    w.optionalField("workerStatus", v.workerStatus);
    w.optionalField("transportStatus", v.transportStatus);
    nested(w, "hardware", v.hardware);
    w.endObject();
}

void decode(const Json& json, HelperTeardownEvidence& out) {
    const Json& o = requireObjectValue(json, "HelperTeardownEvidence");
    // A status of 0 is accepted at this point although isValid refuses it.
    out.workerStatus = optionalI32(o, "workerStatus");
    out.transportStatus = optionalI32(o, "transportStatus");
    nested(o, "hardware", out.hardware);
}

void encode(JsonWriter& w, const HelperWorkerStopFaultEvidence& v) {
    w.beginObject();
    w.field("preStopCount", v.preStopCount);
    w.field("shutdownOverlapCount", v.shutdownOverlapCount);
    w.field("firstPreStopCode", v.firstPreStopCode);
    w.field("firstPreStopStage", v.firstPreStopStage);
    w.field("firstShutdownOverlapCode", v.firstShutdownOverlapCode);
    w.field("firstShutdownOverlapStage", v.firstShutdownOverlapStage);
    w.endObject();
}

void decode(const Json& json, HelperWorkerStopFaultEvidence& out) {
    const Json& o = requireObjectValue(json, "HelperWorkerStopFaultEvidence");
    out.preStopCount = requireU32(o, "preStopCount");
    out.shutdownOverlapCount = requireU32(o, "shutdownOverlapCount");
    // Codes are read as signed numbers, because the one that permitsConfirmedSourceLoss accepts is
    // negative; the counts above are unsigned.
    out.firstPreStopCode = requireI32(o, "firstPreStopCode");
    out.firstPreStopStage = requireI32(o, "firstPreStopStage");
    out.firstShutdownOverlapCode = requireI32(o, "firstShutdownOverlapCode");
    out.firstShutdownOverlapStage = requireI32(o, "firstShutdownOverlapStage");
}

void encode(JsonWriter& w, const HelperFinalBody& v) {
    w.beginObject();
    w.field("shutdownConfirmed", v.shutdownConfirmed);
    // Both failure snapshots are already encoded, so they are written as bytes and not as nested
    // records.
    w.optionalBytesField("firstFailure", v.firstFailure);
    w.optionalBytesField("finalFailure", v.finalFailure);
    nested(w, "teardown", v.teardown);
    w.optionalField("sourceLossAccepted", v.sourceLossAccepted);
    w.optionalField("sourceLossDriverRetained", v.sourceLossDriverRetained);
    nested(w, "workerStopFaults", v.workerStopFaults);
    w.optionalField("workerWasCreated", v.workerWasCreated);
    nested(w, "uncertainSourceLoss", v.uncertainSourceLoss);
    w.optionalField("sourceAbsent", v.sourceAbsent);
    nested(w, "watchdogStopEvidence", v.watchdogStopEvidence);
    nested(w, "sourceLossReaderUnderrun", v.sourceLossReaderUnderrun);
    w.endObject();
}

// Only shutdownConfirmed is required. The other flags stay empty when their key is missing, so a
// reader must not take absence for a sent false; this includes workerWasCreated, which the
// assembler does set every time.
void decode(const Json& json, HelperFinalBody& out) {
    const Json& o = requireObjectValue(json, "HelperFinalBody");
    out.shutdownConfirmed = requireBool(o, "shutdownConfirmed");
    out.firstFailure = optionalBytes(o, "firstFailure");
    out.finalFailure = optionalBytes(o, "finalFailure");
    nested(o, "teardown", out.teardown);
    out.sourceLossAccepted = optionalBool(o, "sourceLossAccepted");
    out.sourceLossDriverRetained = optionalBool(o, "sourceLossDriverRetained");
    nested(o, "workerStopFaults", out.workerStopFaults);
    out.workerWasCreated = optionalBool(o, "workerWasCreated");
    nested(o, "uncertainSourceLoss", out.uncertainSourceLoss);
    out.sourceAbsent = optionalBool(o, "sourceAbsent");
    nested(o, "watchdogStopEvidence", out.watchdogStopEvidence);
    nested(o, "sourceLossReaderUnderrun", out.sourceLossReaderUnderrun);
}

}  // namespace vl

namespace vl {


}  // namespace vl
