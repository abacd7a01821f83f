// The stop handler and the final report. A session without an engine (the only kind
// this component can hold so far) tears nothing down: it answers every admitted stop
// with its own `final` and then accepts `finalAck`.
#include "helper/helper_engine_process.h"
#include "protocol/HelperFinalEvidence.h"
#include "protocol/strict_decoders.h"

namespace vl::helper {

namespace {
void cancelTimer(std::unique_ptr<platform::TimerSource>& timer) {
    if (timer) timer->cancel();
    timer.reset();
}
}  // namespace

void HelperEngineProcess::stop(const HelperEnvelope& envelope) {
    platform::requireMainThread();
    // The native mailbox, once it exists, is retired first.
    cancelTimer(progressTimer);
    cancelTimer(controlTimer);
    controlRetired = true;
    cancelTimer(meterTimer);

    bool accepted = false;
    bool driverRetained = false;
    if (envelope.body) {
        // Read the same way on `cancel` and `stop`.
        if (!confirmedSourceLossStop(envelope, accepted, driverRetained)) {
            endpoint->poison();
            return;
        }
    }
    // Without a body the engine, once it exists, is stopped with its driver released.
    // A paired take, once it exists, is finished before the final.
    emitFinal(envelope, accepted, driverRetained);
}

bool HelperEngineProcess::confirmedSourceLossStop(const HelperEnvelope& envelope, bool& accepted,
                                                  bool& driverRetained) {
    accepted = false;
    driverRetained = false;
    HelperSourceLossStop body;
    try {
        body = decodeRecord<HelperSourceLossStop>(*envelope.body);
    } catch (const platform::JsonError&) {
        return false;
    }
    if (!body.isValid(envelope.identity)) return false;
    // A confirmed loss needs the local source bound at start and a running engine on
    // it; a session without an engine has neither, so the body cannot be used.
    return false;
}

void HelperEngineProcess::emitFinal(const HelperEnvelope& envelope, bool sourceLossAccepted,
                                    bool sourceLossDriverRetained) {
    platform::requireMainThread();
    HelperFinalSessionFacts facts;
    facts.cancelledDuringAdmission = suppressCancellationSnapshot;
    facts.sourceLossAccepted = sourceLossAccepted;
    facts.driverRetained = sourceLossDriverRetained;
    facts.recordingReleased = true;  // no take and no mailbox
    facts.pairedTakeExists = false;
    facts.sourceAbsent = envelope.identity.isAbsentOutput();
    facts.stopCarriedBody = envelope.body.has_value();
    facts.sameSourceFaultReported = sameSourceRevalidationReported;
    facts.recordedReaderUnderrunEpoch = readerUnderrunFaultEpoch;
    HelperFinalAssembly assembly = helperAssembleFinalBody(facts);
    if (!assembly.body) {
        endpoint->poison();  // reader-underrun evidence that does not match
        return;
    }
    {
        std::lock_guard<std::mutex> guard(conditionLock);
        // A session poisoned meanwhile stays poisoned; its link is closed and the
        // final below is dropped.
        if (state_ == HelperSessionState::cancelled) transition(HelperSessionState::awaitingAcknowledgement);
    }
    HelperEnvelope event(HelperEnvelope::currentVersion, envelope.identity, assembly.readerUnderrunDriverEpoch,
                         envelope.requestID, HelperOperation::final, encodeRecord(*assembly.body));
    sendEvent(std::move(event));
}

}  // namespace vl::helper
