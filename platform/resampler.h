#pragma once
// Sample-rate conversion engine (libsoxr, single-threaded, interleaved 32-bit
// float), set up for low latency: a 20-bit minimum-phase filter with its passband
// to 0.88 of the lower Nyquist and 256-point transforms, which holds back under
// 3 ms of audio at 44.1..192 kHz and keeps noise and images 130 dB down. The
// engine keeps its filter history across calls, so
// consecutive calls form one continuous stream. Its output is aligned with its
// input (output frame k shows the input at time k / outputRate) and so lags in
// count: pendingOutputFrames() is what it still owes for the input it consumed.
// The engine delivers its output in bursts, so that figure varies between calls.
//
// process() does not allocate once the engine has seen the block sizes it will
// be given (libsoxr grows its internal buffers on first use), and takes no lock.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/os_status.h"

namespace vl::platform {

// The engine's libsoxr settings, named so that measurements can set up libsoxr alike.
struct ResamplerSettings {
    unsigned long recipe;         // soxr_quality_spec recipe: quality | phase
    double passbandEnd;           // of the lower Nyquist
    unsigned log2DftSize;         // smallest and large transform sizes alike
};
// SOXR_HQ | SOXR_MINIMUM_PHASE (0x04 | 0x30); checked against soxr.h where it is included.
inline constexpr ResamplerSettings kResamplerSettings{0x04u | 0x30u, 0.88, 8};

class ResamplerEngine {
public:
    // Rates must be positive and finite, channels 1..64. On failure returns null and
    // sets *status (when given) to kAudioUnsupportedFormatError for bad arguments or
    // kAudioUnspecifiedError when the engine could not be made.
    static std::unique_ptr<ResamplerEngine> create(double inputRate, double outputRate, std::uint32_t channels,
                                                   OSStatus* status) noexcept;
    ~ResamplerEngine();
    ResamplerEngine(const ResamplerEngine&) = delete;
    ResamplerEngine& operator=(const ResamplerEngine&) = delete;

    // Takes up to inputFrames frames and writes up to outputCapacity frames. Input
    // the engine has no room for (see inputLimit) is left unconsumed. Returns 0 or
    // kAudioUnspecifiedError, after which the engine is unusable.
    OSStatus process(const float* input, std::size_t inputFrames, std::size_t* consumed, float* output,
                     std::size_t outputCapacity, std::size_t* produced) noexcept;
    // The most input one call takes when it may write outputCapacity frames.
    std::size_t inputLimit(std::size_t outputCapacity) const noexcept;
    double pendingOutputFrames() const noexcept;
    std::uint32_t channels() const noexcept { return channels_; }

private:
    struct State;
    ResamplerEngine(State* state, std::uint32_t channels, double ratio) noexcept
        : state_(state), channels_(channels), ratio_(ratio) {}
    State* state_;
    std::uint32_t channels_;
    double ratio_;  // input rate / output rate
};

}  // namespace vl::platform
