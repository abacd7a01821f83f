// The helper's timed strict frame decoder against a plain nlohmann parse of the same
// payload bytes: the largest input one read may bring (a 65,540-byte chunk) and a
// typical small envelope.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "protocol/strict_decoders.h"

using namespace vl;

namespace {

HelperEnvelope envelope(std::size_t bodyBytes, std::uint64_t requestID = 7) {
    HelperIdentity id{*Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "AppleUSBAudioEngine:Vendor:Mic:1400000:1",
                      73, 5, 9, *Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9")};
    Bytes body(bodyBytes);
    for (std::size_t i = 0; i < bodyBytes; ++i) body[i] = static_cast<std::uint8_t>("xyzw"[i % 4]);
    return HelperEnvelope(1, id, 42, requestID, HelperOperation::parameter, body);
}

Bytes frame(const std::string& payload) {
    Bytes f(payload.size() + 4);
    auto n = static_cast<std::uint32_t>(payload.size());
    f[0] = std::uint8_t(n >> 24), f[1] = std::uint8_t(n >> 16), f[2] = std::uint8_t(n >> 8), f[3] = std::uint8_t(n);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

// An envelope's JSON padded with trailing spaces to exactly `size` bytes.
std::string payloadOfSize(const HelperEnvelope& e, std::size_t size) {
    std::string p = *encodeRecordText(e);
    if (p.size() > size) std::abort();
    return p + std::string(size - p.size(), ' ');
}

struct Input {
    Bytes chunk;                        // what the timed decoder is fed
    std::vector<std::string> payloads;  // the same JSON for the plain parse
};

// One envelope with the largest body that fits, in a 65,540-byte frame.
Input largestEnvelope() {
    Input in;
    in.payloads.push_back(payloadOfSize(envelope(48'700), 65'536));
    in.chunk = frame(in.payloads[0]);
    return in;
}

// Sixteen envelopes (the most one read may complete) filling 65,540 bytes.
Input sixteenEnvelopes() {
    Input in;
    for (int i = 0; i < 16; ++i) {
        std::size_t size = i == 0 ? 4'092 + 4 : 4'092;
        in.payloads.push_back(payloadOfSize(envelope(2'800, 1 + i), size));
        Bytes f = frame(in.payloads.back());
        in.chunk.insert(in.chunk.end(), f.begin(), f.end());
    }
    return in;
}

Input typicalEnvelope() {
    Input in;
    in.payloads.push_back(*encodeRecordText(envelope(0)));
    in.chunk = frame(in.payloads[0]);
    return in;
}

void timedStrict(benchmark::State& state, Input (*make)()) {
    const Input in = make();
    std::uint64_t now = 1'000'000'000;
    for (auto _ : state) {
        StrictTimedFrameDecoder d;
        auto envs = d.feed(in.chunk, now++);
        if (envs.size() != in.payloads.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(envs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.chunk.size()));
    state.counters["payload_bytes"] = static_cast<double>(in.chunk.size());
}

void plainParse(benchmark::State& state, Input (*make)()) {
    const Input in = make();
    for (auto _ : state) {
        for (const auto& p : in.payloads) {
            auto j = nlohmann::json::parse(p);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.chunk.size()));
}

}  // namespace

BENCHMARK_CAPTURE(timedStrict, chunk65540_one_envelope, largestEnvelope);
BENCHMARK_CAPTURE(plainParse, chunk65540_one_envelope, largestEnvelope);
BENCHMARK_CAPTURE(timedStrict, chunk65540_sixteen_envelopes, sixteenEnvelopes);
BENCHMARK_CAPTURE(plainParse, chunk65540_sixteen_envelopes, sixteenEnvelopes);
BENCHMARK_CAPTURE(timedStrict, typical_envelope, typicalEnvelope);
BENCHMARK_CAPTURE(plainParse, typical_envelope, typicalEnvelope);
