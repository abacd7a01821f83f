// The timeline writer's 128-tap interpolation. Each channel's sum runs over the taps
// in order, in double precision; the channels are summed side by side, two to a
// vector, and the blended coefficient row is computed once per output frame. A
// batch of output frames is summed together, so that the frames' independent sums
// overlap instead of each waiting on its own previous addition. This file is
// compiled without floating-point contraction so that no multiply and add fuse and
// the sums stay bit-identical to the plain formula.
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "native/driver_bridge.h"

namespace vl {
namespace {

using Double2 = double __attribute__((vector_size(16)));

// Two floats widened to doubles.
inline Double2 widen2(const float* p) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<Double2>(_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))));
#else
    using Float2 = float __attribute__((vector_size(8)));
    Float2 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, Double2);
#endif
}

constexpr std::uint32_t kTaps = TimelineWriter::kTaps;
constexpr std::uint32_t kBatch = TimelineWriter::kBatch;
constexpr std::uint64_t kSlotMask = TimelineWriter::kHistory - 1;
static_assert((TimelineWriter::kHistory & kSlotMask) == 0, "the history ring's size is a power of two");

constexpr double kFloatMax = 3.4028234663852886e38;

// coef[i] = k0[i] + (k1[i] - k0[i]) * mu, two taps at a time.
inline void blendRow(const float* k0, const float* k1, double mu, double* coef) noexcept {
    const Double2 m = {mu, mu};
    for (std::uint32_t i = 0; i < kTaps; i += 2) {
        const Double2 da = widen2(k0 + i);
        const Double2 c = da + (widen2(k1 + i) - da) * m;
        std::memcpy(coef + i, &c, sizeof c);
    }
}

// sums[f][0 .. 2 * kPairs) = frame f's taps' weighted history, channel pairs side by
// side. Lanes past the session's channels read history columns a writer never
// writes (zero) and are not used. Each frame reads 128 consecutive history slots
// that may wrap round the ring's end: the taps run in stretches between the frames'
// wrap points, where every frame's slot is its base plus the tap.
template <std::uint32_t kPairs, std::uint32_t kFrames>
inline void accumulate(const float (*history)[8], const std::uint64_t* first, const double (*coef)[kTaps],
                       double (*sums)[8]) noexcept {
    constexpr std::uint32_t kSlots = TimelineWriter::kHistory;
    Double2 acc[kFrames][kPairs] = {};
    const float* base[kFrames];
    std::uint32_t wrapAt[kFrames];
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        const auto slot = static_cast<std::uint32_t>(first[f] & kSlotMask);
        base[f] = history[slot];
        wrapAt[f] = kSlots - slot;  // the tap that reads slot 0; at kTaps or beyond: none
    }
    std::uint32_t i = 0;
    while (i < kTaps) {
        std::uint32_t end = kTaps;
        for (std::uint32_t f = 0; f < kFrames; ++f)
            if (wrapAt[f] > i && wrapAt[f] < end) end = wrapAt[f];
        for (; i < end; ++i) {
            // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
            for (std::uint32_t f = 0; f < kFrames; ++f) {
                const float* s = base[f] + 8 * static_cast<std::size_t>(i);
                const Double2 k = {coef[f][i], coef[f][i]};
#pragma GCC unroll 4
                for (std::uint32_t p = 0; p < kPairs; ++p) acc[f][p] += widen2(s + 2 * p) * k;
            }
        }
        for (std::uint32_t f = 0; f < kFrames; ++f)
            if (wrapAt[f] == end) base[f] -= 8 * static_cast<std::size_t>(kSlots);
    }
    for (std::uint32_t f = 0; f < kFrames; ++f) std::memcpy(sums[f], acc[f], sizeof acc[f]);
}

// Frames summed together: enough independent sums to keep the adder busy.
template <std::uint32_t kPairs>
constexpr std::uint32_t kTogether = kPairs == 1 ? 4 : (kPairs == 2 ? 2 : 1);

template <std::uint32_t kPairs>
void accumulateAll(const float (*history)[8], const std::uint64_t* first, const double (*coef)[kTaps],
                   std::uint32_t n, double (*sums)[8]) noexcept {
    constexpr std::uint32_t m = kTogether<kPairs>;
    std::uint32_t f = 0;
    for (; f + m <= n; f += m) accumulate<kPairs, m>(history, first + f, coef + f, sums + f);
    for (; f < n; ++f) accumulate<kPairs, 1>(history, first + f, coef + f, sums + f);
}

// Frames x[0 .. n) into out (frame j at out + j * stride), in order; the index of
// the first that fails (its channels before the failing one written), or n.
std::uint32_t interpolateFrames(const TimelineWriter& w, const double* x, std::uint32_t n, float* out,
                                std::size_t stride) noexcept {
    const float(*k)[kTaps] = TimelineWriter::kernel();
    const std::uint32_t used = w.channels < 8 ? w.channels : 8;
    // The positions that need sums, in order; the others copy a history frame.
    bool copy[kBatch];
    std::uint32_t sumOf[kBatch];
    std::uint64_t first[kBatch];
    alignas(16) double coef[kBatch][kTaps];
    alignas(16) double sums[kBatch][8];
    std::uint32_t summed = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        const double r = std::round(x[j]);
        copy[j] = std::fabs(x[j] - r) < 1e-8;
        if (copy[j]) continue;
        const double fl = std::floor(x[j]);
        const double f = (x[j] - fl) * 1024.0;
        const std::uint32_t phase = static_cast<std::uint32_t>(f);
        blendRow(k[phase], k[phase + 1], f - static_cast<double>(phase), coef[summed]);
        first[summed] = static_cast<std::uint64_t>(static_cast<std::int64_t>(fl) - 63);
        sumOf[j] = summed++;
    }
    switch ((used + 1) / 2) {
        case 1: accumulateAll<1>(w.history, first, coef, summed, sums); break;
        case 2: accumulateAll<2>(w.history, first, coef, summed, sums); break;
        case 3: accumulateAll<3>(w.history, first, coef, summed, sums); break;
        default: accumulateAll<4>(w.history, first, coef, summed, sums); break;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
        float* o = out + j * stride;
        if (copy[j]) {
            const std::int64_t r = static_cast<std::int64_t>(std::round(x[j]));
            const float* src = w.history[static_cast<std::uint64_t>(r) & kSlotMask];
            for (std::uint32_t c = 0; c < used; ++c) o[c] = src[c];
            continue;
        }
        const double* s = sums[sumOf[j]];
        for (std::uint32_t c = 0; c < used; ++c) {
            if (!std::isfinite(s[c]) || std::fabs(s[c]) > kFloatMax) return j;
            o[c] = static_cast<float>(s[c]);
        }
    }
    return n;
}

}  // namespace

std::uint32_t TimelineWriter::interpolateBatch(const double* x, std::uint32_t n, float (*out)[8]) const noexcept {
    return interpolateFrames(*this, x, n < kBatch ? n : kBatch, out[0], 8);
}

bool TimelineWriter::interpolate(double x, float* out) const noexcept {
    return interpolateFrames(*this, &x, 1, out, 0) == 1;
}

}  // namespace vl
