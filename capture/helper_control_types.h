#pragma once
// The values of ticketed helper control: the outcome of one control, the answer of a
// noise-learning read, and the change an accepted control applies to the engine's
// mirror of the running chain. Plain values; the engine uses them on the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/noise_learning.h"
#include "model/pipeline_configuration.h"
#include "platform/uuid.h"

struct VLPairWriter;

namespace vl::capture {

// The outcome of one ticketed control; every case carries the app's request id.
// `code` is meaningful for rejected (control stays usable) and failed (retired).
struct HelperControlResult {
    enum class Kind { submitted, continuationRequired, accepted, rejected, failed, unknown };

    Kind kind = Kind::unknown;
    std::uint64_t request = 0;
    std::int32_t code = 0;

    static HelperControlResult submitted(std::uint64_t r) { return {Kind::submitted, r, 0}; }
    static HelperControlResult continuationRequired(std::uint64_t r) { return {Kind::continuationRequired, r, 0}; }
    static HelperControlResult accepted(std::uint64_t r) { return {Kind::accepted, r, 0}; }
    static HelperControlResult rejected(std::uint64_t r, std::int32_t c) { return {Kind::rejected, r, c}; }
    static HelperControlResult failed(std::uint64_t r, std::int32_t c) { return {Kind::failed, r, c}; }
    static HelperControlResult unknown(std::uint64_t r) { return {Kind::unknown, r, 0}; }

    bool operator==(const HelperControlResult&) const = default;
};

// The answer to a noise-learning read.
struct HelperNoiseReadResult {
    enum class Kind { value, unavailable, unknown };

    Kind kind = Kind::unavailable;
    std::optional<NoiseLearningCapture> capture;  // set for value

    static HelperNoiseReadResult value(NoiseLearningCapture c) { return {Kind::value, std::move(c)}; }
    static HelperNoiseReadResult unavailable() { return {Kind::unavailable, std::nullopt}; }
    static HelperNoiseReadResult unknown() { return {Kind::unknown, std::nullopt}; }

    bool operator==(const HelperNoiseReadResult&) const = default;
};

// The change an accepted control applies: the complete node list, one step of the
// watched-stage selection, the recording transport, or nothing (learning).
struct HelperControlCommit {
    enum class Kind { nodes, selectionDetach, selectionAttach, recording, learning };

    Kind kind = Kind::learning;
    std::vector<FilterNode> nodes;             // nodes
    std::optional<platform::Uuid> node;        // selection steps
    std::optional<std::size_t> index;          // selection steps
    VLPairWriter* transport = nullptr;         // recording

    static HelperControlCommit nodeList(std::vector<FilterNode> list) {
        HelperControlCommit c;
        c.kind = Kind::nodes;
        c.nodes = std::move(list);
        return c;
    }
    static HelperControlCommit selection(Kind step, const std::optional<platform::Uuid>& node,
                                         std::optional<std::size_t> index) {
        HelperControlCommit c;
        c.kind = step;
        c.node = node;
        c.index = index;
        return c;
    }
    static HelperControlCommit recording(VLPairWriter* writer) {
        HelperControlCommit c;
        c.kind = Kind::recording;
        c.transport = writer;
        return c;
    }
};

}  // namespace vl::capture
