/*
 * Moves audio frames from a pushing thread to an analysis thread through a ring and turns them
 * into hop peaks and band levels. A push tags its frames with a host time, a running ordinal and a
 * generation. An analyze call drains the ring into a circular window and a peak table, then
 * publishes peaks and spectrum under separate sequence locks. A new generation makes the analysis
 * thread restart and the readers refuse older results, so reset and invalidate need not touch
 * analysis state. Gaps in ordinals or host times become missing hops.
 */
#include "native/spectrum_analyzer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "native/seqlock.h"
#include "native/spsc_ring.h"
#include "platform/fft.h"
#include "platform/host_clock.h"
#include "platform/thread_role.h"

namespace {

// 16,384 / 48,000 is about 0.34 s. When analyze calls lie further apart than that during steady
// pushing, the ring fills and pushes are dropped.
constexpr std::uint32_t kHistoryFrames = 16'384;
constexpr std::uint32_t kWindow = 4'096;
constexpr std::uint32_t kBands = 128;
constexpr std::uint32_t kHop = 480;  // 10 ms at 48 kHz
constexpr std::uint32_t kPeakEntries = 300;
constexpr std::uint32_t kAnalyzerMaxChannels = 8;
constexpr std::uint32_t kMaxPush = 2'048;
constexpr double kRate = 48'000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBandBase = 20.0;
constexpr double kBandRatio = 1.0558981944335788;   // 1000^(1/127)
// A band reaches from its centre divided by this to its centre times this, so neighbours meet
// without overlap: band 0 ends at 20 x 1.02757 = 20.55 Hz, where band 1, centred on 21.12 Hz,
// begins.
constexpr double kHalfBandRatio = 1.027569070395552;  // its square root
// Marks a peak entry that holds no hop yet; peakOrdinal counts up from 0, so no lookup matches it.
constexpr std::uint64_t kNoOrdinal = std::numeric_limits<std::uint64_t>::max();

// Buffers sized by the channel count, replaced whole by configure.
struct ChannelBuffers {
    std::uint32_t channels = 0;
    float* historyPre = nullptr;   // kHistoryFrames x channels
    float* historyPost = nullptr;
    float* windowPre = nullptr;    // kWindow x channels, circular
    float* windowPost = nullptr;

    // free accepts null, so this also cleans up an object that make could fill only in part.
    ~ChannelBuffers() {
        std::free(historyPre);
        std::free(historyPost);
        std::free(windowPre);
        std::free(windowPost);
    }

    // Returns a zeroed set owned by the caller, or null with nothing left allocated. With 8
    // channels one history takes 16,384 x 8 x 4 bytes = 512 KiB.
    static ChannelBuffers* make(std::uint32_t channels) {
        auto* b = new (std::nothrow) ChannelBuffers;
        if (b == nullptr) return nullptr;
        b->channels = channels;
        b->historyPre = static_cast<float*>(std::calloc(std::size_t{kHistoryFrames} * channels, sizeof(float)));
        b->historyPost = static_cast<float*>(std::calloc(std::size_t{kHistoryFrames} * channels, sizeof(float)));
        b->windowPre = static_cast<float*>(std::calloc(std::size_t{kWindow} * channels, sizeof(float)));
        b->windowPost = static_cast<float*>(std::calloc(std::size_t{kWindow} * channels, sizeof(float)));
        if (b->historyPre == nullptr || b->historyPost == nullptr || b->windowPre == nullptr ||
            b->windowPost == nullptr) {
            delete b;
            return nullptr;
        }
        return b;
    }
};

// Keeps a bin within 1..2,047, which leaves out DC (bin 0) and Nyquist (bin 2,048). The negated
// test also catches NaN, whose conversion to an integer would be undefined.
std::uint32_t clampBin(double bin) {
    if (!(bin >= 1.0)) return 1;
    if (bin > 2'047.0) return 2'047;
    return static_cast<std::uint32_t>(bin);
}

}  // namespace

struct VLSpectrumAnalyzer {
    std::unique_ptr<vl::platform::RealFFT> fft;
    float hann[kWindow];
    double hannSum = 0;
    float frequency[kBands];
    // Inclusive bin range of each band. Low bands are narrower than a bin and may share one: bands
    // 0 and 1 both read bin 2.
    std::uint32_t lowBin[kBands];
    std::uint32_t highBin[kBands];

