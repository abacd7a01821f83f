#pragma once
// Internal layout of DSP pipelines, blocks and denoise states, shared by the
// creation, processing and denoise sources. Not part of the public interface.
#include <cstdint>

#include "native/dsp.h"

namespace vl::dsp {

constexpr double kSampleRate = 48000.0;
constexpr int kFFTSize = 512;
constexpr int kHop = 256;
constexpr int kBins = 257;

// The 512-point transform of a real frame is computed as a 256-point complex
// radix-2 transform of the even and odd samples packed as real and imaginary
// parts, followed by a split step (and the reverse for the inverse).
constexpr int kHalfSize = kFFTSize / 2;
constexpr int kHalfStages = 8;

// Window, twiddle and bit-reversal tables shared by every denoise state; built
// once on a creating thread and read-only afterwards.
struct DenoiseTables {
    float window[kFFTSize];
    // Twiddles per stage of the 256-point transform: the stage of half-size h
    // starts at h - 1 and holds cos and sin of pi j / h for j < h.
    float stageCos[kHalfSize - 1];
    float stageSin[kHalfSize - 1];
    // cos and sin of 2 pi k / 512 for the split step, k = 0..256.
    float splitCos[kBins];
    float splitSin[kBins];
    std::uint8_t bitReverse[kHalfSize];
};
const DenoiseTables* denoiseTables() noexcept;

struct DenoiseState {
    const DenoiseTables* tables;
    float inputRing[kFFTSize];
    float outputAccumulator[kFFTSize];
    float smoothedGain[kBins];
    float re[kHalfSize];  // packed transform buffer, real parts
    float im[kHalfSize];  // packed transform buffer, imaginary parts
    float spectrumRe[kBins];  // bins 0..256 of the frame's spectrum
    float spectrumIm[kBins];
    float power[kBins];
    float profilePowers[kBins];
    double learnPowers[kBins];
    double sumSquares;
    std::uint32_t pos;
    std::uint32_t hop;
    float manualNoisePower;
    float minGain;
    float offsetFactor;
    std::uint32_t learnState;
    std::uint32_t learnWindows;
    std::uint32_t learnSamples;
    std::uint32_t learnReason;
    bool profileInstalled;
    bool invalid;
};

void denoiseInit(DenoiseState& state, double thresholdDB, double reductionDB) noexcept;
void denoiseReset(DenoiseState& state) noexcept;
// One sample in, one sample out, 512 samples of delay.
float denoiseStep(DenoiseState& state, float x) noexcept;
// `count` steps in place, as many denoiseStep calls would make them; count must
// not pass the next frame boundary (kHop - hop).
void denoiseSpan(DenoiseState& state, float* x, std::uint32_t count) noexcept;
void denoiseSetThreshold(DenoiseState& state, double thresholdDB) noexcept;
void denoiseSetReduction(DenoiseState& state, double reductionDB) noexcept;
// Learning fails with the invalid-input reason (a non-finite value upstream).
inline void denoiseFailLearning(DenoiseState& state) noexcept {
    if (state.learnState == kVLNoiseLearningLearning) {
        state.learnState = kVLNoiseLearningFailed;
        state.learnReason = kVLNoiseLearningReasonInvalidInput;
    }
}

// Fields used on every sample come first, then each kind's own state.
struct Block {
    std::int32_t kind;
    float gain;  // gain, ceiling or the gate's closed gain
    std::int32_t gainRamp;  // samples left of the gain ramp
    std::int32_t gRamp;  // samples left of the frequency ramp
    std::int32_t dynRamp;  // samples left of the dynamics ramp
    std::int32_t nonFinite;  // a state value became non-finite
    DenoiseState* denoise;
    float* delayLine;
    std::uint32_t delayLength;
    std::uint32_t delayIndex;
    // gain ramp
    double gainCurrent, gainTarget, gainStep;
    // state-variable filter
    double ic1, ic2, k1, k2, k3, g, gTarget, gStep;
    // peaking filter
    double b0, b1, b2, a1, a2, s1, s2;
    // dynamics
    double envelope, attackCoeff, releaseCoeff;
    double thresholdDB, slope, makeup;
    double thresholdLinear;  // 10^(thresholdDB / 20) while no ramp runs
    double thresholdTarget, slopeTarget, makeupTarget;
    double thresholdStep, slopeStep, makeupStep;
    // gate
    double openLevel, closeLevel, gateGain;
    std::int32_t holdSamples;
    std::int32_t holdCounter;
    std::int32_t open;
};

struct SlotValues {
    double primaryPending, primaryApplied;
    double reductionPending, reductionApplied;
    double dynamicsPending[6];
    double dynamicsApplied[6];
};

}  // namespace vl::dsp

struct VLDSPPipeline {
    std::uint32_t slotCount;
    std::uint32_t blockCount;
    std::uint32_t latencyFrames;
    std::uint32_t channels;
    std::uint64_t integrityFailures;
    vl::dsp::Block* blocks;
    VLDSPPipeline** channelPipelines;  // channels 1..N-1, on channel 0's pipeline only
    std::int8_t slotKind[kVLDSPMaxBlocks];
    std::int8_t slotBlock[kVLDSPMaxBlocks];  // -1 for a disabled slot
    std::uint8_t slotLive[kVLDSPMaxBlocks];
    vl::dsp::SlotValues slotValues[kVLDSPMaxBlocks];
};

namespace vl::dsp {

// Heap bytes charged per channel by the estimate; the real structures must fit.
constexpr std::int64_t kPipelineBytes = 2312;
constexpr std::int64_t kBlockBytes = 344;
constexpr std::int64_t kDenoiseBytes = 20552;
static_assert(sizeof(VLDSPPipeline) <= kPipelineBytes);
static_assert(sizeof(Block) <= kBlockBytes);
static_assert(sizeof(DenoiseState) <= kDenoiseBytes);

}  // namespace vl::dsp
