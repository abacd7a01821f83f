#pragma once
// The runtime configuration of one virtual microphone and its filter nodes.
//
//   vl::PipelineConfiguration config;                 // defaults (two legacy blocks)
//   config.filterNodes = std::vector<vl::FilterNode>{vl::FilterCatalogAdapter::makeNode(1)};
//   std::optional<std::string> json = vl::encodeJSON(config);  // nullopt: non-finite value
//   auto back = vl::decodeJSON<vl::PipelineConfiguration>(*json); // throws platform::JsonError
//
//   // The legacy single stored configuration ("pipeline.v1"):
//   auto loaded = vl::PipelineConfiguration::load(store);   // never fails; repairs what it reads
//   if (!config.save(store)) { /* not stored: encode or write failed */ }
//
// A configuration without filterNodes runs its legacy blocks (converted by
// FilterCatalogAdapter::nodes). Decoding checks JSON form only; the nodes are
// checked when the chain is built.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_json.h"
#include "model/noise_profile.h"
#include "model/signal_values.h"
#include "platform/key_value_store.h"
#include "platform/uuid.h"

namespace vl {

using platform::Uuid;

// Legacy single-value filter kinds.
enum class BlockKind : std::uint8_t { denoise, highPass, gain, limiter, delay };

inline constexpr std::array<BlockKind, 5> kAllBlockKinds = {BlockKind::denoise, BlockKind::highPass,
                                                             BlockKind::gain, BlockKind::limiter, BlockKind::delay};

struct ClosedRange {
    double lowerBound = 0;
    double upperBound = 0;
    bool operator==(const ClosedRange&) const = default;
};

std::optional<BlockKind> blockKindFromRawValue(std::string_view raw);  // exact, case-sensitive
const char* blockKindRawValue(BlockKind kind);
// The native filter type: denoise 3, highPass 2, gain 1, limiter 5 (peak ceiling), delay 4.
std::int32_t blockKindCatalogID(BlockKind kind);
// Read from the catalog on every call: the definition's name (else the raw
// value), and the unit, default and range of the kind's legacy value parameter
// ("", 0 and 0...0 when there is none).
std::string blockKindTitle(BlockKind kind);
std::string blockKindUnit(BlockKind kind);
double blockKindDefaultValue(BlockKind kind);
ClosedRange blockKindRange(BlockKind kind);

struct ProcessingBlock {
    BlockKind kind = BlockKind::gain;
    bool enabled = true;
    double value = 0;

    bool operator==(const ProcessingBlock&) const = default;
};

// One filter of a chain.
struct FilterNode {
    Uuid id = Uuid::random();
    std::int32_t typeID = 0;
    bool enabled = true;
    // Catalog parameter identifier to value; a missing key means the default.
    std::map<std::string, double> parameters;
    std::optional<LearnedNoiseProfile> noiseProfile;
    std::optional<LearnedNoiseReference> noiseReference;

    bool operator==(const FilterNode&) const = default;
};

struct PipelineConfiguration {
    static constexpr const char* kStoreKey = "pipeline.v1";
    static constexpr const char* kDefaultOutputName = "Stenvo Microphone";
    static constexpr std::size_t kMaximumStoredBlocks = 12;
    static constexpr std::size_t kMaximumOutputNameCharacters = 80;

    std::optional<MeasuredSourceFormat> measuredSourceFormat;
    std::optional<Uuid> outputID;
    std::string inputUID;
    std::string outputName = kDefaultOutputName;
    bool matchSource = true;
    std::optional<double> outputVolume;
    bool notifyChanges = false;
    std::optional<bool> automaticDefaultInput = false;
    std::optional<std::vector<FilterNode>> filterNodes;
    std::vector<ProcessingBlock> blocks = defaultBlocks();

    // `outputVolume`, or 1.0 when absent (not clamped).
    double effectiveOutputVolume() const { return outputVolume ? *outputVolume : 1.0; }

    // The default legacy chain: denoise (disabled) and delay (enabled), each at
    // its legacy parameter's catalog default.
    static std::vector<ProcessingBlock> defaultBlocks();

    // Reads "pipeline.v1": a missing or undecodable value gives the defaults (the
    // store is left as it is); the name is trimmed and cut to 80 characters, the
    // blocks to 12, each block value clamped to its legacy parameter's range.
    static PipelineConfiguration load(const platform::KeyValueStore& store);
    // Stores the JSON bytes under "pipeline.v1". False, and nothing stored, when
    // encoding fails (a non-finite double) or the store refuses the write.
    [[nodiscard]] bool save(platform::KeyValueStore& store) const;
};

void encode(JsonWriter& w, const ProcessingBlock& value);
void encode(JsonWriter& w, const FilterNode& value);
void encode(JsonWriter& w, const PipelineConfiguration& value);
void decode(const Json& json, ProcessingBlock& out);
void decode(const Json& json, FilterNode& out);
void decode(const Json& json, PipelineConfiguration& out);

}  // namespace vl
