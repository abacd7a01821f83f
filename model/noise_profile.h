#pragma once
// Learned noise profiles of a denoise filter and the user's manual adjustment.
//
//   vl::LearnedNoiseProfile p;               // defaults: version 1, 48000 / 512 / 256
//   p.sourceUID = uid; p.upstreamFingerprint = fp; p.powers = ...; // 257 values
//   if (p.matches(uid, fp, format)) { VLDSPNoiseProfileV1 rec = p.cValue(); }
//   std::optional<std::string> json = vl::encodeJSON(p);        // keys in field order
//   auto back = vl::decodeJSON<vl::LearnedNoiseProfile>(*json); // throws platform::JsonError
//
// A profile is tied to its input device (and, for version 2, the channel layout)
// and to the upstream fingerprint of the chain in front of its denoiser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_json.h"
#include "model/signal_values.h"
#include "native/dsp.h"

namespace vl {

struct LearnedNoiseProfile {
    static constexpr std::size_t kPowerCount = 257;
    static constexpr float kMaximumPower = 262144.0f;

    std::int64_t version = 1;
    std::int64_t sampleRate = 48000;
    std::int64_t fftSize = 512;
    std::int64_t hopSize = 256;
    std::string sourceUID;
    std::string upstreamFingerprint;
    std::vector<float> powers;
    double measuredInputDBFS = 0;
    std::uint32_t sampleFrames = 0;
    std::uint32_t windowCount = 0;
    std::optional<std::int64_t> channelCount;
    std::optional<std::string> layoutFingerprint;

    bool isValid() const;
    // Valid, learned on `sourceUID` behind `fingerprint`, and fitting `format`
    // (version 1: one channel; version 2: the same channel count and layout).
    bool matches(std::string_view sourceUID, std::string_view fingerprint,
                 const std::optional<MeasuredSourceFormat>& format) const;
    // The engine's record (version 1 for either profile version). Meant for
    // profiles that passed isValid or matches.
    VLDSPNoiseProfileV1 cValue() const;

    // Every field; numbers numerically (NaN never equal).
    bool operator==(const LearnedNoiseProfile&) const = default;
};

struct LearnedNoiseReference {
    std::int64_t version = 1;
    double offsetDB = 0;

    // Version 1 with a finite offset of at most 90 dB either way.
    bool isValid() const;
    bool operator==(const LearnedNoiseReference&) const = default;
};

// True when each value is +0, -0 or positive finite, at most 262,144.
bool noisePowersInRange(const std::vector<float>& powers);

// A JSON array of 32-bit floats (noise powers); decoding refuses a number outside
// the float range.
void encodePowers(JsonWriter& w, const std::vector<float>& powers);
std::vector<float> decodePowers(const Json& array);

void encode(JsonWriter& w, const LearnedNoiseProfile& value);
void encode(JsonWriter& w, const LearnedNoiseReference& value);
void decode(const Json& json, LearnedNoiseProfile& out);
void decode(const Json& json, LearnedNoiseReference& out);

}  // namespace vl
