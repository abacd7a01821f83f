// Spectral-subtraction denoiser: a 512-point transform every 256 samples with a
// square-root Hann window for analysis and synthesis, and noise learning over
// 560 windows. Also the learning and profile operations on a pipeline.
#include <cmath>
#include <cstring>

#include "native/dsp.h"
#include "native/dsp_internal.h"

namespace vl::dsp {
namespace {

// Samples enter a 512-entry ring one at a time or in spans, and each completed hop runs a frame:
// window, transform, scale every bin by a smoothed gain, transform back and overlap-add. The gain
// comes from an installed noise profile or, without one, from a flat manual level. Learning runs
// alongside on the same frames and sums the input power of each bin. The pipeline functions at the
// end start, cancel and read learning, and install profiles on one denoise slot across the
// channels, each of which has its own DenoiseState sharing one set of tables.
DenoiseTables makeTables() {
    DenoiseTables t{};
    for (int n = 0; n < kFFTSize; ++n) {
        // The window is applied twice, so its square is what overlaps. The squares at n and n +
        // 256 add up to 1, which lets two overlapping frames rebuild an unchanged signal at its
        // original level.
        t.window[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kFFTSize)));
    }
    for (int n = 0; n < kHalfSize; ++n) {
        int r = 0;
        // Moves bit b to the mirrored position, so with eight stages n = 1 gives 128 and n = 3
        // gives 192.
        for (int b = 0; b < kHalfStages; ++b) r |= ((n >> b) & 1) << (kHalfStages - 1 - b);
        t.bitReverse[n] = static_cast<std::uint8_t>(r);
    }
    for (int h = 1; h < kHalfSize; h *= 2) {
        for (int j = 0; j < h; ++j) {
            // Stage h stores its h twiddles from index h - 1, so the stages lie end to end: h = 1
            // uses entry 0, h = 2 entries 1 and 2, h = 4 entries 3 to 6.
            t.stageCos[h - 1 + j] = static_cast<float>(std::cos(M_PI * j / h));
            t.stageSin[h - 1 + j] = static_cast<float>(std::sin(M_PI * j / h));
        }
    }
    for (int k = 0; k < kBins; ++k) {
        t.splitCos[k] = static_cast<float>(std::cos(2.0 * M_PI * k / kFFTSize));
        t.splitSin[k] = static_cast<float>(std::sin(2.0 * M_PI * k / kFFTSize));
    }
    return t;
}

// In-place 256-point radix-2 transform of data already in bit-reversed order.
// sign -1 is the forward transform, +1 the inverse (unscaled).
void butterflies(float* __restrict re, float* __restrict im, const DenoiseTables& tw, float sign) {
    // The first two stages need no multiplications: twiddles 1 and -i sign.
    for (int i = 0; i < kHalfSize; i += 4) {
        // Each group of four does two stages at once: sums and differences of neighbours, then a
        // combination of the two pairs. All inputs are read into locals before the writes below
        // overwrite them.
        const float r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
        const float r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
        const float r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
        const float r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
        // (r3 + i i3) x (0 + i sign) = -sign i3 + i sign r3
        const float tr = -sign * i3, ti = sign * r3;
        re[i] = r0 + r2;
        im[i] = i0 + i2;
        re[i + 2] = r0 - r2;
        im[i + 2] = i0 - i2;
        re[i + 1] = r1 + tr;
        im[i + 1] = i1 + ti;
        re[i + 3] = r1 - tr;
        im[i + 3] = i1 - ti;
    }
    // Starts at 4 because the loop above already covered h = 1 and h = 2.
    for (int h = 4; h < kHalfSize; h *= 2) {
        const float* wc = tw.stageCos + (h - 1);
        const float* ws = tw.stageSin + (h - 1);
        for (int i = 0; i < kHalfSize; i += 2 * h) {
            float* ar = re + i;
            float* ai = im + i;
            float* br = re + i + h;
            float* bi = im + i + h;
            for (int j = 0; j < h; ++j) {
                const float c = wc[j];
                // The tables hold positive angles. The sign turns them into the conjugate twiddles
                // for the forward direction, so one table serves both.
                const float s = sign * ws[j];
                const float tr = br[j] * c - bi[j] * s;
                const float ti = br[j] * s + bi[j] * c;
                // The b half is written first because it needs the old a value, which the
                // additions below replace.
                br[j] = ar[j] - tr;
                bi[j] = ai[j] - ti;
                ar[j] += tr;
                ai[j] += ti;
            }
        }
    }
}

