/*
 * Decides which recording requests are admitted and whether a writer may still go live. Under one
 * mutex it moves a state from idle through preparing and handoffClaimed to stopped and back to
 * idle, with revoked and retired as the ways out. A prepare yields a ticket that later calls must
 * present, and a matching stop replaces it. The registered writer is guarded by the same lock, so
 * stopping it and activating it cannot interleave. A malformed or out-of-order envelope retires
 * the gate for good.
 */
#include "recording/recording_ingress.h"

#include <cassert>
#include <exception>
#include <limits>

#include "native/pair_writer.h"
#include "protocol/strict_decoders.h"

namespace vl {

namespace {

constexpr std::size_t kNonceBytes = 32;
constexpr std::uint32_t kIngressMinimumChannels = 1;
constexpr std::uint32_t kIngressMaximumChannels = 8;
constexpr std::size_t kSocketPathLimit = 104;  // bytes; paths this long or longer are refused
// Excludes zero, negative values and process 1, which adopts orphaned processes and so cannot
// stand for a living parent.
constexpr std::int32_t kLowestPID = 2;

// The strict body decoder's key checks, then the record's own decode.
template <class T>
std::optional<T> decodeStrict(const Bytes& body, const std::vector<std::string_view>& keys) {
    try {
        const platform::Json obj = StrictBodyDecoder::checkedObject(body, keys, {});
        T out;
        decode(obj, out);
        return out;
    } catch (const std::exception&) {
        // Missing keys, wrong types and other decoding errors all become an empty result, which
        // both callers answer by retiring the gate.
        return std::nullopt;
    }
}

const std::vector<std::string_view>& stopKeys() {
    static const std::vector<std::string_view> k = {"takeID", "witnessRequestID"};
    return k;
}

}  // namespace

void encode(platform::JsonWriter& w, const HelperRecordingIngress::StopBody& v) {
    w.beginObject();
    w.uuidField("takeID", v.takeID);
    w.field("witnessRequestID", v.witnessRequestID);
    w.endObject();
}

void decode(const platform::Json& j, HelperRecordingIngress::StopBody& v) {
    const platform::Json& o = platform::requireObjectValue(j);
    v.takeID = platform::requireUuid(o, "takeID");
    v.witnessRequestID = platform::requireU64(o, "witnessRequestID");
}

std::shared_ptr<HelperRecordingIngress> HelperRecordingIngress::make(HelperIdentity identity, std::uint64_t epoch,
                                                                     std::int32_t parentPID, std::int32_t helperPID) {
    // Parent and helper must be two distinct processes, and epoch 0 is not accepted. The caller
    // gets null and has to check for it.
    if (parentPID == helperPID || parentPID < kLowestPID || helperPID < kLowestPID || epoch == 0 ||
        !identity.isValid()) {
        return nullptr;
    }
    return std::shared_ptr<HelperRecordingIngress>(
        new HelperRecordingIngress(std::move(identity), epoch, parentPID, helperPID));
}

HelperRecordingIngress::HelperRecordingIngress(HelperIdentity identity, std::uint64_t epoch, std::int32_t parentPID,
                                               std::int32_t helperPID)
    : identity_(std::move(identity)), epoch_(epoch), parentPID_(parentPID), helperPID_(helperPID) {}

// The caller holds lock_. Both tickets are replaced on each call, so a state never keeps a ticket
// from the one before unless it is passed in again. The assertion checks the order only in builds
// that enable it; the assignment happens either way.
void HelperRecordingIngress::transition(StateKind next, std::shared_ptr<const PrepareTicket> prepare,
                                        std::shared_ptr<const StopTicket> stop) {
    [[maybe_unused]] bool allowed = false;
    switch (next) {
    case StateKind::preparing: allowed = state_ == StateKind::idle; break;
    case StateKind::handoffClaimed: allowed = state_ == StateKind::preparing; break;
    case StateKind::stopped:
        allowed = state_ == StateKind::preparing || state_ == StateKind::handoffClaimed;
        break;
    case StateKind::idle: allowed = state_ == StateKind::handoffClaimed || state_ == StateKind::stopped; break;
    case StateKind::revoked: allowed = state_ != StateKind::retired; break;
    case StateKind::retired: allowed = true; break;
    }
    assert(allowed && "impossible gate transition");
    state_ = next;
    prepareTicket_ = std::move(prepare);
    stopTicket_ = std::move(stop);
}

HelperRecordingIngress::Admission HelperRecordingIngress::retire() {
    transition(StateKind::retired);
    return {};
}

// Compares the shared object, not its contents: a copy of the ticket with equal fields is no
// claim. The caller holds lock_.
bool HelperRecordingIngress::currentClaim(const std::shared_ptr<const PrepareTicket>& ticket) const {
    return state_ == StateKind::handoffClaimed && ticket != nullptr && prepareTicket_ == ticket;
}

HelperRecordingIngress::Admission HelperRecordingIngress::admit(const HelperEnvelope& envelope) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!envelope.isValid() || envelope.eventSequence) return retire();
    // An envelope without a driver epoch is refused too, since an empty optional never equals a
    // filled one.
    if (!(envelope.identity == identity_) || envelope.driverEpoch != std::optional<std::uint64_t>(epoch_))
        return retire();
    if (!envelope.body) return retire();
    if (envelope.operation == HelperOperation::takeStop) return admitStop(envelope);
    if (envelope.operation == HelperOperation::takePrepare) return admitPrepare(envelope);
    return retire();
}

