/*
 * Derives a pipeline's ordered connections, checks microphone names and moves the model's records
 * to and from JSON. connectOrderedPath works from inputIDs, filters and output.id, so it has to
 * run again after these change; decoding does not call it and takes the connections as stored. The
 * encoders nest: a document writes its filters, output and connections through their own encode.
 * The decoders nest in the same way, and each fills a local record that is moved to the caller at
 * the end, so a throw leaves the caller's record as it was.
 */
#include "model/pipeline_document.h"

#include <cmath>

#include "platform/unicode.h"

namespace vl {

using namespace platform;

namespace {

// Both tables are indexed by the enumerator's value, so their entries must stay in the enum's
// order, and a new enumerator needs a string here and a branch in the parser below. The strings
// are also the JSON form: changing one makes documents already written unreadable.
constexpr const char* kPortTypeRaw[] = {"monoFloat48k", "stereoFloat48k"};
constexpr const char* kEndpointKindRaw[] = {"input", "filter", "output"};

// Types each endpoint of the ordered path as mono. Since endpoints compare by type too, an old
// link with a stereo end never matches a new one and does not pass on its id.
PipelineEndpoint endpoint(PipelineEndpointKind kind, const Uuid& id, std::string port) {
    return PipelineEndpoint{kind, id, std::move(port), AudioPortType::monoFloat48k};
}

// Decodes the scalar of a sequence already known to be valid UTF-8.
char32_t scalarAt(std::string_view s, std::size_t i, std::size_t n) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
    // is signed.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // U+2028, for example, is E2 80 A8: 0x2000 | 0 | 0x28 = 0x2028.
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Reads four bytes for a length other than 1 to 3, so the caller must rule out 0 first.
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool isLineBreakOrNul(char32_t cp) {
    // The range holds LF, VT, FF and CR; the last three values are the line breaks beyond ASCII. A
    // tab (0x09) is not matched.
    return cp == 0 || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

const char* audioPortTypeRawValue(AudioPortType type) { return kPortTypeRaw[static_cast<int>(type)]; }

std::optional<AudioPortType> audioPortTypeFromRawValue(std::string_view raw) {
    if (raw == kPortTypeRaw[0]) return AudioPortType::monoFloat48k;
    if (raw == kPortTypeRaw[1]) return AudioPortType::stereoFloat48k;
    return std::nullopt;
}

const char* pipelineEndpointKindRawValue(PipelineEndpointKind kind) {
    return kEndpointKindRaw[static_cast<int>(kind)];
}

std::optional<PipelineEndpointKind> pipelineEndpointKindFromRawValue(std::string_view raw) {
    if (raw == kEndpointKindRaw[0]) return PipelineEndpointKind::input;
    if (raw == kEndpointKindRaw[1]) return PipelineEndpointKind::filter;
    if (raw == kEndpointKindRaw[2]) return PipelineEndpointKind::output;
    return std::nullopt;
}

// ---- ordered path

void PipelineDocument::connectOrderedPath() {
    // The old links serve only as a lookup for ids; the path itself is built from scratch.
    const std::vector<PipelineConnection> old = std::move(connections);
    std::vector<PipelineConnection> path;
    // Exact once there is an input: 2 inputs and 3 filters give 4 links for the first input and 1
    // for the second. Without inputs the path stays empty, even if there are filters.
    path.reserve(inputIDs.size() + filters.size());
    for (std::size_t k = 0; k < inputIDs.size(); ++k) {
        PipelineEndpoint source = endpoint(PipelineEndpointKind::input, inputIDs[k], "out");
        // source walks along the chain. With filters A and B the loop links the input to A and A
        // to B, leaving source at B's "out", which the push below joins to "in0". Without filters
        // source is still the input, which then goes straight to "in0".
        if (k == 0) {
            for (const FilterNode& f : filters) {
                path.push_back({Uuid::random(), source, endpoint(PipelineEndpointKind::filter, f.id, "in")});
                source = endpoint(PipelineEndpointKind::filter, f.id, "out");
            }
        }
        path.push_back({Uuid::random(), std::move(source),
                        endpoint(PipelineEndpointKind::output, output.id, "in" + std::to_string(k))});
    }
    for (PipelineConnection& c : path) {
        // Inserting C between A and B keeps the ids of the links into A and out of B, while A to C
        // and C to B match nothing and keep their random ids.
        for (const PipelineConnection& o : old) {
            if (o.source == c.source && o.destination == c.destination) {
                c.id = o.id;
                break;
            }
        }
    }
    connections = std::move(path);
}

// ---- microphone names

bool MicrophoneName::isValid(std::string_view name) {
    // Tested first, which bounds the Unicode work below. Both limits count: 67 three-byte
    // characters make 201 bytes and are refused, although they are fewer than 80.
    if (name.size() > kMaximumBytes) return false;
    const std::optional<bool> blank = isBlank(name);  // nullopt: invalid UTF-8
    if (!blank || *blank) return false;
    const std::optional<std::size_t> characters = graphemeCount(name);
    if (!characters || *characters > kMaximumCharacters) return false;
    // The blank test only tells whether something other than white space remains, so a break
    // inside a name, as between two words, has to be found here, scalar by scalar.
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8SequenceLength(name, i);
        // The zero test comes first: scalarAt would read four bytes for it, and the step below
        // would not advance.
        if (n == 0 || isLineBreakOrNul(scalarAt(name, i, n))) return false;
        i += n;
    }
    return true;
}

// ---- JSON forms

void encode(JsonWriter& w, const ConfiguredInput& v) {
    w.beginObject();
    w.field("id", v.id);
    w.field("deviceUID", v.deviceUID);
    w.field("name", v.name);
    w.endObject();
}

void decode(const Json& json, ConfiguredInput& out) {
    const Json& obj = requireObjectValue(json, "ConfiguredInput");
    ConfiguredInput v;
    v.id = requireUuid(obj, "id");
    v.deviceUID = requireString(obj, "deviceUID");
    v.name = requireString(obj, "name");
    out = std::move(v);
}

void encode(JsonWriter& w, const PipelineOutput& v) {
    w.beginObject();
    w.field("id", v.id);
    w.field("name", v.name);
    w.field("matchSource", v.matchSource);
    w.field("volume", v.volume);
    w.endObject();
}

void decode(const Json& json, PipelineOutput& out) {
    const Json& obj = requireObjectValue(json, "PipelineOutput");
    PipelineOutput v;
    v.id = requireUuid(obj, "id");
    v.name = requireString(obj, "name");
    // matchSource and volume may be missing and then take the struct's own defaults; id and name
    // are required.
    v.matchSource = optionalBool(obj, "matchSource").value_or(true);
    v.volume = optionalDouble(obj, "volume").value_or(1.0);
    // NaN makes both comparisons false, so it needs the separate isfinite test. 0 and 1 themselves
    // are accepted.
    if (!std::isfinite(v.volume) || v.volume < 0 || v.volume > 1)
        throw JsonError("Output volume must be between 0 and 1.");
    out = std::move(v);
}

void encode(JsonWriter& w, const CanvasPosition& v) {
    w.beginObject();
    w.field("x", v.x);
    w.field("y", v.y);
    w.endObject();
}

void decode(const Json& json, CanvasPosition& out) {
    const Json& obj = requireObjectValue(json, "CanvasPosition");
    CanvasPosition v;
    // No range applies at this level; PipelineLibrary::decode later limits both coordinates to
    // 0...4000.
    v.x = requireDouble(obj, "x");
    v.y = requireDouble(obj, "y");
    out = v;
}

void encode(JsonWriter& w, const PipelineEndpoint& v) {
    w.beginObject();
    w.field("kind", pipelineEndpointKindRawValue(v.kind));
    w.field("nodeID", v.nodeID);
    w.field("port", v.port);
    w.field("type", audioPortTypeRawValue(v.type));
    w.endObject();
}

void decode(const Json& json, PipelineEndpoint& out) {
    const Json& obj = requireObjectValue(json, "PipelineEndpoint");
    PipelineEndpoint v;
    v.kind = requireEnum<PipelineEndpointKind>(obj, "kind", pipelineEndpointKindFromRawValue);
    v.nodeID = requireUuid(obj, "nodeID");
    v.port = requireString(obj, "port");
    v.type = requireEnum<AudioPortType>(obj, "type", audioPortTypeFromRawValue);
    out = std::move(v);
}

void encode(JsonWriter& w, const PipelineConnection& v) {
    w.beginObject();
    w.field("id", v.id);
    // key() only names the member and the encode call after it supplies the value, so the two must
    // stay together.
    w.key("source");
    encode(w, v.source);
    w.key("destination");
    encode(w, v.destination);
    w.endObject();
}

void decode(const Json& json, PipelineConnection& out) {
    const Json& obj = requireObjectValue(json, "PipelineConnection");
    PipelineConnection v;
    v.id = requireUuid(obj, "id");
    decode(requireObject(obj, "source"), v.source);
    decode(requireObject(obj, "destination"), v.destination);
    out = std::move(v);
}

void encode(JsonWriter& w, const PipelineDocument& v) {
    w.beginObject();
    w.field("id", v.id);
    w.field("name", v.name);
    w.key("inputIDs").beginArray();
    for (const Uuid& id : v.inputIDs) w.value(id);
    w.endArray();
    w.key("filters").beginArray();
    for (const FilterNode& f : v.filters) encode(w, f);
    w.endArray();
    w.key("output");
    encode(w, v.output);
    w.key("connections").beginArray();
    for (const PipelineConnection& c : v.connections) encode(w, c);
    w.endArray();
    w.field("bypass", v.bypass);
    if (v.measuredSourceFormat) {
        w.key("measuredSourceFormat");
        encode(w, *v.measuredSourceFormat);
    }
    w.optionalField("enabledIntent", v.enabledIntent);
    // Absent positions write no key, but an empty map is written as an empty object. The two
    // states compare unequal, so they must stay apart in the JSON.
    if (v.positions) {
        w.key("positions").beginObject();
        for (const auto& [key, position] : *v.positions) {
            w.key(key);
            encode(w, position);
        }
        w.endObject();
    }
    w.endObject();
}

void decode(const Json& json, PipelineDocument& out) {
    const Json& obj = requireObjectValue(json, "PipelineDocument");
    PipelineDocument v;
    v.id = requireUuid(obj, "id");
    v.name = requireString(obj, "name");
    // The array order carries meaning: the id at index k feeds output port "in<k>".
    v.inputIDs = requireArrayOf(obj, "inputIDs", [](const Json& x, std::string_view what) { return asUuid(x, what); });
    const Json& filters = requireArray(obj, "filters");
    v.filters.reserve(filters.size());
    // Each reference from emplace_back is used up before the next append, so growth of the vector
    // cannot leave it dangling.
    for (const Json& f : filters) decode(f, v.filters.emplace_back());
    decode(requireObject(obj, "output"), v.output);
    const Json& connections = requireArray(obj, "connections");
    v.connections.reserve(connections.size());
    for (const Json& c : connections) decode(c, v.connections.emplace_back());
    v.bypass = requireBool(obj, "bypass");
    if (const Json* f = optionalObject(obj, "measuredSourceFormat")) {
        // The optional is engaged first because decode fills the contained value through a
        // reference.
        v.measuredSourceFormat.emplace();
        decode(*f, *v.measuredSourceFormat);
    }
    v.enabledIntent = optionalBool(obj, "enabledIntent");
    if (const Json* p = optionalObject(obj, "positions")) {
        v.positions.emplace();
        // Keys are kept as found, even if they name no node of this pipeline;
        // PipelineLibrary::decode compares them with the node ids.
        for (const auto& [key, position] : p->items()) decode(position, (*v.positions)[key]);
    }
    out = std::move(v);
}

void encode(JsonWriter& w, const FilterPreset& v) {
    w.beginObject();
    w.field("id", v.id);
    w.field("name", v.name);
    w.field("typeID", v.typeID);
    w.key("parameters").beginObject();
    for (const auto& [key, value] : v.parameters) w.field(key, value);
    w.endObject();
    w.endObject();
}

void decode(const Json& json, FilterPreset& out) {
    const Json& obj = requireObjectValue(json, "FilterPreset");
    FilterPreset v;
    v.id = requireUuid(obj, "id");
    v.name = requireString(obj, "name");
    v.typeID = requireI32(obj, "typeID");
    // Parameter names are not matched against typeID here. The label given to asDouble is the same
    // for each value, so it does not tell which parameter failed.
    for (const auto& [key, value] : requireObject(obj, "parameters").items())
        v.parameters[key] = asDouble(value, "parameters");
    out = std::move(v);
}

}  // namespace vl
