// The block-at-a-time chain against the plain per-sample reference chain and
// against one sample per call: same output, taps, integrity counts and noise
// learning, through live ramps, non-finite input and learning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "native/dsp.h"
#include "native/dsp_kernels.h"

namespace {

// Sends the same audio and the same queued changes through identically built pipelines and
// compares different ways of processing them. In the first test one pipeline gets blocks of random
// size, one runs the reference code and one gets a single frame per call; audio must agree within
// 1e-6, while counters and learning state must be equal. The second test checks that writing the
// output over the input gives identical samples. Filters carry state from call to call, so the
// pipelines being compared must see the same frames in the same order.
constexpr std::uint32_t kChannels = 3;
// Also the largest block the first test sends, so a call always fits in one tap plane.
constexpr std::uint32_t kStride = 2048;
constexpr std::uint32_t kSlots = 14;

// Each call builds a new pipeline with the same settings, which the caller must destroy. If
// creation fails, the test records the message and null is returned, so callers assert on the
// pointer before using it.
VLDSPPipeline* makeChain() {
    static const VLDSPParameterValue hp[] = {{2, 80.0}}, dn[] = {{4, -60.0}, {9, 12.0}},
                                     eq[] = {{2, 3000.0}, {1, 4.0}, {3, 2.0}}, comp[] = {{4, -24.0}, {5, 4.0}},
                                     gain[] = {{1, -3.0}}, gateP[] = {{4, -50.0}, {13, 5.0}}, delay[] = {{10, 3.0}},
                                     lp[] = {{2, 15000.0}}, dn2[] = {{4, -70.0}, {9, 6.0}}, ceil[] = {{11, -6.0}};
    // A block's position here is its slot number. The queued changes and the learning check refer
    // to slots by number, so they must be updated if this order changes.
    const VLDSPBlockConfigV1 blocks[kSlots] = {
        {1, 2, 1, 1, hp},    {1, 3, 1, 2, dn},  {1, 7, 1, 3, eq}, {1, 8, 1, 2, comp},    {1, 1, 1, 1, gain},
        {1, 9, 1, 2, gateP}, {1, 4, 1, 1, delay}, {1, 6, 1, 1, lp}, {1, 3, 1, 2, dn2},   {1, 10, 1, 0, nullptr},
        {1, 0, 1, 0, nullptr}, {1, 1, 0, 1, gain}, {1, 5, 1, 1, ceil}, {1, 8, 1, 2, comp},
    };
    char message[128];
    VLDSPPipeline* p = VLDSPCreateChannelsV1(blocks, kSlots, kChannels, message, sizeof message, 48000.0f);
    EXPECT_NE(p, nullptr) << message;
    return p;
}

// Live changes queued before call `call` (the same on every pipeline).
void queueChanges(VLDSPPipeline* p, int call) {
    // The arguments after the pipeline are slot, kind, parameter and value, and the kind must
    // match the block in that slot. Values depend on the call number alone: call 8 has remainder 1
    // and queues a gain of -12 + 3 = -9 dB and a high-pass cutoff of 108 Hz.
    switch (call % 7) {
    case 1:
        VLDSPQueueParameter(p, 4, 1, 1, -12.0 + call % 5);  // gain ramp
        VLDSPQueueParameter(p, 0, 2, 2, 100.0 + call);      // high-pass frequency ramp
        break;
    case 3:
        VLDSPQueueParameter(p, 3, 8, 4, -30.0 + call % 4);  // compressor threshold ramp
        // Call 3 is odd and lowers the ceiling from its initial -6 dB to -9; call 10 is even and
        // raises it to -3.
        VLDSPQueueParameter(p, 12, 5, 11, call % 2 == 0 ? -3.0 : -9.0);  // ceiling up (ramp) or down
        break;
    case 5:
        VLDSPQueueParameter(p, 5, 9, 9, 20.0 + call % 30);  // gate closed-gain ramp
        VLDSPQueueParameter(p, 7, 6, 2, 12000.0 + 100.0 * call);
        break;
    default:
        break;
    }
    // Learning starts on the denoise block in slot 1, not on the second one in slot 8. Call 2
    // takes the default branch above, so no parameter change is queued with it.
    if (call == 2) VLDSPBeginNoiseLearning(p, 1);
}

TEST(DspBlocks, BlockChainMatchesThePerSampleReference) {
    VLDSPPipeline* fast = makeChain();
    VLDSPPipeline* reference = makeChain();
    VLDSPPipeline* single = makeChain();
    ASSERT_TRUE(fast && reference && single);

    // Speech-like bursts over noise, loud enough to compress, quiet enough to gate.
    constexpr std::uint32_t kFrames = 48'000;
    std::vector<float> input(static_cast<std::size_t>(kFrames) * kChannels);
    // The generator supplies both the noise and the block sizes, and its fixed seed makes a
    // failure repeatable.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (std::uint32_t f = 0; f < kFrames; ++f)
        for (std::uint32_t c = 0; c < kChannels; ++c)
            input[f * kChannels + c] = ((f / 3000) % 2 == 0 ? 0.6f : 0.0f) * std::sin(0.03f * float(f) + float(c)) +
                                       noise(rng);
    // Non-finite samples late in the run (they latch nothing, but count and fail learning).
    input[static_cast<std::size_t>(40'000) * kChannels + 1] = std::numeric_limits<float>::quiet_NaN();
    input[static_cast<std::size_t>(41'234) * kChannels + 2] = std::numeric_limits<float>::infinity();

    std::vector<float> outFast(input.size()), outReference(input.size()), outSingle(input.size());
    // There is one plane more than there are slots: 15 * 2,048 * 3 = 92,160 floats.
    std::vector<float> tapsFast(static_cast<std::size_t>(kSlots + 1) * kStride * kChannels);
    std::vector<float> tapsReference(tapsFast.size());
    std::uniform_int_distribution<std::uint32_t> sizes(1, kStride);
    double worst = 0.0, worstTap = 0.0;
    int call = 0;
    for (std::uint32_t at = 0; at < kFrames; ++call) {
        // The last block is cut to the frames that remain. Since n is at least 1, the loop ends
        // exactly at kFrames.
        const std::uint32_t n = std::min(sizes(rng), kFrames - at);
        // Changes are queued before any of the three processes this block, so they take effect
        // from the same frame. The single-frame pipeline meets them in the first of its n calls.
        for (VLDSPPipeline* p : {fast, reference, single}) queueChanges(p, call);
        const std::size_t base = static_cast<std::size_t>(at) * kChannels;
        VLDSPProcessProbed(fast, input.data() + base, outFast.data() + base, n, tapsFast.data(), kStride);
        // The reference path applies queued changes in a separate step, which must come before its
        // frames are processed.
        vl::dsp::applyPendingAll(*reference);
        vl::dsp::processReference(*reference, input.data() + base, outReference.data() + base, n,
                                  tapsReference.data(), kStride);
        for (std::uint32_t f = 0; f < n; ++f) {
            VLDSPProcess(single, input.data() + base + f * kChannels, outSingle.data() + base + f * kChannels, 1);
        }
        for (std::size_t i = base; i < base + static_cast<std::size_t>(n) * kChannels; ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(outFast[i] - outReference[i])));
            worst = std::max(worst, static_cast<double>(std::fabs(outFast[i] - outSingle[i])));
        }
        for (std::uint32_t plane = 0; plane <= kSlots; ++plane)
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) * kChannels; ++i) {
                // Planes lie kStride frames apart even when n is smaller, and only the first n
                // frames of each are compared. Plane 2, frame 10, channel 1 gives 2 * 2,048 * 3 +
                // 31 = 12,319.
                const std::size_t k = plane * kStride * kChannels + i;
                worstTap = std::max(worstTap, static_cast<double>(std::fabs(tapsFast[k] - tapsReference[k])));
            }
        at += n;
    }
    EXPECT_LE(worst, 1e-6);
    EXPECT_LE(worstTap, 1e-6);
    // The chain did real work: the output is neither silent nor the input.
    double energy = 0.0;
    // A NaN anywhere in the output would make this sum NaN, and the comparison below would fail.
    for (float v : outFast) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);