    // Owned here. Push and analyze use this plain pointer without synchronization, which is why
    // configure may replace it only while neither runs.
    ChannelBuffers* buffers = nullptr;
    std::atomic<std::uint32_t> channels{1};

    // Control words, changed from any thread.
    std::atomic<bool> enabled{true};
    // Starts at 1 while seenGeneration starts at 0, so the first analyze call goes through
    // restart.
    std::atomic<std::uint64_t> generation{1};
    std::atomic<std::uint64_t> resets{0};  // reset and configure, which also restart the spectrum count

    // History ring: the pusher fills slots, the analyzer consumes them.
    std::uint64_t slotHostTime[kHistoryFrames];
    // Position among the frames offered to the ring, including those dropped because it was full.
    std::uint64_t slotOrdinal[kHistoryFrames];
    std::uint64_t slotGeneration[kHistoryFrames];
    vl::SpscRingCore history{kHistoryFrames};
    alignas(vl::kCacheLineBytes) std::uint64_t pushedFrames = 0;  // pusher-owned

    // Analysis state, owned by the analysis thread.
    std::uint32_t windowPos = 0;
    std::uint32_t windowFill = 0;
    bool haveExpected = false;
    std::uint64_t expectedOrdinal = 0;
    std::uint64_t lastHostTime = 0;
    // Frames consumed under lastHostTime; their duration is subtracted before a step in host time
    // counts as a pause.
    std::uint64_t framesSinceHostTime = 0;
    std::uint64_t seenGeneration = 0;
    std::uint64_t seenResets = 0;
    double secondsPerTick = 1e-9;
    float hopPre = 0, hopPost = 0;
    bool hopInvalid = false;
    std::uint32_t hopFrames = 0;
    // Runs on across restarts while firstOrdinal moves up to it, so peaks from before a restart
    // fall outside the published range without being erased.
    std::uint64_t peakOrdinal = 0;
    std::uint64_t firstOrdinal = 0;
    float ringPre[kPeakEntries];
    float ringPost[kPeakEntries];
    // Tells which lap an entry belongs to: entry 5 serves hops 5, 305, 605 and so on, and a
    // mismatch means the wanted hop was skipped or invalid.
    std::uint64_t ringOrdinal[kPeakEntries];
    std::uint64_t spectrumCount = 0;
    // Linear power summed over channels; row 0 is pre, row 1 is post.
    double power[2][kBands];

    // Published spectrum.
    vl::SeqLock spectrumLock;
    // Atomic because readers may load these while the analysis thread stores them; spectrumLock
    // tells a reader whether the values belong together.
    std::atomic<std::uint64_t> spectrumHostTime{0}, spectrumSequence{0}, spectrumGeneration{0};
    std::atomic<std::uint32_t> spectrumInvalid{0};
    std::atomic<float> spectrumPre[kBands] = {}, spectrumPost[kBands] = {};

    // Published peaks, oldest first.
    vl::SeqLock peaksLock;
    std::atomic<std::uint64_t> peaksEndHostTime{0}, peaksHopCount{0}, peaksGeneration{0};
    std::atomic<std::uint32_t> peaksCount{0};
    std::atomic<float> peaksPre[kPeakEntries] = {}, peaksPost[kPeakEntries] = {};

    ~VLSpectrumAnalyzer() { delete buffers; }

    void clearHop() {
        hopPre = hopPost = 0;
        hopInvalid = false;
        hopFrames = 0;
    }

    // A stretch of `hops` hops went by without signal: the partly filled hop
    // and the skipped ones read as missing. Nothing is counted before the first
    // completed hop.
    void skipHops(std::uint64_t hops) {
        if (peakOrdinal == firstOrdinal) return;
        if (hopFrames > 0) ++peakOrdinal;
        // 300 skipped hops already push every stored peak out of the published range, so a longer
        // gap adds no more than that to the hop count.
        peakOrdinal += hops < kPeakEntries ? hops : kPeakEntries;
    }

