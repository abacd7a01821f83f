/*
 * Edits the pipeline library by copying the current value, altering the copy and passing it to
 * change(), which stores and counts it and, while tracking is on, updates the helper revisions.
 * Edits of the selected pipeline go through editSelected(), and edit() turns its false result into
 * an exception. Operations made of several steps commit after each step, so each intermediate
 * library is visible to the change hook. They therefore check limits and arguments before the
 * first commit, and add an input before the pipeline that lists it.
 */
#include "library/pipeline_library_controller.h"

#include <algorithm>
#include <utility>

#include "library/edit_text.h"
#include "model/pipeline_compiler.h"
#include "platform/unicode.h"

namespace vl {

namespace {

using L = PipelineLibrary;

// A UID the editor accepts: non-empty, at most 1,024 bytes, valid UTF-8.
bool isAcceptableUID(std::string_view uid) {
    return !uid.empty() && uid.size() <= PipelineLibraryController::kMaximumUIDBytes && platform::isValidUtf8(uid);
}

// The pointer refers into lib.inputs, so it must not be used after change() has replaced the
// library it came from. Null means the id has no configured input.
const ConfiguredInput* findInput(const PipelineLibrary& lib, const Uuid& id) {
    for (const ConfiguredInput& i : lib.inputs)
        if (i.id == id) return &i;
    return nullptr;
}

// Whether index + distance lies within [0, count), without computing the sum.
std::optional<std::size_t> offsetIndex(std::size_t index, std::int64_t distance, std::size_t count) {
    if (distance >= 0) {
        const auto forward = static_cast<std::uint64_t>(distance);
        // Requires index < count, otherwise count - 1 - index would wrap around. With index 1 and
        // count 3 there is one place ahead: distance 1 gives 2, distance 2 gives nullopt.
        if (forward > count - 1 - index) return std::nullopt;
        return index + static_cast<std::size_t>(forward);
    }
    // -(distance + 1) is representable for every negative distance, also INT64_MIN.
    const std::uint64_t back = static_cast<std::uint64_t>(-(distance + 1)) + 1;
    // For distance -1, back is -(-1 + 1) + 1 = 1, so index 0 is refused and index 1 gives 0.
    if (back > index) return std::nullopt;
    return index - static_cast<std::size_t>(back);
}

}  // namespace

// Stores the value without going through change(), so changeCount() starts at 0.
PipelineLibraryController::PipelineLibraryController(PipelineLibrary library) : library_(std::move(library)) {}

void PipelineLibraryController::setLibrary(PipelineLibrary library) { change(std::move(library)); }

void PipelineLibraryController::change(PipelineLibrary next) {
    // The old value is kept until the end because observeHelperMutation() needs it next to the new
    // library_. References and iterators into the former library_ must not be used after this
    // call.
    PipelineLibrary previous = std::exchange(library_, std::move(next));
    ++changeCount_;
    if (helperTracking_) observeHelperMutation(previous);
}

// Has no fallback: a selectedPipelineID that matches no pipeline gives nullopt, also when
// pipelines exist. Callers that want the first pipeline instead add value_or(0) themselves.
std::optional<std::size_t> PipelineLibraryController::selectedIndex() const {
    for (std::size_t i = 0; i < library_.pipelines.size(); ++i)
        if (library_.pipelines[i].id == library_.selectedPipelineID) return i;
    return std::nullopt;
}

std::optional<PipelineDocument> PipelineLibraryController::selected() const {
    if (library_.pipelines.empty()) return std::nullopt;
    return library_.pipelines[selectedIndex().value_or(0)];
}

bool PipelineLibraryController::editSelected(const std::function<void(PipelineDocument&)>& edit) {
    const std::optional<std::size_t> index = selectedIndex();
    if (!index) return false;
    // The callback gets a copy, so an exception from it leaves library_ untouched and nothing is
    // counted. A callback that returns without altering anything still leads to a stored, counted
    // change.
    PipelineDocument copy = library_.pipelines[*index];
    edit(copy);
    PipelineLibrary next = library_;
    next.pipelines[*index] = std::move(copy);
    change(std::move(next));
    return true;
}

void PipelineLibraryController::edit(const std::function<void(PipelineDocument&)>& change) {
    if (!editSelected(change)) throw PipelineEditError(kMissingPipelineMessage);
}

void PipelineLibraryController::commitValidatedLibrary(const PipelineLibrary& library,
                                                       const PipelineLibrary& replacing) {
    // Compares whole values, so an edit made to library_ since the caller took its `replacing`
    // copy is not overwritten.
    if (!(library_ == replacing)) throw PipelineEditError(kConcurrentChangeMessage);
    const platform::Bytes bytes = library.encoded();
    PipelineLibrary decoded = PipelineLibrary::decode(std::span<const std::uint8_t>(bytes));
    // Validates the decoded value, because that is what gets stored. The first pipeline with
    // issues ends the loop, and its messages are joined by line breaks into one error; later
    // pipelines are not reported.
    for (const PipelineDocument& pipeline : decoded.pipelines) {
        const std::vector<PipelineValidationIssue> issues = PipelineCompiler::validate(pipeline, decoded);
        if (issues.empty()) continue;
        std::string message;
        for (const PipelineValidationIssue& issue : issues) {
            if (!message.empty()) message += '\n';
            message += issue.message;
        }
        throw PipelineEditError(std::move(message));
    }
    change(std::move(decoded));
}

void PipelineLibraryController::select(const Uuid& pipelineID) {
    // Checked first because selectedIndex() finds nothing for an unknown id, and edits of the
    // selection would then throw or do nothing.
    const bool exists = std::any_of(library_.pipelines.begin(), library_.pipelines.end(),
                                    [&](const PipelineDocument& p) { return p.id == pipelineID; });
    if (!exists) throw PipelineEditError(kMissingPipelineMessage);
    PipelineLibrary next = library_;
    next.selectedPipelineID = pipelineID;
    change(std::move(next));
}

void PipelineLibraryController::setOptions(bool automatic, bool notifications) {
    PipelineLibrary next = library_;
    next.automaticDefaultInput = automatic;
    change(std::move(next));
    // Starts again from library_, since `next` was moved from. The two options are separate
    // changes, so one call raises changeCount() by 2.
    next = library_;
    next.notifyChanges = notifications;
    change(std::move(next));
}

void PipelineLibraryController::create() {
    // Both limits are tested before the first commit; a throw between the steps below would leave
    // a half-made pipeline behind. The input limit applies even when there is no input to copy.
    if (library_.pipelines.size() >= L::maxPipelines) throw PipelineEditError(kPipelineLimitMessage);
    if (library_.inputs.size() >= L::maxInputs) throw PipelineEditError(kSourceLimitMessage);

    PipelineDocument pipeline;
    pipeline.id = Uuid::random();
    pipeline.name = kNewPipelineName;
    pipeline.output = PipelineOutput{.id = Uuid::random(), .name = kNewPipelineName, .matchSource = true, .volume = 1.0};
    pipeline.bypass = false;
    pipeline.enabledIntent = false;
    if (!library_.inputs.empty()) {
        // The new pipeline starts with the device and name of the first configured input, but
        // under a fresh id, so that later edits of this input do not reach the pipelines listing
        // the original.
        ConfiguredInput input = library_.inputs.front();
        input.id = Uuid::random();
        pipeline.inputIDs = {input.id};
        PipelineLibrary next = library_;
        next.inputs.push_back(std::move(input));
        change(std::move(next));
    }
    pipeline.connectOrderedPath();

    const Uuid id = pipeline.id;
    PipelineLibrary next = library_;
    next.pipelines.push_back(std::move(pipeline));
    change(std::move(next));
    // Selected only after the pipeline is stored, so no intermediate library selects an id that is
    // not there yet. In total this makes three changes, or two when the library had no input to
    // copy.
    next = library_;
    next.selectedPipelineID = id;
    change(std::move(next));
}

void PipelineLibraryController::duplicate() {
    if (library_.pipelines.size() >= L::maxPipelines) throw PipelineEditError(kPipelineLimitMessage);
    // Unlike edit(), this copies the first pipeline when selectedPipelineID matches none; it
    // throws only for a library without pipelines.
    std::optional<PipelineDocument> source = selected();
    if (!source) throw PipelineEditError(kMissingPipelineMessage);
    PipelineDocument copy = std::move(*source);
    // Counted on the listed ids, also those that will be dropped.
    if (copy.inputIDs.size() > L::maxInputs || library_.inputs.size() > L::maxInputs - copy.inputIDs.size())
        throw PipelineEditError(kSourceLimitMessage);

    copy.id = Uuid::random();
    // The cut comes after the suffix is added so that the result keeps the limit: a 78-character
    // name grows to 83 with " copy" and has to be shortened to 80.
    copy.name = cutToCharacters(repairedUtf8(copy.name) + kCopySuffix, kMaximumPipelineNameCharacters);
    copy.output.name = copy.name;
    copy.enabledIntent = false;
    // Positions are keyed by node id, and the nodes get new ids below, so the old keys would no
    // longer match.
    copy.positions.reset();

    // Maps each old node id to its new one. It must hold the inputs, the output and the filters
    // before the connections are rewritten.
    std::map<Uuid, Uuid> renamed;
    std::vector<Uuid> inputIDs;
    for (const Uuid& old : copy.inputIDs) {
        const ConfiguredInput* input = findInput(library_, old);
        // An id without configured input is left out of the copy and gets no entry in `renamed`.
        if (!input) continue;
        // Copied by value before change(), which invalidates `input`. Each copied input is a
        // change of its own, so duplicating a pipeline with two configured inputs makes four
        // changes in all.
        ConfiguredInput fresh = *input;
        fresh.id = Uuid::random();
        renamed[old] = fresh.id;
        inputIDs.push_back(fresh.id);
        PipelineLibrary next = library_;
        next.inputs.push_back(std::move(fresh));
        change(std::move(next));
    }
    copy.inputIDs = std::move(inputIDs);

    const Uuid outputID = Uuid::random();
    renamed[copy.output.id] = outputID;
    copy.output.id = outputID;
    for (FilterNode& filter : copy.filters) {
        const Uuid fresh = Uuid::random();
        renamed[filter.id] = fresh;
        filter.id = fresh;
    }
    for (PipelineConnection& connection : copy.connections) {
        connection.id = Uuid::random();
        for (PipelineEndpoint* end : {&connection.source, &connection.destination}) {
            const auto it = renamed.find(end->nodeID);
            // An endpoint whose node has no entry in the map keeps its id.
            if (it != renamed.end()) end->nodeID = it->second;
        }
    }

    const Uuid id = copy.id;
    PipelineLibrary next = library_;
    next.pipelines.push_back(std::move(copy));
    change(std::move(next));
    next = library_;
    next.selectedPipelineID = id;
    change(std::move(next));
}

void PipelineLibraryController::removePipeline() {
    if (library_.pipelines.size() <= 1) throw PipelineEditError(kKeepOnePipelineMessage);
    // The id is copied out because the index loses its meaning once the pipeline is erased.
    const Uuid removed = library_.pipelines[selectedIndex().value_or(0)].id;

    PipelineLibrary next = library_;
    std::erase_if(next.pipelines, [&](const PipelineDocument& p) { return p.id == removed; });
    change(std::move(next));

    next = library_;
    next.selectedPipelineID = next.pipelines.front().id;
    change(std::move(next));

    // Inputs go last, so no intermediate library has a remaining pipeline listing an input that
    // was just dropped. This removes each input that no pipeline lists, including those the
    // removed pipeline never used.
    next = library_;
    std::erase_if(next.inputs, [&](const ConfiguredInput& input) {
        return std::none_of(next.pipelines.begin(), next.pipelines.end(), [&](const PipelineDocument& p) {
            return std::find(p.inputIDs.begin(), p.inputIDs.end(), input.id) != p.inputIDs.end();
        });
    });
    change(std::move(next));
}

void PipelineLibraryController::movePipeline(std::int64_t distance) {
    const std::optional<std::size_t> index = selectedIndex();
    if (!index) return;
    const std::optional<std::size_t> other = offsetIndex(*index, distance, library_.pipelines.size());
    if (!other) return;
    PipelineLibrary next = library_;
    // Exchanges the two entries and does not shift those between them. The selection follows the
    // pipeline, since it is held by id.
    std::swap(next.pipelines[*index], next.pipelines[*other]);
    change(std::move(next));
}

void PipelineLibraryController::configureInput(std::string_view uid, std::string_view name) {
    if (!isAcceptableUID(uid) || !platform::isValidUtf8(name)) throw PipelineEditError(kInvalidInputIdentityMessage);
    const std::string cut = cutToCharacters(name, kMaximumInputNameCharacters);
    for (std::size_t i = 0; i < library_.inputs.size(); ++i) {
        // The first input with a canonically equal UID is only renamed: its id and stored UID
        // stay, so pipelines listing it are unaffected. The input limit matters only when no entry
        // matches.
        if (!platform::canonicallyEqual(library_.inputs[i].deviceUID, uid)) continue;
        PipelineLibrary next = library_;
        next.inputs[i].name = cut;
        change(std::move(next));
        return;
    }
    if (library_.inputs.size() >= L::maxInputs) throw PipelineEditError(kInputLimitMessage);
    PipelineLibrary next = library_;
    next.inputs.push_back(ConfiguredInput{Uuid::random(), std::string(uid), cut});
    change(std::move(next));
}

void PipelineLibraryController::useInput(const Uuid& inputID, bool enabled) {
    editSelected([&](PipelineDocument& p) {
        // Erasing first prevents a double entry and moves an input that is enabled again to the
        // end: enabling A in [A, B] gives [B, A]. Without a selected pipeline the call does
        // nothing.
        std::erase(p.inputIDs, inputID);
        if (enabled) p.inputIDs.push_back(inputID);
        p.connectOrderedPath();
    });
}

void PipelineLibraryController::assignSource(std::string_view uid, std::string_view name) {
    if (!isAcceptableUID(uid) || !platform::isValidUtf8(name)) throw PipelineEditError(kChooseMicrophoneMessage);
    const std::optional<std::size_t> index = selectedIndex();
    if (!index) throw PipelineEditError(kMissingPipelineMessage);
    const PipelineDocument& pipeline = library_.pipelines[*index];
    const std::string cut = cutToCharacters(name, kMaximumInputNameCharacters);

    std::optional<std::size_t> reused;
    if (!pipeline.inputIDs.empty()) {
        const Uuid first = pipeline.inputIDs.front();
        // An input that another pipeline also lists must not be rewritten, or that pipeline would
        // switch device too. In that case, or when the first id has no configured input, a new
        // input is added instead.
        const bool shared = std::any_of(library_.pipelines.begin(), library_.pipelines.end(), [&](const auto& p) {
            return p.id != pipeline.id && std::find(p.inputIDs.begin(), p.inputIDs.end(), first) != p.inputIDs.end();
        });
        for (std::size_t i = 0; i < library_.inputs.size() && !shared; ++i)
            if (library_.inputs[i].id == first) {
                reused = i;
                break;
            }
    }

    Uuid inputID;
    if (reused) {
        inputID = library_.inputs[*reused].id;
        // The index stays valid across both changes because they replace fields and leave the
        // order alone. The reference `pipeline` does not, and is not used from here on.
        PipelineLibrary next = library_;
        next.inputs[*reused].deviceUID = std::string(uid);
        change(std::move(next));
        next = library_;
        next.inputs[*reused].name = cut;
        change(std::move(next));
    } else {
        if (library_.inputs.size() >= L::maxInputs) throw PipelineEditError(kSourceLimitMessage);
        inputID = Uuid::random();
        PipelineLibrary next = library_;
        next.inputs.push_back(ConfiguredInput{inputID, std::string(uid), cut});
        change(std::move(next));
    }
    editSelected([&](PipelineDocument& p) {
        // Replaces the whole list, so a pipeline that had several inputs ends up with this one.
        // The others stay configured in the library.
        p.inputIDs = {inputID};
        p.connectOrderedPath();
    });
}

}  // namespace vl
