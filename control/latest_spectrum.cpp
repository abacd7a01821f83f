/*
 * Holds at most one telemetry record in Impl and judges its age again at each read, so a record
 * that offer took can be absent from fresh a moment later. offer and fresh share spectrumAt, so
 * accepting and reading follow one rule. select, offer, fresh and retire enter the owner scope
 * before touching state; the plain getters do not.
 */
#include "control/latest_spectrum.h"

#include <limits>
#include <utility>

#include "control/owner_check.h"

namespace vl {

namespace {

constexpr std::uint64_t kNoSpectrumEpoch = 0;
constexpr std::uint64_t kLargestSpectrumTicks = std::numeric_limits<std::uint64_t>::max();

// The record's spectrum at `now`, or none when it is malformed, too old or from
// the future.
std::optional<SignalSpectrum> spectrumAt(const SpectrumWire& record, std::uint64_t now, std::uint64_t maximumAge) {
    if (now == kLargestSpectrumTicks) return std::nullopt;
    try {
        return record.values(now, maximumAge);
    } catch (const ControlError&) {
        // Only a ControlError becomes none; another exception type would reach the caller.
        return std::nullopt;
    }
}

}  // namespace

struct LatestSpectrum::Impl {
    Impl(const ControlFence& f, std::optional<platform::Uuid> node, std::uint64_t epoch)
        : fence(f), selectedNode(std::move(node)), selectionEpoch(epoch) {}

    const ControlFence fence;
    std::optional<platform::Uuid> selectedNode;
    std::uint64_t selectionEpoch;
    std::optional<SpectrumWire> latest;
    bool retired = false;
    control_detail::OwnerCheck owner;
};

LatestSpectrum::LatestSpectrum(const ControlFence& fence, std::optional<platform::Uuid> selectedNode,
                               std::uint64_t selectionEpoch) {
    if (selectionEpoch == kNoSpectrumEpoch) throw ControlError::invalid();
    impl_ = std::make_unique<Impl>(fence, std::move(selectedNode), selectionEpoch);
}

LatestSpectrum::~LatestSpectrum() = default;

bool LatestSpectrum::select(std::optional<platform::Uuid> node, std::uint64_t epoch) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    // An equal epoch is refused even for a different node: at epoch 5, select with 5 returns false
    // and 6 moves.
    if (s.retired || epoch <= s.selectionEpoch) return false;
    s.selectedNode = std::move(node);
    s.selectionEpoch = epoch;
    // Keeps the rule that latest belongs to the current node and epoch.
    s.latest.reset();
    return true;
}

bool LatestSpectrum::offer(const SpectrumWire& record, std::int32_t authenticatedPID, const ControlFence& replyFence,
                           std::uint64_t nowTicks, std::uint64_t maximumAgeTicks) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.retired || !senderMatches(s.fence, authenticatedPID, replyFence)) return false;
    // The epoch is compared too, so records from an earlier choice of the same node stay out.
    if (record.nodeID != s.selectedNode || record.selectionEpoch != s.selectionEpoch) return false;
    if (!spectrumAt(record, nowTicks, maximumAgeTicks)) return false;
    // A record too old for fresh still sets the floor: after 7, another 7 is refused and 8 passes.
    // select empties the cache, so a new selection may start at any sequence.
    if (s.latest && record.sequence <= s.latest->sequence) return false;
    s.latest = record;
    return true;
}

std::optional<SignalSpectrum> LatestSpectrum::fresh(std::uint64_t nowTicks, std::uint64_t maximumAgeTicks) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    const Impl& s = *impl_;
    if (s.retired || !s.latest) return std::nullopt;
    return spectrumAt(*s.latest, nowTicks, maximumAgeTicks);
}

void LatestSpectrum::retire() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    impl_->retired = true;
    impl_->latest.reset();
}

// The references returned here point into Impl and must not outlive the cache. latest also skips
// the age check that fresh makes.
const ControlFence& LatestSpectrum::fence() const { return impl_->fence; }
const std::optional<platform::Uuid>& LatestSpectrum::selectedNode() const { return impl_->selectedNode; }
std::uint64_t LatestSpectrum::selectionEpoch() const { return impl_->selectionEpoch; }
const std::optional<SpectrumWire>& LatestSpectrum::latest() const { return impl_->latest; }

}  // namespace vl
