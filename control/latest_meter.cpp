/*
 * Keeps the newest accepted frame unchanged and works out what to show from it on each read. A
 * frame gets in through offer, which checks sender, time, validity and sequence before replacing
 * the cached one whole. The read methods pass copies of its level pairs through the project
 * overloads, which swap an out-of-date live reading for a stale one. The same frame can therefore
 * look live at one tick and stale at a later one, with no timer involved.
 */
#include "control/latest_meter.h"

#include <limits>
#include <utility>

#include "control/owner_check.h"

namespace vl {

namespace {

// The largest tick value is no time a clock will show; it is refused like 0.
constexpr std::uint64_t kNoTicks = 0;
constexpr std::uint64_t kLargestTicks = std::numeric_limits<std::uint64_t>::max();

bool isTickTime(std::uint64_t ticks) { return ticks != kNoTicks && ticks != kLargestTicks; }

// What an out-of-date live reading shows: status stale, no levels, no clipping.
// Built once; converting a level at minus infinity cannot fail.
const MeterWire& staleReading() {
    // Shared by every stale result; project returns by value, so callers get a copy and cannot
    // alter this one.
    static const MeterWire stale{SignalLevel(SignalStatus::stale)};
    return stale;
}

// Only these two statuses claim a current signal, so only they can be made untrue by age. A
// reading with another status goes through project with its status and levels intact.
bool isLiveStatus(const std::string& status) {
    return status == signalStatusRawValue(SignalStatus::receiving) ||
           status == signalStatusRawValue(SignalStatus::silent);
}

// A reading observed at `observed` as seen at `now`: a live reading older than
// `maximumAge`, or from the future, becomes stale; anything else is kept. A
// reading observed at no time is kept as it is.
MeterWire project(const MeterWire& reading, std::uint64_t observed, std::uint64_t now, std::uint64_t maximumAge) {
    // Without this exit, a time of 0 would be measured as an age of `now` itself and could turn
    // the reading stale.
    if (observed == kNoTicks) return reading;
    // The future test comes first because the unsigned subtraction would wrap round. An age equal
    // to the limit is still kept: observed at 1000 with a limit of 500, a reading is live at 1500
    // and stale at 1501, and also at 999.
    const bool outOfDate = now < observed || now - observed > maximumAge;
    return outOfDate && isLiveStatus(reading.status) ? staleReading() : reading;
}

// Both sides share the pair's one observed time, which is copied through unchanged, so the result
// still tells when the reading was made.
MeterPairWire project(const MeterPairWire& pair, std::uint64_t now, std::uint64_t maximumAge) {
    return MeterPairWire{pair.observedHostTicks, project(pair.input, pair.observedHostTicks, now, maximumAge),
                         project(pair.output, pair.observedHostTicks, now, maximumAge)};
}

std::optional<std::vector<MeterPairWire>> project(const std::optional<std::vector<MeterPairWire>>& pairs,
                                                  std::uint64_t now, std::uint64_t maximumAge) {
    // An absent list stays absent, distinct from a list that is present but empty.
    if (!pairs) return std::nullopt;
    std::vector<MeterPairWire> out;
    out.reserve(pairs->size());
    for (const auto& pair : *pairs) out.push_back(project(pair, now, maximumAge));
    return out;
}

// The levels of a projected pair, or none when a reading does not convert.
std::optional<SignalLevels> levelsOf(const MeterPairWire& pair) {
    // The two sides convert together: if either one throws, the whole pair is dropped.
    try {
        return SignalLevels(pair.input.level(), pair.output.level());
    } catch (const ControlError&) {
        return std::nullopt;
    }
}

}  // namespace

struct LatestMeter::Impl {
    Impl(const ControlFence& f, std::uint64_t age, std::optional<std::int64_t> channels)
        : fence(f), maximumAgeTicks(age), measuredChannelCount(channels) {}

    const ControlFence fence;
    const std::uint64_t maximumAgeTicks;
    const std::optional<std::int64_t> measuredChannelCount;
    // Held as received, never projected in place, so it can be judged afresh at any later time.
    // Its sequence is also the bar that the next offer must pass.
    std::optional<MeterFrame> latest;
    // Needed besides an empty `latest`, because an empty cache would accept a frame of any
    // sequence.
    bool retired = false;
    control_detail::OwnerCheck owner;

    // Takes no owner scope of its own; the public methods that call it already hold one.
    std::optional<MeterFrame> projectedWhole(std::uint64_t at) const {
        if (!isTickTime(at) || !latest) return std::nullopt;
        const MeterFrame& cached = *latest;
        MeterFrame frame;
        frame.sequence = cached.sequence;
        frame.observedHostTicks = cached.observedHostTicks;
        frame.input = project(cached.input, cached.observedHostTicks, at, maximumAgeTicks);
        frame.output = project(cached.output, cached.observedHostTicks, at, maximumAgeTicks);
        frame.channels = project(cached.channels, at, maximumAgeTicks);
        return frame;
    }

