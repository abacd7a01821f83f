#pragma once
// DSP engine: a fixed catalog of eleven filter kinds, pipelines of up to 16 block
// slots over 1 to 8 independent channels at 48 kHz, per-sample block processing
// with live parameter ramps and probe taps, and the spectral-subtraction denoiser
// with noise learning.
//
// Plain functions with C-compatible signatures; none throws. DSP functions answer
// 0 or -1; those that take a message buffer first store an empty string in it and
// write any message with snprintf("%s") semantics (truncated, always terminated).
//
// Threads: the catalog may be read from any thread. Creation, estimation,
// validation and destruction run on the caller's thread. Processing, queueing,
// reset and the noise operations run on one thread (the audio worker) and take no
// locks; processing allocates nothing. Debug builds abort when two threads are
// inside those calls at once, when a pipeline is destroyed while another thread
// is inside one, and when creation or destruction runs on the real-time worker.
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- catalog

enum : std::int32_t {
    kVLDSPKindBypass = 0,
    kVLDSPKindGain = 1,
    kVLDSPKindHighPass = 2,
    kVLDSPKindDenoise = 3,
    kVLDSPKindDelay = 4,
    kVLDSPKindPeakCeiling = 5,
    kVLDSPKindLowPass = 6,
    kVLDSPKindParametricEQ = 7,
    kVLDSPKindCompressor = 8,
    kVLDSPKindNoiseGate = 9,
    kVLDSPKindPolarityInvert = 10,
};

// Parameter ids keep one meaning across kinds; 0 is never used.
enum : std::uint32_t {
    kVLDSPParamGainDB = 1,
    kVLDSPParamFrequencyHz = 2,
    kVLDSPParamQ = 3,
    kVLDSPParamThresholdDB = 4,
    kVLDSPParamRatio = 5,
    kVLDSPParamAttackMS = 6,
    kVLDSPParamReleaseMS = 7,
    kVLDSPParamMakeupDB = 8,
    kVLDSPParamReductionDB = 9,
    kVLDSPParamDelayMS = 10,
    kVLDSPParamCeilingDB = 11,
    kVLDSPParamHysteresisDB = 12,
    kVLDSPParamHoldMS = 13,
};

constexpr std::uint32_t kVLDSPKindCount = 11;
constexpr std::uint32_t kVLDSPMaxBlocks = 16;
constexpr std::uint32_t kVLDSPMaxParameters = 16;
constexpr std::uint32_t kVLDSPMaxParameterID = 13;
constexpr std::uint32_t kVLDSPMaxChannels = 8;
constexpr std::uint32_t kVLDSPRampSamples = 480;
constexpr std::uint32_t kVLDSPDenoiseLatencyFrames = 512;
constexpr std::uint32_t kVLDSPMaxProbeStride = 2048;
constexpr std::uint32_t kVLDSPMaxMixSources = 8;
constexpr std::uint32_t kVLDSPMaxMixFrames = 4096;

// One catalog row per kind, in kind order.
struct VLDSPCatalogRow {
    std::int32_t kind;
    const char* identifier;
    const char* name;
    const char* category;
    const char* summary;
    const char* notes;
    std::uint32_t parameterCount;
    std::uint32_t fixedLatencyFrames;
    std::uint32_t flags;  // passed through to readers; the engine never interprets it
    std::uint32_t reserved;  // 0
};

// One parameter of a kind; row order is the catalog's.
struct VLDSPParameterRow {
    std::uint32_t parameterID;
    const char* identifier;
    const char* name;
    const char* unit;  // "" when the parameter has no unit
    std::uint32_t present;  // 1 in every row; nothing reads it
    double defaultValue;
    double minimum;
    double maximum;
    double step;
};

std::uint32_t VLDSPCatalogCount() noexcept;  // 11
// Row of a kind, or null for kind > 10. VLDSPFilter is the same accessor.
const VLDSPCatalogRow* VLDSPCatalogEntry(std::uint32_t kind) noexcept;
const VLDSPCatalogRow* VLDSPFilter(std::uint32_t kind) noexcept;
// Parameter row `row` of `kind`, or null when either is out of range.
const VLDSPParameterRow* VLDSPParameterAt(std::uint32_t kind, std::uint32_t row) noexcept;