// Infinity and NaN are the floats whose exponent bits are all ones. Returning 0 or 1 lets callers
// OR the results over a whole loop without branching.
inline std::uint32_t nonFiniteBit(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
}

// Forward transform of the windowed frame (oldest sample first) into bins 0..256.
void forwardTransform(DenoiseState& s, const DenoiseTables& t) {
    // The 512 real samples are packed as 256 complex ones, even samples in re and odd samples in
    // im, so a half-size transform is enough. Each pair goes straight to its bit-reversed slot, as
    // butterflies expects.
    for (int n = 0; n < kHalfSize; ++n) {
        const int r = t.bitReverse[n];
        // pos has already moved past the newest sample, so it points at the oldest one and the
        // frame is read from there around the ring.
        const std::uint32_t at = s.pos + 2 * static_cast<std::uint32_t>(n);
        s.re[r] = s.inputRing[at & (kFFTSize - 1)] * t.window[2 * n];
        s.im[r] = s.inputRing[(at + 1) & (kFFTSize - 1)] * t.window[2 * n + 1];
    }
    butterflies(s.re, s.im, t, -1.0f);
    // X[k] = E[k] + e^(-2 pi i k / 512) O[k], with E and O the transforms of the
    // even and odd samples recovered from Z[k] and conj(Z[256 - k]).
    auto split = [&s, &t](int k, int a, int b) {
        const float ar = s.re[a], ai = s.im[a];
        const float br = s.re[b], bi = -s.im[b];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        // This is the difference divided by 2i, which swaps the real and imaginary parts and
        // negates one of them.
        const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
        const float c = t.splitCos[k], sn = t.splitSin[k];
        s.spectrumRe[k] = er + c * or_ + sn * oi;
        s.spectrumIm[k] = ei + c * oi - sn * or_;
    };
    // Bins 0 and 256 both pair Z[0] with itself; the bins between pair k with
    // 256 - k, a loop that vectorises.
    split(0, 0, 0);
    for (int k = 1; k < kHalfSize; ++k) split(k, k, kHalfSize - k);
    // With Z[0] paired with itself, E is re[0] and O is im[0]. Bin 0 becomes their sum and bin 256
    // their difference, because the twiddle at 256 is -1.
    split(kHalfSize, 0, 0);
}

