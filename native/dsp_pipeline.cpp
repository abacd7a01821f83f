// Validation of block configurations, pipeline creation per kind, the memory
// estimate, destruction and the pipeline accessors.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "native/dsp.h"
#include "native/dsp_internal.h"

namespace {

using vl::dsp::Block;
using vl::dsp::DenoiseState;
using vl::dsp::kSampleRate;

// Turns caller-supplied block configurations into runnable pipelines and frees them again. Each
// creation path checks its input first and writes a Resolved per slot, holding catalogue defaults
// overlaid with the given values; build then makes one single-channel pipeline from those. A
// multi-channel pipeline is a first pipeline that owns further complete ones, so no filter state
// is shared between channels. Failures return null or -1, and creation and validation also write a
// text into the caller's buffer. Whatever was allocated before a failure is released before
// returning.
constexpr const char* kMsgSampleRate = "Only 48000 Hz mono is supported.";
constexpr const char* kMsgCount = "Expected at most 16 blocks and a valid configuration pointer.";
constexpr const char* kMsgConfig = "Invalid configuration version, filter kind or enabled flag.";
constexpr const char* kMsgParameterArray = "Invalid bounded parameter array.";
constexpr const char* kMsgUnknownParameter = "Unknown or duplicate filter parameter.";
constexpr const char* kMsgParameterRange = "Filter parameter outside supported range.";
constexpr const char* kMsgMemory = "Insufficient memory for pipeline.";
constexpr const char* kMsgChannels = "Expected 1\u20138 source channels; no mono fallback.";
constexpr const char* kMsgChannelMemory = "Insufficient memory for independent channel states.";
// These last two texts come only from VLDSPCreate, which checks kinds and ranges itself instead of
// calling validate.
constexpr const char* kMsgOldKind = "Invalid block kind or enabled flag.";
constexpr const char* kMsgOldRange = "Block parameter outside supported range.";

// Entry points call this before any check, so the buffer reads as an empty string after success.
void clearMessage(char* message, std::size_t size) {
    if (message != nullptr && size != 0) message[0] = '\0';
}

// snprintf cuts a text that is too long and still terminates it; a null or zero-sized buffer means
// the caller wants no text.
void writeMessage(char* message, std::size_t size, const char* text) {
    if (message != nullptr && size != 0) std::snprintf(message, size, "%s", text);
}

// One block after validation: kind, enabled flag and a value for every
// parameter id (defaults first, then the given values).
struct Resolved {
    std::int32_t kind;
    std::int32_t enabled;
    double values[kVLDSPMaxParameterID + 1];
};

// The kind must already be range-checked, because the catalogue row is dereferenced without a null
// test. Ids that the kind doesn't list stay 0, which lets build read any id later without asking
// whether the kind has it.
void fillDefaults(Resolved& r, std::int32_t kind, std::int32_t enabled) {
    r.kind = kind;
    r.enabled = enabled;
    for (double& v : r.values) v = 0.0;
    const VLDSPCatalogRow* row = VLDSPCatalogEntry(static_cast<std::uint32_t>(kind));
    for (std::uint32_t i = 0; i < row->parameterCount; ++i) {
        const VLDSPParameterRow* p = VLDSPParameterAt(static_cast<std::uint32_t>(kind), i);
        r.values[p->parameterID] = p->defaultValue;
    }
}

// Null means the kind has no such parameter, even if the id is in range for another kind.
const VLDSPParameterRow* findParameter(std::int32_t kind, std::uint32_t id) {
    const std::uint32_t k = static_cast<std::uint32_t>(kind);
    const VLDSPCatalogRow* row = VLDSPCatalogEntry(k);
    for (std::uint32_t i = 0; i < row->parameterCount; ++i) {
        const VLDSPParameterRow* p = VLDSPParameterAt(k, i);
        if (p->parameterID == id) return p;
    }
    return nullptr;
}

// Returns the failure message, or null when every configuration is valid; fills
// `resolved` (room for 16) when given.
const char* validate(const VLDSPBlockConfigV1* configs, std::uint32_t count, float sampleRate,
                     Resolved* resolved) {
    // Written as a negated equality so that a NaN rate is refused too.
    if (!(sampleRate == 48000.0f)) return kMsgSampleRate;
    if (count > kVLDSPMaxBlocks || (count != 0 && configs == nullptr)) return kMsgCount;
    for (std::uint32_t i = 0; i < count; ++i) {
        const VLDSPBlockConfigV1& c = configs[i];
        // This check has to precede fillDefaults and findParameter, which look the kind up in the
        // catalogue.
        if (c.version != 1 || c.kind < 0 || c.kind > 10 || (c.enabled != 0 && c.enabled != 1)) return kMsgConfig;
        if (c.parameterCount > kVLDSPMaxParameters || (c.parameterCount != 0 && c.parameters == nullptr)) {
            return kMsgParameterArray;
        }
        Resolved r;
        fillDefaults(r, c.kind, c.enabled);
        // Marks the ids already seen in this block; a repeated id is an error rather than the last
        // value winning.
        bool given[kVLDSPMaxParameterID + 1] = {};
        for (std::uint32_t j = 0; j < c.parameterCount; ++j) {
            const VLDSPParameterValue& v = c.parameters[j];
            // The bound is tested first because the id indexes both `given` and `r.values`.
            if (v.parameterID > kVLDSPMaxParameterID || given[v.parameterID]) return kMsgUnknownParameter;
            const VLDSPParameterRow* p = findParameter(c.kind, v.parameterID);
            if (p == nullptr) return kMsgUnknownParameter;
            given[v.parameterID] = true;
            // Both limits are inclusive. Disabled blocks are checked as strictly as enabled ones
            // here.
            if (!std::isfinite(v.value) || v.value < p->minimum || v.value > p->maximum) return kMsgParameterRange;
            r.values[v.parameterID] = v.value;
        }
        // Earlier entries are already written when a later block fails, so the array may be used
        // only after a null return.
        if (resolved != nullptr) resolved[i] = r;
    }
    return nullptr;
}

// Rounds to the nearest sample: 10 ms gives 480, while 0.01 ms is 0.48 of a sample and gives 0.
std::uint32_t delaySamples(double delayMS) {
    return static_cast<std::uint32_t>(std::llround(delayMS * kSampleRate / 1000.0));
}

// One-pole smoothing factor per sample for a time constant in milliseconds. For 1 ms that is 48
// samples and exp(-1/48), about 0.9794, so after 48 samples about 37% of a step is still to go.
double timeCoefficient(double ms) { return std::exp(-1.0 / (ms * kSampleRate / 1000.0)); }

// Relies on blockCount covering every block that may own memory, and on initBlock having nulled
// the pointers of blocks that own none, since deleting null does nothing.
void freeBlocks(VLDSPPipeline* p) {
    if (p->blocks == nullptr) return;
    for (std::uint32_t i = 0; i < p->blockCount; ++i) {
        delete[] p->blocks[i].delayLine;
        delete p->blocks[i].denoise;
    }
    delete[] p->blocks;
    p->blocks = nullptr;
}

// Frees one channel's pipeline only and doesn't follow channelPipelines; VLDSPDestroy handles
// those.
void destroyOne(VLDSPPipeline* p) {
    if (p == nullptr) return;
    freeBlocks(p);
    delete p;
}

// Zeroing stops all ramps and nulls the owned pointers, so it must not run on a block that already
// owns memory. The gains and leading coefficients are then set to 1, the neutral value.
void initBlock(Block& b, std::int32_t kind) {
    std::memset(static_cast<void*>(&b), 0, sizeof(Block));
    b.kind = kind;
    b.gain = 1.0f;
    b.b0 = 1.0;
    b.k1 = 1.0;
    b.gainCurrent = 1.0;
    b.gainTarget = 1.0;
    b.makeup = 1.0;
    b.makeupTarget = 1.0;
    b.thresholdLinear = 1.0;
    b.gateGain = 1.0;
}

// Sets the linear gain (gain, ceiling or closed gate gain) with its ramp at rest on it.
void setRestingGain(Block& b, float gain) {
    b.gain = gain;
    b.gainCurrent = gain;
    b.gainTarget = gain;
}

// Maps the cutoff through tan so that the digital filter turns at the requested frequency. At 1000
// Hz g is about 0.0655 and k1 about 0.912. The k formulas must agree with
// updateFilterCoefficients, which recomputes them during a ramp.
void designFilter(Block& b, double frequencyHz) {
    b.g = std::tan(M_PI * frequencyHz / kSampleRate);
    b.gTarget = b.g;
    b.k1 = 1.0 / ((b.g + M_SQRT2) * b.g + 1.0);
    b.k2 = b.k1 * b.g;
    b.k3 = b.k2 * b.g;
}

// Builds the block of an enabled slot; false on allocation failure (what was
// allocated stays attached to the block for the caller to free).
bool buildBlock(Block& b, const Resolved& r, std::uint32_t& latency, std::uint32_t delayOverride, bool useOverride) {
    initBlock(b, r.kind);
    const double* v = r.values;
    switch (r.kind) {
    case kVLDSPKindGain:
        setRestingGain(b, powf(10.0f, static_cast<float>(v[kVLDSPParamGainDB]) / 20.0f));
        break;
    case kVLDSPKindHighPass:
    case kVLDSPKindLowPass:
        designFilter(b, v[kVLDSPParamFrequencyHz]);
        break;
    case kVLDSPKindParametricEQ: {
        const double w = 2.0 * M_PI * v[kVLDSPParamFrequencyHz] / kSampleRate;
        // Dividing by 40 rather than 20 gives the square root of the linear gain, because the
        // filter's gain at its centre is a squared: +6 dB gives a of about 1.413 and a centre gain
        // of about 1.995. At 0 dB a is 1, numerator and denominator coincide and the signal passes
        // unchanged.
        const double a = std::pow(10.0, v[kVLDSPParamGainDB] / 40.0);
        const double alpha = std::sin(w) / (2.0 * v[kVLDSPParamQ]);
        // Every coefficient is divided by a0, so peaking can leave the first feedback coefficient
        // out as an implied 1.
        const double a0 = 1.0 + alpha / a;
        b.b0 = (1.0 + alpha * a) / a0;
        b.b1 = -2.0 * std::cos(w) / a0;
        b.b2 = (1.0 - alpha * a) / a0;
        b.a1 = -2.0 * std::cos(w) / a0;
        b.a2 = (1.0 - alpha / a) / a0;
        break;
    }
    case kVLDSPKindDenoise:
        b.denoise = new (std::nothrow) DenoiseState;
        if (b.denoise == nullptr) return false;
        vl::dsp::denoiseInit(*b.denoise, v[kVLDSPParamThresholdDB], v[kVLDSPParamReductionDB]);
        // Latencies add up because the blocks run in series; only denoise and delay blocks
        // contribute.
        latency += kVLDSPDenoiseLatencyFrames;
        break;
    case kVLDSPKindDelay: {
        // VLDSPCreate passes sample counts it has rounded itself; the V1 path rounds here.
        const std::uint32_t n = useOverride ? delayOverride : delaySamples(v[kVLDSPParamDelayMS]);
        if (n != 0) {
            // The trailing parentheses zero the line, so the first n outputs are silence. For n =
            // 0 no line exists and delayStep returns its input.
            b.delayLine = new (std::nothrow) float[n]();
            if (b.delayLine == nullptr) return false;
            b.delayLength = n;
        }
        latency += n;
        break;
    }
    case kVLDSPKindPeakCeiling:
        setRestingGain(b, powf(10.0f, static_cast<float>(v[kVLDSPParamCeilingDB]) / 20.0f));
        break;
    case kVLDSPKindCompressor:
        // Current and target values start equal, so a later ramp that changes one of the three
        // leaves the others where they are.
        b.thresholdDB = b.thresholdTarget = v[kVLDSPParamThresholdDB];
        // The share of the excess that is removed: ratio 4 gives 0.75, so a level 8 dB over the
        // threshold is lowered by 6 dB and ends 2 dB over. Ratio 1 gives 0 and no reduction.
        b.slope = b.slopeTarget = 1.0 - 1.0 / v[kVLDSPParamRatio];
        b.makeup = b.makeupTarget = std::pow(10.0, v[kVLDSPParamMakeupDB] / 20.0);
        b.thresholdLinear = std::pow(10.0, b.thresholdDB / 20.0);
        b.attackCoeff = timeCoefficient(v[kVLDSPParamAttackMS]);
        b.releaseCoeff = timeCoefficient(v[kVLDSPParamReleaseMS]);
        break;
    case kVLDSPKindNoiseGate: {
        // Two levels keep the gate from chattering around one: with -40 dB and 6 dB of hysteresis
        // it opens at 0.01 and starts its hold only below about 0.005.
        b.openLevel = std::pow(10.0, v[kVLDSPParamThresholdDB] / 20.0);
        b.closeLevel = std::pow(10.0, (v[kVLDSPParamThresholdDB] - v[kVLDSPParamHysteresisDB]) / 20.0);
        b.attackCoeff = timeCoefficient(v[kVLDSPParamAttackMS]);
        b.releaseCoeff = timeCoefficient(v[kVLDSPParamReleaseMS]);
        b.holdSamples = static_cast<std::int32_t>(std::llround(v[kVLDSPParamHoldMS] * kSampleRate / 1000.0));
        // Reduction is given as a positive number of dB, hence the sign: 20 dB makes a closed gain
        // of 0.1.
        setRestingGain(b, powf(10.0f, static_cast<float>(-v[kVLDSPParamReductionDB]) / 20.0f));
        // The gate starts closed, matching the zeroed `open` flag.
        b.gateGain = b.gain;
        break;
    }
    default:
        break;
    }
    return true;
}

// Kinds whose parameters may change while the pipeline exists. The equaliser and the delay are
// fixed at creation. liveRow in dsp_process.cpp lists the same kinds and must stay in step.
bool isLiveKind(std::int32_t kind) {
    switch (kind) {
    case kVLDSPKindGain:
    case kVLDSPKindHighPass:
    case kVLDSPKindDenoise:
    case kVLDSPKindPeakCeiling:
    case kVLDSPKindLowPass:
    case kVLDSPKindCompressor:
    case kVLDSPKindNoiseGate:
        return true;
    default:
        return false;
    }
}

// The one value that applyPending compares for kinds with a single main parameter. Compressor and
// gate fall to the default too, but their live values travel in the dynamics arrays.
std::uint32_t primaryParameter(std::int32_t kind) {
    switch (kind) {
    case kVLDSPKindGain: return kVLDSPParamGainDB;
    case kVLDSPKindPeakCeiling: return kVLDSPParamCeilingDB;
    case kVLDSPKindDenoise: return kVLDSPParamThresholdDB;
    default: return kVLDSPParamFrequencyHz;
    }
}

// Builds a one-channel pipeline from resolved blocks. `delays` (may be null)
// overrides the delay sample counts.
VLDSPPipeline* build(const Resolved* blocks, std::uint32_t count, const std::uint32_t* delays, char* message,
                     std::size_t messageSize) {
    vl::platform::requireNotRealtimeWorker("VLDSPCreate");
    auto* p = new (std::nothrow) VLDSPPipeline;
    if (p == nullptr) {
        writeMessage(message, messageSize, kMsgMemory);
        return nullptr;
    }
    std::memset(static_cast<void*>(p), 0, sizeof(VLDSPPipeline));
    p->channels = 1;
    std::uint32_t enabled = 0;
    // Disabled slots get no Block, so the array is sized by the enabled ones alone.
    for (std::uint32_t i = 0; i < count; ++i) enabled += blocks[i].enabled ? 1 : 0;
    if (enabled != 0) {
        p->blocks = new (std::nothrow) Block[enabled];
        if (p->blocks == nullptr) {
            delete p;
            writeMessage(message, messageSize, kMsgMemory);
            return nullptr;
        }
        // new leaves the blocks uninitialised; their pointers must be null before any failure path
        // can reach freeBlocks.
        for (std::uint32_t i = 0; i < enabled; ++i) initBlock(p->blocks[i], 0);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const Resolved& r = blocks[i];
        p->slotKind[i] = static_cast<std::int8_t>(r.kind);
        // A disabled slot is never live, which keeps applyPending from indexing the blocks with
        // its -1.
        p->slotLive[i] = (r.enabled && isLiveKind(r.kind)) ? 1 : 0;
        vl::dsp::SlotValues& sv = p->slotValues[i];
        // Pending equals applied from the start, so the first process call begins no ramp.
        sv.primaryPending = sv.primaryApplied = r.values[primaryParameter(r.kind)];
        sv.reductionPending = sv.reductionApplied = r.values[kVLDSPParamReductionDB];
        if (r.kind == kVLDSPKindCompressor || r.kind == kVLDSPKindNoiseGate) {
            // The arrays are indexed by catalogue row, not by parameter id, and applyPending reads
            // fixed rows; reordering the catalogue would mix up the parameters. A row the kind
            // doesn't have is stored as 0.
            for (std::uint32_t row = 0; row < 6; ++row) {
                const VLDSPParameterRow* pr = VLDSPParameterAt(static_cast<std::uint32_t>(r.kind), row);
                const double v = pr != nullptr ? r.values[pr->parameterID] : 0.0;
                sv.dynamicsPending[row] = sv.dynamicsApplied[row] = v;
            }
        }
        // Slots keep the caller's numbering while blocks are packed: on, off, on gives slotBlock
        // 0, -1, 1.
        if (!r.enabled) {
            p->slotBlock[i] = -1;
            continue;
        }
        Block& b = p->blocks[p->blockCount];
        ++p->blockCount;  // counted before building so a partly built block is freed
        if (!buildBlock(b, r, p->latencyFrames, delays != nullptr ? delays[i] : 0, delays != nullptr)) {
            destroyOne(p);
            writeMessage(message, messageSize, kMsgMemory);
            return nullptr;
        }
        p->slotBlock[i] = static_cast<std::int8_t>(p->blockCount - 1);
    }
    p->slotCount = count;
    return p;
}

}  // namespace

