// Runtime configuration and model records from arbitrary bytes: decoding either
// fails cleanly or gives a record that encodes, decodes back to the same text,
// and can be validated and fingerprinted without a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/filter_catalog.h"
#include "model/noise_learning.h"
#include "model/noise_profile_context.h"
#include "model/pipeline_configuration.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
    T value;
    try {
        value = vl::decodeJSON<T>(text);
    } catch (const vl::JsonError&) {
        return;
    }
    const auto once = vl::encodeJSON(value);
    if (!once) std::abort();  // decoded values are always writable
    const auto twice = vl::encodeJSON(vl::decodeJSON<T>(*once));
    if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<vl::LearnedNoiseProfile>(text);
    roundTrip<vl::NoiseLearningCapture>(text);
    roundTrip<vl::CaptureFailureSnapshot>(text);
    roundTrip<vl::MeasuredSourceFormat>(text);
    roundTrip<vl::PipelineConfiguration>(text);

    vl::platform::InMemoryKeyValueStore store;
    store.write(vl::PipelineConfiguration::kStoreKey,
                vl::platform::StoredValue::data(vl::platform::StoredValue::Data(data, data + size)));
    const vl::PipelineConfiguration config = vl::PipelineConfiguration::load(store);
    const auto nodes = vl::FilterCatalogAdapter::nodes(config);
    for (std::size_t i = 0; i < nodes.size() && i < 16; ++i) {
        try {
            vl::FilterCatalogAdapter::validate(nodes[i]);
        } catch (const vl::PipelineEditError&) {
        }
        vl::NoiseProfileContext::usableProfile(config.inputUID, nodes, static_cast<std::int64_t>(i),
                                               config.measuredSourceFormat);
    }
    vl::FilterCatalogAdapter::legacyBlocks(nodes);
    return 0;
}