// ---------------------------------------------------------------- configuration

struct VLDSPParameterValue {
    std::uint32_t parameterID;
    double value;
};

struct VLDSPBlockConfigV1 {
    std::uint32_t version;  // must be 1
    std::int32_t kind;  // 0..10
    std::int32_t enabled;  // 0 or 1
    std::uint32_t parameterCount;  // 0..16
    const VLDSPParameterValue* parameters;  // may be null when parameterCount is 0
};

// Older fixed record, kinds 0..5 only: `value` is the kind's one parameter;
// `value2` is the denoise reduction in dB.
struct VLDSPBlockConfig {
    std::int32_t kind;
    std::int32_t enabled;
    float value;
    float value2;
};

// Opaque pipeline: channel 0's pipeline owns those of the other channels.
struct VLDSPPipeline;

// 0 when every configuration is valid at this sample rate (which must be 48000),
// else -1 with the reason in `message`.
std::int32_t VLDSPValidateV1(const VLDSPBlockConfigV1* configs, std::uint32_t count, char* message,
                             std::size_t messageSize, float sampleRate) noexcept;
// One-channel pipeline, or null with a message.
VLDSPPipeline* VLDSPCreateV1(const VLDSPBlockConfigV1* configs, std::uint32_t count, char* message,
                             std::size_t messageSize, float sampleRate) noexcept;
// Pipeline of 1..8 channels with independent state, or null with a message.
VLDSPPipeline* VLDSPCreateChannelsV1(const VLDSPBlockConfigV1* configs, std::uint32_t count,
                                     std::uint32_t channels, char* message, std::size_t messageSize,
                                     float sampleRate) noexcept;
// One-channel pipeline from older records, or null with a message.
VLDSPPipeline* VLDSPCreate(const VLDSPBlockConfig* blocks, std::uint32_t count, char* message,
                           std::size_t messageSize, float sampleRate) noexcept;
// Upper bound of the heap bytes VLDSPCreateChannelsV1 allocates for these
// arguments, or -1 for a channel count outside 1..8 or invalid configurations.
std::int64_t VLDSPEstimatedBytesV1(const VLDSPBlockConfigV1* configs, std::uint32_t count,
                                   std::uint32_t channels, float sampleRate) noexcept;
// Frees the pipeline and everything it owns; null is ignored.
void VLDSPDestroy(VLDSPPipeline* pipeline) noexcept;
// Channel count (1..8); 0 for null.
std::uint32_t VLDSPChannels(const VLDSPPipeline* pipeline) noexcept;
// Fixed latency in 48 kHz frames (denoise and delay blocks); 0 for null.
std::uint32_t VLDSPLatencyFrames(const VLDSPPipeline* pipeline) noexcept;
// Number of block slots (enabled or not, 0..16); 0 for null. Probed processing
// writes VLDSPBlockCount + 1 tap planes.
std::uint32_t VLDSPBlockCount(const VLDSPPipeline* pipeline) noexcept;

// ---------------------------------------------------------------- processing

// Interleaved 48 kHz float frames of VLDSPChannels samples; input and output may
// be the same buffer. A null pipeline or input zero-fills the output's
// frames x channels samples (frames samples when the pipeline is null).
void VLDSPProcess(VLDSPPipeline* pipeline, const float* input, float* output,
                  std::uint32_t frames) noexcept;
// As VLDSPProcess, and records the signal into `taps`: (blockCount + 1) planes of
// stride x channels floats; plane 0 is the input, plane k + 1 the signal after
// slot k, at (k x stride + frame) x channels + channel. Frames outside 1..2048,
// a null pointer, or a stride below frames or above 2048 process without taps.
void VLDSPProcessProbed(VLDSPPipeline* pipeline, const float* input, float* output,
                        std::uint32_t frames, float* taps, std::uint32_t stride) noexcept;
// Queues a live parameter change on every channel; applied with a 480-sample ramp
// (or at once, per kind) at the start of the next process call. 0 or -1.
std::int32_t VLDSPQueueParameter(VLDSPPipeline* pipeline, std::uint32_t slot, std::uint32_t kind,
                                 std::uint32_t parameterID, double value) noexcept;
