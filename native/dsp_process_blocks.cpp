// The DSP chain a block at a time. A run of up to kRun frames is taken apart
// into one lane per channel, and each slot then processes the whole run: lane
// by lane for most kinds, and for the recursive filters (state-variable,
// peaking, compressor, gate) all lanes together sample by sample, so that the
// channels' independent recursions overlap instead of each waiting on its own
// previous sample. Every block keeps its state, its ramps and its arithmetic
// per sample exactly as the per-sample reference chain does
// (dsp_process_reference.cpp), so the output is the same.
//
// Threads: the worker thread only.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "native/dsp_kernels.h"

namespace vl::dsp {
namespace {

constexpr std::uint32_t kRun = 128;

// One channel's samples of one run on their way down the chain, with the
// samples at which the chain has seen invalid input (a non-finite value, a
// latched block or a non-finite block output). A short run is padded with
// zeros to kRun, so that the stateless kinds and the finiteness scan run loops
// of fixed length (which the compiler vectorises); the padding stays finite and
// is never stored.
struct Lane {
    float x[kRun];
    std::uint8_t invalid[kRun];
    bool anyInvalid;
};

struct Lanes {
    Lane lane[kVLDSPMaxChannels];
    VLDSPPipeline* pipeline[kVLDSPMaxChannels];
    std::uint32_t channels;
    std::uint32_t n;
    Block& block(std::uint32_t c, int index) { return pipeline[c]->blocks[index]; }
};

inline void markInvalid(VLDSPPipeline& p, Lane& r, std::uint32_t i) {
    countFailure(p);
    r.invalid[i] = 1;
    r.anyInvalid = true;
}

// A block whose state became non-finite counts once for every sample from then on.
inline void countLatched(VLDSPPipeline& p, Lane& r, std::int32_t nonFinite, std::uint32_t i) {
    if (nonFinite != 0) markInvalid(p, r, i);
}

// The guard of a recursive state value (as guardState) on a local copy of the
// block's non-finite flag, so that the state stays in registers. Tested on the
// magnitude without branches: |v| <= DBL_MAX fails exactly for infinities and NaN.
inline double guard(std::int32_t& nonFinite, double v) {
    const double m = std::fabs(v);
    nonFinite |= !(m <= DBL_MAX) ? 1 : 0;
    return m < 1e-25 ? 0.0 : v;
}

// ---------------------------------------------------------------- one lane

// Gain and peak ceiling: per sample while the gain ramp runs, then the rest of
// the run with the gain fixed.
template <typename Apply>
inline void runGainKind(Block& b, Lane& r, std::uint32_t n, Apply apply) {
    std::uint32_t i = 0;
    for (; i < n && b.gainRamp != 0; ++i) {
        advanceGainRamp(b);
        r.x[i] = apply(r.x[i], b.gain);
    }
    const float g = b.gain;
    if (i == 0) {
        for (std::uint32_t j = 0; j < kRun; ++j) r.x[j] = apply(r.x[j], g);
    } else {
        for (; i < n; ++i) r.x[i] = apply(r.x[i], g);
    }
}

// The denoiser a frame's hop at a time. Samples where the chain saw invalid
// input (which fail its learning) and a denoiser already invalid (which counts on
// every sample) take the per-sample step.
inline void runDenoise(VLDSPPipeline& p, Block& b, Lane& r, std::uint32_t n) {
    DenoiseState& d = *b.denoise;
    std::uint32_t i = 0;
    while (i < n) {
        const std::uint32_t span = std::min<std::uint32_t>(n - i, kHop - d.hop);
        bool plain = d.invalid;
        if (r.anyInvalid) {
            for (std::uint32_t j = i; j < i + span; ++j) plain = plain || r.invalid[j] != 0;
        }
        if (plain) {
            for (std::uint32_t j = i; j < i + span; ++j) {
                if (r.invalid[j] != 0) denoiseFailLearning(d);
                r.x[j] = denoiseStep(d, r.x[j]);
                if (d.invalid) markInvalid(p, r, j);
            }
        } else {
            denoiseSpan(d, r.x + i, span);
            // A frame found invalid at the span's last step counts on that sample.
            if (d.invalid) markInvalid(p, r, i + span - 1);
        }
        i += span;
    }
}

void runLane(VLDSPPipeline& p, Block& b, Lane& r, std::uint32_t n) {
    switch (b.kind) {
    case kVLDSPKindGain:
        runGainKind(b, r, n, [](float x, float g) { return x * g; });
        break;
    case kVLDSPKindDenoise:
        runDenoise(p, b, r, n);
        break;
    case kVLDSPKindDelay:
        if (b.delayLength != 0) {
            for (std::uint32_t i = 0; i < n; ++i) r.x[i] = delayStep(b, r.x[i]);
        }
        break;
    case kVLDSPKindPeakCeiling:
        runGainKind(b, r, n, [](float x, float c) { return ceiling(x, c); });
        break;
    case kVLDSPKindPolarityInvert:
        for (std::uint32_t i = 0; i < kRun; ++i) r.x[i] = -r.x[i];
        break;
    default:
        break;
    }
}

// A non-finite block output counts and becomes 0. The scan is branch-free; the
// repair runs only when something was found.
void checkOutput(VLDSPPipeline& p, Lane& r, std::uint32_t n) {
    std::uint32_t bad = 0;
    for (std::uint32_t i = 0; i < kRun; ++i) bad |= finiteFloat(r.x[i]) ? 0u : 1u;
    if (bad == 0) return;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!finiteFloat(r.x[i])) {
            markInvalid(p, r, i);
            r.x[i] = 0.0f;
        }
    }
}

