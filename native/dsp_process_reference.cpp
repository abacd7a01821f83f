// The plain per-sample chain: every sample of a frame through every slot of its
// channel before the next channel, frame by frame. Kept beside the
// block-at-a-time chain as the reference it is tested against.
#include "native/dsp_kernels.h"

namespace vl::dsp {
namespace {

// Runs one sample through one channel's chain. With Probed, `tap` points at
// plane 0's position for this sample and planes are `planeStep` apart.
template <bool Probed>
float runSample(VLDSPPipeline& p, float in, float* tap, std::size_t planeStep) {
    bool chainInvalid = false;
    float x = in;
    if (!finiteFloat(x)) {
        countFailure(p);
        x = 0.0f;
        chainInvalid = true;
    }
    if constexpr (Probed) *tap = x;
    for (std::uint32_t k = 0; k < p.slotCount; ++k) {
        const int index = p.slotBlock[k];
        if (index >= 0) {
            Block& b = p.blocks[index];
            // Ramps run only on the kinds that start them, so each kind advances
            // its own; likewise only kinds with recursive state can latch a
            // non-finite state, and only the denoiser reports invalid frames.
            float y;
            bool latched = false;
            switch (b.kind) {
            case kVLDSPKindGain:
                advanceGainRamp(b);
                y = x * b.gain;
                break;
            case kVLDSPKindHighPass:
            case kVLDSPKindLowPass:
                advanceFrequencyRamp(b);
                y = stateVariable(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindParametricEQ:
                y = peaking(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindDenoise:
                if (chainInvalid) denoiseFailLearning(*b.denoise);
                y = denoiseStep(*b.denoise, x);
                latched = b.denoise->invalid;
                break;
            case kVLDSPKindDelay:
                y = delayStep(b, x);
                break;
            case kVLDSPKindPeakCeiling:
                advanceGainRamp(b);
                y = ceiling(x, b.gain);
                break;
            case kVLDSPKindCompressor:
                y = compress(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindNoiseGate:
                advanceGainRamp(b);
                y = gate(b, x);
                latched = b.nonFinite != 0;
                break;
            case kVLDSPKindPolarityInvert:
                y = -x;
                break;
            default:
                y = x;
                break;
            }
            if (latched) {
                countFailure(p);
                chainInvalid = true;
            }
            if (!finiteFloat(y)) {
                countFailure(p);
                chainInvalid = true;
                y = 0.0f;
            }
            x = y;
        }
        if constexpr (Probed) tap[(k + 1) * planeStep] = x;
    }
    return x;
}

}  // namespace

void processReference(VLDSPPipeline& pipeline, const float* input, float* output, std::uint32_t frames, float* taps,
                      std::uint32_t stride) noexcept {
    const std::uint32_t channels = pipeline.channels;
    const std::size_t planeStep = static_cast<std::size_t>(stride) * channels;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::size_t base = static_cast<std::size_t>(f) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            VLDSPPipeline& p = channelPipeline(pipeline, c);
            output[base + c] = taps != nullptr ? runSample<true>(p, input[base + c], taps + base + c, planeStep)
                                               : runSample<false>(p, input[base + c], nullptr, 0);
        }
    }
}

}  // namespace vl::dsp
