/*
 * Checks a pipeline document against the rules of the runtime and turns an accepted one into a
 * flat configuration. validate collects issues in a fixed order, starting with sizes and
 * identities, then filters, then connections, whose valid entries fill the tables that the cycle
 * and connectedness checks read. runtimeConfiguration runs validate first and throws on any issue,
 * then applies stricter limits: one input, the ordered path and a chosen microphone. A graph can
 * therefore pass validate and still be refused for running.
 */
#include "model/pipeline_compiler.h"

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "model/filter_catalog.h"
#include "platform/unicode.h"

namespace vl {

using namespace platform;

namespace {

constexpr const char* kNameIssue = "Give the pipeline a name of 1\u201380 characters.";
constexpr const char* kVolumeIssue = "Output volume must be between 0 and 1.";
constexpr const char* kNoInputIssue = "Select at least one configured input.";
constexpr const char* kSizeIssue = "The pipeline exceeds the supported node or connection limit.";
constexpr const char* kInputReferenceIssue = "An input reference is missing or duplicated.";
constexpr const char* kNodeIdentityIssue = "Node identities must be unique.";
constexpr const char* kConnectionIdentityIssue = "Connection identities must be unique.";
constexpr const char* kEndpointIssue = "A connection uses an absent node, wrong direction or unsupported port.";
constexpr const char* kFanInIssue = "An input port has more than one source.";
constexpr const char* kCycleIssue = "Audio connections contain a cycle.";
constexpr const char* kInputDisconnectedIssue = "A configured pipeline input is disconnected.";
constexpr const char* kFilterDisconnectedIssue = "A filter must have one connected input and output.";
constexpr const char* kOutputDisconnectedIssue = "The output has a disconnected input port.";

constexpr const char* kOutputIdentityError =
    "Microphone output identities must be unique. Saved data has been preserved.";
constexpr const char* kMultipleInputsError =
    "This pipeline is saved, but simultaneous capture and mixing of multiple inputs is not implemented. "
    "Choose one input to run it.";
constexpr const char* kOrderedPathError =
    "This graph is saved, but the current runtime supports one ordered filter path. "
    "Reconnect the ordered path to run it.";
constexpr const char* kNoMicrophoneError = "Choose a physical microphone for this configured input.";

// Collects issues up to the cap and silently drops later ones, so the order of the checks decides
// which messages survive in a badly broken document.
class IssueList {
public:
    void add(std::string message) {
        if (issues_.size() < PipelineCompiler::kMaximumIssues) issues_.push_back({std::move(message)});
    }
    // Moves the list out, so this has to be the last use of the object.
    std::vector<PipelineValidationIssue> take() { return std::move(issues_); }

private:
    std::vector<PipelineValidationIssue> issues_;
};

bool pipelineNameIsValid(std::string_view name) {
    // Both helpers may return no answer, and either case counts as an invalid name. The limit is
    // 80 graphemes, not bytes.
    const std::optional<bool> blank = isBlank(name);
    if (!blank || *blank) return false;
    const std::optional<std::size_t> count = graphemeCount(name);
    return count && *count <= 80;
}

// "in<k>" with k the plain decimal index of an input (no sign, no leading zero).
bool isOutputPort(std::string_view port, std::size_t inputCount) {
    // With two inputs, "in0" and "in1" pass, while "in2" is out of range and "in01" has a leading
    // zero.
    if (port.size() < 3 || port.substr(0, 2) != "in") return false;
    const std::string_view digits = port.substr(2);
    // At most 18 digits keep k below 10^18, so the sum cannot overflow a 64-bit size.
    if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return false;
    std::size_t k = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        k = k * 10 + static_cast<std::size_t>(c - '0');
    }
    return k < inputCount;
}

// Answers whether one end of a connection names an existing node and a fitting port. It holds a
// reference to the document, which must outlive it.
struct EndpointJudge {
    const PipelineDocument& document;
    std::set<Uuid> inputs;
    std::set<Uuid> filters;

    explicit EndpointJudge(const PipelineDocument& d) : document(d), inputs(d.inputIDs.begin(), d.inputIDs.end()) {
        for (const FilterNode& f : d.filters) filters.insert(f.id);
    }

