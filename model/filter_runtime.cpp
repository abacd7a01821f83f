/*
 * Turns a configuration's filter nodes into native block records, has the engine build a pipeline
 * from them, then installs learned noise profiles. The order matters: nodes are validated and the
 * size estimate is offered to the caller before creation, and profiles need an existing pipeline
 * to go into. Native calls go through a DSPChainNative, and the returned handle remembers which
 * one made it, so release goes back to the same layer. A node's index is also its native slot
 * number, which ties the profile step to the records built earlier.
 */
#include "model/filter_runtime.h"

#include <cstring>
#include <string>
#include <vector>

#include "model/filter_catalog.h"
#include "model/noise_profile_context.h"

namespace vl {

namespace {

class EngineDSP final : public DSPChainNative {
public:
    std::int64_t estimatedBytes(const VLDSPBlockConfigV1* configs, std::uint32_t count, std::uint32_t channels,
                                float sampleRate) override {
        return VLDSPEstimatedBytesV1(configs, count, channels, sampleRate);
    }
    VLDSPPipeline* createChannels(const VLDSPBlockConfigV1* configs, std::uint32_t count, std::uint32_t channels,
                                  char* message, std::size_t messageSize, float sampleRate) override {
        return VLDSPCreateChannelsV1(configs, count, channels, message, messageSize, sampleRate);
    }
    std::int32_t setNoiseProfile(VLDSPPipeline* pipeline, std::uint32_t slot,
                                 const VLDSPNoiseProfileV1* profile) override {
        return VLDSPSetNoiseProfile(pipeline, slot, profile);
    }
    std::int32_t setNoiseReferenceOffset(VLDSPPipeline* pipeline, std::uint32_t slot, double offsetDB) override {
        return VLDSPSetNoiseReferenceOffset(pipeline, slot, offsetDB);
    }
    void destroy(VLDSPPipeline* pipeline) override { VLDSPDestroy(pipeline); }
};

}  // namespace

// Built on first use and shared by all callers; it holds no state of its own and only forwards to
// the C functions.
DSPChainNative& DSPChainNative::engine() {
    static EngineDSP instance;
    return instance;
}

void DSPPipelineDeleter::operator()(VLDSPPipeline* pipeline) const noexcept {
    if (pipeline && native) native->destroy(pipeline);
}

DSPPipelineHandle FilterRuntimeAdapter::createProcessor(const PipelineConfiguration& configuration,
                                                        std::int64_t channels,
                                                        const std::optional<MeasuredSourceFormat>& format,
                                                        const StorageEstimateCallback& estimate,
                                                        DSPChainNative& native) {
    const std::vector<FilterNode> nodes = FilterCatalogAdapter::nodes(configuration);
    if (nodes.size() > kMaximumFilters) throw PipelineEditError(kTooManyFilters);

    // Parameter arrays live until creation returns; the engine keeps no pointer into them.
    std::vector<std::vector<VLDSPParameterValue>> parameterArrays;
    std::vector<VLDSPBlockConfigV1> configs;
    parameterArrays.reserve(nodes.size());
    configs.reserve(nodes.size());
    // The first invalid node throws here, before any native call that takes the chain, so nothing
    // needs undoing.
    for (const FilterNode& node : nodes) {
        FilterCatalogAdapter::validate(node);
        const auto def = FilterCatalogAdapter::definition(node.typeID);
        if (!def) throw PipelineEditError("Unknown filter type " + std::to_string(node.typeID) + ".");
        const std::size_t n = def->parameters.size();
        // A filter without parameters still gets one zeroed element, so data() points at real
        // storage while the count passed below stays 0.
        auto& values = parameterArrays.emplace_back(n == 0 ? 1 : n, VLDSPParameterValue{0, 0.0});
        for (std::size_t j = 0; j < n; ++j) {
            const auto& p = def->parameters[j];
            const auto it = node.parameters.find(p.identifier);
            values[j] = VLDSPParameterValue{p.id, it != node.parameters.end() ? it->second : p.defaultValue};
        }
        configs.push_back(VLDSPBlockConfigV1{1, node.typeID, node.enabled ? 1 : 0, static_cast<std::uint32_t>(n),
                                             values.data()});
    }

    char message[kMessageBytes];
    std::memset(message, 0, sizeof message);

    // A count the engine cannot take is refused here rather than narrowed to 32 bits.
    if (channels < 1 || channels > static_cast<std::int64_t>(kVLDSPMaxChannels)) throw PipelineEditError(kUnbounded);
    // Both narrowings are exact: the channel count has just been range-checked and there are at
    // most 12 blocks.
    const auto channelCount = static_cast<std::uint32_t>(channels);
    const auto blockCount = static_cast<std::uint32_t>(configs.size());
    const VLDSPBlockConfigV1* configPointer = configs.empty() ? nullptr : configs.data();

    const std::int64_t bytes = native.estimatedBytes(configPointer, blockCount, channelCount, kSampleRate);
    // Must come before the cast to unsigned, where -1 would turn into 18446744073709551615 bytes.
    if (bytes < 0) throw PipelineEditError(kUnbounded);
    if (estimate) estimate(static_cast<std::uint64_t>(bytes));

    // The deleter keeps a pointer to the layer, not a copy, so that object must outlive the
    // handle.
    DSPPipelineHandle handle(
        native.createChannels(configPointer, blockCount, channelCount, message, sizeof message, kSampleRate),
        DSPPipelineDeleter{&native});
    if (!handle) {
        // Forces a terminator so that reading the text stays inside the buffer even if the engine
        // filled it. As the buffer was zeroed first, an engine that writes nothing yields an empty
        // message.
        message[sizeof message - 1] = '\0';
        throw PipelineEditError(detail::textFromNative(message));
    }

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const FilterNode& node = nodes[i];
        // Skipped nodes still count in i, so a denoise node that follows two other filters is
        // addressed as slot 2, even if those are disabled.
        if (!node.enabled || node.typeID != FilterCatalogAdapter::kDenoiseTypeID) continue;
        const auto profile = NoiseProfileContext::usableProfile(configuration.inputUID, nodes,
                                                                static_cast<std::int64_t>(i), format);
        // Having no usable profile is not an error; the pipeline is still returned, just without
        // one for this slot.
        if (!profile) continue;
        const VLDSPNoiseProfileV1 record = profile->cValue();
        const double offset = node.noiseReference ? node.noiseReference->offsetDB : 0.0;
        const auto slot = static_cast<std::uint32_t>(i);
        // The profile goes in before its offset, which is 0 when the node has no reference. A
        // nonzero result from either call is a refusal, and the offset is not sent after a refused
        // profile.
        if (native.setNoiseProfile(handle.get(), slot, &record) != 0 ||
            native.setNoiseReferenceOffset(handle.get(), slot, offset) != 0) {
            handle.reset();  // destroyed here, once
            throw PipelineEditError(kProfileRefused);
        }
    }
    return handle;
}

}  // namespace vl
