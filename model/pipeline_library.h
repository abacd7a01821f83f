#pragma once
// The app's pipeline library: configured inputs, up to 32 pipelines, the selected
// pipeline, presets and two app-wide options, stored as one JSON document of at
// most 2 MiB under "pipeline.library.v1".
//
//   platform::Bytes bytes = library.encoded();                // throws
//   vl::PipelineLibrary back = vl::PipelineLibrary::decode(bytes);  // throws; strict
//   vl::PipelineLibrary lib = vl::PipelineLibrary::adapting(legacyConfiguration);
//   std::optional<vl::PipelineLibrary> stored = vl::PipelineLibrary::load(store);  // throws
//   library.save(store);                                        // throws; one write
//
// decode is the only sanctioned reader of stored bytes: it refuses oversize input
// before parsing, then checks version, limits, identities and canvas keys, each
// failure a PipelineEditError (JSON errors pass through as platform::JsonError).
// It does not check names, parameter values or connections: the compiler does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/pipeline_configuration.h"
#include "model/pipeline_document.h"
#include "platform/json.h"
#include "platform/key_value_store.h"

namespace vl {

struct PipelineLibrary {
    static constexpr const char* kStoreKey = "pipeline.library.v1";
    static constexpr std::size_t kMaximumEncodedBytes = 2 * 1024 * 1024;

    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::size_t maxInputs = 32;
    static constexpr std::size_t maxPipelines = 32;
    static constexpr std::size_t maxFilters = 12;
    static constexpr std::size_t maxPresets = 64;
    // Per-pipeline and per-filter limits enforced by decode.
    static constexpr std::size_t maxInputReferences = 32;
    static constexpr std::size_t maxConnections = 64;
    static constexpr std::size_t maxPositions = 46;
    static constexpr double maxCanvasCoordinate = 4000;
    static constexpr std::size_t maxFilterParameters = 32;

    static constexpr const char* kTooLargeMessage = "The pipeline library is too large (maximum 2 MiB).";
    static constexpr const char* kVersionMessage =
        "This library version is not supported. The saved data has been preserved.";
    static constexpr const char* kLimitsMessage = "The library exceeds supported limits.";
    static constexpr const char* kIdentitiesMessage = "The library has duplicate or disconnected identities.";
    static constexpr const char* kCanvasMessage =
        "Canvas positions contain unknown node identities. Saved data has been preserved.";

    std::int64_t version = currentVersion;
    std::vector<ConfiguredInput> inputs;
    std::vector<PipelineDocument> pipelines;
    Uuid selectedPipelineID;
    std::vector<FilterPreset> presets;
    bool automaticDefaultInput = false;
    bool notifyChanges = false;

    // The JSON bytes (keys in field order, compact). Throws platform::JsonError when
    // a value cannot be written (a non-finite number, invalid UTF-8) and
    // PipelineEditError when the result exceeds 2 MiB.
    platform::Bytes encoded() const;
    // Reads stored bytes; throws on the first failing check. Changes nothing.
    static PipelineLibrary decode(std::span<const std::uint8_t> bytes);
    static PipelineLibrary decode(std::string_view text);
    // A one-pipeline library holding a legacy configuration, with fixed ids
    // (input ...0001, pipeline ...0002, output ...0003, connections
    // 00000000-0000-0000-0002-<12-digit index>). Never fails; values are copied
    // unchecked, so the result may still fail decode or the compiler.
    static PipelineLibrary adapting(const PipelineConfiguration& configuration);

    static constexpr const char* kNotSavedMessage = "The pipeline library could not be saved.";
    // The library stored under "pipeline.library.v1": nullopt when the key is
    // absent; decode's error for bytes it refuses, a platform::JsonError for a
    // value that is not a byte string. Never writes (no repair, no default).
    static std::optional<PipelineLibrary> load(const platform::KeyValueStore& store);
    // Writes encoded() under "pipeline.library.v1" in one write, after checking
    // that decode accepts those bytes. Throws the error of encoded() or decode, or
    // PipelineEditError(kNotSavedMessage) when the store refuses the write; the
    // stored value is then as it was.
    void save(platform::KeyValueStore& store) const;

    bool operator==(const PipelineLibrary&) const = default;
};

void encode(JsonWriter& w, const PipelineLibrary& value);
// The JSON form only; PipelineLibrary::decode adds the stored format's checks.
void decode(const Json& json, PipelineLibrary& out);

}  // namespace vl
