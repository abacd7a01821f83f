// Spectral-subtraction denoiser: a 512-point transform every 256 samples with a
// square-root Hann window for analysis and synthesis, and noise learning over
// 560 windows. Also the learning and profile operations on a pipeline.
#include <cmath>
#include <cstring>

#include "native/dsp.h"
#include "native/dsp_internal.h"

namespace vl::dsp {
namespace {

DenoiseTables makeTables() {
    DenoiseTables t{};
    for (int n = 0; n < kFFTSize; ++n) {
        t.window[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kFFTSize)));
        int r = 0;
        for (int b = 0; b < kFFTStages; ++b) r |= ((n >> b) & 1) << (kFFTStages - 1 - b);
        t.bitReverse[n] = static_cast<std::uint16_t>(r);
    }
    for (int h = 1; h < kFFTSize; h *= 2) {
        for (int j = 0; j < h; ++j) {
            t.stageCos[h - 1 + j] = static_cast<float>(std::cos(M_PI * j / h));
            t.stageSin[h - 1 + j] = static_cast<float>(std::sin(M_PI * j / h));
        }
    }
    return t;
}

// In-place radix-2 transform of data already in bit-reversed order.
// sign -1 is the forward transform, +1 the inverse (unscaled).
void butterflies(float* __restrict re, float* __restrict im, const DenoiseTables& tw, float sign) {
    for (int h = 1; h < kFFTSize; h *= 2) {
        const float* wc = tw.stageCos + (h - 1);
        const float* ws = tw.stageSin + (h - 1);
        for (int i = 0; i < kFFTSize; i += 2 * h) {
            float* ar = re + i;
            float* ai = im + i;
            float* br = re + i + h;
            float* bi = im + i + h;
            for (int j = 0; j < h; ++j) {
                const float c = wc[j];
                const float s = sign * ws[j];
                const float tr = br[j] * c - bi[j] * s;
                const float ti = br[j] * s + bi[j] * c;
                br[j] = ar[j] - tr;
                bi[j] = ai[j] - ti;
                ar[j] += tr;
                ai[j] += ti;
            }
        }
    }
}

void bitReversePermute(float* re, float* im, const std::uint16_t* rev) {
    for (int n = 0; n < kFFTSize; ++n) {
        const int r = rev[n];
        if (r > n) {
            std::swap(re[n], re[r]);
            std::swap(im[n], im[r]);
        }
    }
}

inline bool finite(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

void processFrame(DenoiseState& s) {
    const DenoiseTables& t = *s.tables;
    const float* window = t.window;
    const std::uint16_t* rev = t.bitReverse;
    // Oldest sample first, windowed, placed in bit-reversed order.
    for (int n = 0; n < kFFTSize; ++n) {
        const int r = rev[n];
        s.re[r] = s.inputRing[(s.pos + static_cast<std::uint32_t>(n)) & (kFFTSize - 1)] * window[n];
        s.im[r] = 0.0f;
    }
    butterflies(s.re, s.im, t, -1.0f);

    bool bad = false;
    const bool learning = s.learnState == kVLNoiseLearningLearning && s.learnSamples >= kFFTSize;
    const float minGain2 = s.minGain * s.minGain;
    for (int k = 0; k < kBins; ++k) {
        const float xr = s.re[k];
        const float xi = s.im[k];
        const float power = xr * xr + xi * xi;
        if (!finite(xr) || !finite(xi) || !finite(power)) bad = true;
        if (learning) s.learnPowers[k] += power;
        const float noise = s.profileInstalled ? s.profilePowers[k] * s.offsetFactor : s.manualNoisePower;
        float g = 1.0f - noise / (power < 1e-30f ? 1e-30f : power);
        if (!(g >= minGain2)) g = (g != g) ? g : minGain2;
        const float smoothed = 0.8f * s.smoothedGain[k] + 0.2f * std::sqrt(g);
        s.smoothedGain[k] = smoothed;
        s.re[k] = xr * smoothed;
        s.im[k] = xi * smoothed;
        if (k >= 1 && k <= 255) {
            s.re[kFFTSize - k] *= smoothed;
            s.im[kFFTSize - k] *= smoothed;
        }
    }
    if (learning) {
        ++s.learnWindows;
        if (s.learnWindows == kVLDSPNoiseWindowCount) {
            const double m = s.sumSquares / static_cast<double>(s.learnSamples);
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

    bitReversePermute(s.re, s.im, rev);
    butterflies(s.re, s.im, t, 1.0f);
    constexpr float scale = 1.0f / kFFTSize;
    for (int n = 0; n < kFFTSize; ++n) {
        if (!finite(s.re[n]) || !finite(s.im[n])) bad = true;
        s.outputAccumulator[(s.pos + static_cast<std::uint32_t>(n)) & (kFFTSize - 1)] +=
            s.re[n] * scale * window[n];
    }
    if (bad) s.invalid = true;
}

}  // namespace

const DenoiseTables* denoiseTables() noexcept {
    static const DenoiseTables t = makeTables();
    return &t;
}

void denoiseSetThreshold(DenoiseState& s, double thresholdDB) noexcept {
    s.manualNoisePower = static_cast<float>(256.0 * std::pow(10.0, thresholdDB / 10.0));
}

void denoiseSetReduction(DenoiseState& s, double reductionDB) noexcept {
    s.minGain = static_cast<float>(std::pow(10.0, -reductionDB / 20.0));
}

void denoiseInit(DenoiseState& s, double thresholdDB, double reductionDB) noexcept {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.tables = denoiseTables();
    for (float& g : s.smoothedGain) g = 1.0f;
    s.offsetFactor = 1.0f;
    denoiseSetThreshold(s, thresholdDB);
    denoiseSetReduction(s, reductionDB);
}

void denoiseReset(DenoiseState& s) noexcept {
    std::memset(s.inputRing, 0, sizeof s.inputRing);
    std::memset(s.outputAccumulator, 0, sizeof s.outputAccumulator);
    std::memset(s.re, 0, sizeof s.re);
    std::memset(s.im, 0, sizeof s.im);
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
        if (std::fabs(x) >= 1.0f) {
            s.learnState = kVLNoiseLearningFailed;
            s.learnReason = kVLNoiseLearningReasonInvalidInput;
        } else {
            ++s.learnSamples;
            s.sumSquares += static_cast<double>(x) * static_cast<double>(x);
        }
    }
    const float out = s.outputAccumulator[s.pos];
    s.outputAccumulator[s.pos] = 0.0f;
    s.inputRing[s.pos] = x;
    s.pos = (s.pos + 1) & (kFFTSize - 1);
    if (++s.hop == kHop) {
        s.hop = 0;
        processFrame(s);
    }
    return out;
}

}  // namespace vl::dsp