HelperRecordingIngress::Admission HelperRecordingIngress::admitStop(const HelperEnvelope& envelope) {
    const std::optional<StopBody> body = decodeStrict<StopBody>(*envelope.body, stopKeys());
    if (!body) return retire();
    // The witness request must come after the stop itself: stop 6 with witness 7 passes, stop 7
    // with witness 7 retires the gate. The largest 64-bit value is refused as a witness.
    if (!(envelope.requestID < body->witnessRequestID) ||
        body->witnessRequestID == std::numeric_limits<std::uint64_t>::max()) {
        return retire();
    }
    // Also protects the next line, because prepareTicket_ is set only in these two states.
    if (state_ != StateKind::preparing && state_ != StateKind::handoffClaimed) return retire();
    // The stop must name the same take and be newer than its prepare. After prepare 5, a stop
    // numbered 6 passes and one numbered 5 does not.
    if (!(prepareTicket_->facts.takeID == body->takeID) || !(prepareTicket_->envelope.requestID < envelope.requestID))
        return retire();
    auto ticket = std::make_shared<const StopTicket>(envelope, *body);
    // Dropping the prepare ticket ends the current claim, so a writer registered after this is
    // stopped on arrival. One registered already is stopped just below, under the same lock.
    transition(StateKind::stopped, nullptr, ticket);
    if (publication_ != nullptr) vl_pair_stop(publication_);
    Admission a;
    a.kind = Admission::Kind::stop;
    a.stop = std::move(ticket);
    return a;
}

HelperRecordingIngress::Admission HelperRecordingIngress::admitPrepare(const HelperEnvelope& envelope) {
    const std::optional<HelperPairedPrepare> facts =
        decodeStrict<HelperPairedPrepare>(*envelope.body, HelperPairedPrepare::keys());
    if (!facts) return retire();
    bool nonceNonZero = false;
    // The nonce needs exactly 32 bytes with at least one of them non-zero.
    for (std::uint8_t b : facts->nonce) nonceNonZero = nonceNonZero || b != 0;
    if (facts->nonce.size() != kNonceBytes || !nonceNonZero) return retire();
    if (facts->channels < kIngressMinimumChannels || facts->channels > kIngressMaximumChannels) return retire();
    // A NUL byte would cut the path short where the hand-off hands it to the
    // system, so it is refused like any other malformed path.
    const std::string& path = facts->socketPath;
    // empty() is tested before front(), which must not be called on an empty string. Only absolute
    // paths pass.
    if (path.size() >= kSocketPathLimit || path.empty() || path.front() != '/' ||
        path.find('\0') != std::string::npos) {
        return retire();
    }
    if (facts->device == 0 || facts->inode == 0) return retire();
    // Even a well-formed prepare retires the gate when another take is under way or a stopped one
    // has not been reset.
    if (state_ != StateKind::idle) return retire();
    auto ticket = std::make_shared<const PrepareTicket>(envelope, *facts);
    transition(StateKind::preparing, ticket);
    Admission a;
    a.kind = Admission::Kind::prepare;
    a.prepare = std::move(ticket);
    return a;
}

