#pragma once
// App-side classifiers of failure evidence. For five kinds of failure each
// decides whether a received fault or final message is exactly the evidence
// the helper produces for it: every field pinned, unknown keys refused through
// a canonical JSON comparison, every body within a byte limit. They never
// throw and keep no state; a refusal is false or none.
#include <cstdint>
#include <optional>

#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/helper_stop_evidence.h"
#include "protocol/helper_wire_types.h"

namespace vl {

namespace HelperEvidenceLimits {
inline constexpr std::size_t envelopeBody = 49'152;
inline constexpr std::size_t faultBody = 16'384;
inline constexpr std::size_t finalBody = 16'384;
inline constexpr std::size_t progressBody = 4'096;
inline constexpr std::size_t snapshot = 8'192;
inline constexpr std::size_t message = 1'600;
inline constexpr std::size_t strictText = 16'384;
}  // namespace HelperEvidenceLimits

namespace HelperPreCaptureSourceUnavailableEvidence {
std::optional<Bytes> startDigest(const HelperEnvelope& start);
bool failure(const HelperEnvelope& fault, const Bytes& configurationDigest);
bool final(const Bytes& body, const HelperEnvelope& following, const Bytes& configurationDigest);
}  // namespace HelperPreCaptureSourceUnavailableEvidence

namespace HelperSameSourceRevalidationEvidence {
// Empty or over 16,384 bytes: false; otherwise the structural scan's verdict.
bool strictJSON(const Bytes& data, int maximumArrayCount = 128);
template <class T>
bool canonical(const Bytes& received, const T& decoded, int maximumArrayCount = 128) {
    return strictJSON(received, maximumArrayCount) && helperCanonicalMatches(received, decoded);
}
std::optional<CaptureFailureSnapshot> snapshot(const Bytes& data);
std::optional<CaptureFailureSnapshot> failure(const HelperEnvelope& fault, const Bytes& configurationDigest);
bool final(const Bytes& body, const HelperEnvelope& following, const Bytes& configurationDigest);
}  // namespace HelperSameSourceRevalidationEvidence

namespace HelperStartupTimeoutEvidence {
std::optional<CaptureFailureSnapshot> snapshot(const Bytes& data);
std::optional<CaptureFailureSnapshot> failure(const HelperEnvelope& fault);
bool zeroProgress(const HelperEnvelope& progress);
bool final(const Bytes& body, const HelperEnvelope& following);
}  // namespace HelperStartupTimeoutEvidence

namespace HelperDeliveredWatchdogEvidence {
std::optional<CaptureFailureSnapshot> snapshot(const Bytes& data);
std::optional<CaptureFailureSnapshot> failure(const HelperEnvelope& fault);
std::optional<HelperProgressBody> progress(const HelperEnvelope& envelope);
std::optional<HelperDriverEnrollment> enrollment(const HelperEnvelope& envelope);
bool final(const Bytes& body, const HelperEnvelope& following);
}  // namespace HelperDeliveredWatchdogEvidence

// Helper-side builders of the fault bodies these classifiers recognise.

// The pre-capture source fault: fixed sentence, -70101 at stage 8.
HelperFailureBody helperPreCaptureFailureBody(const Bytes& configurationDigest,
                                              const std::optional<HelperSourceResolutionDiagnostic>& diagnostic);
// The same-source revalidation fault; none when the snapshot cannot be encoded.
std::optional<HelperFailureBody> helperSameSourceFailureBody(std::string_view sentence,
                                                             const CaptureFailureSnapshot& snapshot,
                                                             const Bytes& configurationDigest);

}  // namespace vl
