/*
 * Converts sample rates through one libsoxr stream per engine. create() checks the arguments,
 * configures libsoxr and hands the State to the engine, which owns it until destruction. process()
 * then moves audio through that stream, whose history carries over between calls, so an engine
 * serves one continuous signal.
 */
#include "platform/resampler.h"

#include <soxr.h>

#include <cmath>
#include <new>

namespace vl::platform {

// The header spells the recipe as numbers because it does not include soxr.h; this stops the build
// if they differ.
static_assert(kResamplerSettings.recipe == (SOXR_HQ | SOXR_MINIMUM_PHASE));

struct ResamplerEngine::State {
    soxr_t soxr = nullptr;
};

std::unique_ptr<ResamplerEngine> ResamplerEngine::create(double inputRate, double outputRate, std::uint32_t channels,
                                                         OSStatus* status) noexcept {
    // Status is set to the error of the coming stage, so each early return already carries the
    // right code; success overwrites it last.
    if (status != nullptr) *status = kAudioUnsupportedFormatError;
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || !(inputRate > 0) || !(outputRate > 0) ||
        channels < 1 || channels > 64) {
        return nullptr;
    }
    if (status != nullptr) *status = kAudioUnspecifiedError;
    auto* state = new (std::nothrow) State;
    if (state == nullptr) return nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(kResamplerSettings.recipe, 0);
    quality.passband_end = kResamplerSettings.passbandEnd;
    // One thread: the caller's own. libsoxr would otherwise be free to fan out.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // Small transforms: libsoxr holds back a transform's worth of input, and the
    // default sizes (up to 2^17) would hold back about 20 ms.
    runtime.log2_min_dft_size = kResamplerSettings.log2DftSize;
    // Both sizes are base-2 logarithms: 8 means 256 points.
    runtime.log2_large_dft_size = kResamplerSettings.log2DftSize;
    soxr_error_t error = nullptr;
    state->soxr = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
    if (state->soxr == nullptr || error != nullptr) {
        if (state->soxr != nullptr) soxr_delete(state->soxr);
        delete state;
        return nullptr;
    }
    // Until the engine exists the State belongs to this function, hence the manual cleanup below.
    std::unique_ptr<ResamplerEngine> engine(new (std::nothrow)
                                                ResamplerEngine(state, channels, inputRate / outputRate));
    if (!engine) {
        soxr_delete(state->soxr);
        delete state;
        return nullptr;
    }
    if (status != nullptr) *status = kAudioNoError;
    return engine;
}

ResamplerEngine::~ResamplerEngine() {
    soxr_delete(state_->soxr);
    delete state_;
}

OSStatus ResamplerEngine::process(const float* input, std::size_t inputFrames, std::size_t* consumed,
                                  float* output, std::size_t outputCapacity, std::size_t* produced) noexcept {
    std::size_t idone = 0, odone = 0;
    // A null input asks libsoxr to flush; never do that by accident.
    if (input == nullptr) inputFrames = 0;
    // With no input, a valid pointer and a zero count let libsoxr hand out pending output without
    // ending the stream.
    static const float kNothing = 0.0f;
    const soxr_error_t error = soxr_process(state_->soxr, input != nullptr ? input : &kNothing, inputFrames,
                                            &idone, output, outputCapacity, &odone);
    if (consumed != nullptr) *consumed = idone;
    if (produced != nullptr) *produced = odone;
    return error == nullptr ? kAudioNoError : kAudioUnspecifiedError;
}

std::size_t ResamplerEngine::inputLimit(std::size_t outputCapacity) const noexcept {
    // Rounded up: at 44100 to 48000 the ratio is 0.91875, so 481 output frames allow 442 input
    // frames.
    return static_cast<std::size_t>(std::ceil(static_cast<double>(outputCapacity) * ratio_));
}

double ResamplerEngine::pendingOutputFrames() const noexcept { return soxr_delay(state_->soxr); }

}  // namespace vl::platform