namespace {

using vl::dsp::DenoiseState;

DenoiseState* slotDenoise(VLDSPPipeline* p, std::uint32_t slot) {
    if (p == nullptr || slot >= p->slotCount || p->slotKind[slot] != kVLDSPKindDenoise) return nullptr;
    const int index = p->slotBlock[slot];
    if (index < 0) return nullptr;
    return p->blocks[index].denoise;
}

std::uint32_t otherChannels(const VLDSPPipeline* p) {
    return p->channelPipelines != nullptr ? p->channels - 1 : 0;
}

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
    if (!std::isfinite(p.rmsPower) || p.rmsPower < 1e-10 || p.rmsPower > 0.1) return 0;
    bool anyPositive = false;
    for (float power : p.powers) {
        if (!std::isfinite(power) || power < 0.0f || power > 262144.0f) return 0;
        if (power > 0.0f) anyPositive = true;
    }
    return anyPositive ? 1 : 0;
}

std::int32_t VLDSPBeginNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot) noexcept {
    DenoiseState* first = slotDenoise(pipeline, slot);
    if (first == nullptr) return -1;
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
    std::memcpy(powers, first->learnPowers, sizeof powers);
    const std::uint32_t others = otherChannels(pipeline);
    for (std::uint32_t c = 0; c < others; ++c) {
        const DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        if (s == nullptr || s->learnSamples != samples || s->learnWindows != windows) return -1;
        for (int k = 0; k < vl::dsp::kBins; ++k) powers[k] += s->learnPowers[k];
        sumSquares += s->sumSquares;
        if (s->learnState == kVLNoiseLearningLearning) state = kVLNoiseLearningLearning;
        if (s->learnReason == kVLNoiseLearningReasonInvalidInput) invalid = true;
    }
    const double channels = static_cast<double>(others + 1);
    const double m = samples != 0 ? sumSquares / (channels * static_cast<double>(samples)) : 0.0;
    VLNoiseLearningStatus out{};
    out.windowCount = windows;
    out.sampleFrames = samples;
    out.rmsPower = m;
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
        std::memset(static_cast<void*>(profile), 0, sizeof *profile);
        if (out.state == kVLNoiseLearningReady) {
            profile->version = 1;
            profile->sampleRate = 48000;
            profile->fftSize = kVLDSPNoiseFFTSize;
            profile->hopSize = kVLDSPNoiseHopSize;
            profile->windowCount = kVLDSPNoiseWindowCount;
            profile->sampleFrames = samples;
            profile->rmsPower = m;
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
    if (profile != nullptr && !VLDSPNoiseProfileValid(profile)) return -1;
    const auto install = [profile](DenoiseState& s) {
        if (profile != nullptr) {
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
    if (!std::isfinite(offsetDB) || std::fabs(offsetDB) > 90.0) return -1;
    const float factor = static_cast<float>(std::pow(10.0, offsetDB / 10.0));
    for (std::uint32_t c = 0; c < otherChannels(pipeline); ++c) {
        DenoiseState* s = slotDenoise(pipeline->channelPipelines[c], slot);
        if (s == nullptr) return -1;
        s->offsetFactor = factor;
    }
    first->offsetFactor = factor;
    return 0;
}