// ---------------------------------------------------------------- recursive kinds
//
// Each holds one block's state in locals: ramp() runs the block's own per-sample
// step while one of its ramps lasts and returns where it ended; load(), step()
// and store() then carry the arithmetic of the per-sample step without ramps.

struct StateVariableLane {
    double k1, k2, k3, ic1, ic2;
    std::int32_t nonFinite;
    bool lowPass;

    static std::uint32_t ramp(VLDSPPipeline& p, Block& b, Lane& r, std::uint32_t n) {
        std::uint32_t i = 0;
        for (; i < n && b.gRamp != 0; ++i) {
            advanceFrequencyRamp(b);
            r.x[i] = stateVariable(b, r.x[i]);
            countLatched(p, r, b.nonFinite, i);
        }
        return i;
    }
    void load(const Block& b) {
        k1 = b.k1;
        k2 = b.k2;
        k3 = b.k3;
        ic1 = b.ic1;
        ic2 = b.ic2;
        nonFinite = b.nonFinite;
        lowPass = b.kind == kVLDSPKindLowPass;
    }
    void store(Block& b) const {
        b.ic1 = ic1;
        b.ic2 = ic2;
        b.nonFinite = nonFinite;
    }
    float step(float x) {
        const double xd = x;
        const double d = xd - ic2;
        const double band = k1 * ic1 + k2 * d;
        const double low = ic2 + k2 * ic1 + k3 * d;
        ic1 = guard(nonFinite, 2.0 * band - ic1);
        ic2 = guard(nonFinite, 2.0 * low - ic2);
        return lowPass ? static_cast<float>(low) : static_cast<float>(xd - M_SQRT2 * band - low);
    }
};

struct PeakingLane {
    double b0, b1, b2, a1, a2, s1, s2;
    std::int32_t nonFinite;

    static std::uint32_t ramp(VLDSPPipeline&, Block&, Lane&, std::uint32_t) { return 0; }
    void load(const Block& b) {
        b0 = b.b0;
        b1 = b.b1;
        b2 = b.b2;
        a1 = b.a1;
        a2 = b.a2;
        s1 = b.s1;
        s2 = b.s2;
        nonFinite = b.nonFinite;
    }
    void store(Block& b) const {
        b.s1 = s1;
        b.s2 = s2;
        b.nonFinite = nonFinite;
    }
    float step(float x) {
        const double xd = x;
        const double out = b0 * xd + s1;
        s1 = guard(nonFinite, b1 * xd - a1 * out + s2);
        s2 = guard(nonFinite, b2 * xd - a2 * out);
        return static_cast<float>(out);
    }
};

struct CompressorLane {
    double attack, release, thresholdLinear, thresholdLog, slope, makeup, envelope;
    std::int32_t nonFinite;

    static std::uint32_t ramp(VLDSPPipeline& p, Block& b, Lane& r, std::uint32_t n) {
        std::uint32_t i = 0;
        for (; i < n && b.dynRamp != 0; ++i) {
            r.x[i] = compress(b, r.x[i]);
            countLatched(p, r, b.nonFinite, i);
        }
        return i;
    }
    void load(const Block& b) {
        constexpr double kLn10Over20 = 0.11512925464970228;  // ln(10) / 20, as compress()
        attack = b.attackCoeff;
        release = b.releaseCoeff;
        thresholdLinear = b.thresholdLinear;
        thresholdLog = b.thresholdDB * kLn10Over20;
        slope = b.slope;
        makeup = b.makeup;
        envelope = b.envelope;
        nonFinite = b.nonFinite;
    }
    void store(Block& b) const {
        b.envelope = envelope;
        b.nonFinite = nonFinite;
    }
    float step(float xf) {
        const double x = xf;
        const double a = std::fabs(x);
        const double coeff = a > envelope ? attack : release;
        envelope = guard(nonFinite, coeff * envelope + (1.0 - coeff) * a);
        double reduction = 1.0;
        if (!(envelope <= thresholdLinear)) {
            const double e = envelope > 1e-30 ? envelope : 1e-30;
            const double excess = static_cast<double>(std::log(static_cast<float>(e))) - thresholdLog;
            if (excess > 0.0) reduction = std::exp(static_cast<float>(-excess * slope));
        }
        return static_cast<float>(reduction * x * makeup);
    }
};

