#pragma once
// The model's view of the native filter catalog, and the rules tying filter
// nodes to it. Nothing is cached: every call reads the native catalog afresh.
//
//   for (const vl::FilterDefinition& d : vl::FilterCatalogAdapter::definitions()) ...
//   vl::FilterNode node = vl::FilterCatalogAdapter::makeNode(1);     // gain at defaults
//   vl::FilterCatalogAdapter::validate(node);                        // throws vl::PipelineEditError
//   std::vector<vl::FilterNode> chain = vl::FilterCatalogAdapter::nodes(config);
//   if (vl::LiveParameterSupport::supports(node, "gainDB")) ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/pipeline_configuration.h"
#include "model/signal_values.h"

namespace vl {

struct FilterParameterDefinition {
    std::uint32_t id = 0;
    std::string identifier;
    std::string name;
    std::string unit;
    double defaultValue = 0;
    double minimum = 0;
    double maximum = 0;
    double step = 0;

    bool operator==(const FilterParameterDefinition&) const = default;
};

struct FilterDefinition {
    std::int32_t id = 0;
    std::string identifier;
    std::string name;
    std::string category;
    std::string summary;
    std::string notes;
    std::uint32_t fixedLatencyFrames = 0;
    std::uint32_t flags = 0;
    std::vector<FilterParameterDefinition> parameters;

    // The parameter with this identifier, or null.
    const FilterParameterDefinition* parameter(std::string_view identifier) const;
    bool operator==(const FilterDefinition&) const = default;
};

struct FilterCatalogAdapter {
    static constexpr std::int32_t kDenoiseTypeID = 3;

    // Every catalog row in catalog order; null rows are skipped.
    static std::vector<FilterDefinition> definitions();
    // The first definition of this type, or absent.
    static std::optional<FilterDefinition> definition(std::int32_t type);
    // A node of `type` with a new id, enabled, every parameter at its default.
    // Throws "Unknown filter type N." for a type the catalog lacks.
    static FilterNode makeNode(std::int32_t type);
    // Throws a PipelineEditError for the first rule the node breaks: unknown
    // type, an invalid noise adjustment, an unknown parameter key, a value that
    // is not finite or outside its range.
    static void validate(const FilterNode& node);
    // The single value parameter of a legacy kind: "reductionDB" for denoise,
    // the definition's first parameter otherwise.
    static std::optional<FilterParameterDefinition> legacyValueParameter(BlockKind kind);
    // The configuration's filterNodes when present, else its legacy blocks as
    // nodes with stable ids "00000000-0000-0000-0001-<12-digit position>".
    static std::vector<FilterNode> nodes(const PipelineConfiguration& configuration);
    // Nodes of types 1 to 5 as legacy blocks; other types are dropped.
    static std::vector<ProcessingBlock> legacyBlocks(const std::vector<FilterNode>& nodes);
};

struct LiveParameterSupport {
    // Whether `key` of an enabled node may change without rebuilding the chain.
    static bool supports(const FilterNode& node, std::string_view key);
};

// A double as the range messages write it: the shortest text that reads back to
// the same value, always with a fractional part or an exponent (24 -> "24.0").
std::string rangeBoundText(double value);

namespace detail {
// A native NUL-terminated UTF-8 text; invalid sequences become U+FFFD.
std::string textFromNative(const char* text);
}  // namespace detail

}  // namespace vl
