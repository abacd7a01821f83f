#pragma once
// Telemetry records: one MeterFrame per sample, with whole-signal, per-channel
// and per-stage levels, and the spectrum and peak history of the watched stage.
// The writer builds wire records with the throwing constructors; the reader
// decodes, checks the frame with valid(), and converts the parts back.
// Every refusal is ControlError::invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/control_error.h"
#include "protocol/helper_wire_types.h"

namespace vl {

struct MeterWire {
    std::string status;
    std::optional<double> rms;
    std::optional<double> peak;
    std::optional<double> heldPeak;
    bool clipping = false;

    static constexpr double kMaximumMagnitude = 1000.0;

    MeterWire() = default;
    MeterWire(std::string status, std::optional<double> rms, std::optional<double> peak,
              std::optional<double> heldPeak, bool clipping)
        : status(std::move(status)), rms(rms), peak(peak), heldPeak(heldPeak), clipping(clipping) {}
    // Minus infinity becomes absent; a finite value within +-1000 is kept;
    // anything else throws.
    explicit MeterWire(const SignalLevel& level);

    SignalLevel level() const;

    friend bool operator==(const MeterWire&, const MeterWire&) = default;
};

struct MeterPairWire {
    std::uint64_t observedHostTicks = 0;
    MeterWire input;
    MeterWire output;

    friend bool operator==(const MeterPairWire&, const MeterPairWire&) = default;
};

struct StageMeterWire {
    Uuid nodeID;
    MeterPairWire levels;
    std::optional<std::vector<MeterPairWire>> channels;
    std::optional<std::uint64_t> selectionEpoch;
};

// 32-bit floats as little-endian bytes; on the wire {"bytes": base64}.
struct AnalysisVector {
    Bytes bytes;

    AnalysisVector() = default;
    explicit AnalysisVector(Bytes bytes) : bytes(std::move(bytes)) {}
    // Throws for more than `maximum` values or any non-finite value.
    AnalysisVector(const std::vector<float>& values, std::size_t maximum);

    // Throws unless the bytes hold at most `maximum` finite floats.
    std::vector<float> values(std::size_t maximum) const;

    friend bool operator==(const AnalysisVector&, const AnalysisVector&) = default;
};

struct SpectrumWire {
    std::optional<Uuid> nodeID;
    std::uint64_t selectionEpoch = 0;
    std::uint64_t observedHostTicks = 0;
    std::uint64_t sequence = 0;
    std::int64_t channelCount = 0;
    std::string status;
    AnalysisVector frequencies;
    AnalysisVector input;
    AnalysisVector output;

    static constexpr std::size_t binCount = 128;

    SpectrumWire() = default;
    SpectrumWire(const SignalSpectrum& spectrum, std::optional<Uuid> nodeID, std::uint64_t selectionEpoch,
                 std::uint64_t observedHostTicks);

    SignalSpectrum values(std::uint64_t nowTicks, std::uint64_t maximumAgeTicks) const;
};

struct PeaksWire {
    Uuid nodeID;
    std::uint64_t selectionEpoch = 0;
    double endTime = 0;
    std::uint64_t binOrdinal = 0;
    std::int64_t channelCount = 0;
    AnalysisVector input;
    AnalysisVector output;

    PeaksWire() = default;
    PeaksWire(const SignalPeakHistory& history, Uuid nodeID, std::uint64_t selectionEpoch);

    SignalPeakHistory value(double now) const;
};

struct MeterFrame {
    std::uint64_t sequence = 0;
    std::uint64_t observedHostTicks = 0;
    MeterWire input;
    MeterWire output;
    std::optional<std::vector<MeterPairWire>> channels;
    std::optional<std::vector<StageMeterWire>> stages;
    std::optional<SpectrumWire> spectrum;
    std::optional<PeaksWire> peaks;

    static constexpr std::size_t kMaximumStages = 12;

    // The frame's channel count: its channels, else the first stage's channels,
    // else the spectrum's, else the peaks' count; none when it declares none.
    std::optional<std::int64_t> declaredChannelCount() const;
    // The reader's acceptance rule; never throws.
    bool valid(std::optional<std::int64_t> measuredChannelCount) const;

    struct Summary {
        std::uint64_t sequence;
        std::optional<std::int64_t> channelCount;
    };
    // Strictly decodes body bytes and checks them against their own declared
    // channel count; none on any failure.
    static std::optional<Summary> supervisorSummary(const Bytes& body);
};

void encode(JsonWriter& w, const MeterWire& value);
void encode(JsonWriter& w, const MeterPairWire& value);
void encode(JsonWriter& w, const StageMeterWire& value);
void encode(JsonWriter& w, const AnalysisVector& value);
void encode(JsonWriter& w, const SpectrumWire& value);
void encode(JsonWriter& w, const PeaksWire& value);
void encode(JsonWriter& w, const MeterFrame& value);
void decode(const Json& json, MeterWire& out);
void decode(const Json& json, MeterPairWire& out);
void decode(const Json& json, StageMeterWire& out);
void decode(const Json& json, AnalysisVector& out);
void decode(const Json& json, SpectrumWire& out);
void decode(const Json& json, PeaksWire& out);
void decode(const Json& json, MeterFrame& out);

namespace telemetry_detail {
template <class T>
void encodeValue(JsonWriter& w, const T& value) {
    encode(w, value);
}
template <class T>
void decodeValue(const Json& json, T& out) {
    decode(json, out);
}
}  // namespace telemetry_detail

// Turns telemetry records into JSON bytes and back within a size limit:
// 24,576 bytes for a MeterFrame, 4,096 for any other record.
namespace TelemetryCodec {
inline constexpr std::size_t payloadLimit = 4'096;
inline constexpr std::size_t meterPayloadLimit = 24'576;

template <class T>
constexpr std::size_t limitFor() {
    return std::is_same_v<T, MeterFrame> ? meterPayloadLimit : payloadLimit;
}

// Throws platform::JsonError when the record cannot be written (a non-finite
// number), ControlError::invalid when the result is empty or over the limit.
template <class T>
Bytes encode(const T& value) {
    JsonWriter w;
    telemetry_detail::encodeValue(w, value);
    auto text = w.finish();
    if (!text) throw platform::JsonError("telemetry record cannot be encoded");
    if (text->empty() || text->size() > limitFor<T>()) throw ControlError::invalid();
    return Bytes(text->begin(), text->end());
}

// Throws ControlError::invalid for empty data or data over the limit; the
// plain decoder's own failure (platform::JsonError) passes through. No value
// is checked here.
template <class T>
T decode(const Bytes& data) {
    if (data.empty() || data.size() > limitFor<T>()) throw ControlError::invalid();
    const Json root = platform::parseJson(std::span<const std::uint8_t>(data.data(), data.size()));
    T out{};
    telemetry_detail::decodeValue(root, out);
    return out;
}
}  // namespace TelemetryCodec

}  // namespace vl
