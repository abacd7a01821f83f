/*
 * Turns the whole library into one run of JSON bytes and back, refusing bytes that break the
 * stored format's rules. The free encode and decode handle the form alone; the members encoded and
 * decode add the size limit, and decode also the version, count and identity checks. load hands
 * the store's bytes to decode. save runs encoded, then decode on the result, then the write, so
 * the order keeps bytes that load would refuse out of the store. adapting builds a library from
 * the older single configuration without these checks, which then apply when it is saved.
 */
#include "model/pipeline_library.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "model/filter_catalog.h"

namespace vl {

using namespace platform;

namespace {

// id picks the identity to compare, so the same list can be tested by its own ids or by those of a
// nested record. Stops at the first repeat; an empty list has none.
template <class T, class Id>
bool hasDuplicate(const std::vector<T>& items, Id id) {
    std::set<Uuid> seen;
    for (const T& item : items)
        if (!seen.insert(id(item)).second) return true;
    return false;
}

// The limits are inclusive: 12 filters pass and 13 do not, and a coordinate may be exactly 0 or
// 4000.
bool exceedsPipelineLimits(const PipelineDocument& p) {
    using L = PipelineLibrary;
    if (p.positions) {
        if (p.positions->size() > L::maxPositions) return true;
        for (const auto& [key, pos] : *p.positions) {
            // isfinite is needed for NaN, which both comparisons would let through.
            for (double c : {pos.x, pos.y})
                if (!std::isfinite(c) || c < 0 || c > L::maxCanvasCoordinate) return true;
        }
    }
    if (p.inputIDs.size() > L::maxInputReferences) return true;
    if (p.filters.size() > L::maxFilters) return true;
    if (p.connections.size() > L::maxConnections) return true;
    for (const FilterNode& f : p.filters)
        if (f.parameters.size() > L::maxFilterParameters) return true;
    return false;
}

// Works in one direction only: each key must name an input, a filter or the output of this
// pipeline, but a node without a position is fine. Keys are compared as text with Uuid::string(),
// so a different letter case counts as unknown.
bool hasUnknownCanvasKey(const PipelineDocument& p) {
    if (!p.positions) return false;
    std::set<std::string> nodes;
    for (const Uuid& id : p.inputIDs) nodes.insert(id.string());
    for (const FilterNode& f : p.filters) nodes.insert(f.id.string());
    nodes.insert(p.output.id.string());
    for (const auto& [key, pos] : *p.positions)
        if (!nodes.count(key)) return true;
    return false;
}

Uuid fixedID(const char* prefix, std::size_t index) {
    char text[40];
    // The prefix must be the first 24 characters of a UUID, its last hyphen included. Twelve
    // padded digits complete the 36, so index 7 ends in 000000000007; the modulo keeps the number
    // from growing past twelve digits. The unchecked dereference below relies on this.
    std::snprintf(text, sizeof text, "%s%012zu", prefix, index % 1000000000000u);
    return *Uuid::parse(text);
}

}  // namespace

void encode(JsonWriter& w, const PipelineLibrary& v) {
    w.beginObject();
    w.field("version", v.version);
    w.key("inputs").beginArray();
    for (const ConfiguredInput& i : v.inputs) encode(w, i);
    w.endArray();
    w.key("pipelines").beginArray();
    for (const PipelineDocument& p : v.pipelines) encode(w, p);
    w.endArray();
    w.field("selectedPipelineID", v.selectedPipelineID);
    w.key("presets").beginArray();
    for (const FilterPreset& p : v.presets) encode(w, p);
    w.endArray();
    w.field("automaticDefaultInput", v.automaticDefaultInput);
    w.field("notifyChanges", v.notifyChanges);
    w.endObject();
}

void decode(const Json& json, PipelineLibrary& out) {
    const Json& obj = requireObjectValue(json, "PipelineLibrary");
    PipelineLibrary v;
    v.version = requireI64(obj, "version");
    for (const Json& i : requireArray(obj, "inputs")) decode(i, v.inputs.emplace_back());
    for (const Json& p : requireArray(obj, "pipelines")) decode(p, v.pipelines.emplace_back());
    v.selectedPipelineID = requireUuid(obj, "selectedPipelineID");
    for (const Json& p : requireArray(obj, "presets")) decode(p, v.presets.emplace_back());
    v.automaticDefaultInput = requireBool(obj, "automaticDefaultInput");
    v.notifyChanges = requireBool(obj, "notifyChanges");
    out = std::move(v);
}

Bytes PipelineLibrary::encoded() const {
    JsonWriter w;
    vl::encode(w, *this);
    std::optional<std::string> text = w.finish();
    // The writer reports an unwritable value only here, at the end, not at the field that held it.
    if (!text) throw JsonError("The pipeline library holds a value that cannot be written as JSON.");
    if (text->size() > kMaximumEncodedBytes) throw PipelineEditError(kTooLargeMessage);
    return Bytes(text->begin(), text->end());
}

PipelineLibrary PipelineLibrary::decode(std::span<const std::uint8_t> bytes) {
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PipelineLibrary PipelineLibrary::decode(std::string_view text) {
    // Refuse oversize input before any parsing.
    if (text.size() > kMaximumEncodedBytes) throw PipelineEditError(kTooLargeMessage);

    PipelineLibrary lib;
    // The vl:: is required: inside this class a plain decode finds the static members and hides
    // the free function.
    vl::decode(parseJson(text), lib);

    // Comes before the limits, so a library of another version is reported as such and not as one
    // that exceeds them.
    if (lib.version != currentVersion) throw PipelineEditError(kVersionMessage);

    // An empty pipeline list counts as a limit error, since a selected pipeline must exist. Inputs
    // and presets may be empty.
    if (lib.inputs.size() > maxInputs || lib.pipelines.empty() || lib.pipelines.size() > maxPipelines ||
        lib.presets.size() > maxPresets)
        throw PipelineEditError(kLimitsMessage);
    for (const PipelineDocument& p : lib.pipelines)
        if (exceedsPipelineLimits(p)) throw PipelineEditError(kLimitsMessage);

    const auto byID = [](const auto& x) { return x.id; };
    bool selectedFound = false;
    for (const PipelineDocument& p : lib.pipelines) selectedFound = selectedFound || p.id == lib.selectedPipelineID;
    // Output ids must differ across all pipelines, not just within one. Each list is tested apart,
    // so an input and a preset may share an id.
    if (hasDuplicate(lib.inputs, byID) || hasDuplicate(lib.pipelines, byID) ||
        hasDuplicate(lib.pipelines, [](const PipelineDocument& p) { return p.output.id; }) || !selectedFound ||
        hasDuplicate(lib.presets, byID))
        throw PipelineEditError(kIdentitiesMessage);

    for (const PipelineDocument& p : lib.pipelines)
        if (hasUnknownCanvasKey(p)) throw PipelineEditError(kCanvasMessage);
    return lib;
}

PipelineLibrary PipelineLibrary::adapting(const PipelineConfiguration& c) {
    ConfiguredInput input;
    input.id = *Uuid::parse("00000000-0000-0000-0000-000000000001");
    input.deviceUID = c.inputUID;
    input.name = c.inputUID.empty() ? "Choose microphone" : "Saved microphone";

    PipelineOutput output;
    output.id = *Uuid::parse("00000000-0000-0000-0000-000000000003");
    output.name = c.outputName;
    output.matchSource = c.matchSource;
    output.volume = c.effectiveOutputVolume();

    PipelineDocument pipeline;
    pipeline.id = *Uuid::parse("00000000-0000-0000-0000-000000000002");
    pipeline.name = "My microphone";
    // Everything connectOrderedPath reads (input ids, filters and output id) has to be in place
    // before the call below.
    pipeline.inputIDs = {input.id};
    pipeline.filters = FilterCatalogAdapter::nodes(c);
    pipeline.output = std::move(output);
    pipeline.bypass = false;
    pipeline.connectOrderedPath();
    // With no earlier links to take ids from, the path has random ones. Numbering them by position
    // makes them repeatable: two filters give three links, ending in 0, 1 and 2.
    for (std::size_t i = 0; i < pipeline.connections.size(); ++i)
        pipeline.connections[i].id = fixedID("00000000-0000-0000-0002-", i);

    PipelineLibrary lib;
    lib.version = currentVersion;
    lib.inputs = {std::move(input)};
    // Has to be read before pipeline is moved from.
    lib.selectedPipelineID = pipeline.id;
    lib.pipelines = {std::move(pipeline)};
    lib.automaticDefaultInput = c.automaticDefaultInput.value_or(false);
    lib.notifyChanges = c.notifyChanges;
    return lib;
}

std::optional<PipelineLibrary> PipelineLibrary::load(const platform::KeyValueStore& store) {
    const std::optional<StoredValue> stored = store.read(kStoreKey);
    // An absent key is a normal result, so the caller can tell it from a damaged value, which
    // throws.
    if (!stored) return std::nullopt;
    if (!stored->isData()) throw JsonError("The stored pipeline library is not a byte string.");
    return decode(std::span<const std::uint8_t>(stored->asData()));
}

void PipelineLibrary::save(platform::KeyValueStore& store) const {
    Bytes bytes = encoded();
    // The result is dropped; only the throw matters. A library with a 13-filter pipeline encodes
    // without error but is refused here, before the store is touched.
    decode(std::span<const std::uint8_t>(bytes));  // whatever is stored must read back
    if (!store.write(kStoreKey, StoredValue::data(std::move(bytes)))) throw PipelineEditError(kNotSavedMessage);
}

}  // namespace vl
