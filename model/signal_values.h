#pragma once
// Small value types describing a running microphone's signal and its failures.
//
//   vl::MeasuredSourceFormat f{"uid", 48000, 2, {2}, "00000000000000ab"};
//   if (f.isValid()) { auto text = vl::encodeJSON(f); auto back = vl::decodeJSON<vl::MeasuredSourceFormat>(*text); }
//   vl::SignalLevel level(rms, peak, ageSeconds);            // status from linear meter values
//   auto state = vl::OutputVolumeState::fromValue(0.5, /*revision*/ 1, /*epoch*/ 7);
//   throw vl::PipelineEditError("A user-facing sentence.");
//
// JSON forms (model/model_json.h) exist for MeasuredSourceFormat,
// SignalStreamCounters and CaptureFailureSnapshot. Decoding checks JSON types and
// integer ranges only (throws platform::JsonError); validity is asked separately.
// A non-finite double fails the encode as a whole.
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_json.h"

namespace vl {

// The error that carries one complete user-facing sentence. Callers show
// `message` unchanged.
class PipelineEditError : public std::exception {
public:
    explicit PipelineEditError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& localizedDescription() const noexcept { return message; }
    bool operator==(const PipelineEditError& other) const { return message == other.message; }

    std::string message;
};

// True for a 16-character text that reads as an unsigned 64-bit hexadecimal
// number: hex digits of either case, optionally after one "+", or after one "-"
// when every digit is 0. No spaces, no "0x".
bool isLayoutFingerprintText(std::string_view text);

// The measured topology of the physical input that feeds a microphone.
struct MeasuredSourceFormat {
    std::string sourceUID;
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::vector<std::int64_t> bufferChannels;
    std::string layoutFingerprint;

    bool isValid() const;
    // sourceUID and layoutFingerprint compare by canonical equivalence (NFC),
    // the sample rate numerically, buffer channels element by element.
    bool operator==(const MeasuredSourceFormat& other) const;
};

enum class SignalStatus : std::uint8_t { off, starting, receiving, silent, stale, unavailable, fault, sleeping };

std::optional<SignalStatus> signalStatusFromRawValue(std::string_view raw);  // exact, case-sensitive
const char* signalStatusRawValue(SignalStatus status);
const char* signalStatusTitle(SignalStatus status);

struct SignalLevel {
    static constexpr double kNoLevel = -std::numeric_limits<double>::infinity();

    SignalStatus status = SignalStatus::off;
    double rmsDBFS = kNoLevel;
    double peakDBFS = kNoLevel;
    double heldPeakDBFS = kNoLevel;
    bool clipping = false;

    SignalLevel() = default;
    explicit SignalLevel(SignalStatus status) : status(status) {}
    // From linear meter values (full scale 1.0) and the reading's age in seconds.
    SignalLevel(double rms, double peak, double age, bool invalid = false,
                std::optional<double> heldPeak = std::nullopt);

    bool isValid() const { return status == SignalStatus::receiving || status == SignalStatus::silent; }
    // 0 when not valid, else (rmsDBFS + 60) / 60 limited to 0...1.
    double normalized() const;
};

struct SignalLevels {
    SignalLevel input;
    SignalLevel output;

    SignalLevels() = default;
    SignalLevels(SignalLevel input, SignalLevel output) : input(input), output(output) {}
    explicit SignalLevels(SignalStatus status) : input(status), output(status) {}

    static const SignalLevels off;
};

struct SignalSpectrum {
    SignalStatus status = SignalStatus::off;
    std::vector<float> frequencies;
    std::vector<float> inputDBFS;
    std::vector<float> outputDBFS;
    std::uint64_t sequence = 0;
    std::int64_t windowFrames = 4096;
    double sampleRate = 48000;
    std::int64_t channelCount = 1;

    static const SignalSpectrum off;
};

struct SignalPeakHistory {
    static constexpr double binSeconds = 0.01;
    static constexpr std::int64_t capacity = 300;

    double endTime = 0;
    std::uint64_t binOrdinal = 0;
    std::int64_t channelCount = 0;
    std::vector<float> input;
    std::vector<float> output;

    bool operator==(const SignalPeakHistory&) const = default;
};

struct SignalStreamCounters {
    std::uint64_t capturedFrames = 0;
    std::uint64_t deliveredFrames = 0;
    std::uint64_t packets = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t latePackets = 0;
    std::uint64_t missingFrames = 0;
    std::uint64_t integrityFaults = 0;

    bool operator==(const SignalStreamCounters&) const = default;
};

// The numbers of one capture failure (fields in their wire order).
struct CaptureFailureSnapshot {
    static constexpr double kLimitMS = 3.1536e10;  // 365 days

    std::int32_t code = 0;
    std::int32_t stage = 0;
    std::uint64_t packetOrdinal = 0;
    std::uint64_t capturedFrames = 0;
    std::uint64_t acceptedFrames = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t startupExcludedFrames = 0;
    double packetAgeMS = 0;
    double sendMS = 0;
    double dspMS = 0;
    double bridgeMS = 0;
    double sendStartMS = 0;
    double startDurationMS = 0;
    double sampleRate = 0;
    double startupFreshWaitMS = 0;
    double currentWorkerGapMS = 0;
    double maxWorkerGapMS = 0;
    std::uint32_t transportFrames = 0;
    std::optional<double> queueWaitMS;
    std::optional<double> newestArrivalAgeMS;
    std::optional<double> sourceAgeAtArrivalMS;
    std::optional<std::uint64_t> integrityFaults;
    std::optional<std::int64_t> channelCount;

    bool isValid() const;
    // Integers exactly, doubles numerically (NaN never equal), optionals both
    // absent or both present and equal.
    bool operator==(const CaptureFailureSnapshot&) const = default;
};

// Output volume of a virtual microphone: the epoch and the packed word
// (revision in bits 63-32, float bit pattern in bits 31-0).
struct OutputVolumeState {
    // The linear gain of -96 dB; a volume at or below it is stored as exactly 0.
    static constexpr double minimumScalar = 1.584893192461114e-5;
    static constexpr std::uint32_t kInvalidValueBits = 0x7FC00000u;

    std::uint64_t epoch = 0;
    std::uint64_t word = 0;

    OutputVolumeState() = default;
    OutputVolumeState(std::uint64_t epoch, std::uint64_t word) : epoch(epoch), word(word) {}
    // Packs a linear value; a negative, non-finite or above-1 value stores the
    // quiet NaN pattern, which is never valid.
    static OutputVolumeState fromValue(double value, std::uint32_t revision = 1, std::uint64_t epoch = 1);

    // Absent unless x is finite and within 0...1; else the nearest float, 0 at
    // or below minimumScalar.
    static std::optional<double> normalized(double x);

    std::uint32_t revision() const { return static_cast<std::uint32_t>(word >> 32); }
    double value() const;
    bool isValid() const;
    bool operator==(const OutputVolumeState&) const = default;
};

template <typename Value>
struct TimedReading {
    Value value;
    std::optional<std::uint64_t> hostTicks;
};

struct NoiseLearningPollText {
    static constexpr const char* notAccepted = "Microphone stopped before noise learning completed.";
};

void encode(JsonWriter& w, const MeasuredSourceFormat& value);
void encode(JsonWriter& w, const SignalStreamCounters& value);
void encode(JsonWriter& w, const CaptureFailureSnapshot& value);
void decode(const Json& json, MeasuredSourceFormat& out);
void decode(const Json& json, SignalStreamCounters& out);
void decode(const Json& json, CaptureFailureSnapshot& out);

}  // namespace vl