// Applies the same checks as VLDSPCreateV1 without building anything, so a 0 here still leaves
// creation open to running out of memory.
std::int32_t VLDSPValidateV1(const VLDSPBlockConfigV1* configs, std::uint32_t count, char* message,
                             std::size_t messageSize, float sampleRate) noexcept {
    clearMessage(message, messageSize);
    const char* failure = validate(configs, count, sampleRate, nullptr);
    if (failure == nullptr) return 0;
    writeMessage(message, messageSize, failure);
    return -1;
}

VLDSPPipeline* VLDSPCreateV1(const VLDSPBlockConfigV1* configs, std::uint32_t count, char* message,
                             std::size_t messageSize, float sampleRate) noexcept {
    clearMessage(message, messageSize);
    Resolved resolved[kVLDSPMaxBlocks];
    if (const char* failure = validate(configs, count, sampleRate, resolved)) {
        writeMessage(message, messageSize, failure);
        return nullptr;
    }
    return build(resolved, count, nullptr, message, messageSize);
}

// Builds a full pipeline per channel from the same configurations, so slots, kinds and latency
// agree across channels. Callers hold only the first one.
VLDSPPipeline* VLDSPCreateChannelsV1(const VLDSPBlockConfigV1* configs, std::uint32_t count,
                                     std::uint32_t channels, char* message, std::size_t messageSize,
                                     float sampleRate) noexcept {
    clearMessage(message, messageSize);
    if (channels < 1 || channels > kVLDSPMaxChannels) {
        writeMessage(message, messageSize, kMsgChannels);
        return nullptr;
    }
    VLDSPPipeline* first = VLDSPCreateV1(configs, count, message, messageSize, sampleRate);
    if (first == nullptr) return nullptr;
    if (channels > 1) {
        first->channelPipelines = new (std::nothrow) VLDSPPipeline*[channels - 1]();
        if (first->channelPipelines == nullptr) {
            VLDSPDestroy(first);
            writeMessage(message, messageSize, kMsgChannelMemory);
            return nullptr;
        }
        for (std::uint32_t c = 1; c < channels; ++c) {
            VLDSPPipeline* other = VLDSPCreateV1(configs, count, message, messageSize, sampleRate);
            if (other == nullptr) {
                VLDSPDestroy(first);
                return nullptr;
            }
            // Attached pipelines carry the total too, but their channelPipelines stays null, so
            // they must be released with destroyOne.
            other->channels = channels;
            first->channelPipelines[c - 1] = other;
            // If channel 2 fails, for example, the first pipeline says 2 channels and VLDSPDestroy
            // frees just channel 1's pipeline along with it.
            first->channels = c + 1;  // destruction frees exactly the attached ones
        }
    }
    first->channels = channels;
    return first;
}