// Inverse transform of bins 0..256 (the rest mirrored), scaled by 1/512, and
// overlap-added through the synthesis window. Returns 1 on a non-finite value.
std::uint32_t inverseTransform(DenoiseState& s, const DenoiseTables& t) {
    // Z in natural order first (a loop that vectorises), then into bit-reversed order.
    float zr[kHalfSize], zi[kHalfSize];
    for (int k = 0; k < kHalfSize; ++k) {
        const float xr = s.spectrumRe[k], xi = s.spectrumIm[k];
        const float yr = s.spectrumRe[kHalfSize - k], yi = -s.spectrumIm[kHalfSize - k];
        // The halves used in the forward split are left out here. That factor of 2 and the factor
        // of 256 from the unscaled butterflies make up the 512 that scale removes.
        const float er = xr + yr, ei = xi + yi;
        const float dr = xr - yr, di = xi - yi;
        const float c = t.splitCos[k], sn = t.splitSin[k];
        // O = (X[k] - conj X[256 - k]) e^(+2 pi i k / 512); Z = E + i O
        const float or_ = dr * c - di * sn, oi = dr * sn + di * c;
        zr[k] = er - oi;
        zi[k] = ei + or_;
    }
    for (int k = 0; k < kHalfSize; ++k) {
        const int r = t.bitReverse[k];
        s.re[r] = zr[k];
        s.im[r] = zi[k];
    }
    butterflies(s.re, s.im, t, 1.0f);
    constexpr float scale = 1.0f / kFFTSize;
    std::uint32_t bad = 0;
    // Checked after the butterflies, where a bad bin has already spread into the samples. The
    // frame is still added to the accumulator; the caller acts on the returned flag.
    for (int n = 0; n < kHalfSize; ++n) bad |= nonFiniteBit(s.re[n]) | nonFiniteBit(s.im[n]);
    // Sample n of the frame lands at pos + n of the accumulator, wrapping at its
    // end; pos is even (frames fall on hop boundaries), so the wrap falls between
    // two pairs and each piece is a plain loop.
    auto add = [&s, &t](int n, std::uint32_t at) {
        // Adds to what the previous frame left in this slot. Slots are zeroed as they are read
        // out, so old output does not build up.
        s.outputAccumulator[at] += s.re[n] * scale * t.window[2 * n];
        s.outputAccumulator[at + 1] += s.im[n] * scale * t.window[2 * n + 1];
    };
    const std::uint32_t pos = s.pos;
    if (pos % 2 == 0) {
        // Counts the pairs that fit before the end of the accumulator. At pos 256 it is 128, so
        // pairs 0 to 127 fill 256 to 511 and the rest go to 0 to 255; at pos 0 it is 256 and the
        // second loop does nothing.
        const int wrap = static_cast<int>((kFFTSize - pos) / 2);
        for (int n = 0; n < wrap; ++n) add(n, pos + 2 * static_cast<std::uint32_t>(n));
        for (int n = wrap; n < kHalfSize; ++n) add(n, pos + 2 * static_cast<std::uint32_t>(n) - kFFTSize);
    } else {
        // For an odd pos a pair can straddle the end, so each index is masked separately.
        for (int n = 0; n < kHalfSize; ++n) {
            const std::uint32_t at = pos + 2 * static_cast<std::uint32_t>(n);
            s.outputAccumulator[at & (kFFTSize - 1)] += s.re[n] * scale * t.window[2 * n];
            s.outputAccumulator[(at + 1) & (kFFTSize - 1)] += s.im[n] * scale * t.window[2 * n + 1];
        }
    }
    return bad;
}

void processFrame(DenoiseState& s) {
    const DenoiseTables& t = *s.tables;
    forwardTransform(s, t);

    std::uint32_t bad = 0;
    for (int k = 0; k < kBins; ++k) {
        const float xr = s.spectrumRe[k];
        const float xi = s.spectrumIm[k];
        const float power = xr * xr + xi * xi;
        // Kept from before any gain is applied, so learning measures the incoming noise and not
        // the already reduced signal.
        s.power[k] = power;
        bad |= nonFiniteBit(xr) | nonFiniteBit(xi) | nonFiniteBit(power);
    }
    // Waits for 512 learned samples so that the frame holds no audio from before learning began.
    // Started on a hop boundary, 560 windows then take 512 + 559 x 256 = 143616 samples.
    const bool learning = s.learnState == kVLNoiseLearningLearning && s.learnSamples >= kFFTSize;
    if (learning) {
        for (int k = 0; k < kBins; ++k) s.learnPowers[k] += s.power[k];
    }
    const float minGain2 = s.minGain * s.minGain;
    const float manual = s.manualNoisePower;
    const float factor = s.offsetFactor;
    auto applyGain = [&s, minGain2](int k, float noise) {
        const float power = s.power[k];
        // The power floor avoids a division by zero in a silent bin. With noise present the
        // quotient becomes huge and g falls to the lower limit below.
        float g = 1.0f - noise / (power < 1e-30f ? 1e-30f : power);
        // g is still a power ratio here, so it is limited by the squared minimum gain; the square
        // root comes afterwards.
        g = g < minGain2 ? minGain2 : g;
        // Each frame closes a fifth of the gap to the new gain, which softens jumps between
        // frames. For a bin with four times the noise power, g is 0.75 and its root 0.866, so a
        // gain of 1 moves to about 0.973.
        const float smoothed = 0.8f * s.smoothedGain[k] + 0.2f * std::sqrt(g);
        s.smoothedGain[k] = smoothed;
        s.spectrumRe[k] *= smoothed;
        s.spectrumIm[k] *= smoothed;
    };
    // One loop per noise source, so that each vectorises.
    if (s.profileInstalled) {
        // The reference offset scales only the learned profile. The manual level in the other
        // branch is used as it is.
        for (int k = 0; k < kBins; ++k) applyGain(k, s.profilePowers[k] * factor);
    } else {
        for (int k = 0; k < kBins; ++k) applyGain(k, manual);
    }
    if (learning) {
        ++s.learnWindows;
        if (s.learnWindows == kVLDSPNoiseWindowCount) {
            // Mean square of the samples seen since learning began. The accepted range runs from
            // 1e-10 to 0.1, which is -100 to -10 dB relative to a mean square of 1.
            const double m = s.sumSquares / static_cast<double>(s.learnSamples);
            // The finiteness test is needed separately, since a NaN mean would fail every
            // comparison and end up reported as silent.
            if (!std::isfinite(m) || m > 0.1) {
                s.learnState = kVLNoiseLearningFailed;
                s.learnReason = kVLNoiseLearningReasonInvalidInput;
            } else if (m >= 1e-10) {
                s.learnState = kVLNoiseLearningReady;
            } else {
                s.learnState = kVLNoiseLearningFailed;
                s.learnReason = kVLNoiseLearningReasonSilent;
            }
        }
    }
    bad |= inverseTransform(s, t);
    // The flag is only ever set here, so one bad frame stays visible after later good ones;
    // denoiseReset and denoiseInit clear it.
    if (bad != 0) s.invalid = true;
}

}  // namespace

