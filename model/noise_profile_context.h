#pragma once
// The upstream fingerprint of a chain position and the rule deciding whether a
// denoise node's learned profile may be loaded.
//
//   std::string fp = vl::NoiseProfileContext::fingerprint(uid, nodes, i, format);  // 64 hex digits
//   if (auto p = vl::NoiseProfileContext::usableProfile(uid, nodes, i, format)) install(*p);
//
// The fingerprint is SHA-256 (lower-case hex) of the sorted-keys JSON of every
// audible filter before the position: {"kind":..,"parameters":{..}} plus the
// profile and reference of an upstream denoiser whose own profile is usable
// (its "thresholdDB" then left out). No contributing node hashes "[]". A value
// that cannot be written (NaN, infinity) gives the empty fingerprint, which no
// profile matches. Profiles stored by the app carry fingerprints of exactly these
// bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/noise_profile.h"
#include "model/pipeline_configuration.h"
#include "model/signal_values.h"

namespace vl {

struct NoiseProfileContext {
    // Fingerprint of the first max(before, 0) nodes (all of them when before is
    // larger than the chain).
    static std::string fingerprint(std::string_view sourceUID, const std::vector<FilterNode>& nodes,
                                   std::int64_t before, const std::optional<MeasuredSourceFormat>& format);
    // The profile of the denoise node at `index` when it matches the source, the
    // upstream fingerprint and the format; absent otherwise. `enabled` is not
    // consulted.
    static std::optional<LearnedNoiseProfile> usableProfile(std::string_view sourceUID,
                                                            const std::vector<FilterNode>& nodes,
                                                            std::int64_t index,
                                                            const std::optional<MeasuredSourceFormat>& format);
};

}  // namespace vl