    // Clearing haveExpected lets the next frame carry any ordinal without being taken for a gap,
    // which matters after configure sets the ordinals back to 0.
    void restart() {
        windowPos = 0;
        windowFill = 0;
        clearHop();
        firstOrdinal = peakOrdinal;
        lastHostTime = 0;
        framesSinceHostTime = 0;
        haveExpected = false;
    }

    void analyzeFrame(std::uint64_t index);
    void publishPeaks(std::uint64_t gen);
    void bandLevels(const float* window, std::uint32_t channel, std::uint32_t channelCount, double* power,
                    bool& invalid);
    void publishSpectrum(std::uint64_t gen);
};

// Takes one ring slot in stream order. Gaps are handled first, so that a hop or window begun
// before a gap is closed before this frame is added.
void VLSpectrumAnalyzer::analyzeFrame(std::uint64_t index) {
    const std::uint32_t slot = static_cast<std::uint32_t>(index % kHistoryFrames);
    const std::uint64_t ordinal = slotOrdinal[slot];
    const std::uint64_t hostTime = slotHostTime[slot];

    if (haveExpected && ordinal != expectedOrdinal) {
        // A dropped push of 2,048 frames gives 2,048 / 480 = 4 whole hops, plus one if it cut a
        // hop short. The window is emptied as well, since a transform across the gap would join
        // unrelated samples. Zeroing lastHostTime keeps the test below from counting the same gap
        // again.
        skipHops((ordinal - expectedOrdinal) / kHop);
        clearHop();
        windowPos = 0;
        windowFill = 0;
        lastHostTime = 0;
    }
    if (hostTime != lastHostTime) {
        // The order test guards the unsigned subtraction, which would wrap to a huge gap if host
        // time stepped back.
        if (lastHostTime != 0 && lastHostTime < hostTime) {
            // Time that the consumed frames do not account for. If host time advances 0.255 s
            // after a block of 480 frames, the gap is 0.255 - 0.01 = 0.245 s, or 24 whole hops.
            const double gap = static_cast<double>(hostTime - lastHostTime) * secondsPerTick -
                               static_cast<double>(framesSinceHostTime) / kRate;
            if (gap > 0.1) {
                skipHops(static_cast<std::uint64_t>(gap / 0.01));
                clearHop();
            }
        }
        lastHostTime = hostTime;
        framesSinceHostTime = 0;
    }

    const std::uint32_t ch = buffers->channels;
    const float* pre = buffers->historyPre + std::size_t{slot} * ch;
    const float* post = buffers->historyPost + std::size_t{slot} * ch;
    for (std::uint32_t c = 0; c < ch; ++c) {
        // One non-finite sample, pre or post, marks the hop invalid for both sides, so their peaks
        // stay paired.
        if (std::isfinite(pre[c]) && std::isfinite(post[c])) {
            hopPre = std::fmax(hopPre, std::fabs(pre[c]));
            hopPost = std::fmax(hopPost, std::fabs(post[c]));
        } else {
            hopInvalid = true;
        }
    }
    if (++hopFrames == kHop) {
        // An invalid hop leaves its entry with an older ordinal, which publishPeaks reports as -1.
        // peakOrdinal still advances, so later hops keep their place in time.
        if (!hopInvalid) {
            const std::uint32_t entry = static_cast<std::uint32_t>(peakOrdinal % kPeakEntries);
            ringPre[entry] = hopPre;
            ringPost[entry] = hopPost;
            ringOrdinal[entry] = peakOrdinal;
        }
        ++peakOrdinal;
        clearHop();
    }

    std::memcpy(buffers->windowPre + std::size_t{windowPos} * ch, pre, ch * sizeof(float));
    std::memcpy(buffers->windowPost + std::size_t{windowPos} * ch, post, ch * sizeof(float));
    windowPos = (windowPos + 1) % kWindow;
    if (windowFill < kWindow) ++windowFill;

    expectedOrdinal = ordinal + 1;
    haveExpected = true;
    ++framesSinceHostTime;
}

// Publishes the newest hops, up to 300, oldest first. With no completed hop, end and count stay 0
// and the peak reader returns 0.
void VLSpectrumAnalyzer::publishPeaks(std::uint64_t gen) {
    const std::uint64_t hops = peakOrdinal - firstOrdinal;
    const std::uint32_t count = static_cast<std::uint32_t>(hops < kPeakEntries ? hops : kPeakEntries);
    std::uint64_t end = 0;
    if (hops > 0) {
        // Steps back over the unfinished hop, so the end time refers to the last complete one: 240
        // pending frames are 5 ms, or 5,000,000 ticks at 1 ns per tick.
        const double back = static_cast<double>(hopFrames) / kRate / secondsPerTick;
        const auto backTicks = static_cast<std::uint64_t>(back);
        end = lastHostTime > backTicks ? lastHostTime - backTicks : 0;
    }
    peaksLock.beginWrite();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t ordinal = peakOrdinal - count + i;
        const std::uint32_t entry = static_cast<std::uint32_t>(ordinal % kPeakEntries);
        const bool stored = ringOrdinal[entry] == ordinal;
        vl::put(peaksPre[i], stored ? ringPre[entry] : -1.0f);
        vl::put(peaksPost[i], stored ? ringPost[entry] : -1.0f);
    }
    vl::put(peaksEndHostTime, end);
    vl::put(peaksHopCount, hops);
    vl::put(peaksCount, count);
    vl::put(peaksGeneration, gen);
    peaksLock.endWrite();
}