    // Direction matters: an input can only be a source, the output only a destination, and a
    // filter is "out" as a source and "in" as a destination.
    bool valid(const PipelineEndpoint& e, bool asSource) const {
        if (e.type != AudioPortType::monoFloat48k) return false;
        switch (e.kind) {
            case PipelineEndpointKind::input:
                return asSource && inputs.count(e.nodeID) && e.port == "out";
            case PipelineEndpointKind::filter:
                return filters.count(e.nodeID) && e.port == (asSource ? "out" : "in");
            case PipelineEndpointKind::output:
                return !asSource && e.nodeID == document.output.id &&
                       isOutputPort(e.port, document.inputIDs.size());
        }
        return false;
    }
};

using EndpointKey = std::tuple<PipelineEndpointKind, Uuid, std::string, AudioPortType>;

// Depth-first search over the successor table from every start node, adding one
// issue for every edge that leads back into the current path. Keeps its own
// stack instead of recursing.
void findCycles(const std::vector<Uuid>& starts, const std::map<Uuid, std::vector<Uuid>>& successors,
                IssueList& issues) {
    // Shared empty list for nodes without successors; being static, its address stays good for the
    // frames that point to it.
    static const std::vector<Uuid> kNone;
    const auto next = [&](const Uuid& node) -> const std::vector<Uuid>& {
        const auto it = successors.find(node);
        return it == successors.end() ? kNone : it->second;
    };
    // One level of the search: a node, its successor list and the position of the next edge to
    // follow. The pointer stays valid because the successor table is not changed during the
    // search.
    struct Frame {
        Uuid node;
        const std::vector<Uuid>* successors;
        std::size_t index;
    };
    std::set<Uuid> visiting, visited;
    std::vector<Frame> stack;
    for (const Uuid& start : starts) {
        if (visited.count(start)) continue;  // visiting is empty between starts
        visiting.insert(start);
        stack.push_back({start, &next(start), 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.index < top.successors->size()) {
                // Copies the successor and advances the index before any push, because push_back
                // may move the stack and leave top dangling.
                const Uuid s = (*top.successors)[top.index++];
                // A successor still on the current path closes a cycle. For A to B to A, the
                // search from A enters B, finds A in visiting and adds one issue; B is then
                // already visited and is skipped as a start.
                if (visiting.count(s)) {
                    issues.add(kCycleIssue);
                } else if (!visited.count(s)) {
                    visiting.insert(s);
                    stack.push_back({s, &next(s), 0});
                }
            } else {
                // The node leaves the path only after all its edges are done, so a later route to
                // it is a harmless join and not a cycle.
                visiting.erase(top.node);
                visited.insert(top.node);
                stack.pop_back();
            }
        }
    }
}

std::string joined(const std::vector<PipelineValidationIssue>& issues) {
    std::string text;
    for (std::size_t i = 0; i < issues.size(); ++i) {
        if (i) text += '\n';
        text += issues[i].message;
    }
    return text;
}

}  // namespace

