/*
 * Holds at most one peak record and applies the same test to it twice: historyAt decides in offer
 * whether a record may enter, and again in fresh whether it may still be shown. The cached record
 * always belongs to the current node and epoch, because select changes both and empties the cache
 * in one call.
 */
#include "control/latest_peaks.h"

#include <utility>

#include "control/owner_check.h"

namespace vl {

namespace {

constexpr std::uint64_t kNoEpoch = 0;

// The record's history at `now`, or none when it is malformed, too old or from
// the future.
std::optional<SignalPeakHistory> historyAt(const PeaksWire& record, double now) {
    try {
        return record.value(now);
    } catch (const ControlError&) {
        return std::nullopt;
    }
}

}  // namespace

struct LatestPeaks::Impl {
    Impl(const ControlFence& f, const platform::Uuid& node, std::uint64_t epoch)
        : fence(f), selectedNode(node), selectionEpoch(epoch) {}

    const ControlFence fence;
    platform::Uuid selectedNode;
    std::uint64_t selectionEpoch;
    std::optional<PeaksWire> latest;
    bool retired = false;
    control_detail::OwnerCheck owner;
};

LatestPeaks::LatestPeaks(const ControlFence& fence, const platform::Uuid& selectedNode, std::uint64_t selectionEpoch) {
    // Refused before any state exists; as select only raises the epoch, it can never become 0
    // later.
    if (selectionEpoch == kNoEpoch) throw ControlError::invalid();
    impl_ = std::make_unique<Impl>(fence, selectedNode, selectionEpoch);
}

LatestPeaks::~LatestPeaks() = default;

bool LatestPeaks::select(const platform::Uuid& node, std::uint64_t epoch) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    // An equal epoch is refused even for a different node: at epoch 4, a select with 4 fails and
    // one with 5 moves.
    if (s.retired || epoch <= s.selectionEpoch) return false;
    s.selectedNode = node;
    s.selectionEpoch = epoch;
    // This also clears the ordinal bar, so the new selection may start from any bin ordinal.
    s.latest.reset();
    return true;
}

bool LatestPeaks::offer(const PeaksWire& record, std::int32_t authenticatedPID, const ControlFence& replyFence,
                        double now) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.retired || !senderMatches(s.fence, authenticatedPID, replyFence)) return false;
    if (record.nodeID != s.selectedNode || record.selectionEpoch != s.selectionEpoch) return false;
    // The converted history is thrown away here; the record itself is cached, since freshness must
    // be judged again at each read.
    if (!historyAt(record, now)) return false;
    if (s.latest && record.binOrdinal <= s.latest->binOrdinal) return false;
    s.latest = record;
    return true;
}

std::optional<SignalPeakHistory> LatestPeaks::fresh(double now) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    const Impl& s = *impl_;
    if (s.retired || !s.latest) return std::nullopt;
    return historyAt(*s.latest, now);
}

void LatestPeaks::retire() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    impl_->retired = true;
    impl_->latest.reset();
}

const ControlFence& LatestPeaks::fence() const { return impl_->fence; }
const platform::Uuid& LatestPeaks::selectedNode() const { return impl_->selectedNode; }
std::uint64_t LatestPeaks::selectionEpoch() const { return impl_->selectionEpoch; }
const std::optional<PeaksWire>& LatestPeaks::latest() const { return impl_->latest; }

}  // namespace vl