// Adds 10^(level/10) of each band of one channel to `power`.
void VLSpectrumAnalyzer::bandLevels(const float* window, std::uint32_t channel, std::uint32_t channelCount,
                                    double* bandPower, bool& invalid) {
    float* in = fft->input();
    for (std::uint32_t i = 0; i < kWindow; ++i) {
        // Oldest first: the window is full, so the next write position is the oldest.
        const std::uint32_t at = (windowPos + i) % kWindow;
        float x = window[std::size_t{at} * channelCount + channel];
        if (!std::isfinite(x)) {
            x = 0.0f;
            invalid = true;
        }
        // The Hann weight goes by age, not by storage position, so the taper falls on the true
        // ends of the window.
        in[i] = x * hann[i];
    }
    fft->execute();
    const float* bins = fft->output();
    for (std::uint32_t k = 0; k < kBands; ++k) {
        // The strongest bin stands for the band instead of a sum, so wide high bands do not read
        // louder merely for holding more bins.
        double m = 0;
        for (std::uint32_t j = lowBin[k]; j <= highBin[k]; ++j) {
            // The plain DFT: a full-scale sine shows |X| = hannSum / 2 in its bin.
            const double magnitude = 2.0 * std::hypot(static_cast<double>(bins[2 * j]), bins[2 * j + 1]);
            if (magnitude > m) m = magnitude;
        }
        // The 1e-6 floor limits silence to -120 dB and keeps log10 away from 0.
        const double level = 20.0 * std::log10(std::fmax(1e-6, m / hannSum));
        bandPower[k] += std::pow(10.0, level / 10.0);
    }
}

// Needs a full window, because bandLevels takes windowPos as the oldest frame.
void VLSpectrumAnalyzer::publishSpectrum(std::uint64_t gen) {
    const std::uint32_t ch = buffers->channels;
    bool invalid = false;
    for (auto& row : power)
        for (double& p : row) p = 0;
    for (std::uint32_t c = 0; c < ch; ++c) {
        bandLevels(buffers->windowPre, c, ch, power[0], invalid);
        bandLevels(buffers->windowPost, c, ch, power[1], invalid);
    }
    // The transforms take time, so the generation is tested again before anything is counted or
    // stored. If it changes after this test, readers still reject the result, which is stored
    // under `gen`.
    if (generation.load(std::memory_order_acquire) != gen || !enabled.load(std::memory_order_acquire)) return;
    ++spectrumCount;
    spectrumLock.beginWrite();
    for (std::uint32_t k = 0; k < kBands; ++k) {
        // Channels are averaged as power, not as decibels: one at 0 dB beside a silent one gives
        // 10 x log10(1 / 2) = -3 dB.
        vl::put(spectrumPre[k], static_cast<float>(10.0 * std::log10(power[0][k] / ch)));
        vl::put(spectrumPost[k], static_cast<float>(10.0 * std::log10(power[1][k] / ch)));
    }
    vl::put(spectrumHostTime, lastHostTime);
    vl::put(spectrumSequence, spectrumCount);
    vl::put(spectrumInvalid, invalid ? 1u : 0u);
    vl::put(spectrumGeneration, gen);
    spectrumLock.endWrite();
}