struct GateLane {
    double openLevel, closeLevel, closed, attack, release, gain;
    std::int32_t holdSamples, holdCounter, open, nonFinite;

    static std::uint32_t ramp(VLDSPPipeline& p, Block& b, Lane& r, std::uint32_t n) {
        std::uint32_t i = 0;
        for (; i < n && b.gainRamp != 0; ++i) {
            advanceGainRamp(b);
            r.x[i] = gate(b, r.x[i]);
            countLatched(p, r, b.nonFinite, i);
        }
        return i;
    }
    void load(const Block& b) {
        openLevel = b.openLevel;
        closeLevel = b.closeLevel;
        closed = b.gain;
        attack = b.attackCoeff;
        release = b.releaseCoeff;
        gain = b.gateGain;
        holdSamples = b.holdSamples;
        holdCounter = b.holdCounter;
        open = b.open;
        nonFinite = b.nonFinite;
    }
    void store(Block& b) const {
        b.gateGain = gain;
        b.holdCounter = holdCounter;
        b.open = open;
        b.nonFinite = nonFinite;
    }
    float step(float xf) {
        const double x = xf;
        const double a = std::fabs(x);
        double target;
        if (a >= openLevel) {
            open = 1;
            holdCounter = holdSamples;
            target = 1.0;
        } else if (!open) {
            target = closed;
        } else if (a >= closeLevel) {
            holdCounter = holdSamples;
            target = 1.0;
        } else if (holdCounter > 0) {
            --holdCounter;
            target = 1.0;
        } else {
            open = 0;
            target = closed;
        }
        const double coeff = target > gain ? attack : release;
        gain = guard(nonFinite, coeff * gain + (1.0 - coeff) * target);
        return static_cast<float>(gain * x);
    }
};

// Runs lanes `group[0..Count)` of a recursive slot together from sample
// `start`. With the count known here, the lanes' states are kept in registers as
// far as they fit.
template <typename State, std::uint32_t Count>
void interleaveFixed(Lanes& l, int index, const std::uint32_t* group, std::uint32_t start) {
    State s[Count];
    for (std::uint32_t j = 0; j < Count; ++j) s[j].load(l.block(group[j], index));
    for (std::uint32_t i = start; i < l.n; ++i) {
        for (std::uint32_t j = 0; j < Count; ++j) {
            Lane& r = l.lane[group[j]];
            r.x[i] = s[j].step(r.x[i]);
            if (s[j].nonFinite != 0) markInvalid(*l.pipeline[group[j]], r, i);
        }
    }
    for (std::uint32_t j = 0; j < Count; ++j) s[j].store(l.block(group[j], index));
}

// The same for any number of lanes.
template <typename State>
void interleave(Lanes& l, int index, const std::uint32_t* group, std::uint32_t count, std::uint32_t start) {
    if (count == 1) return interleaveFixed<State, 1>(l, index, group, start);
    if (count == 2) return interleaveFixed<State, 2>(l, index, group, start);
    if (count == 4) return interleaveFixed<State, 4>(l, index, group, start);
    if (count == 8) return interleaveFixed<State, 8>(l, index, group, start);
    State s[kVLDSPMaxChannels];
    for (std::uint32_t j = 0; j < count; ++j) s[j].load(l.block(group[j], index));
    for (std::uint32_t i = start; i < l.n; ++i) {
        for (std::uint32_t j = 0; j < count; ++j) {
            Lane& r = l.lane[group[j]];
            r.x[i] = s[j].step(r.x[i]);
            if (s[j].nonFinite != 0) markInvalid(*l.pipeline[group[j]], r, i);
        }
    }
    for (std::uint32_t j = 0; j < count; ++j) s[j].store(l.block(group[j], index));
}

// A recursive slot: each lane's ramps first, then the lanes whose ramps ended at
// the same sample (all of them, in the usual case) together.
template <typename State>
void runRecursive(Lanes& l, int index) {
    std::uint32_t start[kVLDSPMaxChannels];
    bool pending[kVLDSPMaxChannels];
    for (std::uint32_t c = 0; c < l.channels; ++c) {
        start[c] = State::ramp(*l.pipeline[c], l.block(c, index), l.lane[c], l.n);
        pending[c] = start[c] < l.n;
    }
    for (std::uint32_t c = 0; c < l.channels; ++c) {
        if (!pending[c]) continue;
        std::uint32_t group[kVLDSPMaxChannels];
        std::uint32_t count = 0;
        for (std::uint32_t d = c; d < l.channels; ++d) {
            if (pending[d] && start[d] == start[c]) {
                group[count++] = d;
                pending[d] = false;
            }
        }
        interleave<State>(l, index, group, count, start[c]);
    }
}