    // The cached stage with `nodeID`, if any (node ids are unique in a valid frame).
    const StageMeterWire* stage(const platform::Uuid& nodeID, std::uint64_t at) const {
        // The pointer leads into the cached frame, so it must not be kept past the next accepted
        // offer or retire. The levels behind it are not yet projected.
        if (!isTickTime(at) || !latest || !latest->stages) return nullptr;
        for (const auto& s : *latest->stages)
            if (s.nodeID == nodeID) return &s;
        return nullptr;
    }
};

LatestMeter::LatestMeter(const ControlFence& fence, std::uint64_t maximumAgeTicks,
                         std::optional<std::int64_t> measuredChannelCount)
    : impl_(std::make_unique<Impl>(fence, maximumAgeTicks, measuredChannelCount)) {}

LatestMeter::~LatestMeter() = default;

bool LatestMeter::offer(const MeterFrame& frame, std::int32_t authenticatedPID, const ControlFence& replyFence,
                        std::uint64_t nowTicks) {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    Impl& s = *impl_;
    if (s.retired || !senderMatches(s.fence, authenticatedPID, replyFence)) return false;
    // With an age limit of 0 every offer fails and the cache stays empty. `nowTicks` is tested
    // only for being usable, not compared with the frame's time, so an old frame can enter and
    // then shows as stale.
    if (s.maximumAgeTicks == 0 || !isTickTime(nowTicks)) return false;
    if (!frame.valid(s.measuredChannelCount)) return false;
    // Gaps are fine, repeats are not: after sequence 7, a 7 or 6 is refused while 8 or 12 is
    // taken.
    if (s.latest && frame.sequence <= s.latest->sequence) return false;
    s.latest = frame;
    return true;
}

std::optional<MeterFrame> LatestMeter::projectedWhole(std::uint64_t atTicks) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    return impl_->projectedWhole(atTicks);
}

std::optional<MeterFrame> LatestMeter::projected(std::uint64_t atTicks) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    const Impl& s = *impl_;
    std::optional<MeterFrame> frame = s.projectedWhole(atTicks);
    if (!frame) return std::nullopt;
    // A frame came back from projectedWhole, which proves that `latest` is set.
    const MeterFrame& cached = *s.latest;
    if (cached.stages) {
        std::vector<StageMeterWire> stages;
        stages.reserve(cached.stages->size());
        for (const auto& stage : *cached.stages) {
            StageMeterWire projectedStage;
            projectedStage.nodeID = stage.nodeID;
            projectedStage.selectionEpoch = stage.selectionEpoch;
            // Each pair is judged by its own observed time, so one stage can be stale while
            // another is still live.
            projectedStage.levels = project(stage.levels, atTicks, s.maximumAgeTicks);
            projectedStage.channels = project(stage.channels, atTicks, s.maximumAgeTicks);
            stages.push_back(std::move(projectedStage));
        }
        frame->stages = std::move(stages);
    }
    // Spectrum and peaks keep their own freshness rules (LatestSpectrum, LatestPeaks).
    frame->spectrum = cached.spectrum;
    frame->peaks = cached.peaks;
    return frame;
}

std::optional<SignalLevels> LatestMeter::stageSignal(const platform::Uuid& nodeID, std::uint64_t atTicks) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    const StageMeterWire* stage = impl_->stage(nodeID, atTicks);
    if (stage == nullptr) return std::nullopt;
    return levelsOf(project(stage->levels, atTicks, impl_->maximumAgeTicks));
}

std::vector<SignalLevels> LatestMeter::stageChannelLevels(const platform::Uuid& nodeID, std::uint64_t selectionEpoch,
                                                          std::uint64_t atTicks) const {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    std::vector<SignalLevels> levels;
    const StageMeterWire* stage = impl_->stage(nodeID, atTicks);
    // The epoch must match exactly, so channels measured under another selection are not shown for
    // this one.
    if (stage == nullptr || stage->selectionEpoch != selectionEpoch || !stage->channels) return levels;
    levels.reserve(stage->channels->size());
    // A skipped channel shortens the result, so an index is not always a channel number: if the
    // second of three fails, the third lands at index 1.
    for (const auto& pair : *stage->channels)
        if (auto converted = levelsOf(project(pair, atTicks, impl_->maximumAgeTicks))) levels.push_back(*converted);
    return levels;
}

void LatestMeter::retire() {
    control_detail::OwnerCheck::Scope scope(impl_->owner);
    impl_->retired = true;
    impl_->latest.reset();
}

const ControlFence& LatestMeter::fence() const { return impl_->fence; }
std::uint64_t LatestMeter::maximumAgeTicks() const { return impl_->maximumAgeTicks; }
std::optional<std::int64_t> LatestMeter::measuredChannelCount() const { return impl_->measuredChannelCount; }
// Gives the raw frame, with no staleness applied; the reference shows later offers and retire too.
const std::optional<MeterFrame>& LatestMeter::latest() const { return impl_->latest; }

}  // namespace vl