std::vector<PipelineValidationIssue> PipelineCompiler::validate(const PipelineDocument& d,
                                                                const PipelineLibrary& library) {
    IssueList issues;

    // 1-5: names, volume, sizes.
    if (!pipelineNameIsValid(d.name)) issues.add(kNameIssue);
    if (!MicrophoneName::isValid(d.output.name)) issues.add(MicrophoneName::requirement);
    // The finite test comes first because NaN would pass both comparisons.
    if (!std::isfinite(d.output.volume) || d.output.volume < 0 || d.output.volume > 1) issues.add(kVolumeIssue);
    if (d.inputIDs.empty() || d.inputIDs.size() > PipelineLibrary::maxInputReferences) issues.add(kNoInputIssue);
    if (d.filters.size() > PipelineLibrary::maxFilters || d.connections.size() > PipelineLibrary::maxConnections)
        issues.add(kSizeIssue);

    // 6-8: identities.
    {
        std::set<Uuid> known;
        for (const ConfiguredInput& i : library.inputs) known.insert(i.id);
        std::set<Uuid> seen;
        bool bad = false;
        // Covers repeated and unknown references with a single issue, however many there are. A
        // repeated input is also reported by the node identity check below.
        for (const Uuid& id : d.inputIDs) bad = bad || !seen.insert(id).second || !known.count(id);
        if (bad) issues.add(kInputReferenceIssue);
    }
    {
        // Inputs, filters and the output share one set, since the connection tables below are
        // keyed by node id alone and would merge the counts of two nodes with the same id.
        std::set<Uuid> nodes;
        bool duplicate = false;
        for (const Uuid& id : d.inputIDs) duplicate = duplicate || !nodes.insert(id).second;
        for (const FilterNode& f : d.filters) duplicate = duplicate || !nodes.insert(f.id).second;
        duplicate = duplicate || !nodes.insert(d.output.id).second;
        if (duplicate) issues.add(kNodeIdentityIssue);
    }
    {
        std::set<Uuid> ids;
        bool duplicate = false;
        for (const PipelineConnection& c : d.connections) duplicate = duplicate || !ids.insert(c.id).second;
        if (duplicate) issues.add(kConnectionIdentityIssue);
    }

    // 9: each filter against the catalog.
    for (const FilterNode& f : d.filters) {
        // The catalog reports a bad filter by throwing; catching inside the loop lets the
        // remaining filters be checked too.
        try {
            FilterCatalogAdapter::validate(f);
        } catch (const PipelineEditError& e) {
            issues.add(e.message);
        } catch (const std::exception& e) {
            issues.add(e.what());
        }
    }

    // 10: each connection; valid ones build the tables.
    const EndpointJudge judge(d);
    std::map<Uuid, std::size_t> incoming, outgoing;
    std::map<Uuid, std::vector<Uuid>> successors;
    std::set<EndpointKey> destinations;
    for (const PipelineConnection& c : d.connections) {
        // A rejected connection is left out of the tables, so a node whose only connection is bad
        // is also reported as disconnected further down.
        if (!judge.valid(c.source, true) || !judge.valid(c.destination, false)) {
            issues.add(kEndpointIssue);
            continue;
        }
        const PipelineEndpoint& to = c.destination;
        // The key includes the port, so feeding "in0" and "in1" of the output is no conflict. A
        // second source for the same port is reported but still counted, which gives a filter two
        // incoming connections and a second issue.
        if (!destinations.insert(EndpointKey{to.kind, to.nodeID, to.port, to.type}).second) issues.add(kFanInIssue);
        ++incoming[to.nodeID];
        ++outgoing[c.source.nodeID];
        successors[c.source.nodeID].push_back(to.nodeID);
    }

    // 11: cycles.
    std::vector<Uuid> starts(d.inputIDs.begin(), d.inputIDs.end());
    // Starting from every node, not just the inputs, also finds loops that no input reaches.
    for (const FilterNode& f : d.filters) starts.push_back(f.id);
    starts.push_back(d.output.id);
    findCycles(starts, successors, issues);

    // 12-14: every node connected.
    const auto count = [](const std::map<Uuid, std::size_t>& table, const Uuid& id) -> std::optional<std::size_t> {
        const auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
    // An input may feed several destinations; only having none is an issue.
    for (const Uuid& id : d.inputIDs)
        if (count(outgoing, id).value_or(0) == 0) issues.add(kInputDisconnectedIssue);
    // Exactly one connection each way is required. Two filters wired in a loop would satisfy this,
    // so the cycle check above is needed as well.
    for (const FilterNode& f : d.filters)
        if (count(incoming, f.id) != std::optional<std::size_t>(1) || count(outgoing, f.id) != std::optional<std::size_t>(1))
            issues.add(kFilterDisconnectedIssue);
    const std::optional<std::size_t> outputIncoming = count(incoming, d.output.id);
    // Each valid destination port has an index below the number of inputs, so an equal count
    // without a fan-in issue means every port is fed once. With no inputs the table has no entry,
    // and the output is reported too.
    if (!outputIncoming || *outputIncoming != d.inputIDs.size()) issues.add(kOutputDisconnectedIssue);

    return issues.take();
}

PipelineConfiguration PipelineCompiler::runtimeConfiguration(const PipelineDocument& d,
                                                             const PipelineLibrary& library,
                                                             const PipelineConfiguration& preserving) {
    {
        // Looks at every pipeline of the library, so two others sharing an output id also stop
        // this one from running.
        std::set<Uuid> outputs;
        for (const PipelineDocument& p : library.pipelines)
            if (!outputs.insert(p.output.id).second) throw PipelineEditError(kOutputIdentityError);
    }

    const std::vector<PipelineValidationIssue> issues = validate(d, library);
    if (!issues.empty()) throw PipelineEditError(joined(issues));

    if (d.inputIDs.size() != 1) throw PipelineEditError(kMultipleInputsError);

    // Rebuilds the connections on a copy, leaving the caller's document as it was.
    PipelineDocument ordered = d;
    ordered.connectOrderedPath();
    // Compares endpoints position by position and ignores connection ids, so the same wires listed
    // in a different order are refused as well. The size test comes first and keeps the loop
    // within both lists.
    bool samePath = ordered.connections.size() == d.connections.size();
    for (std::size_t i = 0; samePath && i < d.connections.size(); ++i)
        samePath = d.connections[i].source == ordered.connections[i].source &&
                   d.connections[i].destination == ordered.connections[i].destination;
    if (!samePath) throw PipelineEditError(kOrderedPathError);

    const ConfiguredInput* input = nullptr;
    for (const ConfiguredInput& i : library.inputs) {
        if (i.id == d.inputIDs.front()) {
            input = &i;
            break;
        }
    }
    // validate has already confirmed that the input exists, so the case left to expect is an input
    // with no device chosen.
    if (!input || input->deviceUID.empty()) throw PipelineEditError(kNoMicrophoneError);

    // Every present field is overwritten below. A field added to PipelineConfiguration must be
    // assigned here too, or it would keep the value from preserving.
    PipelineConfiguration result = preserving;
    result.measuredSourceFormat = d.measuredSourceFormat;
    result.outputID = d.output.id;
    result.inputUID = input->deviceUID;
    result.outputName = d.output.name;
    result.matchSource = d.output.matchSource;
    result.outputVolume = d.output.volume;
    result.notifyChanges = library.notifyChanges;
    result.automaticDefaultInput = library.automaticDefaultInput;
    std::vector<FilterNode> nodes = d.filters;
    // Bypass keeps the nodes in the list and disables the copies, so the document's own enabled
    // flags are not lost.
    if (d.bypass)
        for (FilterNode& n : nodes) n.enabled = false;
    result.filterNodes = std::move(nodes);
    result.blocks = FilterCatalogAdapter::legacyBlocks(d.filters);
    return result;
}

}  // namespace vl