void runSlot(Lanes& l, int index) {
    switch (l.block(0, index).kind) {
    case kVLDSPKindHighPass:
    case kVLDSPKindLowPass:
        runRecursive<StateVariableLane>(l, index);
        break;
    case kVLDSPKindParametricEQ:
        runRecursive<PeakingLane>(l, index);
        break;
    case kVLDSPKindCompressor:
        runRecursive<CompressorLane>(l, index);
        break;
    case kVLDSPKindNoiseGate:
        runRecursive<GateLane>(l, index);
        break;
    case kVLDSPKindDelay:
    case kVLDSPKindPeakCeiling:
    case kVLDSPKindPolarityInvert:
    case kVLDSPKindBypass:
        // Finite samples in give finite samples out: nothing to check.
        for (std::uint32_t c = 0; c < l.channels; ++c) runLane(*l.pipeline[c], l.block(c, index), l.lane[c], l.n);
        return;
    default:
        for (std::uint32_t c = 0; c < l.channels; ++c) runLane(*l.pipeline[c], l.block(c, index), l.lane[c], l.n);
        break;
    }
    for (std::uint32_t c = 0; c < l.channels; ++c) checkOutput(*l.pipeline[c], l.lane[c], l.n);
}

// Reads one channel's samples of a run from the interleaved input (a
// non-finite one counts, becomes 0 and marks the chain invalid there).
void loadLane(VLDSPPipeline& p, const float* input, std::uint32_t channels, std::uint32_t n, Lane& r) {
    r.anyInvalid = false;
    for (std::uint32_t i = n; i < kRun; ++i) r.x[i] = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = input[static_cast<std::size_t>(i) * channels];
        const bool ok = finiteFloat(v);
        r.x[i] = ok ? v : 0.0f;
        r.invalid[i] = ok ? 0 : 1;
        if (!ok) {
            countFailure(p);
            r.anyInvalid = true;
        }
    }
}

// Writes the lanes back as interleaved frames, in address order; with the
// channel count known here the inner loop unrolls.
template <std::uint32_t Channels>
void storeLanesFixed(const Lanes& l, float* out) {
    for (std::uint32_t i = 0; i < l.n; ++i)
        for (std::uint32_t c = 0; c < Channels; ++c) out[static_cast<std::size_t>(i) * Channels + c] = l.lane[c].x[i];
}

void storeLanes(const Lanes& l, float* out) {
    switch (l.channels) {
    case 1:
        return storeLanesFixed<1>(l, out);
    case 2:
        return storeLanesFixed<2>(l, out);
    case 4:
        return storeLanesFixed<4>(l, out);
    case 8:
        return storeLanesFixed<8>(l, out);
    default:
        for (std::uint32_t i = 0; i < l.n; ++i)
            for (std::uint32_t c = 0; c < l.channels; ++c)
                out[static_cast<std::size_t>(i) * l.channels + c] = l.lane[c].x[i];
    }
}

}  // namespace

void processBlocks(VLDSPPipeline& pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                   std::uint32_t stride) noexcept {
    Lanes l;
    l.channels = pipeline.channels;
    for (std::uint32_t c = 0; c < l.channels; ++c) l.pipeline[c] = &channelPipeline(pipeline, c);
    const std::uint32_t channels = l.channels;
    const std::size_t planeStep = static_cast<std::size_t>(stride) * channels;
    // Input and output may be the same buffer: every channel of a run is read
    // before any of it is written back.
    for (std::uint32_t f = 0; f < frames; f += kRun) {
        l.n = std::min(kRun, frames - f);
        const std::size_t base = static_cast<std::size_t>(f) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) loadLane(*l.pipeline[c], input + base + c, channels, l.n, l.lane[c]);
        auto writeTaps = [&](std::size_t plane) { storeLanes(l, taps + plane * planeStep + base); };
        if (taps != nullptr) writeTaps(0);
        // Every channel pipeline has the same slots (channel 0's pipeline holds them).
        for (std::uint32_t k = 0; k < pipeline.slotCount; ++k) {
            const int index = pipeline.slotBlock[k];
            if (index >= 0) runSlot(l, index);
            if (taps != nullptr) writeTaps(k + 1);
        }
        storeLanes(l, output + base);
    }
}

}  // namespace vl::dsp