VLDSPPipeline* VLDSPCreate(const VLDSPBlockConfig* blocks, std::uint32_t count, char* message,
                           std::size_t messageSize, float sampleRate) noexcept {
    clearMessage(message, messageSize);
    if (!(sampleRate == 48000.0f)) {
        writeMessage(message, messageSize, kMsgSampleRate);
        return nullptr;
    }
    if (count > kVLDSPMaxBlocks || (count != 0 && blocks == nullptr)) {
        writeMessage(message, messageSize, kMsgCount);
        return nullptr;
    }
    Resolved resolved[kVLDSPMaxBlocks];
    std::uint32_t delays[kVLDSPMaxBlocks] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const VLDSPBlockConfig& b = blocks[i];
        if (b.kind < 0 || b.kind > 5 || (b.enabled != 0 && b.enabled != 1)) {
            writeMessage(message, messageSize, kMsgOldKind);
            return nullptr;
        }
        // Both comparisons are false for NaN, so it counts as out of range.
        const auto within = [](float v, float lo, float hi) { return v >= lo && v <= hi; };
        bool ok = true;
        // Parameters that this configuration form can't express keep their catalogue defaults.
        fillDefaults(resolved[i], b.kind, b.enabled);
        double* v = resolved[i].values;
        switch (b.kind) {
        case kVLDSPKindGain:
            ok = within(b.value, -60.0f, 24.0f);
            v[kVLDSPParamGainDB] = b.value;
            break;
        case kVLDSPKindHighPass:
            ok = within(b.value, 20.0f, 10000.0f);
            v[kVLDSPParamFrequencyHz] = b.value;
            break;
        case kVLDSPKindDenoise:
            ok = within(b.value, -100.0f, -10.0f) && within(b.value2, 0.0f, 30.0f);
            v[kVLDSPParamThresholdDB] = b.value;
            v[kVLDSPParamReductionDB] = b.value2;
            break;
        case kVLDSPKindDelay:
            ok = within(b.value, 0.0f, 2000.0f);
            v[kVLDSPParamDelayMS] = b.value;
            // Converted only after the range check, so a NaN or huge value never reaches the
            // integer conversion. The largest delay, 2000 ms, gives 96000 samples.
            if (ok) delays[i] = static_cast<std::uint32_t>(std::lroundf(b.value * 48000.0f / 1000.0f));
            break;
        case kVLDSPKindPeakCeiling:
            ok = within(b.value, -24.0f, 0.0f);
            v[kVLDSPParamCeilingDB] = b.value;
            break;
        default:
            break;
        }
        // Unlike in validate, a disabled block may hold an out-of-range value, since no Block is
        // built from it.
        if (b.enabled && !ok) {
            writeMessage(message, messageSize, kMsgOldRange);
            return nullptr;
        }
    }
    return build(resolved, count, delays, message, messageSize);
}

