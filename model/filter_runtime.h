#pragma once
// Builds the native DSP pipeline of a runtime configuration: one block per filter
// node (block i is node i, disabled nodes included), every catalog parameter
// given, 1 to 8 independent channels at 48 kHz, and learned noise profiles
// installed where they are usable.
//
//   vl::DSPPipelineHandle dsp = vl::FilterRuntimeAdapter::createProcessor(
//       config, format.channelCount, format,
//       [&](std::uint64_t bytes) { reserveAudioStorage(bytes); });  // throw to refuse
//   VLDSPProcess(dsp.get(), in, out, frames);
//   VLDSPPipeline* raw = dsp.release();   // when ownership moves on; VLDSPDestroy later
//
// The estimate callback runs once, before anything is created; whatever it
// throws is passed on unchanged and nothing exists. Other failures throw
// vl::PipelineEditError (or the node validation error). A failure after
// creation destroys the pipeline exactly once; no partial pipeline is returned.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "model/pipeline_configuration.h"
#include "model/signal_values.h"
#include "native/dsp.h"

namespace vl {

// The native DSP calls the chain builder makes. engine() is the real engine;
// tests pass a recording fake.
class DSPChainNative {
public:
    virtual ~DSPChainNative() = default;
    virtual std::int64_t estimatedBytes(const VLDSPBlockConfigV1* configs, std::uint32_t count,
                                        std::uint32_t channels, float sampleRate) = 0;
    virtual VLDSPPipeline* createChannels(const VLDSPBlockConfigV1* configs, std::uint32_t count,
                                          std::uint32_t channels, char* message, std::size_t messageSize,
                                          float sampleRate) = 0;
    virtual std::int32_t setNoiseProfile(VLDSPPipeline* pipeline, std::uint32_t slot,
                                         const VLDSPNoiseProfileV1* profile) = 0;
    virtual std::int32_t setNoiseReferenceOffset(VLDSPPipeline* pipeline, std::uint32_t slot, double offsetDB) = 0;
    virtual void destroy(VLDSPPipeline* pipeline) = 0;

    static DSPChainNative& engine();
};

// Releases a pipeline through the layer that made it.
struct DSPPipelineDeleter {
    DSPChainNative* native = nullptr;
    void operator()(VLDSPPipeline* pipeline) const noexcept;
};
using DSPPipelineHandle = std::unique_ptr<VLDSPPipeline, DSPPipelineDeleter>;

// The caller's storage reservation: called with the DSP's byte estimate before
// anything is created; returns to accept, throws to refuse.
using StorageEstimateCallback = std::function<void(std::uint64_t bytes)>;

struct FilterRuntimeAdapter {
    static constexpr std::size_t kMaximumFilters = 12;
    static constexpr float kSampleRate = 48000.0f;
    static constexpr std::size_t kMessageBytes = 512;

    static constexpr const char* kTooManyFilters = "A runtime pipeline supports at most 12 filters.";
    static constexpr const char* kUnbounded = "The independent channel DSP allocation could not be bounded.";
    static constexpr const char* kProfileRefused =
        "The saved noise profile could not be validated. Learn again or clear it.";

    // `channels` outside 1..8 fails as unbounded, before any native call.
    static DSPPipelineHandle createProcessor(const PipelineConfiguration& configuration, std::int64_t channels,
                                             const std::optional<MeasuredSourceFormat>& format,
                                             const StorageEstimateCallback& estimate,
                                             DSPChainNative& native = DSPChainNative::engine());
};

}  // namespace vl
