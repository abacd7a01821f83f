#pragma once
// Shared pieces of the benchmarks that run whole sessions through the helper
// executable (AppSession): the session identity, a start body for a chain of
// filter nodes, reading events until one arrives (answering the measurement with its
// grant), and the figures of a set of timings.
//
//   auto app = spawnBenchSession("bench-input", "rate=48000,streams=2i", &why);
//   app->send(HelperOperation::start, benchStartBody(app->identity(), {hp, ceiling}));
//   BenchEvents events(*app);
//   events.await(HelperOperation::ready, &at);            // false: fault, end or 20 s
//   state.counters["x_median_ms"] = percentile(samples, 0.5);
//
// Threads: the benchmark's thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "model/pipeline_configuration.h"
#include "platform/sha256.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"

namespace vl::bench {

using BenchClock = std::chrono::steady_clock;

inline constexpr auto kBenchEventPatience = std::chrono::seconds(20);
inline constexpr auto kBenchPollSlice = std::chrono::milliseconds(50);

inline HelperIdentity benchIdentity(const std::string& sourceUID) {
    HelperIdentity id;
    id.outputID = *platform::Uuid::parse("5B1D0C2E-7A4F-4E3B-9C1D-2E3F4A5B6C7D");
    id.sourceUID = sourceUID;
    id.generation = 1;
    id.configRevision = 1;
    id.helperEpoch = *platform::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
    return id;
}

inline Bytes benchStartBody(const HelperIdentity& id, std::vector<FilterNode> chain) {
    PipelineConfiguration c;
    c.outputID = id.outputID;
    c.inputUID = id.sourceUID;
    c.outputName = "Bench Microphone";
    c.filterNodes = std::move(chain);
    HelperStartBody body;
    body.configuration = *encodeRecord(c);
    const auto digest = platform::sha256(body.configuration);
    body.configurationDigest.assign(digest.begin(), digest.end());
    return *encodeRecord(body);
}

// A quiet helper on one simulated input ("uid=<sourceUID>,<format>") with the input's
// object id in its identity; null with the reason in `why`.
inline std::unique_ptr<helper::AppSession> spawnBenchSession(const std::string& sourceUID, const std::string& format,
                                                             std::string* why) {
    helper::AppSessionOptions o;
    o.inputs = "uid=" + sourceUID + "," + format;
    o.identity = benchIdentity(sourceUID);
    o.quietOutput = true;
    auto app = helper::AppSession::spawn(o, why);
    if (!app) return nullptr;
    const std::string id = app->script("device " + sourceUID).value_or("");
    if (id.rfind("ok ", 0) != 0) {
        *why = "the simulated input is missing";
        return nullptr;
    }
    app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
    return app;
}

inline double millis(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// Reads a session's events: answers a measurement with its grant and keeps the newest
// driver epoch and the measured channel count.
class BenchEvents {
public:
    explicit BenchEvents(helper::AppSession& app) : app_(app) {}

    // The next event within `limit`, after the bookkeeping above.
    std::optional<HelperEnvelope> next(std::chrono::milliseconds limit = kBenchPollSlice) {
        auto e = app_.next(limit);
        if (!e) return e;
        if (e->operation == HelperOperation::driverEpoch && e->driverEpoch) epoch_ = *e->driverEpoch;
        if (e->operation == HelperOperation::measurement && e->body) {
            const auto m = decodeRecord<HelperMeasurementBody>(*e->body);
            channels_ = m.channelCount;
            HelperGrantBody g;
            g.nonce = m.nonce;
            g.bytes = m.requiredBytes;
            g.configurationDigest = m.configurationDigest;
            app_.send(HelperOperation::grant, encodeRecord(g));
        }
        return e;
    }

    // Reads until an event of `op` (its arrival time in `at`); false on a fault, the
    // end of the stream or the patience. `seen` collects the operations read.
    bool await(HelperOperation op, BenchClock::time_point* at, std::string* seen = nullptr) {
        const auto deadline = BenchClock::now() + kBenchEventPatience;
        while (BenchClock::now() < deadline && !app_.ended()) {
            auto e = next();
            if (!e) continue;
            if (seen) *seen += std::string(helperOperationRawValue(e->operation)) + " ";
            if (e->operation == HelperOperation::fault) {
                if (seen && e->body) *seen += std::string(e->body->begin(), e->body->end());
                return false;
            }
            if (e->operation == op) {
                *at = BenchClock::now();
                return true;
            }
        }
        return false;
    }

    std::uint64_t epoch() const { return epoch_; }
    std::uint32_t channels() const { return channels_; }

private:
    helper::AppSession& app_;
    std::uint64_t epoch_ = 0;
    std::uint32_t channels_ = 0;
};

}  // namespace vl::bench