// Builds a one-channel analyzer, enabled from the start. On failure the unique_ptr frees whatever
// was already made.
VLSpectrumAnalyzer* vl_spectrum_create() noexcept {
    std::unique_ptr<VLSpectrumAnalyzer> a(new (std::nothrow) VLSpectrumAnalyzer);
    if (!a) return nullptr;
    a->fft = vl::platform::RealFFT::create(kWindow);
    a->buffers = ChannelBuffers::make(1);
    if (!a->fft || a->buffers == nullptr) return nullptr;
    for (std::uint32_t n = 0; n < kWindow; ++n) {
        a->hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / kWindow));
        // Sums the rounded float weights that bandLevels applies, so the 0 dB reference matches
        // them.
        a->hannSum += a->hann[n];
    }
    for (std::uint32_t k = 0; k < kBands; ++k) {
        const double f = kBandBase * std::pow(kBandRatio, static_cast<double>(k));
        a->frequency[k] = static_cast<float>(f);
        // Rounds inwards, to bins whose centres lie inside the band. Band 127 spans 19,463 to
        // 20,551 Hz, giving bins 1,661 to 1,753.
        std::uint32_t high = clampBin(std::floor(f * kHalfBandRatio * kWindow / kRate));
        std::uint32_t low = clampBin(std::ceil(f / kHalfBandRatio * kWindow / kRate));
        // A band between two bin centres takes the nearest one. Band 0 gives high = floor(1.75) =
        // 1 and low = ceil(1.66) = 2, so both become round(1.71) = 2.
        if (high < low) high = low = clampBin(std::round(f * kWindow / kRate));
        a->lowBin[k] = low;
        a->highBin[k] = high;
    }
    for (std::uint32_t i = 0; i < kPeakEntries; ++i) a->ringOrdinal[i] = kNoOrdinal;
    for (std::uint32_t i = 0; i < kHistoryFrames; ++i) a->slotGeneration[i] = 0;
    const vl::platform::HostTimebase tb = vl::platform::hostTimebase();
    // numer / denom is nanoseconds per tick; a zero denominator falls back to 1 ns instead of
    // dividing by zero.
    a->secondsPerTick = tb.denom == 0 ? 1e-9 : 1e-9 * tb.numer / tb.denom;
    return a.release();
}

int vl_spectrum_configure_channels(VLSpectrumAnalyzer* a, std::uint32_t channels) noexcept {
    if (a == nullptr || channels < 1 || channels > kAnalyzerMaxChannels) return -1;
    vl::platform::requireNotRealtimeWorker(__func__);
    // Both roles are held because the swap touches state of the pusher and of the analyzer.
    const vl::platform::ExclusiveRole::Scope pusher(a->history.producerRole(), __func__);
    const vl::platform::ExclusiveRole::Scope analyzer(a->history.consumerRole(), __func__);
    // Allocated before anything changes, so a failure leaves the analyzer as it was.
    ChannelBuffers* fresh = ChannelBuffers::make(channels);
    if (fresh == nullptr) return -1;
    ChannelBuffers* old = a->buffers;
    a->buffers = fresh;
    a->channels.store(channels, std::memory_order_release);
    a->history.reset();
    a->pushedFrames = 0;
    a->resets.fetch_add(1, std::memory_order_acq_rel);
    // Raised after `resets`: analyze loads the two in the opposite order, so when it sees this
    // generation it also sees the reset and restarts the spectrum count.
    a->generation.fetch_add(1, std::memory_order_acq_rel);
    a->enabled.store(true, std::memory_order_release);
    delete old;
    return 0;
}

void vl_spectrum_reset(VLSpectrumAnalyzer* a) noexcept {
    if (a == nullptr) return;
    // The analysis thread drops frames of older generations and restarts when it
    // sees the new one, so a reset never touches state that another thread owns.
    a->resets.fetch_add(1, std::memory_order_acq_rel);
    // Comes after `resets` for the same reason as in configure.
    a->generation.fetch_add(1, std::memory_order_acq_rel);
    a->enabled.store(true, std::memory_order_release);
}

