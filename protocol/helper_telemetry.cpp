/*
 * Converts signal levels, spectra and peak histories into wire records and back, and moves those
 * records through JSON. The spectrum and peak constructors check native values before storing
 * them, and level(), values() and value() repeat the checks on the way back, since a decoded
 * record may hold anything of the right type. MeterFrame::valid ties the parts together: all
 * channel detail must agree on one channel count and one watched selection. Conversions report bad
 * data by throwing ControlError, which valid turns into false and supervisorSummary into no
 * result. JSON decoding applies none of these rules, so a decoded frame must pass valid before
 * use.
 */
#include "protocol/helper_telemetry.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace vl {

namespace {

// The one exit for bad values. The [[noreturn]] mark tells the compiler that code after a failed
// check is not reached, and pairPasses and MeterFrame::valid catch exactly this exception type.
[[noreturn]] void refuse() { throw ControlError::invalid(); }

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// JSON has no infinity, so minus infinity travels as an absent value. It must be tested first,
// because the finite check after it would refuse it along with NaN and plus infinity.
std::optional<double> wireValue(double dbfs) {
    if (dbfs == kMinusInfinity) return std::nullopt;
    if (!std::isfinite(dbfs) || std::fabs(dbfs) > MeterWire::kMaximumMagnitude) refuse();
    return dbfs;
}

// Absent passes, as it stands for minus infinity. A present value meets the same bound that
// wireValue applies when sending.
bool presentValueOK(const std::optional<double>& v) {
    return !v || (std::isfinite(*v) && std::fabs(*v) <= MeterWire::kMaximumMagnitude);
}

bool isChannelCount(std::int64_t n) { return n >= 1 && n <= 8; }

// Assembles the value byte by byte, so the result does not depend on the host's byte order.
// Widening before the shift matters: a byte promoted to int could overflow when moved up by 24.
std::uint32_t loadLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Levels convert, both statuses are among starting, receiving, silent, stale and
// fault, and the ticks are 0 exactly when both are starting.
bool pairPasses(std::uint64_t ticks, const MeterWire& input, const MeterWire& output) {
    // The converted levels serve only the status checks below; the conversion is run mainly for
    // the refusals it makes.
    SignalLevel in, out;
    try {
        in = input.level();
        out = output.level();
    } catch (const ControlError&) {
        return false;
    }
    // level() accepts every status that parses, so this list is what narrows the set for a meter
    // pair.
    auto allowed = [](SignalStatus s) {
        return s == SignalStatus::starting || s == SignalStatus::receiving || s == SignalStatus::silent ||
               s == SignalStatus::stale || s == SignalStatus::fault;
    };
    if (!allowed(in.status) || !allowed(out.status)) return false;
    const bool inStarting = in.status == SignalStatus::starting;
    const bool outStarting = out.status == SignalStatus::starting;
    // A mixed pair fails either way: with ticks 0, starting and receiving is refused, and with
    // ticks 500 it is refused as well.
    if (ticks == 0) return inStarting && outStarting;
    return !inStarting && !outStarting;
}

bool pairPasses(const MeterPairWire& pair) { return pairPasses(pair.observedHostTicks, pair.input, pair.output); }

// No list is fine whatever is declared, but a list without a declared count fails. An empty list
// matches a declared 0 here; MeterFrame::valid has refused that count before it gets this far.
bool channelListPasses(const std::optional<std::vector<MeterPairWire>>& channels, std::optional<std::int64_t> declared) {
    if (!channels) return true;
    if (!declared || *declared != static_cast<std::int64_t>(channels->size())) return false;
    for (const auto& pair : *channels)
        if (!pairPasses(pair)) return false;
    return true;
}

// One frame watches at most one selection: the first candidate sets it, every
// later one must name the same node (or none) and epoch.
class SelectionMatch {
public:
    // Epoch 0 is refused before anything is stored, so a bad candidate cannot become the
    // reference. After node A with epoch 7, only A with 7 matches; A with 8, or no node with 7,
    // does not.
    bool match(const std::optional<Uuid>& node, std::uint64_t epoch) {
        if (epoch == 0) return false;
        if (!set_) {
            set_ = true;
            node_ = node;
            epoch_ = epoch;
            return true;
        }
        return node_ == node && epoch_ == epoch;
    }

private:
    // Needed as a separate flag, since an empty node_ is a legitimate selection and cannot mean
    // "not set yet".
    bool set_ = false;
    std::optional<Uuid> node_;
    std::uint64_t epoch_ = 0;
};

}  // namespace