const DenoiseTables* denoiseTables() noexcept {
    // Built on the first call and shared from then on. C++ guarantees that this initialisation
    // happens once even if several threads arrive together, but the first caller pays for it.
    static const DenoiseTables t = makeTables();
    return &t;
}

void denoiseSetThreshold(DenoiseState& s, double thresholdDB) noexcept {
    // White noise of a given mean square has that value times the sum of the squared window, 256,
    // as its expected power in a bin. At -50 dB this gives 256 x 0.00001 = 0.00256.
    s.manualNoisePower = static_cast<float>(256.0 * std::pow(10.0, thresholdDB / 10.0));
}

void denoiseSetReduction(DenoiseState& s, double reductionDB) noexcept {
    // An amplitude gain, hence the 20: a reduction of 12 dB gives about 0.251. At 0 dB the minimum
    // is 1, so the spectrum settles at full gain whatever the noise estimate.
    s.minGain = static_cast<float>(std::pow(10.0, -reductionDB / 20.0));
}

void denoiseInit(DenoiseState& s, double thresholdDB, double reductionDB) noexcept {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.tables = denoiseTables();
    for (float& g : s.smoothedGain) g = 1.0f;
    // The memset left this at zero, which would cancel any installed profile, so it must be set to
    // 1.
    s.offsetFactor = 1.0f;
    denoiseSetThreshold(s, thresholdDB);
    denoiseSetReduction(s, reductionDB);
}

// Drops the audio history and any learning but keeps the configuration: the tables, threshold,
// reduction, offset and installed profile survive. Gains restart at 1, so the filter opens fully
// and then adapts.
void denoiseReset(DenoiseState& s) noexcept {
    std::memset(s.inputRing, 0, sizeof s.inputRing);
    std::memset(s.outputAccumulator, 0, sizeof s.outputAccumulator);
    std::memset(s.re, 0, sizeof s.re);
    std::memset(s.im, 0, sizeof s.im);
    std::memset(s.spectrumRe, 0, sizeof s.spectrumRe);
    std::memset(s.spectrumIm, 0, sizeof s.spectrumIm);
    std::memset(s.power, 0, sizeof s.power);
    std::memset(s.learnPowers, 0, sizeof s.learnPowers);
    for (float& g : s.smoothedGain) g = 1.0f;
    s.pos = 0;
    s.hop = 0;
    s.invalid = false;
    s.sumSquares = 0.0;
    s.learnState = kVLNoiseLearningIdle;
    s.learnWindows = 0;
    s.learnSamples = 0;
    s.learnReason = kVLNoiseLearningReasonNone;
}

