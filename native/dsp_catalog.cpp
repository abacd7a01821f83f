// Static filter catalog: one row per kind and the parameter rows of each kind.
#include "native/dsp.h"

namespace {

// These constant tables describe the filters, and the lookup functions at the end hand out
// pointers into them. A caller passes a kind number, gets its catalog row, and then walks the
// parameter rows by index until a lookup returns null. The kind is used directly as the array
// index, so a row's position in kCatalog, its leading number and its position in kRows must agree.
// The tables are compile-time constants, so returned pointers stay valid for the whole run and the
// caller never frees them.
constexpr VLDSPCatalogRow kCatalog[kVLDSPKindCount] = {
    {0, "bypass", "Bypass", "Utility", "Pass finite samples unchanged.",
     "Invalid audio latches an integrity error; the app stops before publication.", 0, 0, 0, 0},
    {1, "gain", "Gain", "Level", "Constant level adjustment.",
     "Positive gain can exceed full scale; no automatic limiting.", 1, 0, 0, 0},
    {2, "highPass", "High pass", "Tone", "Second-order Butterworth high pass.",
     "Frequency-dependent phase; zero fixed-frame delay.", 1, 0, 4, 0},
    {3, "denoise", "Denoise (experimental)", "Cleanup", "Learned-profile or manual spectral subtraction.",
     "Learn measures this filter's input noise spectrum; manual mode assumes white noise. Can distort "
     "speech or produce musical noise. Not a gate or a full noise-removal processor.",
     2, 512, 9, 0},
    {4, "delay", "Delay", "Timing", "Pure sample delay with no dry blend or feedback.",
     "Intentional delay rounded to nearest sample, maximum two seconds.", 1, 0, 2, 0},
    {5, "peakCeiling", "Hard peak ceiling", "Level", "Instantaneous sample clamp.",
     "Can distort. Not a true-peak or look-ahead limiter; later interpolation can exceed this ceiling.", 1,
     0, 8, 0},
    {6, "lowPass", "Low pass", "Tone", "Second-order Butterworth low pass.",
     "Frequency-dependent phase; zero fixed-frame delay.", 1, 0, 4, 0},
    {7, "parametricEQ", "Parametric EQ", "Tone", "One peaking EQ band; compose bands as separate blocks.",
     "Frequency-dependent phase. Boost can exceed full scale; no automatic limiting.", 3, 0, 4, 0},
    {8, "compressor", "Compressor", "Level", "Feed-forward peak-envelope hard-knee compression.",
     "Attack/release are envelope time constants; no look-ahead, auto makeup, true-peak ceiling or "
     "full-scale guarantee.",
     5, 0, 8, 0},
    {9, "noiseGate", "Noise gate", "Cleanup", "Threshold gate with hysteresis, hold and smoothed gain.",
     "Attenuates the whole signal while closed; not denoise. Attack/release are gain time constants.", 6,
     0, 8, 0},
    {10, "polarityInvert", "Polarity invert", "Utility", "Multiply samples by minus one.",
     "Polarity reversal, not an adjustable phase rotation.", 0, 0, 0, 0},
};

// The leading number identifies the parameter across filters rather than its place in a table: 1
// is gainDB here and in kParametricEQ, though the two tables give it different ranges.
constexpr VLDSPParameterRow kGain[] = {{1, "gainDB", "Gain", "dB", 1, 0, -60, 24, 0.5}};
constexpr VLDSPParameterRow kHighPass[] = {{2, "frequencyHz", "Cutoff", "Hz", 1, 100, 20, 10000, 1}};
constexpr VLDSPParameterRow kDenoise[] = {
    {4, "thresholdDB", "Estimated input noise RMS", "dBFS", 1, -50, -100, -10, 0.1},
    {9, "reductionDB", "Maximum reduction", "dB", 1, 12, 0, 30, 0.1},
};
constexpr VLDSPParameterRow kDelay[] = {{10, "delayMS", "Delay", "ms", 1, 0, 0, 2000, 1}};
constexpr VLDSPParameterRow kPeakCeiling[] = {
    {11, "ceilingDB", "Sample peak ceiling", "dBFS", 1, -1, -24, 0, 0.5}};
constexpr VLDSPParameterRow kLowPass[] = {{2, "frequencyHz", "Cutoff", "Hz", 1, 12000, 20, 20000, 1}};
constexpr VLDSPParameterRow kParametricEQ[] = {
    {2, "frequencyHz", "Center frequency", "Hz", 1, 1000, 20, 20000, 1},
    {1, "gainDB", "Gain", "dB", 1, 0, -24, 24, 0.5},
    {3, "q", "Q", "", 1, 1, 0.1, 18, 0.1},
};
constexpr VLDSPParameterRow kCompressor[] = {
    {4, "thresholdDB", "Threshold", "dBFS", 1, -18, -60, 0, 1},
    {5, "ratio", "Ratio", ":1", 1, 4, 1, 20, 0.1},
    {6, "attackMS", "Attack", "ms", 1, 10, 0.1, 200, 0.1},
    {7, "releaseMS", "Release", "ms", 1, 100, 5, 2000, 1},
    {8, "makeupDB", "Makeup gain", "dB", 1, 0, -24, 24, 0.5},
};
// A row index is not a parameter number. Row 1 here is hysteresisDB, whose number is 12, and row 3
// is holdMS, whose number is 13.
constexpr VLDSPParameterRow kNoiseGate[] = {
    {4, "thresholdDB", "Open threshold", "dBFS", 1, -45, -100, 0, 1},
    {12, "hysteresisDB", "Close hysteresis", "dB", 1, 6, 0, 24, 1},
    {6, "attackMS", "Attack", "ms", 1, 5, 0.1, 200, 0.1},
    {13, "holdMS", "Hold", "ms", 1, 50, 0, 2000, 1},
    {7, "releaseMS", "Release", "ms", 1, 100, 5, 2000, 1},
    {9, "reductionDB", "Closed attenuation", "dB", 1, 80, 0, 100, 1},
};

// Entries follow kind order, and the two null entries are kinds 0 and 10, which have no
// parameters. A new kind needs an entry here as well as in kCatalog.
constexpr const VLDSPParameterRow* kRows[kVLDSPKindCount] = {
    nullptr, kGain, kHighPass, kDenoise, kDelay, kPeakCeiling, kLowPass, kParametricEQ, kCompressor, kNoiseGate,
    nullptr,
};

}  // namespace

std::uint32_t VLDSPCatalogCount() noexcept { return kVLDSPKindCount; }

const VLDSPCatalogRow* VLDSPCatalogEntry(std::uint32_t kind) noexcept {
    return kind < kVLDSPKindCount ? &kCatalog[kind] : nullptr;
}

// Shares the lookup above, so a kind past the end gives null here too.
const VLDSPCatalogRow* VLDSPFilter(std::uint32_t kind) noexcept { return VLDSPCatalogEntry(kind); }

const VLDSPParameterRow* VLDSPParameterAt(std::uint32_t kind, std::uint32_t row) noexcept {
    // The range test has to come first, because it guards the kRows access in the same condition.
    if (kind >= kVLDSPKindCount || kRows[kind] == nullptr) return nullptr;
    // The bound comes from the catalog row because kRows holds bare pointers without lengths.
    // parameterCount must therefore equal the length of the matching table: for kind 7 with three
    // rows, row 2 is the Q entry and row 3 gives null.
    if (row >= kCatalog[kind].parameterCount) return nullptr;
    return &kRows[kind][row];
}