// MARK: MeterWire

MeterWire::MeterWire(const SignalLevel& level)
    : status(std::string(signalStatusRawValue(level.status))),
      rms(wireValue(level.rmsDBFS)),
      peak(wireValue(level.peakDBFS)),
      heldPeak(wireValue(level.heldPeakDBFS)),
      clipping(level.clipping) {}

// Undoes the constructor and checks that the numbers fit the status. An unknown status string
// throws, as does any combination the switch rules out.
SignalLevel MeterWire::level() const {
    auto parsed = signalStatusFromRawValue(status);
    if (!parsed) refuse();
    if (!presentValueOK(rms) || !presentValueOK(peak) || !presentValueOK(heldPeak)) refuse();
    switch (*parsed) {
    case SignalStatus::receiving:
        // Receiving needs a peak, and the clipping flag must say exactly whether it reaches 0
        // dBFS: a peak of 0.0 needs true, -0.1 needs false. A missing rms or held peak is
        // accepted.
        if (!peak || clipping != (*peak >= 0)) refuse();
        break;
    case SignalStatus::silent:
        // Silence excludes a current peak and clipping, while rms and a held peak may still be
        // present.
        if (peak || clipping) refuse();
        break;
    default:
        // Other statuses carry no levels at all. The test is for presence, not for value, so an
        // rms of 0.0 is refused too.
        if (rms || peak || heldPeak || clipping) refuse();
        break;
    }
    SignalLevel result(*parsed);
    // Absent values become minus infinity again, the reverse of wireValue.
    result.rmsDBFS = rms.value_or(kMinusInfinity);
    result.peakDBFS = peak.value_or(kMinusInfinity);
    result.heldPeakDBFS = heldPeak.value_or(kMinusInfinity);
    result.clipping = clipping;
    return result;
}

// MARK: AnalysisVector

AnalysisVector::AnalysisVector(const std::vector<float>& values, std::size_t maximum) {
    // The limit is checked before the buffer is sized, so an oversized input costs no allocation.
    if (values.size() > maximum) refuse();
    bytes.resize(values.size() * 4);
    std::uint8_t* out = bytes.data();
    for (float v : values) {
        if (!std::isfinite(v)) refuse();
        std::uint32_t bits;
        // Copying the bits avoids an aliasing violation. The bytes then go out lowest first: 1.0f
        // has the bits 0x3F800000 and is stored as 00 00 80 3F.
        std::memcpy(&bits, &v, 4);
        out[0] = std::uint8_t(bits);
        out[1] = std::uint8_t(bits >> 8);
        out[2] = std::uint8_t(bits >> 16);
        out[3] = std::uint8_t(bits >> 24);
        out += 4;
    }
}

std::vector<float> AnalysisVector::values(std::size_t maximum) const {
    // Ten bytes are refused because they are not whole 4-byte values. No bytes at all pass and
    // give an empty vector, so callers that need elements must check the size themselves.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 > maximum) refuse();
    std::vector<float> result(bytes.size() / 4);
    for (std::size_t i = 0; i < result.size(); ++i) {
        std::uint32_t bits = loadLE32(bytes.data() + 4 * i);
        float v;
        std::memcpy(&v, &bits, 4);
        // The bytes can hold any bit pattern after decoding, including NaN and infinity, so the
        // constructor's check is repeated here.
        if (!std::isfinite(v)) refuse();
        result[i] = v;
    }
    return result;
}

// MARK: SpectrumWire