float denoiseStep(DenoiseState& s, float x) noexcept {
    if (s.learnState == kVLNoiseLearningLearning) {
        // A sample at or beyond full scale ends learning, while the audio path below carries on. A
        // NaN passes this comparison but turns sumSquares into NaN, which the mean check in
        // processFrame rejects.
        if (std::fabs(x) >= 1.0f) {
            s.learnState = kVLNoiseLearningFailed;
            s.learnReason = kVLNoiseLearningReasonInvalidInput;
        } else {
            ++s.learnSamples;
            s.sumSquares += static_cast<double>(x) * static_cast<double>(x);
        }
    }
    // The slot is read and cleared before the next frame can add to it. A sample written at this
    // position comes out when pos returns here 512 steps later, after both frames containing it
    // have been added.
    const float out = s.outputAccumulator[s.pos];
    s.outputAccumulator[s.pos] = 0.0f;
    s.inputRing[s.pos] = x;
    // Must advance before processFrame, which takes pos as the oldest sample of the frame.
    s.pos = (s.pos + 1) & (kFFTSize - 1);
    if (++s.hop == kHop) {
        s.hop = 0;
        processFrame(s);
    }
    return out;
}

// Does the work of repeated denoiseStep calls in place. The caller must keep hop + count within
// one hop: the frame test below is an equality, so overshooting would skip the frame.
void denoiseSpan(DenoiseState& s, float* x, std::uint32_t count) noexcept {
    if (s.learnState == kVLNoiseLearningLearning) {
        // Runs before the audio loop, which overwrites x with output. Stopping at the first
        // full-scale sample leaves the same counts as the single-sample path.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (std::fabs(x[i]) >= 1.0f) {
                s.learnState = kVLNoiseLearningFailed;
                s.learnReason = kVLNoiseLearningReasonInvalidInput;
                break;
            }
            ++s.learnSamples;
            s.sumSquares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        }
    }
    // The span ends at or before the next frame boundary, and the ring positions
    // of a hop never wrap (512 is two hops), so both buffers are contiguous here.
    float* out = s.outputAccumulator + s.pos;
    float* ring = s.inputRing + s.pos;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float v = x[i];
        x[i] = out[i];
        out[i] = 0.0f;
        ring[i] = v;
    }
    s.pos = (s.pos + count) & (kFFTSize - 1);
    s.hop += count;
    if (s.hop == kHop) {
        s.hop = 0;
        processFrame(s);
    }
}

}  // namespace vl::dsp

namespace {

using vl::dsp::DenoiseState;

// Gives null for a null pipeline, a slot out of range, a slot of another kind or a negative block
// index, so callers need just one check.
DenoiseState* slotDenoise(VLDSPPipeline* p, std::uint32_t slot) {
    if (p == nullptr || slot >= p->slotCount || p->slotKind[slot] != kVLDSPKindDenoise) return nullptr;
    const int index = p->slotBlock[slot];
    if (index < 0) return nullptr;
    return p->blocks[index].denoise;
}

// The pipeline passed in handles one channel itself, and channelPipelines holds the remaining
// ones. A stereo pipeline with that array gives 1, and one without it gives 0.
std::uint32_t otherChannels(const VLDSPPipeline* p) {
    return p->channelPipelines != nullptr ? p->channels - 1 : 0;
}

// Clears the totals but leaves the ring, the position and the gains alone, so learning can start
// in the middle of playback without disturbing the output.
void beginLearning(DenoiseState& s) {
    s.sumSquares = 0.0;
    std::memset(s.learnPowers, 0, sizeof s.learnPowers);
    s.learnReason = kVLNoiseLearningReasonNone;
    s.learnWindows = 0;
    s.learnSamples = 0;
    s.learnState = kVLNoiseLearningLearning;
}

void cancelLearning(DenoiseState& s) {
    s.sumSquares = 0.0;
    std::memset(s.learnPowers, 0, sizeof s.learnPowers);
    s.learnState = kVLNoiseLearningIdle;
    s.learnWindows = 0;
    s.learnSamples = 0;
    s.learnReason = kVLNoiseLearningReasonNone;
}

}  // namespace