    EXPECT_EQ(VLDSPIntegrityFailures(fast), VLDSPIntegrityFailures(reference));
    EXPECT_EQ(VLDSPIntegrityFailures(fast), VLDSPIntegrityFailures(single));
    // Rules out a match of zero with zero: the NaN and the infinity in the input must have been
    // counted.
    EXPECT_GT(VLDSPIntegrityFailures(fast), 0u);
    // Learning per channel: the channels that saw a non-finite sample failed it.
    auto learning = [](VLDSPPipeline* p, std::uint32_t c) {
        // Learning state belongs to a channel, so this first picks that channel's pipeline, then
        // uses slotBlock to find the block that serves slot 1.
        const VLDSPPipeline& q = vl::dsp::channelPipeline(*p, c);
        const vl::dsp::DenoiseState& d = *q.blocks[q.slotBlock[1]].denoise;
        return std::vector<double>{double(d.learnState), double(d.learnReason), double(d.learnSamples),
                                   double(d.learnWindows), d.sumSquares};
    };
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        // Putting the five values in a vector lets one check compare them exactly, with no
        // tolerance as for the audio.
        EXPECT_EQ(learning(fast, c), learning(reference, c));
        EXPECT_EQ(learning(fast, c), learning(single, c));
        // Channel 1 received the NaN and channel 2 the infinity. Channel 0 saw finite input only
        // and is still learning when the run ends.
        EXPECT_EQ(learning(fast, c)[0], c == 0 ? kVLNoiseLearningLearning : kVLNoiseLearningFailed);
    }
    VLDSPDestroy(fast);
    VLDSPDestroy(reference);
    VLDSPDestroy(single);
}

// In place (input and output the same buffer) gives the same as separate buffers.
TEST(DspBlocks, InPlaceMatchesSeparateBuffers) {
    VLDSPPipeline* separate = makeChain();
    VLDSPPipeline* inPlace = makeChain();
    ASSERT_TRUE(separate && inPlace);
    std::vector<float> input(static_cast<std::size_t>(3'000) * kChannels);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.4f * std::sin(0.011f * float(i));
    // The buffer starts as a copy, so the other pipeline still reads untouched input.
    std::vector<float> out(input.size()), buffer = input;
    VLDSPProcess(separate, input.data(), out.data(), 3'000);
    VLDSPProcess(inPlace, buffer.data(), buffer.data(), 3'000);
    // The comparison is exact because both runs use the same path with the same block size.
    EXPECT_EQ(out, buffer);
    VLDSPDestroy(separate);
    VLDSPDestroy(inPlace);
}

}  // namespace