SpectrumWire::SpectrumWire(const SignalSpectrum& spectrum, std::optional<Uuid> node, std::uint64_t epoch,
                           std::uint64_t ticks) {
    // Zero counts as unset for the epoch, the ticks and the sequence, here and in values().
    if (epoch == 0 || ticks == 0 || spectrum.sequence == 0) refuse();
    if (!isChannelCount(spectrum.channelCount)) refuse();
    if (spectrum.status != SignalStatus::receiving && spectrum.status != SignalStatus::silent) refuse();
    // Window size and sample rate are not part of the wire record; values() puts these same
    // constants back. A spectrum made with others would be restored wrongly, so it is refused.
    if (spectrum.windowFrames != 4096 || spectrum.sampleRate != 48'000.0) refuse();
    if (spectrum.frequencies.size() != binCount || spectrum.inputDBFS.size() != binCount ||
        spectrum.outputDBFS.size() != binCount)
        refuse();
    nodeID = node;
    selectionEpoch = epoch;
    observedHostTicks = ticks;
    sequence = spectrum.sequence;
    channelCount = spectrum.channelCount;
    status = std::string(signalStatusRawValue(spectrum.status));
    frequencies = AnalysisVector(spectrum.frequencies, binCount);
    input = AnalysisVector(spectrum.inputDBFS, binCount);
    output = AnalysisVector(spectrum.outputDBFS, binCount);
    // Never build a record that the reader's own check would refuse.
    (void)values(observedHostTicks, 1);
}

// Checks freshness and content, then rebuilds the spectrum. Passing the record's own ticks as
// nowTicks gives an age of 0, which is how the constructor and MeterFrame::valid check the content
// alone.
SignalSpectrum SpectrumWire::values(std::uint64_t nowTicks, std::uint64_t maximumAgeTicks) const {
    if (maximumAgeTicks == 0 || selectionEpoch == 0) refuse();
    // A time in the future is refused before the subtraction, which would otherwise wrap around in
    // unsigned arithmetic. Observed at 100 and read at 160, the age is 60: a limit of 60 passes,
    // 50 does not.
    if (observedHostTicks < 1 || observedHostTicks > nowTicks || nowTicks - observedHostTicks > maximumAgeTicks)
        refuse();
    if (sequence == 0 || !isChannelCount(channelCount)) refuse();
    auto parsed = signalStatusFromRawValue(status);
    if (!parsed || (*parsed != SignalStatus::receiving && *parsed != SignalStatus::silent)) refuse();
    auto freq = frequencies.values(binCount);
    auto in = input.values(binCount);
    auto out = output.values(binCount);
    // values(binCount) only caps the length, so shorter vectors are caught here, before the loops
    // index every bin.
    if (freq.size() != binCount || in.size() != binCount || out.size() != binCount) refuse();
    for (std::size_t i = 0; i < binCount; ++i) {
        // Frequencies must rise strictly and stay above 0 and at most 24'000, half the fixed
        // sample rate. Equal neighbours fail.
        if (!(freq[i] > 0.0f && freq[i] <= 24'000.0f)) refuse();
        if (i > 0 && !(freq[i] > freq[i - 1])) refuse();
    }
    bool loud = false;
    for (std::size_t i = 0; i < binCount; ++i) {
        if (std::fabs(in[i]) > 1000.0f || std::fabs(out[i]) > 1000.0f) refuse();
        // One bin above -120 on either side is enough for receiving; a spectrum with every bin at
        // exactly -120 is silent.
        if (in[i] > -120.0f || out[i] > -120.0f) loud = true;
    }
    const SignalStatus derived = loud ? SignalStatus::receiving : SignalStatus::silent;
    // The sent status must agree with the data, so a record cannot claim silence over audible bins
    // or the reverse.
    if (*parsed != derived) refuse();
    SignalSpectrum result;
    result.status = derived;
    result.frequencies = std::move(freq);
    result.inputDBFS = std::move(in);
    result.outputDBFS = std::move(out);
    result.sequence = sequence;
    result.windowFrames = 4096;
    result.sampleRate = 48'000.0;
    result.channelCount = channelCount;
    return result;
}

// MARK: PeaksWire

namespace {
// Exactly -1.0 is the one value below zero let through; -0.5 fails.
bool peakValueOK(float v) { return std::isfinite(v) && (v == -1.0f || v >= 0.0f); }
}  // namespace

PeaksWire::PeaksWire(const SignalPeakHistory& history, Uuid node, std::uint64_t epoch) {
    if (epoch == 0) refuse();
    if (!std::isfinite(history.endTime) || !(history.endTime > 0)) refuse();
    if (history.binOrdinal == 0 || !isChannelCount(history.channelCount)) refuse();
    // Input and output are paired bin by bin, so they must have equal lengths and at least one
    // entry.
    if (history.input.empty() || history.input.size() != history.output.size()) refuse();
    if (history.input.size() > SignalPeakHistory::capacity) refuse();
    for (float v : history.input)
        if (!peakValueOK(v)) refuse();
    for (float v : history.output)
        if (!peakValueOK(v)) refuse();
    nodeID = node;
    selectionEpoch = epoch;
    endTime = history.endTime;
    binOrdinal = history.binOrdinal;
    channelCount = history.channelCount;
    input = AnalysisVector(history.input, SignalPeakHistory::capacity);
    output = AnalysisVector(history.output, SignalPeakHistory::capacity);
}

// Takes the current time on the same clock as endTime and repeats the constructor's checks on the
// decoded data.
SignalPeakHistory PeaksWire::value(double now) const {
    if (!std::isfinite(now) || selectionEpoch == 0) refuse();
    // The history may be at most 0.5 old and not from the future: with endTime 10.0, a now of 10.5
    // passes, while 10.6 and 9.9 fail.
    if (!std::isfinite(endTime) || !(endTime > 0) || endTime > now || now - endTime > 0.5) refuse();
    if (binOrdinal == 0 || !isChannelCount(channelCount)) refuse();
    auto in = input.values(SignalPeakHistory::capacity);
    auto out = output.values(SignalPeakHistory::capacity);
    // AnalysisVector accepts an empty vector, so emptiness has to be refused here.
    if (in.empty() || in.size() != out.size()) refuse();
    for (float v : in)
        if (!peakValueOK(v)) refuse();
    for (float v : out)
        if (!peakValueOK(v)) refuse();
    return SignalPeakHistory{endTime, binOrdinal, channelCount, std::move(in), std::move(out)};
}

// MARK: MeterFrame

std::optional<std::int64_t> MeterFrame::declaredChannelCount() const {
    // The first part that carries channel detail decides, in the order frame, stages, spectrum,
    // peaks. Later parts are not compared here; valid does that. An empty list yields 0 rather
    // than no count, which valid then refuses.
    if (channels) return static_cast<std::int64_t>(channels->size());
    if (stages)
        for (const auto& stage : *stages)
            if (stage.channels) return static_cast<std::int64_t>(stage.channels->size());
    if (spectrum) return spectrum->channelCount;
    if (peaks) return peaks->channelCount;
    return std::nullopt;
}

bool MeterFrame::valid(std::optional<std::int64_t> measuredChannelCount) const {
    const auto declared = declaredChannelCount();
    if (declared) {
        // The measured count matters only when the frame declares one. Declared 2 needs measured
        // 2; a measured 6 or none fails. A frame without channel detail passes this step with any
        // measured count.
        if (!isChannelCount(*declared) || !measuredChannelCount || *declared != *measuredChannelCount) return false;
    }
    if (sequence == 0) return false;
    if (!pairPasses(observedHostTicks, input, output)) return false;
    if (!channelListPasses(channels, declared)) return false;

    SelectionMatch selection;
    if (stages) {
        // Checked before the duplicate search, whose cost grows with the square of the stage
        // count.
        if (stages->size() > kMaximumStages) return false;
        for (std::size_t i = 0; i < stages->size(); ++i)
            for (std::size_t j = i + 1; j < stages->size(); ++j)
                if ((*stages)[i].nodeID == (*stages)[j].nodeID) return false;
        for (const auto& stage : *stages) {
            if (!pairPasses(stage.levels)) return false;
            if (!channelListPasses(stage.channels, declared)) return false;
            if (stage.channels) {
                // Channel detail and a selection epoch come as a pair: a stage has both or
                // neither. The first detailed stage fixes the selection that later stages, the
                // spectrum and the peaks must share.
                if (!stage.selectionEpoch || !selection.match(stage.nodeID, *stage.selectionEpoch)) return false;
            } else if (stage.selectionEpoch) {
                return false;
            }
        }
    }
    try {
        if (spectrum) {
            if (!declared || *declared != spectrum->channelCount) return false;
            // A spectrum may lack a node, but it then fails if a detailed stage has already set
            // one.
            if (!selection.match(spectrum->nodeID, spectrum->selectionEpoch)) return false;
            (void)spectrum->values(spectrum->observedHostTicks, 1);
        }
        if (peaks) {
            if (!declared || *declared != peaks->channelCount) return false;
            if (!selection.match(peaks->nodeID, peaks->selectionEpoch)) return false;
            (void)peaks->value(peaks->endTime);
        }
    } catch (const ControlError&) {
        return false;
    } catch (const std::bad_alloc&) {
        // The checks above build temporary vectors, so running out of memory also counts as an
        // invalid frame instead of escaping.
        return false;
    }
    return true;
}

}  // namespace vl

// MARK: JSON

namespace vl {

using namespace platform;

void encode(JsonWriter& w, const MeterWire& v) {
    w.beginObject();
    w.field("status", v.status);
    w.optionalField("rms", v.rms);
    w.optionalField("peak", v.peak);
    w.optionalField("heldPeak", v.heldPeak);
    w.field("clipping", v.clipping);
    w.endObject();
}

void decode(const Json& json, MeterWire& out) {
    const Json& o = requireObjectValue(json, "MeterWire");
    // The status text is stored unparsed; an unknown one is refused later by level().
    out.status = requireString(o, "status");
    out.rms = optionalDouble(o, "rms");
    out.peak = optionalDouble(o, "peak");
    out.heldPeak = optionalDouble(o, "heldPeak");
    out.clipping = requireBool(o, "clipping");
}

void encode(JsonWriter& w, const MeterPairWire& v) {
    w.beginObject();
    w.field("observedHostTicks", v.observedHostTicks);
    // The key must come directly before the nested encode, which opens an object but does not know
    // its name.
    w.key("input");
    encode(w, v.input);
    w.key("output");
    encode(w, v.output);
    w.endObject();
}

void decode(const Json& json, MeterPairWire& out) {
    const Json& o = requireObjectValue(json, "MeterPairWire");
    out.observedHostTicks = requireU64(o, "observedHostTicks");
    decode(requireObject(o, "input"), out.input);
    decode(requireObject(o, "output"), out.output);
}

namespace {

// An absent list writes no key, while an empty one writes an empty array. The difference matters,
// because declaredChannelCount reads them as no count and as 0.
void encodePairs(JsonWriter& w, std::string_view key, const std::optional<std::vector<MeterPairWire>>& pairs) {
    if (!pairs) return;
    w.key(key).beginArray();
    for (const auto& p : *pairs) encode(w, p);
    w.endArray();
}

std::optional<std::vector<MeterPairWire>> decodePairs(const Json& o, std::string_view key) {
    const Json* arr = optionalArray(o, key);
    if (!arr) return std::nullopt;
    std::vector<MeterPairWire> out(arr->size());
    for (std::size_t i = 0; i < out.size(); ++i) decode((*arr)[i], out[i]);
    return out;
}

}  // namespace

void encode(JsonWriter& w, const StageMeterWire& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    w.key("levels");
    encode(w, v.levels);
    encodePairs(w, "channels", v.channels);
    w.optionalField("selectionEpoch", v.selectionEpoch);
    w.endObject();
}

void decode(const Json& json, StageMeterWire& out) {
    const Json& o = requireObjectValue(json, "StageMeterWire");
    out.nodeID = requireUuid(o, "nodeID");
    decode(requireObject(o, "levels"), out.levels);
    out.channels = decodePairs(o, "channels");
    // An epoch without channels still decodes; MeterFrame::valid refuses it.
    out.selectionEpoch = optionalU64(o, "selectionEpoch");
}

void encode(JsonWriter& w, const AnalysisVector& v) {
    w.beginObject();
    w.bytesField("bytes", v.bytes);
    w.endObject();
}

void decode(const Json& json, AnalysisVector& out) {
    const Json& o = requireObjectValue(json, "AnalysisVector");
    // The length is not checked until values() is called.
    out.bytes = requireBytes(o, "bytes");
}

void encode(JsonWriter& w, const SpectrumWire& v) {
    w.beginObject();
    w.optionalField("nodeID", v.nodeID);
    w.field("selectionEpoch", v.selectionEpoch);
    w.field("observedHostTicks", v.observedHostTicks);
    w.field("sequence", v.sequence);
    w.field("channelCount", v.channelCount);
    w.field("status", v.status);
    w.key("frequencies");
    encode(w, v.frequencies);
    w.key("input");
    encode(w, v.input);
    w.key("output");
    encode(w, v.output);
    w.endObject();
}

void decode(const Json& json, SpectrumWire& out) {
    const Json& o = requireObjectValue(json, "SpectrumWire");
    out.nodeID = optionalUuid(o, "nodeID");
    out.selectionEpoch = requireU64(o, "selectionEpoch");
    out.observedHostTicks = requireU64(o, "observedHostTicks");
    out.sequence = requireU64(o, "sequence");
    // Read as a signed 64-bit number, so a negative or huge count arrives unchanged and fails the
    // 1 to 8 check.
    out.channelCount = requireI64(o, "channelCount");
    out.status = requireString(o, "status");
    decode(requireObject(o, "frequencies"), out.frequencies);
    decode(requireObject(o, "input"), out.input);
    decode(requireObject(o, "output"), out.output);
}

void encode(JsonWriter& w, const PeaksWire& v) {
    w.beginObject();
    w.field("nodeID", v.nodeID);
    w.field("selectionEpoch", v.selectionEpoch);
    w.field("endTime", v.endTime);
    w.field("binOrdinal", v.binOrdinal);
    w.field("channelCount", v.channelCount);
    w.key("input");
    encode(w, v.input);
    w.key("output");
    encode(w, v.output);
    w.endObject();
}

void decode(const Json& json, PeaksWire& out) {
    const Json& o = requireObjectValue(json, "PeaksWire");
    // Required here, while a spectrum's node may be absent.
    out.nodeID = requireUuid(o, "nodeID");
    out.selectionEpoch = requireU64(o, "selectionEpoch");
    out.endTime = requireDouble(o, "endTime");
    out.binOrdinal = requireU64(o, "binOrdinal");
    out.channelCount = requireI64(o, "channelCount");
    decode(requireObject(o, "input"), out.input);
    decode(requireObject(o, "output"), out.output);
}

void encode(JsonWriter& w, const MeterFrame& v) {
    w.beginObject();
    w.field("sequence", v.sequence);
    w.field("observedHostTicks", v.observedHostTicks);
    w.key("input");
    encode(w, v.input);
    w.key("output");
    encode(w, v.output);
    encodePairs(w, "channels", v.channels);
    if (v.stages) {
        w.key("stages").beginArray();
        for (const auto& s : *v.stages) encode(w, s);
        w.endArray();
    }
    if (v.spectrum) {
        w.key("spectrum");
        encode(w, *v.spectrum);
    }
    if (v.peaks) {
        w.key("peaks");
        encode(w, *v.peaks);
    }
    w.endObject();
}

void decode(const Json& json, MeterFrame& out) {
    const Json& o = requireObjectValue(json, "MeterFrame");
    out.sequence = requireU64(o, "sequence");
    out.observedHostTicks = requireU64(o, "observedHostTicks");
    decode(requireObject(o, "input"), out.input);
    decode(requireObject(o, "output"), out.output);
    out.channels = decodePairs(o, "channels");
    // Optional parts are cleared first, so decoding into a used frame does not keep its old
    // stages, spectrum or peaks.
    out.stages.reset();
    if (const Json* arr = optionalArray(o, "stages")) {
        auto& stages = out.stages.emplace(arr->size());
        for (std::size_t i = 0; i < stages.size(); ++i) decode((*arr)[i], stages[i]);
    }
    out.spectrum.reset();
    // The member is created before it is filled, so an exception in the nested decode leaves a
    // partly filled spectrum in out.
    if (const Json* s = optionalMember(o, "spectrum")) decode(*s, out.spectrum.emplace());
    out.peaks.reset();
    if (const Json* p = optionalMember(o, "peaks")) decode(*p, out.peaks.emplace());
}

// Gives the sequence and declared channel count of a frame that passes every check, or nothing.
// The size limit comes first, so an oversized body is not parsed.
std::optional<MeterFrame::Summary> MeterFrame::supervisorSummary(const Bytes& body) {
    if (body.empty() || body.size() > TelemetryCodec::meterPayloadLimit) return std::nullopt;
    try {
        const MeterFrame frame = StrictBodyDecoder::decode<MeterFrame>(
            body, {"sequence", "observedHostTicks", "input", "output"}, {"channels", "stages", "spectrum", "peaks"});
        const auto declared = frame.declaredChannelCount();
        // The frame's own count stands in for the measured one, so this proves that the parts
        // agree and the count is 1 to 8, not that it matches the source.
        if (!frame.valid(declared)) return std::nullopt;
        return Summary{frame.sequence, declared};
    } catch (...) {
        // Catches everything, so a malformed body cannot throw into the caller.
        return std::nullopt;
    }
}

}  // namespace vl

namespace vl {


}  // namespace vl