// 1 when the parameter may change while running and the value is in range.
std::int32_t VLDSPLiveParameterAllowed(std::uint32_t kind, std::uint32_t parameterID,
                                       double value) noexcept;
// Non-finite events counted by processing, over all channels, saturating; 0 for null.
std::uint64_t VLDSPIntegrityFailures(const VLDSPPipeline* pipeline) noexcept;
// Clears all processing state on every channel: ramps finish at their targets,
// delay lines, filter and dynamics states, denoise buffers and learning, and the
// integrity count.
void VLDSPReset(VLDSPPipeline* pipeline) noexcept;

struct VLDSPMixSource {
    const float* samples;
    float gain;  // finite, |gain| <= 16
    std::uint32_t frames;  // must equal the mix's frames
};

// output[i] = sum of gain x sample over up to 8 sources, non-finite samples taken
// as 0, clamped to the finite float range. 0, or -1 for refused arguments.
std::int32_t VLDSPMixMono48K(const VLDSPMixSource* sources, std::uint32_t count, float* output,
                             std::uint32_t frames) noexcept;

// ---------------------------------------------------------------- denoise

constexpr std::uint32_t kVLDSPNoiseFFTSize = 512;
constexpr std::uint32_t kVLDSPNoiseHopSize = 256;
constexpr std::uint32_t kVLDSPNoiseBins = 257;
constexpr std::uint32_t kVLDSPNoiseWindowCount = 560;
constexpr std::uint32_t kVLDSPNoiseMinSampleFrames = 143616;
constexpr std::uint32_t kVLDSPNoiseMaxSampleFrames = 143871;

struct VLDSPNoiseProfileV1 {
    std::uint32_t version;  // 1
    std::uint32_t sampleRate;  // 48000
    std::uint32_t fftSize;  // 512
    std::uint32_t hopSize;  // 256
    std::uint32_t windowCount;  // 560
    std::uint32_t sampleFrames;  // 143616..143871
    double rmsPower;  // mean square of the learned input, 1e-10..0.1
    float powers[257];  // mean bin power per window and channel, 0..262144
};

enum : std::uint32_t {
    kVLNoiseLearningIdle = 0,
    kVLNoiseLearningLearning = 1,
    kVLNoiseLearningReady = 2,
    kVLNoiseLearningFailed = 3,
};
enum : std::uint32_t {
    kVLNoiseLearningReasonNone = 0,
    kVLNoiseLearningReasonInvalidInput = 1,  // non-finite, clipped or too loud
    kVLNoiseLearningReasonSilent = 2,
};

struct VLNoiseLearningStatus {
    std::uint32_t state;
    std::uint32_t windowCount;
    std::uint32_t sampleFrames;
    std::uint32_t reason;
    double rmsPower;
};

// Each refuses (-1) a null pipeline, a slot beyond the slot count, a slot that is
// not an enabled denoise block; each applies to every channel.
std::int32_t VLDSPBeginNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot) noexcept;
void VLDSPCancelNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot) noexcept;
// Combined learning status of all channels (required), and the learned profile
// when learning is ready (profile may be null; it is zeroed otherwise).
std::int32_t VLDSPReadNoiseLearning(VLDSPPipeline* pipeline, std::uint32_t slot,
                                    VLNoiseLearningStatus* status,
                                    VLDSPNoiseProfileV1* profile) noexcept;
// Installs a valid profile (null returns the block to manual mode).
std::int32_t VLDSPSetNoiseProfile(VLDSPPipeline* pipeline, std::uint32_t slot,
                                  const VLDSPNoiseProfileV1* profile) noexcept;
// Scales an installed profile by 10^(offsetDB / 10); |offsetDB| <= 90.
std::int32_t VLDSPSetNoiseReferenceOffset(VLDSPPipeline* pipeline, std::uint32_t slot,
                                          double offsetDB) noexcept;
// 1 when the profile passes the validity rule that VLDSPSetNoiseProfile applies, else 0.
std::int32_t VLDSPNoiseProfileValid(const VLDSPNoiseProfileV1* profile) noexcept;
