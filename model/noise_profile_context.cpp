/*
 * Reduces the part of a filter chain in front of a position to a hash, and uses that hash to
 * decide whether a denoiser's learned profile still applies. fingerprint walks the nodes in order
 * and builds a list of effective settings; usableProfile asks for the fingerprint up to its node
 * and hands it to the profile's matches. While walking, fingerprint makes the same decision for
 * upstream denoisers, so each result rests on the nodes before it. No state is kept between calls.
 */
#include "model/noise_profile_context.h"

#include <map>

#include "model/filter_catalog.h"
#include "platform/json.h"
#include "platform/sha256.h"

namespace vl {

namespace {

// What one audible upstream filter contributes to a fingerprint.
struct EffectiveNode {
    std::int32_t kind = 0;
    std::map<std::string, double> parameters;
    std::optional<LearnedNoiseProfile> profile;
    std::optional<LearnedNoiseReference> reference;
};

void encode(JsonWriter& w, const EffectiveNode& n) {
    w.beginObject();
    w.field("kind", n.kind);
    w.key("parameters").beginObject();
    for (const auto& [key, value] : n.parameters) w.field(key, value);
    w.endObject();
    // An absent profile or reference writes no key at all, so a plain filter hashes from its kind
    // and parameters alone.
    if (n.profile) {
        w.key("profile");
        vl::encode(w, *n.profile);
    }
    if (n.reference) {
        w.key("reference");
        vl::encode(w, *n.reference);
    }
    w.endObject();
}

// Lower-case hex SHA-256 of the list's sorted-keys JSON; "" when it cannot be written.
std::string digest(const std::vector<EffectiveNode>& list) {
    // Sorted keys make the bytes independent of the order in which the encoders write their
    // fields.
    JsonWriter w(JsonWriter::Sorted);
    w.beginArray();
    for (const auto& n : list) encode(w, n);
    w.endArray();
    const auto text = w.finish();
    return text ? platform::sha256Hex(*text) : std::string();
}

}  // namespace

std::string NoiseProfileContext::fingerprint(std::string_view sourceUID, const std::vector<FilterNode>& nodes,
                                             std::int64_t before,
                                             const std::optional<MeasuredSourceFormat>& format) {
    const std::size_t count =
        before <= 0 ? 0 : std::min<std::size_t>(nodes.size(), static_cast<std::uint64_t>(before));
    std::vector<EffectiveNode> list;
    for (std::size_t i = 0; i < count; ++i) {
        const FilterNode& node = nodes[i];
        // Disabled nodes and type 0 leave no trace, so switching a filter off gives the same
        // fingerprint as removing it.
        if (!node.enabled || node.typeID == 0) continue;
        EffectiveNode effective;
        effective.kind = node.typeID;
        if (const auto def = FilterCatalogAdapter::definition(node.typeID)) {
            // Takes parameters from the catalog's list, not the node's. A missing value counts as
            // its default and hashes like one set to that default; stored names the catalog does
            // not know are left out.
            for (const auto& p : def->parameters) {
                const auto it = node.parameters.find(p.identifier);
                effective.parameters[p.identifier] = it != node.parameters.end() ? it->second : p.defaultValue;
            }
        }
        // The current node is not in the list yet, so digest(list) is exactly the fingerprint in
        // front of it. If the profile does not match, the threshold stays in the hash and the
        // reference is left out.
        if (node.typeID == FilterCatalogAdapter::kDenoiseTypeID && node.noiseProfile &&
            node.noiseProfile->matches(sourceUID, digest(list), format)) {
            effective.profile = node.noiseProfile;
            effective.parameters.erase("thresholdDB");
            effective.reference = node.noiseReference;
        }
        list.push_back(std::move(effective));
    }
    return digest(list);
}

std::optional<LearnedNoiseProfile> NoiseProfileContext::usableProfile(std::string_view sourceUID,
                                                                      const std::vector<FilterNode>& nodes,
                                                                      std::int64_t index,
                                                                      const std::optional<MeasuredSourceFormat>& format) {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (index < 0 || static_cast<std::uint64_t>(index) >= nodes.size()) return std::nullopt;
    const FilterNode& node = nodes[static_cast<std::size_t>(index)];
    if (node.typeID != FilterCatalogAdapter::kDenoiseTypeID || !node.noiseProfile) return std::nullopt;
    // Passing index as the limit hashes only the nodes before this one; for index 0 the list is
    // empty.
    if (!node.noiseProfile->matches(sourceUID, fingerprint(sourceUID, nodes, index, format), format))
        return std::nullopt;
    return node.noiseProfile;
}

}  // namespace vl
