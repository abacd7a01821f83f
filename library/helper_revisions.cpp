// Helper projections, the per-pipeline revisions of the library editor, and
// receipts of saved libraries checked against them.
#include <limits>
#include <set>

#include "library/pipeline_library_controller.h"

namespace vl {

namespace {

constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();

// The result points into the given library and is valid only while that library lives unchanged.
// With duplicate ids the first pipeline wins.
const PipelineDocument* findPipeline(const PipelineLibrary& lib, const Uuid& id) {
    for (const PipelineDocument& p : lib.pipelines)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

// Renders one pipeline and its inputs as JSON with sorted keys, so equal content gives equal bytes
// and projections can be compared as strings. Inputs follow the pipeline's own order. A missing
// pipeline, an unknown input id or an oversized result gives nullopt.
std::optional<std::string> PipelineLibraryController::helperProjection(const Uuid& pipelineID,
                                                                       const PipelineLibrary& library) {
    const PipelineDocument* pipeline = findPipeline(library, pipelineID);
    if (!pipeline) return std::nullopt;
    std::vector<const ConfiguredInput*> inputs;
    inputs.reserve(pipeline->inputIDs.size());
    for (const Uuid& id : pipeline->inputIDs) {
        const ConfiguredInput* found = nullptr;
        for (const ConfiguredInput& input : library.inputs)
            if (input.id == id) {
                found = &input;
                break;
            }
        if (!found) return std::nullopt;
        inputs.push_back(found);
    }
    PipelineDocument document = *pipeline;
    // Dropped from the copy so that a newly measured format alone neither changes the projection
    // nor costs a revision.
    document.measuredSourceFormat.reset();

    JsonWriter w(JsonWriter::Sorted);
    w.beginObject();
    w.key("document");
    encode(w, document);
    w.key("inputs").beginArray();
    for (const ConfiguredInput* input : inputs) encode(w, *input);
    w.endArray();
    w.field("automaticDefaultInput", library.automaticDefaultInput);
    w.field("notifyChanges", library.notifyChanges);
    w.endObject();
    std::optional<std::string> bytes = w.finish();
    if (!bytes || bytes->size() > kMaximumProjectionBytes) return std::nullopt;
    return bytes;
}

PipelineLibraryController::Projections PipelineLibraryController::projections(const PipelineLibrary& library) const {
    Projections out;
    // A pipeline that cannot be projected still gets an entry, holding nullopt; that keeps it
    // apart from a pipeline that was removed.
    for (const PipelineDocument& p : library.pipelines)
        if (!out.count(p.id)) out.emplace(p.id, helperProjection(p.id, library));
    return out;
}

// One clock serves all pipelines, so no number is given twice: after 4, a change to A gets 5 and a
// following change to B gets 6. At the last value nothing wraps; tracking is marked exhausted and
// helperRevision answers nullopt for each pipeline.
void PipelineLibraryController::handOutRevision(const Uuid& pipelineID) {
    if (helperRevisionClock_ == kLastRevision) {
        helperTrackingExhausted_ = true;
        return;
    }
    helperRevisions_[pipelineID] = ++helperRevisionClock_;
}

void PipelineLibraryController::enableHelperRevisionTracking() {
    // A second call must not hand out new numbers, which would void receipts for unchanged
    // pipelines.
    if (helperTracking_) return;
    helperTracking_ = true;
    for (const PipelineDocument& p : library_.pipelines) handOutRevision(p.id);
}

void PipelineLibraryController::observeHelperMutation(const PipelineLibrary& previous) {
    // The previous library's projections are those kept from the last update when
    // there was one; they were computed from that same library.
    Projections before = currentProjections_ ? std::move(*currentProjections_) : projections(previous);
    currentProjections_.reset();
    Projections after = projections(library_);

    // The union of both sides, so that added and removed pipelines are visited as well as changed
    // ones.
    std::set<Uuid> ids;
    for (const auto& [id, bytes] : before) ids.insert(id);
    for (const auto& [id, bytes] : after) ids.insert(id);
    for (const Uuid& id : ids) {
        const auto b = before.find(id);
        const auto a = after.find(id);
        // Two missing projections do not count as equal, since nothing proves the content stayed
        // the same. Such a pipeline gets a new revision at each mutation.
        const bool same = b != before.end() && a != after.end() && b->second && a->second && *b->second == *a->second;
        if (!same) handOutRevision(id);
    }
    // Runs after the loop, which also numbers removed pipelines. If one returns later under the
    // same id, it gets a higher number than before.
    std::erase_if(helperRevisions_, [&](const auto& entry) { return !after.count(entry.first); });
    currentProjections_ = std::move(after);
}

// Gives a revision only for a pipeline that can be projected at present. Before the first observed
// mutation there are no kept projections, so this one is computed on the spot.
std::optional<std::uint64_t> PipelineLibraryController::helperRevision(const Uuid& pipelineID) const {
    if (!helperTracking_ || helperTrackingExhausted_) return std::nullopt;
    const bool hasProjection = currentProjections_ ? [&] {
        const auto it = currentProjections_->find(pipelineID);
        return it != currentProjections_->end() && it->second.has_value();
    }()
                                                   : helperProjection(pipelineID, library_).has_value();
    if (!hasProjection) return std::nullopt;
    const auto it = helperRevisions_.find(pipelineID);
    if (it == helperRevisions_.end()) return std::nullopt;
    return it->second;
}

// Issues a receipt only if the saved bytes decode, the pipeline is enabled in both the saved and
// the current library, and both give the same projection. Differences elsewhere in the library do
// not matter.
std::optional<HelperSavedOnReceipt> HelperSavedOnReceipt::verify(std::span<const std::uint8_t> saved,
                                                                 const PipelineLibraryController& controller,
                                                                 const Uuid& pipelineID) {
    PipelineLibrary decoded;
    try {
        decoded = PipelineLibrary::decode(saved);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const PipelineDocument* savedPipeline = findPipeline(decoded, pipelineID);
    if (!savedPipeline || savedPipeline->enabledIntent != true) return std::nullopt;
    const PipelineLibrary current = controller.library();
    const PipelineDocument* currentPipeline = findPipeline(current, pipelineID);
    if (!currentPipeline || currentPipeline->enabledIntent != true) return std::nullopt;
    const std::optional<std::uint64_t> revision = controller.helperRevision(pipelineID);
    if (!revision) return std::nullopt;
    const std::optional<std::string> mine = PipelineLibraryController::helperProjection(pipelineID, current);
    const std::optional<std::string> theirs = PipelineLibraryController::helperProjection(pipelineID, decoded);
    if (!mine || !theirs || *mine != *theirs) return std::nullopt;
    return HelperSavedOnReceipt(pipelineID, *revision, platform::sha256(*mine));
}

bool HelperSavedOnReceipt::matches(const PipelineLibraryController& controller) const {
    // Fails as well when the controller has no revision to give, because an empty optional never
    // equals a number.
    if (controller.helperRevision(pipelineID) != revision) return false;
    const PipelineLibrary current = controller.library();
    const PipelineDocument* pipeline = findPipeline(current, pipelineID);
    if (!pipeline || pipeline->enabledIntent != true) return false;
    const std::optional<std::string> projection = PipelineLibraryController::helperProjection(pipelineID, current);
    // Compares the content again besides the revision, so the receipt does not rest on the counter
    // alone.
    return projection && platform::sha256(*projection) == projectionDigest;
}

}  // namespace vl