void vl_spectrum_destroy(VLSpectrumAnalyzer* a) noexcept {
    if (a != nullptr) {
        // Neither push nor analyze may be running, since the delete frees the buffers they use.
        // Null is accepted.
        a->history.producerRole().requireIdle(__func__);
        a->history.consumerRole().requireIdle(__func__);
    }
    delete a;
}

void vl_spectrum_set_enabled(VLSpectrumAnalyzer* a, std::int32_t enabled) noexcept {
    if (a == nullptr) return;
    // Only a real change starts a generation; enabling an enabled analyzer keeps its published
    // results readable.
    if (a->enabled.exchange(enabled != 0, std::memory_order_acq_rel) != (enabled != 0)) {
        a->generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Stops pushes, analysis and reads until set_enabled, reset or configure turns the analyzer on
// again. The generation rises even when it was already disabled.
void vl_spectrum_invalidate(VLSpectrumAnalyzer* a) noexcept {
    if (a == nullptr) return;
    a->enabled.store(false, std::memory_order_release);
    a->generation.fetch_add(1, std::memory_order_acq_rel);
}

void vl_spectrum_push(VLSpectrumAnalyzer* a, const float* pre, const float* post, std::uint32_t frames,
                      std::uint64_t hostTime) noexcept {
    if (a == nullptr || !a->enabled.load(std::memory_order_acquire) || frames < 1 || frames > kMaxPush ||
        hostTime == 0 || pre == nullptr || post == nullptr) {
        return;
    }
    const vl::platform::ExclusiveRole::Scope pusher(a->history.producerRole(), __func__);
    // Loaded once, so the whole block carries one generation. A block overtaken by a reset keeps
    // the old number and is skipped by analyze.
    const std::uint64_t gen = a->generation.load(std::memory_order_acquire);
    const std::uint64_t ordinal = a->pushedFrames;
    // Advances before the room test, so a dropped block still uses up its ordinals: if 512 frames
    // are dropped at 1,000, the next block starts at 1,512.
    a->pushedFrames += frames;
    if (!a->history.canWrite(frames)) return;  // dropped whole: shows as an ordinal gap
    const std::uint64_t write = a->history.writeIndex();
    const std::uint32_t ch = a->buffers->channels;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint32_t slot = static_cast<std::uint32_t>((write + i) % kHistoryFrames);
        std::memcpy(a->buffers->historyPre + std::size_t{slot} * ch, pre + std::size_t{i} * ch, ch * sizeof(float));
        std::memcpy(a->buffers->historyPost + std::size_t{slot} * ch, post + std::size_t{i} * ch,
                    ch * sizeof(float));
        a->slotHostTime[slot] = hostTime;
        a->slotOrdinal[slot] = ordinal + i;
        a->slotGeneration[slot] = gen;
    }
    // Must follow the slot writes, which are plain stores that become visible to the analyzer
    // through this release.
    a->history.commitWrite(frames);
}

void vl_spectrum_analyze(VLSpectrumAnalyzer* a) noexcept {
    if (a == nullptr || !a->enabled.load(std::memory_order_acquire)) return;
    vl::platform::requireNotRealtimeWorker(__func__);
    const vl::platform::ExclusiveRole::Scope analyzer(a->history.consumerRole(), __func__);
    // One generation governs the whole call; later changes are caught by the tests before and
    // after the transforms.
    const std::uint64_t gen = a->generation.load(std::memory_order_acquire);
    if (gen != a->seenGeneration) {
        a->restart();
        a->seenGeneration = gen;
        // Disabling and enabling also restart the analysis but leave `resets` alone, so the
        // spectrum count then runs on.
        const std::uint64_t resets = a->resets.load(std::memory_order_acquire);
        if (resets != a->seenResets) {
            a->seenResets = resets;
            a->spectrumCount = 0;
        }
    }
    const std::uint64_t read = a->history.readIndex();
    const std::uint64_t write = read + a->history.readable(kHistoryFrames);
    std::uint64_t index = read;
    for (; index != write; ++index) {
        const std::uint64_t frameGeneration = a->slotGeneration[index % kHistoryFrames];
        if (frameGeneration < gen) continue;  // pushed before the restart
        if (frameGeneration > gen) break;     // the next call restarts for these
        a->analyzeFrame(index);
    }
    // Frees skipped and analyzed slots alike, but not those after the break. It comes after the
    // loop because the pusher may overwrite freed slots at once.
    a->history.commitRead(index - read);
    a->publishPeaks(gen);
    // Spares the transforms when the window is not full or the result would be refused anyway.
    if (a->windowFill == kWindow && a->generation.load(std::memory_order_acquire) == gen &&
        a->enabled.load(std::memory_order_acquire)) {
        a->publishSpectrum(gen);
    }
}

int vl_spectrum_read(const VLSpectrumAnalyzer* a, VLSpectrumSnapshot* snapshot) noexcept {
    if (a == nullptr || snapshot == nullptr || !a->enabled.load(std::memory_order_acquire)) return 0;
    for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
        std::uint64_t token = 0;
        // A failed start uses up one of the attempts, so the call stays bounded even while spectra
        // are being published.
        if (!a->spectrumLock.beginRead(token)) continue;
        const std::uint64_t gen = a->generation.load(std::memory_order_acquire);
        VLSpectrumSnapshot copy;
        copy.hostTime = vl::get(a->spectrumHostTime);
        copy.spectrumSequence = vl::get(a->spectrumSequence);
        copy.invalid = vl::get(a->spectrumInvalid);
        copy.channels = a->channels.load(std::memory_order_acquire);
        // Nothing published yet, or only under another generation: another try would not help
        // until the next analyze call, so the read ends here.
        if (copy.hostTime == 0 || vl::get(a->spectrumGeneration) != gen) return 0;
        for (std::uint32_t k = 0; k < kBands; ++k) {
            copy.frequencies[k] = a->frequency[k];
            copy.preDB[k] = vl::get(a->spectrumPre[k]);
            copy.postDB[k] = vl::get(a->spectrumPost[k]);
        }
        // The sequence check rules out a mix of two spectra; the generation and enabled checks
        // rule out a reset or disable during the copy.
        if (a->spectrumLock.endRead(token) && a->generation.load(std::memory_order_acquire) == gen &&
            a->enabled.load(std::memory_order_acquire)) {
            // Written only after all checks pass, so a failed read leaves the caller's snapshot
            // untouched.
            std::memcpy(snapshot, &copy, sizeof copy);
            return 1;
        }
    }
    return 0;
}

