// The filter, preset, canvas-position and output-volume operations of the
// library editor.
#include <algorithm>
#include <cmath>

#include "library/edit_text.h"
#include "library/pipeline_library_controller.h"
#include "model/filter_catalog.h"
#include "model/signal_values.h"
#include "platform/unicode.h"

namespace vl {

namespace {

// The pointer refers into p.filters and holds only until that vector is changed. Null means no
// filter has this id.
FilterNode* findFilter(PipelineDocument& p, const Uuid& id) {
    for (FilterNode& f : p.filters)
        if (f.id == id) return &f;
    return nullptr;
}

// Needs a number: std::clamp does not bound a NaN, which is why setPosition() refuses non-finite
// values first.
double clampCoordinate(double v) {
    return std::clamp(v, 0.0, PipelineLibraryController::kMaximumCanvasCoordinate);
}

}  // namespace

void PipelineLibraryController::addFilter(std::int32_t typeID) {
    const std::optional<PipelineDocument> current = selected();
    if (!current) throw PipelineEditError(kMissingPipelineMessage);
    // The count comes from selected(), which may fall back to the first pipeline, but the filter
    // is stored through edit(). When selectedPipelineID matches no pipeline, edit() throws and
    // nothing is added to the fallback.
    if (current->filters.size() >= PipelineLibrary::maxFilters) throw PipelineEditError(kFilterLimitMessage);
    FilterNode node = FilterCatalogAdapter::makeNode(typeID);
    edit([&](PipelineDocument& p) {
        // Moving out of the captured node is fine because edit() runs the callback at most once.
        p.filters.push_back(std::move(node));
        p.connectOrderedPath();
    });
}

void PipelineLibraryController::updateParameter(const Uuid& nodeID, const std::string& key, double value) {
    edit([&](PipelineDocument& p) {
        FilterNode* filter = findFilter(p, nodeID);
        if (!filter) throw PipelineEditError(kMissingFilterMessage);
        FilterNode copy = *filter;
        // An unknown key is inserted here and left for validate() to judge. If validate() throws,
        // edit() passes the error on and discards its copy of the pipeline, so the stored value
        // stays.
        copy.parameters[key] = value;
        FilterCatalogAdapter::validate(copy);
        *filter = std::move(copy);
    });
}

void PipelineLibraryController::moveFilter(const Uuid& nodeID, std::int64_t delta) {
    editSelected([&](PipelineDocument& p) {
        const auto it = std::find_if(p.filters.begin(), p.filters.end(), [&](const FilterNode& f) { return f.id == nodeID; });
        // Returning from the callback does not cancel the edit: editSelected() still stores the
        // equal copy and counts a change. The same holds for the range checks below.
        if (it == p.filters.end()) return;
        const auto index = static_cast<std::size_t>(it - p.filters.begin());
        std::size_t other = 0;
        if (delta >= 0) {
            // Compares with the places left after index instead of adding first, which could
            // overflow. With four filters and index 1 there are two: delta 2 gives 3, delta 3 is
            // ignored.
            if (static_cast<std::uint64_t>(delta) > p.filters.size() - 1 - index) return;
            other = index + static_cast<std::size_t>(delta);
        } else {
            // -(delta + 1) is representable for every negative delta, also INT64_MIN.
            const std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
            if (back > index) return;
            other = index - static_cast<std::size_t>(back);
        }
        // A swap, not a shift: moving A by 2 in [A, B, C] gives [C, B, A]. The path depends on the
        // order, so it is connected again afterwards.
        std::swap(p.filters[index], p.filters[other]);
        p.connectOrderedPath();
    });
}

void PipelineLibraryController::removeFilter(const Uuid& nodeID) {
    editSelected([&](PipelineDocument& p) {
        std::erase_if(p.filters, [&](const FilterNode& f) { return f.id == nodeID; });
        // Drops the canvas entry along with the filter, so that no position stays behind under an
        // id that is gone.
        if (p.positions) p.positions->erase(nodeID.string());
        p.connectOrderedPath();
    });
}

void PipelineLibraryController::toggleFilter(const Uuid& nodeID) {
    editSelected([&](PipelineDocument& p) {
        // An unknown id is ignored here, where updateParameter() throws. The set and order of the
        // filters stay the same, so the path is not connected again.
        if (FilterNode* filter = findFilter(p, nodeID)) filter->enabled = !filter->enabled;
    });
}

void PipelineLibraryController::setPosition(const Uuid& nodeID, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    editSelected([&](PipelineDocument& p) {
        // The map is created with the first position. The id is not looked up among the filters,
        // so positions can be stored for other nodes as well.
        if (!p.positions) p.positions.emplace();
        (*p.positions)[nodeID.string()] = CanvasPosition{clampCoordinate(x), clampCoordinate(y)};
    });
}

void PipelineLibraryController::setOutputVolume(double volume, std::optional<Uuid> pipelineID) {
    const std::optional<double> normalized = OutputVolumeState::normalized(volume);
    if (!normalized) throw PipelineEditError(kOutputVolumeMessage);
    // Without an argument the selected id is used as it is, with no fallback to the first
    // pipeline. A missing pipeline gives the same message as a volume that normalized() refuses.
    const Uuid target = pipelineID.value_or(library_.selectedPipelineID);
    const auto it = std::find_if(library_.pipelines.begin(), library_.pipelines.end(),
                                 [&](const PipelineDocument& p) { return p.id == target; });
    if (it == library_.pipelines.end()) throw PipelineEditError(kOutputVolumeMessage);
    PipelineLibrary next = library_;
    next.pipelines[static_cast<std::size_t>(it - library_.pipelines.begin())].output.volume = *normalized;
    change(std::move(next));
}

void PipelineLibraryController::savePreset(const Uuid& filterID, std::string_view name) {
    if (library_.presets.size() >= PipelineLibrary::maxPresets) throw PipelineEditError(kPresetNameMessage);
    // `filter` below points into this local copy, so it stays valid until the end of the method,
    // also while the library is being replaced.
    const std::optional<PipelineDocument> current = selected();
    const FilterNode* filter = nullptr;
    if (current)
        for (const FilterNode& f : current->filters)
            if (f.id == filterID) {
                filter = &f;
                break;
            }
    if (!filter) throw PipelineEditError(kPresetNameMessage);
    // Invalid UTF-8 cannot be trimmed or cut: refused like a blank name.
    if (platform::isBlank(name).value_or(true)) throw PipelineEditError(kPresetNameMessage);

    PipelineLibrary next = library_;
    next.presets.push_back(FilterPreset{Uuid::random(), cutToCharacters(name, kMaximumPresetNameCharacters),
                                        filter->typeID, filter->parameters});
    change(std::move(next));
}

void PipelineLibraryController::applyPreset(const Uuid& presetID, const Uuid& filterID) {
    const auto preset = std::find_if(library_.presets.begin(), library_.presets.end(),
                                     [&](const FilterPreset& p) { return p.id == presetID; });
    if (preset == library_.presets.end()) throw PipelineEditError(kMissingPresetMessage);
    const FilterPreset chosen = *preset;
    edit([&](PipelineDocument& p) {
        FilterNode* filter = findFilter(p, filterID);
        // Parameters are tied to a filter type, so a preset of another type is refused before
        // anything is copied.
        if (!filter || filter->typeID != chosen.typeID) throw PipelineEditError(kPresetTypeMessage);
        FilterNode copy = *filter;
        // Replaces the whole parameter set instead of merging: a key the preset lacks is gone
        // afterwards. The filter keeps its id and its enabled state.
        copy.parameters = chosen.parameters;
        FilterCatalogAdapter::validate(copy);
        *filter = std::move(copy);
    });
}

}  // namespace vl
