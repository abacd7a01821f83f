/*
 * Copies the native filter catalog into model values and uses those copies to build, check and
 * convert filter nodes. Rows and parameters come in through definitions(), which definition()
 * searches by type; node creation, validation and the legacy conversions all rest on that lookup.
 * nodes() turns old blocks into nodes and legacyBlocks() goes the other way, both relying on
 * legacyValueParameter() to choose the parameter that carries a block's single value. Node
 * parameters are keyed by identifier text, not by numeric id. Live-change support is a separate
 * fixed table that does not consult the catalog.
 */
#include "model/filter_catalog.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "native/dsp.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vl {

// Null gives an empty string, and valid text is copied whole. Otherwise each byte that starts no
// valid sequence is replaced on its own and the scan moves on by one, so "A\xFFB" keeps both
// letters around one replacement character.
std::string detail::textFromNative(const char* text) {
    if (!text) return {};
    const std::string_view s(text);
    if (platform::isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = platform::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

FilterParameterDefinition makeParameter(const VLDSPParameterRow& p) {
    FilterParameterDefinition d;
    d.id = p.parameterID;
    d.identifier = detail::textFromNative(p.identifier);
    d.name = detail::textFromNative(p.name);
    d.unit = detail::textFromNative(p.unit);
    d.defaultValue = p.defaultValue;
    d.minimum = p.minimum;
    d.maximum = p.maximum;
    d.step = p.step;
    return d;
}

const std::string kAdjustmentMessage = "The learned noise adjustment is invalid. Saved data has been preserved.";

}  // namespace

const FilterParameterDefinition* FilterDefinition::parameter(std::string_view key) const {
    for (const auto& p : parameters)
        if (p.identifier == key) return &p;
    return nullptr;
}

std::string rangeBoundText(double value) {
    std::string text = platform::formatJsonDouble(value).value_or(std::isnan(value) ? "nan"
                                                                   : value > 0     ? "inf"
                                                                                   : "-inf");
    // The letters in the search set cover exponents and also "nan" and "inf", so ".0" is added
    // only to plain integers: "24" becomes "24.0", while "0.5" and "inf" stay as they are.
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

std::vector<FilterDefinition> FilterCatalogAdapter::definitions() {
    std::vector<FilterDefinition> out;
    const std::uint32_t n = VLDSPCatalogCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        const VLDSPCatalogRow* row = VLDSPCatalogEntry(i);
        if (!row) continue;
        FilterDefinition d;
        d.id = row->kind;
        d.identifier = detail::textFromNative(row->identifier);
        d.name = detail::textFromNative(row->name);
        d.category = detail::textFromNative(row->category);
        d.summary = detail::textFromNative(row->summary);
        d.notes = detail::textFromNative(row->notes);
        d.fixedLatencyFrames = row->fixedLatencyFrames;
        d.flags = row->flags;
        for (std::uint32_t j = 0; j < row->parameterCount; ++j) {
            const VLDSPParameterRow* p = VLDSPParameterAt(static_cast<std::uint32_t>(row->kind), j);
            if (p) d.parameters.push_back(makeParameter(*p));
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<FilterDefinition> FilterCatalogAdapter::definition(std::int32_t type) {
    // The list is a temporary that lives until the loop ends and belongs to this call alone, so
    // the match can be moved out instead of copied.
    for (auto& d : definitions())
        if (d.id == type) return std::move(d);
    return std::nullopt;
}

FilterNode FilterCatalogAdapter::makeNode(std::int32_t type) {
    const auto def = definition(type);
    if (!def) throw PipelineEditError("Unknown filter type " + std::to_string(type) + ".");
    FilterNode node;
    node.id = Uuid::random();
    node.typeID = type;
    node.enabled = true;
    for (const auto& p : def->parameters) node.parameters[p.identifier] = p.defaultValue;
    return node;
}

void FilterCatalogAdapter::validate(const FilterNode& node) {
    const auto def = definition(node.typeID);
    if (!def)
        throw PipelineEditError("Unknown filter type " + std::to_string(node.typeID) +
                                "; its saved data has been retained.");
    // A noise reference is accepted only on a denoise node that also carries a profile. A profile
    // without a reference is not examined here.
    if (node.noiseReference) {
        const auto& ref = *node.noiseReference;
        if (node.typeID != kDenoiseTypeID || !ref.isValid() || !node.noiseProfile)
            throw PipelineEditError(kAdjustmentMessage);
        const double effective = node.noiseProfile->measuredInputDBFS + ref.offsetDB;
        // Written as a negated range so that NaN is refused too. A measured level of -40 with an
        // offset of 35 gives -5, above the -10 limit, and throws.
        if (!(effective >= -100 && effective <= -10)) throw PipelineEditError(kAdjustmentMessage);
    }
    for (const auto& [key, value] : node.parameters) {
        (void)value;
        if (!def->parameter(key)) throw PipelineEditError(def->name + " contains an unknown parameter.");
    }
    // Walks the catalog's parameters rather than the node's, so a key the node lacks is judged by
    // its default and a sparse node can still pass. Both bounds are inclusive.
    for (const auto& p : def->parameters) {
        const auto it = node.parameters.find(p.identifier);
        const double value = it != node.parameters.end() ? it->second : p.defaultValue;
        if (!std::isfinite(value) || value < p.minimum || value > p.maximum)
            throw PipelineEditError(p.name + " must be between " + rangeBoundText(p.minimum) + " and " +
                                    rangeBoundText(p.maximum) + " " + p.unit + ".");
    }
}

std::optional<FilterParameterDefinition> FilterCatalogAdapter::legacyValueParameter(BlockKind kind) {
    const auto def = definition(blockKindCatalogID(kind));
    if (!def) return std::nullopt;
    // Denoise is matched by parameter id, so its place in the catalog does not matter. The other
    // kinds take whichever parameter comes first, so reordering their catalog rows would change
    // where a legacy value lands.
    if (kind == BlockKind::denoise) {
        for (const auto& p : def->parameters)
            if (p.id == 9) return p;
        return std::nullopt;
    }
    if (def->parameters.empty()) return std::nullopt;
    return def->parameters.front();
}

std::vector<FilterNode> FilterCatalogAdapter::nodes(const PipelineConfiguration& configuration) {
    // A present but empty list counts as an answer: the result is then empty and the legacy blocks
    // are ignored.
    if (configuration.filterNodes) return *configuration.filterNodes;
    std::vector<FilterNode> out;
    for (std::size_t i = 0; i < configuration.blocks.size(); ++i) {
        const ProcessingBlock& block = configuration.blocks[i];
        FilterNode node;
        try {
            node = makeNode(blockKindCatalogID(block.kind));
        } catch (const PipelineEditError&) {
            // A kind missing from the catalog is dropped without failing the rest of the chain.
            continue;
        }
        char text[64];
        // Replaces the random id from makeNode, so converting the same configuration again gives
        // the same ids. The number is the block's position in the input, so a dropped block leaves
        // a gap: if block 1 of three is skipped, the ids end in 0 and 2.
        std::snprintf(text, sizeof text, "00000000-0000-0000-0001-%012zu", i);
        node.id = *Uuid::parse(text);
        node.enabled = block.enabled;
        // The value is copied without a range check; validate() is where an out-of-range one is
        // caught.
        if (const auto p = legacyValueParameter(block.kind)) node.parameters[p->identifier] = block.value;
        out.push_back(std::move(node));
    }
    return out;
}

std::vector<ProcessingBlock> FilterCatalogAdapter::legacyBlocks(const std::vector<FilterNode>& nodes) {
    std::vector<ProcessingBlock> out;
    for (const auto& node : nodes) {
        std::optional<BlockKind> kind;
        for (BlockKind k : kAllBlockKinds)
            if (blockKindCatalogID(k) == node.typeID) {
                kind = k;
                break;
            }
        if (!kind) continue;
        ProcessingBlock block{*kind, node.enabled, 0};
        const auto p = legacyValueParameter(*kind);
        const auto it = p ? node.parameters.find(p->identifier) : node.parameters.end();
        // If the node does not store the parameter, the fallback is the block kind's own default,
        // not the catalog's. The node's id and its other parameters have no place in a block and
        // are lost.
        block.value = it != node.parameters.end() ? it->second : blockKindDefaultValue(*kind);
        out.push_back(block);
    }
    return out;
}

// Types and keys not listed here give false, and so does a disabled node, whatever the key. The
// strings must match the catalog identifiers used as node parameter keys.
bool LiveParameterSupport::supports(const FilterNode& node, std::string_view key) {
    if (!node.enabled) return false;
    switch (node.typeID) {
        case 1: return key == "gainDB";
        case 2:
        case 6: return key == "frequencyHz";
        case 3: return key == "thresholdDB" || key == "reductionDB";
        case 5: return key == "ceilingDB";
        case 8:
            return key == "thresholdDB" || key == "ratio" || key == "attackMS" || key == "releaseMS" ||
                   key == "makeupDB";
        case 9:
            return key == "thresholdDB" || key == "hysteresisDB" || key == "attackMS" || key == "holdMS" ||
                   key == "releaseMS" || key == "reductionDB";
        default: return false;
    }
}

}  // namespace vl