std::int32_t VLDSPNoiseProfileValid(const VLDSPNoiseProfileV1* profile) noexcept {
    if (profile == nullptr) return 0;
    const VLDSPNoiseProfileV1& p = *profile;
    if (p.version != 1 || p.sampleRate != 48000 || p.fftSize != kVLDSPNoiseFFTSize ||
        p.hopSize != kVLDSPNoiseHopSize || p.windowCount != kVLDSPNoiseWindowCount) {
        return 0;
    }
    if (p.sampleFrames < kVLDSPNoiseMinSampleFrames || p.sampleFrames > kVLDSPNoiseMaxSampleFrames) return 0;
    // The same power range that processFrame accepts when learning ends.
    if (!std::isfinite(p.rmsPower) || p.rmsPower < 1e-10 || p.rmsPower > 0.1) return 0;
    bool anyPositive = false;
    for (float power : p.powers) {
        if (!std::isfinite(power) || power < 0.0f || power > 262144.0f) return 0;
        if (power > 0.0f) anyPositive = true;
    }
    // A profile of zeros in every bin is refused, as it would subtract nothing.
    return anyPositive ? 1 : 0;
}

std::int32_t VLDSPBeginNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot) noexcept {
    DenoiseState* first = slotDenoise(pipeline, slot);
    if (first == nullptr) return -1;
    // The channels are started together so that their sample and window counts stay equal, which
    // VLDSPReadNoiseLearning requires before it will combine them.
    for (std::uint32_t c = 0; c < otherChannels(pipeline); ++c) {
        DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        if (s == nullptr) return -1;
        beginLearning(*s);
    }
    beginLearning(*first);
    return 0;
}

void VLDSPCancelNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot) noexcept {
    if (pipeline == nullptr) return;
    for (std::uint32_t c = 0; c < otherChannels(pipeline); ++c) {
        // Channels without a denoiser in this slot are skipped, so cancelling is harmless when
        // nothing is being learned.
        if (DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot)) cancelLearning(*s);
    }
    if (DenoiseState* s = slotDenoise(pipeline, slot)) cancelLearning(*s);
}