// Returns -1 for input that VLDSPCreateChannelsV1 would refuse. For two channels and one 10 ms
// delay, each channel is charged 2312 + 344 + 16 + 1920 = 4592 bytes, 9184 in total.
std::int64_t VLDSPEstimatedBytesV1(const VLDSPBlockConfigV1* configs, std::uint32_t count, std::uint32_t channels,
                                   float sampleRate) noexcept {
    if (channels < 1 || channels > kVLDSPMaxChannels) return -1;
    Resolved resolved[kVLDSPMaxBlocks];
    if (validate(configs, count, sampleRate, resolved) != nullptr) return -1;
    // Charges a Block for disabled slots and a pointer array for every channel, though creation
    // allocates only enabled blocks and a single array; the result errs on the high side.
    std::int64_t perChannel = vl::dsp::kPipelineBytes + vl::dsp::kBlockBytes * static_cast<std::int64_t>(count) +
                              8 * static_cast<std::int64_t>(channels);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!resolved[i].enabled) continue;
        if (resolved[i].kind == kVLDSPKindDelay) {
            perChannel += 4 * static_cast<std::int64_t>(delaySamples(resolved[i].values[kVLDSPParamDelayMS]));
        } else if (resolved[i].kind == kVLDSPKindDenoise) {
            perChannel += vl::dsp::kDenoiseBytes;
        }
    }
    return perChannel * static_cast<std::int64_t>(channels);
}

// Takes the first pipeline of a set and frees the attached channels before it, because the array
// listing them belongs to it.
void VLDSPDestroy(VLDSPPipeline* pipeline) noexcept {
    if (pipeline == nullptr) return;
    vl::platform::requireNotRealtimeWorker(__func__);
    pipeline->processor.requireIdle(__func__);
    if (pipeline->channelPipelines != nullptr) {
        for (std::uint32_t c = 1; c < pipeline->channels; ++c) destroyOne(pipeline->channelPipelines[c - 1]);
        delete[] pipeline->channelPipelines;
    }
    destroyOne(pipeline);
}

std::uint32_t VLDSPChannels(const VLDSPPipeline* pipeline) noexcept {
    return pipeline != nullptr ? pipeline->channels : 0;
}

std::uint32_t VLDSPLatencyFrames(const VLDSPPipeline* pipeline) noexcept {
    return pipeline != nullptr ? pipeline->latencyFrames : 0;
}

// Counts slots, disabled ones included, and not the packed blocks held in blockCount.
std::uint32_t VLDSPBlockCount(const VLDSPPipeline* pipeline) noexcept {
    return pipeline != nullptr ? pipeline->slotCount : 0;
}
