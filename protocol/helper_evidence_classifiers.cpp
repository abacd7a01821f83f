/*
 * Tests failure messages against fixed profiles, narrowing in steps. For most kinds, snapshot
 * checks a capture record, failure checks the fault envelope and passes the embedded record to
 * snapshot, and final reruns failure on the accompanying fault before comparing the final body
 * with the record it returned. The pre-capture kind has no record, so its failure answers yes or
 * no and a configuration digest links its messages. Shared tests for codes, sizes, worker faults
 * and teardown sit in the anonymous namespace, and two builders at the end make fault bodies.
 */
#include "protocol/helper_evidence_classifiers.h"

#include <limits>

#include "platform/sha256.h"

namespace vl {

namespace {

namespace L = HelperEvidenceLimits;

// This code serves both the same-source and the pre-capture kinds, at stage 8 each time, so code
// and stage alone cannot tell them apart. The evidence fields in the body do.
constexpr std::int32_t kSourceChanged = -70101;
constexpr std::int32_t kStartupDeadline = -70106;
constexpr std::int32_t kReaderUnderrun = -70111;
constexpr std::int32_t kDeliveryWatchdog = -70113;
constexpr std::uint64_t kMaximumU64 = std::numeric_limits<std::uint64_t>::max();

// The same-source and reader-underrun kinds use strict; the others use plain and rely on the
// canonical comparison alone.
enum class Comparison { plain, strict };

template <class T>
std::optional<T> decodeQuietly(const Bytes& data) {
    // Catches everything, so malformed input becomes an empty result and the classifiers can treat
    // it like any other mismatch.
    try {
        return helperDecodeBytes<T>(data);
    } catch (...) {
        return std::nullopt;
    }
}

// Decode then compare canonically; the strict variant scans the text first.
template <class T>
std::optional<T> readCanonical(const Bytes& data, std::size_t limit, Comparison comparison) {
    // Size is checked before any parsing, which bounds the work spent on a received body. The
    // limit itself is allowed: with 16,384, a body of 16,385 bytes is refused.
    if (data.empty() || data.size() > limit) return std::nullopt;
    if (comparison == Comparison::strict && !HelperSameSourceRevalidationEvidence::strictJSON(data)) return std::nullopt;
    auto decoded = decodeQuietly<T>(data);
    // A body that decodes is still refused when its text does not match the canonical form of the
    // decoded value.
    if (!decoded || !helperCanonicalMatches(data, *decoded)) return std::nullopt;
    return decoded;
}

// Common gate for the failure functions: the right operation, a readable body, the expected code
// and stage together, and a message of at most 1,600 bytes. Which evidence fields may be present
// is left to the caller.
std::optional<HelperFailureBody> faultRule(const HelperEnvelope& e, std::int32_t code, std::int32_t stage,
                                           Comparison comparison) {
    if (e.operation != HelperOperation::fault || !e.body) return std::nullopt;
    auto body = readCanonical<HelperFailureBody>(*e.body, L::faultBody, comparison);
    if (!body || body->code != code || body->stage != stage || body->message.size() > L::message) return std::nullopt;
    return body;
}

std::optional<CaptureFailureSnapshot> snapshotRule(const Bytes& data, std::int32_t code, std::int32_t stage,
                                                   Comparison comparison) {
    // The negated comparison also refuses a NaN sample rate, because NaN >= 44100 is false.
    // Rewriting it as sampleRate < 44100 would let NaN through.
    auto s = readCanonical<CaptureFailureSnapshot>(data, L::snapshot, comparison);
    if (!s || !s->isValid() || s->code != code || s->stage != stage || !(s->sampleRate >= 44'100.0))
        return std::nullopt;
    return s;
}

bool noEvidenceBesidesSnapshot(const HelperFailureBody& b) {
    return !b.configRejection && !b.preCaptureSourceUnavailable && !b.sameSourceRevalidation;
}

// These two differ on a missing value: absentOrFalse accepts it, while presentAnd refuses it even
// when false is expected. Swapping one for the other changes which final bodies pass.
bool absentOrFalse(const std::optional<bool>& v) { return !v.value_or(false); }
bool presentAnd(const std::optional<bool>& v, bool expected) { return v && *v == expected; }

// A running graph's snapshot: packets and frames counted, nothing dropped or broken.
bool cleanRunningSnapshot(const CaptureFailureSnapshot& s) {
    // integrityFaults must be present and 0, since an empty optional does not equal an optional
    // holding 0. A missing channelCount is refused too.
    return s.packetOrdinal != 0 && s.capturedFrames != 0 && s.acceptedFrames != 0 && s.droppedFrames == 0 &&
           s.discontinuities == 0 && s.integrityFaults == std::optional<std::uint64_t>(0) && s.channelCount &&
           *s.channelCount >= 1 && *s.channelCount <= 8;
}

// The stored bytes go through the reader of the same failure kind, so they must satisfy that
// kind's whole snapshot rule and then equal the expected record. Values are compared, not raw
// bytes.
bool snapshotEquals(const std::optional<Bytes>& data, const CaptureFailureSnapshot& expected,
                    std::optional<CaptureFailureSnapshot> (*reader)(const Bytes&)) {
    if (!data) return false;
    auto s = reader(*data);
    return s && *s == expected;
}

// Pins the count, code and stage of faults before the stop, and requires that none overlapped the
// shutdown. A caller expecting no worker fault passes 0, 0, 0, as the watchdog final does.
bool workerFaults(const std::optional<HelperWorkerStopFaultEvidence>& w, std::uint32_t preStopCount,
                  std::int32_t code, std::int32_t stage) {
    return w && w->isValid() && w->preStopCount == preStopCount && w->firstPreStopCode == code &&
           w->firstPreStopStage == stage && w->shutdownOverlapCount == 0 && w->firstShutdownOverlapCode == 0 &&
           w->firstShutdownOverlapStage == 0;
}

// Teardown without worker or transport failures whose hardware release
// attempted every step and each returned 0.
bool fullyAttemptedTeardown(const std::optional<HelperTeardownEvidence>& t) {
    if (!t || t->workerStatus || t->transportStatus || !t->hardware) return false;
    const auto& h = *t->hardware;
    // An absent status fails here just like a non-zero one. The reader-underrun final expects the
    // reverse: masks of 0 and no statuses at all.
    return h.isValid() && h.attemptedMask == 7 && h.historicalAttemptedMask == 7 &&
           h.stopStatus == std::optional<std::int32_t>(0) && h.destroyStatus == std::optional<std::int32_t>(0) &&
           h.listenerStatus == std::optional<std::int32_t>(0);
}

bool digestOK(const Bytes& digest) { return digest.size() == 32; }

}  // namespace

// MARK: Same-source revalidation (also the strict scan)

bool HelperSameSourceRevalidationEvidence::strictJSON(const Bytes& data, int maximumArrayCount) {
    if (data.empty() || data.size() > L::strictText) return false;
    try {
        StrictJSONKeys::validate(data, maximumArrayCount);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<CaptureFailureSnapshot> HelperSameSourceRevalidationEvidence::snapshot(const Bytes& data) {
    auto s = snapshotRule(data, kSourceChanged, 8, Comparison::strict);
    // Frames must already have been flowing, which sets this apart from the startup timeout, whose
    // counters must all be 0.
    if (!s || !cleanRunningSnapshot(*s)) return std::nullopt;
    return s;
}

std::optional<CaptureFailureSnapshot> HelperSameSourceRevalidationEvidence::failure(const HelperEnvelope& e,
                                                                                   const Bytes& digest) {
    // isValid accepts an envelope without a driver epoch, so its presence is required separately
    // here.
    if (!e.isValid() || !e.driverEpoch || *e.driverEpoch == 0) return std::nullopt;
    // The largest value is refused, so a sequence number accepted here can be increased by one
    // without wrapping to 0.
    if (!e.eventSequence || *e.eventSequence >= kMaximumU64) return std::nullopt;
    if (e.identity.sourceObjectID == 0 || !digestOK(digest)) return std::nullopt;
    auto body = faultRule(e, kSourceChanged, 8, Comparison::strict);
    if (!body || body->configRejection || body->preCaptureSourceUnavailable) return std::nullopt;
    const auto& same = body->sameSourceRevalidation;
    // The fault must name the very configuration the caller holds; evidence about another
    // configuration is refused even if the rest fits.
    if (!same || same->version != 1 || !digestOK(same->configurationDigest) || same->configurationDigest != digest)
        return std::nullopt;
    if (!body->snapshot) return std::nullopt;
    return snapshot(*body->snapshot);
}

bool HelperSameSourceRevalidationEvidence::final(const Bytes& data, const HelperEnvelope& following,
                                                 const Bytes& digest) {
    // The fault is judged first because its snapshot is the reference for both failure records in
    // the final body.
    auto s = failure(following, digest);
    if (!s) return false;
    auto b = readCanonical<HelperFinalBody>(data, L::finalBody, Comparison::strict);
    if (!b || !b->shutdownConfirmed || !presentAnd(b->workerWasCreated, true)) return false;
    // sourceAbsent, sourceLossAccepted and sourceLossDriverRetained are optional booleans, so this
    // tests presence: an explicit false is refused here, though the startup-timeout and watchdog
    // finals accept it.
    if (b->sourceAbsent || b->sourceLossAccepted || b->sourceLossDriverRetained || b->uncertainSourceLoss ||
        b->watchdogStopEvidence || b->sourceLossReaderUnderrun)
        return false;
    if (!snapshotEquals(b->firstFailure, *s, snapshot) || !snapshotEquals(b->finalFailure, *s, snapshot)) return false;
    if (!workerFaults(b->workerStopFaults, 1, kSourceChanged, 8)) return false;
    if (!fullyAttemptedTeardown(b->teardown)) return false;
    // Dereferencing is allowed only because fullyAttemptedTeardown has just shown that both the
    // teardown and its hardware part exist.
    const auto& h = *b->teardown->hardware;
    // The release itself must be free of trouble, yet captureStatus still has to carry the
    // source-changed code. A 0 is refused here, while the reader-underrun final accepts it.
    return h.firstUnexpectedStop == 0 && h.firstUnexpectedDestroy == 0 && h.firstUnexpectedListener == 0 &&
           h.captureStatus == kSourceChanged && h.callbackStatus == 0 && !h.unexpectedError && !h.identityConflict &&
           !h.registrationRetained;
}

// MARK: Pre-capture source unavailable

std::optional<Bytes> HelperPreCaptureSourceUnavailableEvidence::startDigest(const HelperEnvelope& e) {
    if (!e.isValid() || e.operation != HelperOperation::start || !e.body) return std::nullopt;
    if (e.eventSequence || e.driverEpoch || e.identity.sourceObjectID == 0) return std::nullopt;
    // No separate size limit is needed, as isValid has already held the body to 49,152 bytes.
    auto body = decodeQuietly<HelperStartBody>(*e.body);
    // The length is checked before std::equal, which would otherwise read past the end of a short
    // digest.
    if (!body || !digestOK(body->configurationDigest)) return std::nullopt;
    const auto actual = platform::sha256(body->configuration);
    if (!std::equal(actual.begin(), actual.end(), body->configurationDigest.begin())) return std::nullopt;
    if (!helperCanonicalMatches(*e.body, *body)) return std::nullopt;
    return body->configurationDigest;
}

bool HelperPreCaptureSourceUnavailableEvidence::failure(const HelperEnvelope& e, const Bytes& digest) {
    if (!e.isValid() || e.driverEpoch || e.identity.sourceObjectID == 0) return false;
    // Only sequence number 1 passes, so the fault has to be the first numbered event. An absent
    // number compares unequal and fails.
    if (e.eventSequence != std::optional<std::uint64_t>(1) || !digestOK(digest)) return false;
    auto body = faultRule(e, kSourceChanged, 8, Comparison::plain);
    if (!body || body->snapshot || body->configRejection || body->sameSourceRevalidation) return false;
    const auto& pre = body->preCaptureSourceUnavailable;
    if (!pre || !pre->isValid() || pre->configurationDigest != digest) return false;
    // The diagnostic is optional, but when present it must concern the same object: with
    // sourceObjectID 42, an expectedObjectID of 43 is refused.
    return !pre->sourceResolution || pre->sourceResolution->expectedObjectID == e.identity.sourceObjectID;
}

bool HelperPreCaptureSourceUnavailableEvidence::final(const Bytes& data, const HelperEnvelope& following,
                                                      const Bytes& digest) {
    if (!failure(following, digest)) return false;
    auto b = readCanonical<HelperFinalBody>(data, L::finalBody, Comparison::plain);
    // The body must state outright that no worker was created; leaving the flag out is not enough.
    if (!b || !b->shutdownConfirmed || !presentAnd(b->workerWasCreated, false)) return false;
    if (b->firstFailure || b->finalFailure || b->workerStopFaults || b->sourceAbsent || b->sourceLossAccepted ||
        b->sourceLossDriverRetained || b->uncertainSourceLoss || b->watchdogStopEvidence ||
        b->sourceLossReaderUnderrun)
        return false;
    // The teardown record must exist but be empty. That separates a report of nothing to release
    // from no report at all.
    return b->teardown && !b->teardown->workerStatus && !b->teardown->transportStatus && !b->teardown->hardware;
}

// MARK: Startup timeout

std::optional<CaptureFailureSnapshot> HelperStartupTimeoutEvidence::snapshot(const Bytes& data) {
    auto s = snapshotRule(data, kStartupDeadline, 18, Comparison::plain);
    if (!s) return std::nullopt;
    // A single captured frame or packet is enough to refuse the record, and integrityFaults must
    // be present as 0, not missing.
    const bool nothingCaptured = s->packetOrdinal == 0 && s->capturedFrames == 0 && s->acceptedFrames == 0 &&
                                 s->droppedFrames == 0 && s->discontinuities == 0 &&
                                 s->integrityFaults == std::optional<std::uint64_t>(0);
    const bool noTimings = s->packetAgeMS == 0 && s->sendMS == 0 && s->dspMS == 0 && s->bridgeMS == 0 &&
                           s->startupFreshWaitMS == 0;
    if (!nothingCaptured || !noTimings) return std::nullopt;
    return s;
}

std::optional<CaptureFailureSnapshot> HelperStartupTimeoutEvidence::failure(const HelperEnvelope& e) {
    auto body = faultRule(e, kStartupDeadline, 18, Comparison::plain);
    if (!body || !noEvidenceBesidesSnapshot(*body) || !body->snapshot) return std::nullopt;
    return snapshot(*body->snapshot);
}

bool HelperStartupTimeoutEvidence::zeroProgress(const HelperEnvelope& e) {
    if (e.operation != HelperOperation::progress || !e.body) return false;
    auto b = readCanonical<HelperProgressBody>(*e.body, L::progressBody, Comparison::plain);
    // stageTelemetrySupported must be absent, so even a present false is refused, whereas
    // sourceAbsent may be present as false.
    return b && b->capturedFrames == 0 && b->acceptedFrames == 0 && absentOrFalse(b->sourceAbsent) &&
           !b->stageTelemetrySupported;
}

bool HelperStartupTimeoutEvidence::final(const Bytes& data, const HelperEnvelope& following) {
    auto s = failure(following);
    if (!s) return false;
    auto b = readCanonical<HelperFinalBody>(data, L::finalBody, Comparison::plain);
    if (!b || !b->shutdownConfirmed || !presentAnd(b->workerWasCreated, true)) return false;
    if (!absentOrFalse(b->sourceAbsent) || !absentOrFalse(b->sourceLossAccepted) ||
        !absentOrFalse(b->sourceLossDriverRetained) || b->uncertainSourceLoss || b->sourceLossReaderUnderrun)
        return false;
    if (!snapshotEquals(b->firstFailure, *s, snapshot)) return false;
    // finalFailure may be missing, but if given it must repeat the fault's snapshot. firstFailure
    // is required.
    if (b->finalFailure && !snapshotEquals(b->finalFailure, *s, snapshot)) return false;
    if (!workerFaults(b->workerStopFaults, 1, kStartupDeadline, 18)) return false;
    // The order matters: the left side proves that teardown and hardware exist before the right
    // side dereferences them.
    return fullyAttemptedTeardown(b->teardown) && !b->teardown->hardware->hasFailure();
}

// MARK: Delivered watchdog

std::optional<CaptureFailureSnapshot> HelperDeliveredWatchdogEvidence::snapshot(const Bytes& data) {
    auto s = snapshotRule(data, kDeliveryWatchdog, 21, Comparison::plain);
    if (!s || !cleanRunningSnapshot(*s)) return std::nullopt;
    return s;
}

std::optional<CaptureFailureSnapshot> HelperDeliveredWatchdogEvidence::failure(const HelperEnvelope& e) {
    if (!e.driverEpoch || *e.driverEpoch == 0) return std::nullopt;
    auto body = faultRule(e, kDeliveryWatchdog, 21, Comparison::plain);
    // The snapshot must be the only evidence attached; a body that also carries another kind's
    // evidence is ambiguous and refused.
    if (!body || !noEvidenceBesidesSnapshot(*body) || !body->snapshot) return std::nullopt;
    return snapshot(*body->snapshot);
}

std::optional<HelperProgressBody> HelperDeliveredWatchdogEvidence::progress(const HelperEnvelope& e) {
    const bool ready = e.operation == HelperOperation::ready;
    if ((!ready && e.operation != HelperOperation::progress) || !e.driverEpoch || *e.driverEpoch == 0 || !e.body)
        return std::nullopt;
    auto b = readCanonical<HelperProgressBody>(*e.body, L::progressBody, Comparison::plain);
    if (!b || !absentOrFalse(b->sourceAbsent)) return std::nullopt;
    // The flag may be absent in either message. If present, it passes only as true in a ready
    // message: ready with false, or progress with true, is refused.
    if (b->stageTelemetrySupported && !(ready && *b->stageTelemetrySupported)) return std::nullopt;
    return b;
}

std::optional<HelperDriverEnrollment> HelperDeliveredWatchdogEvidence::enrollment(const HelperEnvelope& e) {
    if (e.operation != HelperOperation::driverEpoch || !e.driverEpoch || *e.driverEpoch == 0 || !e.body)
        return std::nullopt;
    auto b = readCanonical<HelperDriverEnrollment>(*e.body, L::progressBody, Comparison::plain);
    // The epoch is stated twice, in the envelope and in the body, and both must agree.
    if (!b || b->driverEpoch != *e.driverEpoch || !b->isSupportedCandidate()) return std::nullopt;
    return b;
}

bool HelperDeliveredWatchdogEvidence::final(const Bytes& data, const HelperEnvelope& following) {
    auto s = failure(following);
    if (!s) return false;
    auto b = readCanonical<HelperFinalBody>(data, L::finalBody, Comparison::plain);
    if (!b || !b->shutdownConfirmed || !presentAnd(b->workerWasCreated, true)) return false;
    if (!absentOrFalse(b->sourceAbsent) || !absentOrFalse(b->sourceLossAccepted) ||
        !absentOrFalse(b->sourceLossDriverRetained) || b->uncertainSourceLoss || b->sourceLossReaderUnderrun)
        return false;
    // Unlike the startup timeout, a finalFailure is refused outright, even one equal to the
    // fault's snapshot.
    if (b->finalFailure || !snapshotEquals(b->firstFailure, *s, snapshot)) return false;
    // The worker record must be present and show no fault at all; the stop is described by
    // watchdogStopEvidence instead.
    if (!workerFaults(b->workerStopFaults, 0, 0, 0)) return false;
    const auto& w = b->watchdogStopEvidence;
    // Counters may only have grown since the fault. If the snapshot has 48,000 captured frames, a
    // stop record with 48,000 passes and one with 47,999 is refused.
    if (!w || !w->faultFree() || w->capturedFrames < s->capturedFrames || w->acceptedFrames < s->acceptedFrames)
        return false;
    return fullyAttemptedTeardown(b->teardown) && !b->teardown->hardware->hasFailure();
}

// MARK: Source-loss reader underrun

std::optional<CaptureFailureSnapshot> HelperSourceLossReaderUnderrunEvidence::snapshot(const Bytes& data) {
    auto s = snapshotRule(data, kReaderUnderrun, 8, Comparison::strict);
    if (!s || !cleanRunningSnapshot(*s)) return std::nullopt;
    return s;
}

std::optional<CaptureFailureSnapshot> HelperSourceLossReaderUnderrunEvidence::failure(const HelperEnvelope& e) {
    if (!e.isValid() || !e.body) return std::nullopt;
    if (!e.eventSequence || *e.eventSequence >= kMaximumU64) return std::nullopt;
    if (!e.driverEpoch || *e.driverEpoch == 0 || e.identity.sourceObjectID == 0) return std::nullopt;
    auto body = faultRule(e, kReaderUnderrun, 8, Comparison::strict);
    if (!body || !noEvidenceBesidesSnapshot(*body) || !body->snapshot) return std::nullopt;
    return snapshot(*body->snapshot);
}

bool HelperSourceLossReaderUnderrunEvidence::final(const Bytes& data, const HelperEnvelope& following,
                                                   const HelperSourceLossStop& stop, const HelperIdentity& identity) {
    // The stop record is checked against the identity before any body is parsed. Its old object
    // must be the identity's source, and its runtime generation must not be behind the identity's.
    if (identity.sourceObjectID == 0 || identity.sourceObjectID != stop.oldObjectID) return false;
    if (stop.runtimeGeneration < identity.generation || stop.identityConflict.value_or(false)) return false;
    if (stop.snapshotSerial == 0) return false;
    // A replacement object is optional but must be a real and different one: with old ID 42, an
    // absent ID or 43 passes, while 0 or 42 is refused.
    if (stop.newObjectID && (*stop.newObjectID == 0 || *stop.newObjectID == stop.oldObjectID)) return false;
    if (!(following.identity == identity)) return false;

    auto s = failure(following);
    if (!s) return false;
    auto b = readCanonical<HelperFinalBody>(data, L::finalBody, Comparison::strict);
    // The reverse of the other finals: shutdown must not be confirmed, because this profile
    // expects the driver to have been retained.
    if (!b || b->shutdownConfirmed) return false;
    if (!presentAnd(b->workerWasCreated, true) || !presentAnd(b->sourceLossAccepted, true) ||
        !presentAnd(b->sourceLossDriverRetained, true))
        return false;
    if (b->sourceAbsent || b->uncertainSourceLoss || b->watchdogStopEvidence) return false;
    if (!snapshotEquals(b->firstFailure, *s, snapshot) || !snapshotEquals(b->finalFailure, *s, snapshot)) return false;
    if (!workerFaults(b->workerStopFaults, 1, kReaderUnderrun, 8)) return false;

    const auto& r = b->sourceLossReaderUnderrun;
    // failure has already required a non-zero driver epoch in the envelope, so an absent epoch
    // cannot slip through this comparison.
    if (!r || !r->isValid() || following.driverEpoch != r->driverObservationEpoch) return false;
    if (r->capturedInputFrames < s->capturedFrames || r->acceptedOutputFrames < s->acceptedFrames) return false;

    const auto& t = b->teardown;
    if (!t || t->workerStatus || t->transportStatus || !t->hardware) return false;
    const auto& h = *t->hardware;
    // A hardware record is required, but it must show that no release step was tried and that the
    // registration is still held. captureStatus may be 0 or the source-changed code.
    return h.isValid() && h.attemptedMask == 0 && h.historicalAttemptedMask == 0 && !h.stopStatus &&
           !h.destroyStatus && !h.listenerStatus && h.firstUnexpectedStop == 0 && h.firstUnexpectedDestroy == 0 &&
           h.firstUnexpectedListener == 0 && (h.captureStatus == kSourceChanged || h.captureStatus == 0) &&
           h.callbackStatus == 0 && !h.unexpectedError && !h.identityConflict && h.registrationRetained;
}

// MARK: Builders

HelperFailureBody helperPreCaptureFailureBody(const Bytes& configurationDigest,
                                              const std::optional<HelperSourceResolutionDiagnostic>& diagnostic) {
    HelperFailureBody body;
    body.message = "The selected source is not ready yet.";
    body.code = kSourceChanged;
    body.stage = 8;
    body.preCaptureSourceUnavailable = HelperPreCaptureSourceUnavailable{1, configurationDigest, diagnostic};
    return body;
}

std::optional<HelperFailureBody> helperSameSourceFailureBody(std::string_view sentence,
                                                             const CaptureFailureSnapshot& snapshot,
                                                             const Bytes& configurationDigest) {
    // Encoded first, so a failure returns before any body is built. The snapshot's content is not
    // judged here: one with dropped frames can still be sent, but the same-source classifier will
    // refuse it.
    auto json = helperEncodeSnapshot(snapshot);
    if (!json) return std::nullopt;
    HelperFailureBody body;
    body.message = helperFaultMessage(sentence);
    body.code = kSourceChanged;
    body.stage = 8;
    body.snapshot = std::move(json);
    body.sameSourceRevalidation = HelperSameSourceRevalidation{1, configurationDigest};
    return body;
}

}  // namespace vl