std::int32_t VLDSPReadNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot, VLNoiseLearningStatus* status,
                                    VLDSPNoiseProfileV1* profile) noexcept {
    const DenoiseState* first = slotDenoise(pipeline, slot);
    if (first == nullptr || status == nullptr) return -1;
    std::uint32_t state = first->learnState;
    const std::uint32_t windows = first->learnWindows;
    const std::uint32_t samples = first->learnSamples;
    bool invalid = first->learnReason == kVLNoiseLearningReasonInvalidInput;
    double sumSquares = first->sumSquares;
    double powers[vl::dsp::kBins];
    // The totals are merged in a local copy, so reading leaves the learning state untouched and
    // can be repeated while it runs.
    std::memcpy(powers, first->learnPowers, sizeof powers);
    const std::uint32_t others = otherChannels(pipeline);
    for (std::uint32_t c = 0; c < others; ++c) {
        const DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        // Totals taken over different stretches of audio cannot be averaged, so differing counts
        // return -1 with status and profile unwritten.
        if (s == nullptr || s->learnSamples != samples || s->learnWindows != windows) return -1;
        for (int k = 0; k < vl::dsp::kBins; ++k) powers[k] += s->learnPowers[k];
        sumSquares += s->sumSquares;
        if (s->learnState == kVLNoiseLearningLearning) state = kVLNoiseLearningLearning;
        if (s->learnReason == kVLNoiseLearningReasonInvalidInput) invalid = true;
    }
    const double channels = static_cast<double>(others + 1);
    // Pools the channels into one mean. Before the first sample it reports 0 and avoids dividing
    // by zero.
    const double m = samples != 0 ? sumSquares / (channels * static_cast<double>(samples)) : 0.0;
    VLNoiseLearningStatus out{};
    out.windowCount = windows;
    out.sampleFrames = samples;
    out.rmsPower = m;
    // Until the last window is in, the channels' own state is passed on. After that the verdict is
    // made again from the pooled mean, so one silent channel beside one with a mean of 0.0002
    // gives 0.0001 and counts as ready.
    if (windows != kVLDSPNoiseWindowCount) {
        out.state = state;
        out.reason = invalid ? kVLNoiseLearningReasonInvalidInput : kVLNoiseLearningReasonNone;
    } else if (invalid) {
        out.state = kVLNoiseLearningFailed;
        out.reason = kVLNoiseLearningReasonInvalidInput;
    } else if (m < 1e-10) {
        out.state = kVLNoiseLearningFailed;
        out.reason = kVLNoiseLearningReasonSilent;
    } else {
        out.state = kVLNoiseLearningReady;
        out.reason = kVLNoiseLearningReasonNone;
    }
    *status = out;
    if (profile != nullptr) {
        // Zeroed even when learning is not ready, so the caller never keeps stale data, and
        // VLDSPNoiseProfileValid rejects the result.
        std::memset(static_cast<void*>(profile), 0, sizeof *profile);
        if (out.state == kVLNoiseLearningReady) {
            profile->version = 1;
            profile->sampleRate = 48000;
            profile->fftSize = kVLDSPNoiseFFTSize;
            profile->hopSize = kVLDSPNoiseHopSize;
            profile->windowCount = kVLDSPNoiseWindowCount;
            profile->sampleFrames = samples;
            profile->rmsPower = m;
            // Turns summed powers into an average per window and channel: with two channels the
            // divisor is 2 x 560 = 1120.
            const double divisor = channels * kVLDSPNoiseWindowCount;
            for (int k = 0; k < vl::dsp::kBins; ++k) profile->powers[k] = static_cast<float>(powers[k] / divisor);
        }
    }
    return 0;
}

std::int32_t VLDSPSetNoiseProfile(VLDSPPipeline* pipeline, std::uint32_t slot,
                                  const VLDSPNoiseProfileV1* profile) noexcept {
    DenoiseState* first = slotDenoise(pipeline, slot);
    if (first == nullptr) return -1;
    // Checked before any channel is changed. A null profile is allowed and means going back to the
    // manual noise level.
    if (profile != nullptr && !VLDSPNoiseProfileValid(profile)) return -1;
    const auto install = [profile](DenoiseState& s) {
        if (profile != nullptr) {
            // The powers are copied, so the caller's profile need not outlive the call. Smoothed
            // gains are kept, so the output eases towards the new reduction over several frames.
            std::memcpy(s.profilePowers, profile->powers, sizeof s.profilePowers);
            s.profileInstalled = true;
        } else {
            s.profileInstalled = false;
        }
    };
    for (std::uint32_t c = 0; c < otherChannels(pipeline); ++c) {
        DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        if (s == nullptr) return -1;
        install(*s);
    }
    install(*first);
    return 0;
}

std::int32_t VLDSPSetNoiseReferenceOffset(VLDSPPipeline* pipeline, std::uint32_t slot, double offsetDB) noexcept {
    DenoiseState* first = slotDenoise(pipeline, slot);
    if (first == nullptr) return -1;
    // NaN needs the explicit finiteness test because it would slip through the range comparison.
    if (!std::isfinite(offsetDB) || std::fabs(offsetDB) > 90.0) return -1;
    // A power ratio, since it multiplies bin powers: 10 dB makes the assumed noise ten times
    // stronger and -10 dB a tenth. It is stored even without a profile and takes effect once one
    // is installed.
    const float factor = static_cast<float>(std::pow(10.0, offsetDB / 10.0));
    for (std::uint32_t c = 0; c < otherChannels(pipeline); ++c) {
        DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        if (s == nullptr) return -1;
        s->offsetFactor = factor;
    }
    first->offsetFactor = factor;
    return 0;
}
