/*
 * Maps block kinds to stored names and catalog entries, and reads and writes the runtime
 * configuration as JSON. Titles, units, defaults and ranges come from the filter catalog, with
 * plain fallbacks when it has no entry. load decodes the stored bytes and then repairs the output
 * name and the blocks, while decode alone only checks structure. save writes the configuration as
 * it stands, without applying those repairs.
 */
#include "model/pipeline_configuration.h"

#include <algorithm>
#include <cmath>

#include "model/filter_catalog.h"
#include "platform/unicode.h"

namespace vl {

using namespace platform;

namespace {
struct KindRow {
    BlockKind kind;
    const char* raw;
    std::int32_t catalogID;
};
// blockKindRawValue and blockKindCatalogID index this table by the enum's integer value, so the
// rows must stand in the order of BlockKind and cover each kind. The names are also the "kind"
// values in stored JSON, and changing one makes older data fail to decode.
constexpr KindRow kKindRows[] = {
    {BlockKind::denoise, "denoise", 3}, {BlockKind::highPass, "highPass", 2}, {BlockKind::gain, "gain", 1},
    {BlockKind::limiter, "limiter", 5}, {BlockKind::delay, "delay", 4},
};
}  // namespace

std::optional<BlockKind> blockKindFromRawValue(std::string_view raw) {
    // Searches by exact text and returns nothing for an unknown name, unlike the reverse lookups,
    // which do no bounds check.
    for (const auto& r : kKindRows)
        if (raw == r.raw) return r.kind;
    return std::nullopt;
}

const char* blockKindRawValue(BlockKind kind) { return kKindRows[static_cast<int>(kind)].raw; }
std::int32_t blockKindCatalogID(BlockKind kind) { return kKindRows[static_cast<int>(kind)].catalogID; }

std::string blockKindTitle(BlockKind kind) {
    const auto def = FilterCatalogAdapter::definition(blockKindCatalogID(kind));
    return def ? def->name : std::string(blockKindRawValue(kind));
}

std::string blockKindUnit(BlockKind kind) {
    const auto p = FilterCatalogAdapter::legacyValueParameter(kind);
    return p ? p->unit : std::string();
}

// A kind without a value parameter gets 0, the same value load gives to its blocks.
double blockKindDefaultValue(BlockKind kind) {
    const auto p = FilterCatalogAdapter::legacyValueParameter(kind);
    return p ? p->defaultValue : 0.0;
}

ClosedRange blockKindRange(BlockKind kind) {
    const auto p = FilterCatalogAdapter::legacyValueParameter(kind);
    return p ? ClosedRange{p->minimum, p->maximum} : ClosedRange{};
}

// Denoise starts switched off and delay switched on, each at its catalog default.
std::vector<ProcessingBlock> PipelineConfiguration::defaultBlocks() {
    return {ProcessingBlock{BlockKind::denoise, false, blockKindDefaultValue(BlockKind::denoise)},
            ProcessingBlock{BlockKind::delay, true, blockKindDefaultValue(BlockKind::delay)}};
}

// ---- JSON forms

void encode(JsonWriter& w, const ProcessingBlock& v) {
    w.beginObject();
    w.field("kind", blockKindRawValue(v.kind));
    w.field("enabled", v.enabled);
    w.field("value", v.value);
    w.endObject();
}

void decode(const Json& json, ProcessingBlock& out) {
    const Json& obj = requireObjectValue(json, "ProcessingBlock");
    ProcessingBlock v;
    v.kind = requireEnum<BlockKind>(obj, "kind", blockKindFromRawValue);
    v.enabled = requireBool(obj, "enabled");
    v.value = requireDouble(obj, "value");
    out = v;
}

void encode(JsonWriter& w, const FilterNode& v) {
    w.beginObject();
    w.field("id", v.id);
    w.field("typeID", v.typeID);
    w.field("enabled", v.enabled);
    w.key("parameters").beginObject();
    for (const auto& [key, value] : v.parameters) w.field(key, value);
    w.endObject();
    // Absent profile and reference are left out instead of being written as null.
    if (v.noiseProfile) {
        w.key("noiseProfile");
        encode(w, *v.noiseProfile);
    }
    if (v.noiseReference) {
        w.key("noiseReference");
        encode(w, *v.noiseReference);
    }
    w.endObject();
}

void decode(const Json& json, FilterNode& out) {
    const Json& obj = requireObjectValue(json, "FilterNode");
    FilterNode v;
    v.id = requireUuid(obj, "id");
    v.typeID = requireI32(obj, "typeID");
    v.enabled = requireBool(obj, "enabled");
    // Keeps any parameter name as long as its value is a number; names and ranges are not compared
    // with the catalog here.
    for (const auto& [key, value] : requireObject(obj, "parameters").items())
        v.parameters[key] = asDouble(value, "parameters");
    if (const Json* p = optionalObject(obj, "noiseProfile")) {
        // Creates the profile in place and fills it. If that throws, only the local node is lost
        // and out keeps its old content.
        v.noiseProfile.emplace();
        decode(*p, *v.noiseProfile);
    }
    if (const Json* r = optionalObject(obj, "noiseReference")) {
        v.noiseReference.emplace();
        decode(*r, *v.noiseReference);
    }
    out = std::move(v);
}

void encode(JsonWriter& w, const PipelineConfiguration& v) {
    w.beginObject();
    if (v.measuredSourceFormat) {
        w.key("measuredSourceFormat");
        encode(w, *v.measuredSourceFormat);
    }
    w.optionalField("outputID", v.outputID);
    w.field("inputUID", v.inputUID);
    w.field("outputName", v.outputName);
    w.field("matchSource", v.matchSource);
    w.optionalField("outputVolume", v.outputVolume);
    w.field("notifyChanges", v.notifyChanges);
    w.optionalField("automaticDefaultInput", v.automaticDefaultInput);
    // An absent list writes no key, while an empty list writes an empty array, so the two stay
    // distinct.
    if (v.filterNodes) {
        w.key("filterNodes").beginArray();
        for (const auto& node : *v.filterNodes) encode(w, node);
        w.endArray();
    }
    w.key("blocks").beginArray();
    for (const auto& block : v.blocks) encode(w, block);
    w.endArray();
    w.endObject();
}

void decode(const Json& json, PipelineConfiguration& out) {
    const Json& obj = requireObjectValue(json, "PipelineConfiguration");
    PipelineConfiguration v;
    if (const Json* f = optionalObject(obj, "measuredSourceFormat")) {
        v.measuredSourceFormat.emplace();
        decode(*f, *v.measuredSourceFormat);
    }
    v.outputID = optionalUuid(obj, "outputID");
    v.inputUID = requireString(obj, "inputUID");
    v.outputName = requireString(obj, "outputName");
    v.matchSource = requireBool(obj, "matchSource");
    v.outputVolume = optionalDouble(obj, "outputVolume");
    v.notifyChanges = requireBool(obj, "notifyChanges");
    v.automaticDefaultInput = optionalBool(obj, "automaticDefaultInput");
    if (const Json* nodes = optionalArray(obj, "filterNodes")) {
        // Created before the loop so that an empty array still yields a present, empty list.
        v.filterNodes.emplace();
        v.filterNodes->reserve(nodes->size());
        for (const Json& n : *nodes) decode(n, v.filterNodes->emplace_back());
    }
    // Drops any blocks a new configuration starts with; otherwise the decoded ones would be
    // appended to them.
    v.blocks.clear();
    for (const Json& b : requireArray(obj, "blocks")) decode(b, v.blocks.emplace_back());
    out = std::move(v);
}

// ---- legacy store

PipelineConfiguration PipelineConfiguration::load(const KeyValueStore& store) {
    const auto data = store.readData(kStoreKey);
    if (!data) return PipelineConfiguration();
    PipelineConfiguration config;
    try {
        config = decodeJSON<PipelineConfiguration>(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {  // any decoding failure: the defaults, store untouched
        return PipelineConfiguration();
    }

    // Trims before cutting, so leading blanks do not use up the character limit. A name that is
    // empty afterwards, or that either helper cannot process, becomes the default name.
    std::optional<std::string> name = trimWhitespaceAndNewlines(config.outputName);
    if (name) name = prefixGraphemes(*name, kMaximumOutputNameCharacters);
    config.outputName = name && !name->empty() ? *name : std::string(kDefaultOutputName);

    // Keeps the first blocks and drops the rest.
    if (config.blocks.size() > kMaximumStoredBlocks) config.blocks.resize(kMaximumStoredBlocks);
    for (auto& block : config.blocks) {
        const auto p = FilterCatalogAdapter::legacyValueParameter(block.kind);
        // Non-finite values need their own branch because clamping NaN returns NaN. With a range
        // of 0 to 10, a stored 12 becomes 10 and NaN becomes the default. A kind without a value
        // parameter gets 0 either way.
        if (std::isfinite(block.value))
            block.value = p ? std::clamp(block.value, p->minimum, p->maximum) : 0.0;
        else
            block.value = p ? p->defaultValue : 0.0;
    }
    // The repaired values are only returned; the store keeps its old bytes until save is called.
    return config;
}

bool PipelineConfiguration::save(KeyValueStore& store) const {
    const auto text = encodeJSON(*this);
    // When encoding fails, nothing is written and the previously stored configuration remains.
    if (!text) return false;
    return store.write(kStoreKey, StoredValue::data(StoredValue::Data(text->begin(), text->end())));
}

}  // namespace vl