// A ticket can be claimed once. A second claim finds handoffClaimed and retires the gate, as does
// a foreign ticket during preparing.
HelperRecordingIngress::Handoff HelperRecordingIngress::claimForBroker(
    const std::shared_ptr<const PrepareTicket>& ticket) {
    std::lock_guard<std::mutex> guard(lock_);
    Handoff h;
    if (state_ == StateKind::preparing && ticket != nullptr && prepareTicket_ == ticket) {
        transition(StateKind::handoffClaimed, ticket);
        h.kind = Handoff::Kind::unverified;
        h.envelope = ticket->envelope;
        h.facts = ticket->facts;
        return h;
    }
    // A stop or revocation that overtook the claim is an expected race, so it reports cancelled
    // and leaves the state alone.
    if (state_ == StateKind::stopped || state_ == StateKind::revoked) {
        h.kind = Handoff::Kind::cancelled;
        return h;
    }
    transition(StateKind::retired);
    return h;
}

bool HelperRecordingIngress::remainsCurrent(const std::shared_ptr<const PrepareTicket>& ticket) const {
    std::lock_guard<std::mutex> guard(lock_);
    return currentClaim(ticket);
}

bool HelperRecordingIngress::stopRemainsCurrent(const std::shared_ptr<const StopTicket>& ticket) const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == StateKind::stopped && ticket != nullptr && stopTicket_ == ticket;
}

void HelperRecordingIngress::registerTransport(const std::shared_ptr<const PrepareTicket>& ticket,
                                               VLPairWriter* writer) {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded even when the claim is gone, so that clearTransport can match it later; such a
    // writer is stopped at once and cannot be activated through this gate.
    publication_ = writer;
    if (!currentClaim(ticket) && writer != nullptr) vl_pair_stop(writer);
}

bool HelperRecordingIngress::activateIfCurrent(const std::shared_ptr<const PrepareTicket>& ticket,
                                               VLPairWriter* writer) {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock is held from this check through the activation, so a stop either comes first and
    // makes the check fail, or comes after and stops the active writer.
    if (!currentClaim(ticket) || writer == nullptr || publication_ != writer) return false;
    vl_pair_activate(writer);
    return true;
}

void HelperRecordingIngress::clearTransport(VLPairWriter* writer) {
    std::lock_guard<std::mutex> guard(lock_);
    // Clears only its own registration; another writer's entry is left in place.
    if (publication_ == writer) publication_ = nullptr;
}

void HelperRecordingIngress::resetAfterFailedPrepare(const std::shared_ptr<const PrepareTicket>& ticket) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the holder of the current claim can return the gate to idle. If a stop came first, the
    // state stays stopped and resetAfterRelease handles it.
    if (currentClaim(ticket)) transition(StateKind::idle);
}

void HelperRecordingIngress::resetAfterRelease() {
    std::lock_guard<std::mutex> guard(lock_);
    // A revoked or retired gate is not reopened by a release.
    if (state_ == StateKind::stopped) transition(StateKind::idle);
}

void HelperRecordingIngress::revoke() {
    std::lock_guard<std::mutex> guard(lock_);
    // Retired stays retired, yet the registered writer is stopped in either case.
    if (state_ != StateKind::retired) transition(StateKind::revoked);
    if (publication_ != nullptr) vl_pair_stop(publication_);
}

HelperRecordingIngress::StateKind HelperRecordingIngress::stateKind() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

VLPairWriter* HelperRecordingIngress::publication() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The raw pointer does not keep the writer alive once the lock is released.
    return publication_;
}

}  // namespace vl
