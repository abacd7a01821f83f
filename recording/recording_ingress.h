#pragma once
// The admission gate of a session's paired takes: checks every takePrepare and
// takeStop strictly, keeps the state of the session's single take, and holds the
// take's writer (its publication) so an admitted stop or the end of the session
// halts recording at once from whatever thread it arrives on. It fails closed:
// a take message it cannot admit retires it for good.
//
//   auto gate = HelperRecordingIngress::make(identity, epoch, parentPID, helperPID);
//   auto a = gate->admit(envelope);            // prepare(T), stop(S) or retire
//   auto h = gate->claimForBroker(a.prepare);  // unverified(envelope, facts)
//   gate->registerTransport(T, writer);        // take queue
//   gate->activateIfCurrent(T, writer);        // main thread
//
// Tickets match by object identity only: the very object admit() created.
//
// Threads: every member may be called from any thread; all state is behind one
// mutex held for each whole call. Under it the gate calls nothing but
// vl_pair_stop and vl_pair_activate, which never block. The gate never owns the
// writer: dropping it leaves the writer alone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/json.h"
#include "protocol/helper_envelope.h"
#include "recording/take_messages.h"

struct VLPairWriter;

namespace vl {

class HelperRecordingIngress {
public:
    // The body of an admitted takeStop; the wire form of HelperPairedStop.
    struct StopBody {
        platform::Uuid takeID;
        std::uint64_t witnessRequestID = 0;
        friend bool operator==(const StopBody&, const StopBody&) = default;
    };

    class PrepareTicket {
    public:
        PrepareTicket(HelperEnvelope envelope, HelperPairedPrepare facts)
            : envelope(std::move(envelope)), facts(std::move(facts)) {}
        const HelperEnvelope envelope;
        const HelperPairedPrepare facts;
    };

    class StopTicket {
    public:
        StopTicket(HelperEnvelope envelope, StopBody body) : envelope(std::move(envelope)), body(body) {}
        std::uint64_t witnessRequestID() const { return body.witnessRequestID; }
        const HelperEnvelope envelope;
        const StopBody body;
    };

    struct Admission {
        enum class Kind : std::uint8_t { prepare, stop, retire };
        Kind kind = Kind::retire;
        std::shared_ptr<const PrepareTicket> prepare;  // for prepare
        std::shared_ptr<const StopTicket> stop;        // for stop
    };

    struct Handoff {
        enum class Kind : std::uint8_t { unverified, cancelled, retire };
        Kind kind = Kind::retire;
        std::optional<HelperEnvelope> envelope;  // for unverified
        std::optional<HelperPairedPrepare> facts;
    };

    // No gate unless the pids differ, both are above 1, the epoch is non-zero and
    // the identity is valid.
    static std::shared_ptr<HelperRecordingIngress> make(HelperIdentity identity, std::uint64_t epoch,
                                                        std::int32_t parentPID, std::int32_t helperPID);
    HelperRecordingIngress(const HelperRecordingIngress&) = delete;
    HelperRecordingIngress& operator=(const HelperRecordingIngress&) = delete;

    Admission admit(const HelperEnvelope& envelope);
    Handoff claimForBroker(const std::shared_ptr<const PrepareTicket>& ticket);
    bool remainsCurrent(const std::shared_ptr<const PrepareTicket>& ticket) const;
    bool stopRemainsCurrent(const std::shared_ptr<const StopTicket>& ticket) const;
    // Publishes the writer, always; stops it at once unless the ticket is the
    // current claimed prepare.
    void registerTransport(const std::shared_ptr<const PrepareTicket>& ticket, VLPairWriter* writer);
    // Activates the writer only while the ticket is the current claimed prepare and
    // the writer is the published one.
    bool activateIfCurrent(const std::shared_ptr<const PrepareTicket>& ticket, VLPairWriter* writer);
    void clearTransport(VLPairWriter* writer);
    void resetAfterFailedPrepare(const std::shared_ptr<const PrepareTicket>& ticket);
    // stopped -> idle; any other state is kept.
    void resetAfterRelease();
    // Final: revoked (unless retired); a published writer is stopped before this returns.
    void revoke();

    // Read-only views for tests and diagnostics.
    enum class StateKind : std::uint8_t { preparing, handoffClaimed, stopped, idle, revoked, retired };
    StateKind stateKind() const;
    VLPairWriter* publication() const;

    const HelperIdentity& identity() const { return identity_; }
    std::uint64_t epoch() const { return epoch_; }
    std::int32_t parentPID() const { return parentPID_; }
    std::int32_t helperPID() const { return helperPID_; }

private:
    HelperRecordingIngress(HelperIdentity identity, std::uint64_t epoch, std::int32_t parentPID,
                           std::int32_t helperPID);
    // The one place the state changes; an impossible transition is refused loudly
    // in debug builds.
    void transition(StateKind next, std::shared_ptr<const PrepareTicket> prepare = nullptr,
                    std::shared_ptr<const StopTicket> stop = nullptr);
    Admission retire();
    Admission admitStop(const HelperEnvelope& envelope);
    Admission admitPrepare(const HelperEnvelope& envelope);
    bool currentClaim(const std::shared_ptr<const PrepareTicket>& ticket) const;

    const HelperIdentity identity_;
    const std::uint64_t epoch_;
    const std::int32_t parentPID_;
    const std::int32_t helperPID_;

    mutable std::mutex lock_;
    StateKind state_ = StateKind::idle;
    std::shared_ptr<const PrepareTicket> prepareTicket_;  // preparing, handoffClaimed
    std::shared_ptr<const StopTicket> stopTicket_;        // stopped
    VLPairWriter* publication_ = nullptr;
};

void encode(platform::JsonWriter& w, const HelperRecordingIngress::StopBody& v);
void decode(const platform::Json& j, HelperRecordingIngress::StopBody& v);

}  // namespace vl