int vl_spectrum_read_peaks(const VLSpectrumAnalyzer* a, VLSpectrumPeaks* peaks) noexcept {
    if (a == nullptr || peaks == nullptr || !a->enabled.load(std::memory_order_acquire)) return 0;
    for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
        std::uint64_t token = 0;
        if (!a->peaksLock.beginRead(token)) continue;
        const std::uint64_t gen = a->generation.load(std::memory_order_acquire);
        VLSpectrumPeaks copy;
        copy.endHostTime = vl::get(a->peaksEndHostTime);
        copy.hopCount = vl::get(a->peaksHopCount);
        const std::uint32_t count = vl::get(a->peaksCount);
        // A zero count means no hop has completed since the restart, which is reported as no data
        // instead of an empty history.
        if (vl::get(a->peaksGeneration) != gen || copy.endHostTime == 0 || count == 0) return 0;
        copy.count = count < kPeakEntries ? count : kPeakEntries;
        copy.channels = a->channels.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < kPeakEntries; ++i) {
            // Entries past the count become 0, which sets them apart from the -1 of a missing hop.
            copy.pre[i] = i < copy.count ? vl::get(a->peaksPre[i]) : 0.0f;
            copy.post[i] = i < copy.count ? vl::get(a->peaksPost[i]) : 0.0f;
        }
        if (a->peaksLock.endRead(token) && a->generation.load(std::memory_order_acquire) == gen &&
            a->enabled.load(std::memory_order_acquire)) {
            std::memcpy(peaks, &copy, sizeof copy);
            return 1;
        }
    }
    return 0;
}
