#pragma once
// The app's editable model of one virtual microphone's audio graph (a pipeline):
// its configured inputs, filter nodes in processing order, the one output, the
// connections between node ports and the nodes' canvas positions.
//
//   vl::PipelineDocument doc{.id = id, .name = "Podcast", .inputIDs = {inputID}, .filters = {gainNode},
//                            .output = {.id = outputID, .matchSource = true}};
//   doc.connectOrderedPath();              // input 0 -> every filter -> output.in0; others -> in<k>
//   auto json = vl::encodeJSON(doc);       // nullopt: a non-finite value
//   auto back = vl::decodeJSON<vl::PipelineDocument>(*json);  // throws platform::JsonError
//   if (!vl::MicrophoneName::isValid(name)) show(vl::MicrophoneName::requirement);
//
// Records compare field by field: strings byte for byte, doubles numerically
// (0 == -0, NaN equals nothing). Decoding validates nothing but the output volume.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_json.h"
#include "model/pipeline_configuration.h"
#include "model/signal_values.h"
#include "platform/uuid.h"

namespace vl {

enum class AudioPortType : std::uint8_t { monoFloat48k, stereoFloat48k };
enum class PipelineEndpointKind : std::uint8_t { input, filter, output };

const char* audioPortTypeRawValue(AudioPortType type);
std::optional<AudioPortType> audioPortTypeFromRawValue(std::string_view raw);  // exact
const char* pipelineEndpointKindRawValue(PipelineEndpointKind kind);
std::optional<PipelineEndpointKind> pipelineEndpointKindFromRawValue(std::string_view raw);  // exact

// A physical input that the library knows.
struct ConfiguredInput {
    Uuid id = Uuid::random();
    std::string deviceUID;  // empty while no microphone is chosen
    std::string name;

    bool operator==(const ConfiguredInput&) const = default;
};

// The pipeline's virtual microphone.
struct PipelineOutput {
    static constexpr const char* kDefaultName = "Stenvo Microphone";

    Uuid id;
    std::string name = kDefaultName;
    bool matchSource = true;
    double volume = 1.0;  // 0...1

    bool operator==(const PipelineOutput&) const = default;
};

struct CanvasPosition {
    double x = 0;
    double y = 0;

    bool operator==(const CanvasPosition&) const = default;
};

// One end of a connection. Ports: "out" of an input or a filter, "in" of a
// filter, "in<k>" of the output (fed by inputIDs[k]).
struct PipelineEndpoint {
    PipelineEndpointKind kind = PipelineEndpointKind::input;
    Uuid nodeID;
    std::string port;
    AudioPortType type = AudioPortType::monoFloat48k;

    bool operator==(const PipelineEndpoint&) const = default;
};

struct PipelineConnection {
    Uuid id;
    PipelineEndpoint source;
    PipelineEndpoint destination;

    bool operator==(const PipelineConnection&) const = default;
};

struct PipelineDocument {
    Uuid id;
    std::string name;
    std::vector<Uuid> inputIDs;  // in output-port order
    std::vector<FilterNode> filters;  // in processing order
    PipelineOutput output;
    std::vector<PipelineConnection> connections;
    bool bypass = false;
    std::optional<MeasuredSourceFormat> measuredSourceFormat;
    std::optional<bool> enabledIntent;
    // Canvas position per node, keyed by the node id in upper-case UUID text.
    std::optional<std::map<std::string, CanvasPosition>> positions;

    // Replaces `connections` with the single ordered path: the first input through
    // every filter in list order into output port "in0", each further input k
    // straight into "in<k>". A new link keeps the id of the first old link with
    // the same two endpoints; other links get fresh ids.
    void connectOrderedPath();

    bool operator==(const PipelineDocument&) const = default;
};

// A named parameter set for filters of one type.
struct FilterPreset {
    Uuid id;
    std::string name;
    std::int32_t typeID = 0;
    std::map<std::string, double> parameters;

    bool operator==(const FilterPreset&) const = default;
};

struct MicrophoneName {
    static constexpr const char* requirement =
        "Use a single-line microphone name of 1\u201380 characters and at most 200 UTF-8 bytes.";
    static constexpr std::size_t kMaximumCharacters = 80;
    static constexpr std::size_t kMaximumBytes = 200;

    // Not blank after trimming white space and line breaks; at most 80 grapheme
    // clusters and 200 UTF-8 bytes untrimmed; no U+0000 and no line-break scalar
    // (U+000A-U+000D, U+0085, U+2028, U+2029). Invalid UTF-8 is never valid.
    static bool isValid(std::string_view name);
};

void encode(JsonWriter& w, const ConfiguredInput& value);
void encode(JsonWriter& w, const PipelineOutput& value);
void encode(JsonWriter& w, const CanvasPosition& value);
void encode(JsonWriter& w, const PipelineEndpoint& value);
void encode(JsonWriter& w, const PipelineConnection& value);
void encode(JsonWriter& w, const PipelineDocument& value);
void encode(JsonWriter& w, const FilterPreset& value);
void decode(const Json& json, ConfiguredInput& out);
// A volume that is not within 0...1 fails with "Output volume must be between 0 and 1.".
void decode(const Json& json, PipelineOutput& out);
void decode(const Json& json, CanvasPosition& out);
void decode(const Json& json, PipelineEndpoint& out);
void decode(const Json& json, PipelineConnection& out);
void decode(const Json& json, PipelineDocument& out);
void decode(const Json& json, FilterPreset& out);

}  // namespace vl
