/*
 * Drives FilterRuntimeAdapter::createProcessor, first against a recording fake of the native DSP
 * interface and then against the real engine. A configuration is checked, turned into blocks and
 * measured; the estimate goes to a storage callback, then the pipeline is created, and fitting
 * noise profiles are installed with their offsets. The fake logs these calls as strings, so tests
 * can assert both their order and where a failure stops them. The returned handle owns the
 * pipeline and destroys it when it goes out of scope.
 */
#include "model/filter_catalog.h"
#include "model/filter_runtime.h"
#include "model/noise_profile_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vl {
namespace {

// The upstream fingerprint for a denoiser with no enabled node before it. It fits at index 0, and
// also at index 1 behind a disabled gain.
const std::string kEmptyChain = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// A copy of one native block configuration, including its parameters, so it can be inspected after
// the call that passed the pointers has returned. Parameters are kept in a vector, so their order
// counts in comparisons.
struct RecordedBlock {
    std::uint32_t version;
    std::int32_t kind;
    std::int32_t enabled;
    std::vector<std::pair<std::uint32_t, double>> parameters;
    bool operator==(const RecordedBlock&) const = default;
};

// Stands in for the engine and records every call in order.
class RecordingDSP : public DSPChainNative {
public:
    std::vector<std::string> calls;
    std::vector<RecordedBlock> blocks;
    std::uint32_t channels = 0;
    float sampleRate = 0;
    std::size_t messageSize = 0;
    // The result fields are set by a test before the call; a negative value in any of them is what
    // the adapter is expected to treat as failure.
    std::int64_t estimateResult = 4096;
    const char* createMessage = nullptr;  // non-null: creation fails with this text
    std::int32_t profileResult = 0;
    std::int32_t offsetResult = 0;
    std::vector<std::pair<std::uint32_t, VLDSPNoiseProfileV1>> profiles;
    std::vector<std::pair<std::uint32_t, double>> offsets;
    std::vector<VLDSPPipeline*> destroyed;
    // Its address serves as an opaque pipeline pointer that is compared but never dereferenced.
    // Since it is a member, two recorders hand out different pointers.
    int pipelineToken = 0;
    VLDSPPipeline* pipeline() { return reinterpret_cast<VLDSPPipeline*>(&pipelineToken); }

    std::int64_t estimatedBytes(const VLDSPBlockConfigV1* configs, std::uint32_t count, std::uint32_t ch,
                                float rate) override {
        calls.push_back("estimate");
        record(configs, count);
        channels = ch;
        sampleRate = rate;
        return estimateResult;
    }
    VLDSPPipeline* createChannels(const VLDSPBlockConfigV1* configs, std::uint32_t count, std::uint32_t ch,
                                  char* message, std::size_t size, float rate) override {
        calls.push_back("create");
        record(configs, count);
        channels = ch;
        sampleRate = rate;
        messageSize = size;
        if (createMessage) {
            // snprintf cuts the text to size - 1 characters and adds the terminator, so a 512-byte
            // buffer yields at most 511 characters.
            std::snprintf(message, size, "%s", createMessage);
            return nullptr;
        }
        return pipeline();
    }
    std::int32_t setNoiseProfile(VLDSPPipeline* p, std::uint32_t slot, const VLDSPNoiseProfileV1* profile) override {
        calls.push_back("profile " + std::to_string(slot));
        EXPECT_EQ(p, pipeline());
        // The profile is copied, because a test looks at it after the call has ended.
        profiles.emplace_back(slot, *profile);
        return profileResult;
    }
    std::int32_t setNoiseReferenceOffset(VLDSPPipeline* p, std::uint32_t slot, double offsetDB) override {
        calls.push_back("offset " + std::to_string(slot));
        EXPECT_EQ(p, pipeline());
        offsets.emplace_back(slot, offsetDB);
        return offsetResult;
    }
    void destroy(VLDSPPipeline* p) override {
        calls.push_back("destroy");
        destroyed.push_back(p);
    }

private:
    void record(const VLDSPBlockConfigV1* configs, std::uint32_t count) {
        // Clearing first means blocks holds the latest call alone: after a successful run that is
        // what create received, not estimate.
        blocks.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            RecordedBlock b{configs[i].version, configs[i].kind, configs[i].enabled, {}};
            for (std::uint32_t j = 0; j < configs[i].parameterCount; ++j)
                b.parameters.emplace_back(configs[i].parameters[j].parameterID, configs[i].parameters[j].value);
            blocks.push_back(std::move(b));
        }
    }
};

// The capture engine's storage reservation as the builder relies on it: adds the
// engine's own storage, refuses an overflow or a sum above the 64 MiB budget.
struct StorageError {
    int code;
    std::string message;
};
struct Reservation {
    explicit Reservation(std::uint64_t base = 0) : base(base) {}
    // Storage counted as already in use before the pipeline's own estimate is added.
    std::uint64_t base;
    std::uint64_t budget = 64ull << 20;
    std::vector<std::uint64_t> seen;
    std::uint64_t reserved = 0;
    // The callback captures this object by pointer, so the Reservation must outlive it.
    StorageEstimateCallback callback() {
        return [this](std::uint64_t bytes) {
            // Recorded before the checks, so a refused request still shows up in seen while
            // reserved stays as it was.
            seen.push_back(bytes);
            // The room left is found by subtraction because base + bytes could wrap. With base at
            // the maximum minus 10, an estimate of 4096 exceeds the remaining 10 and is refused
            // here, before the sum below is formed.
            if (bytes > std::numeric_limits<std::uint64_t>::max() - base)
                throw StorageError{1, "Audio storage size overflow."};
            if (base + bytes > budget)
                throw StorageError{1, "This configuration exceeds the shared 64 MiB bounded audio-storage budget. "
                                      "Reduce channels, delay blocks or active microphones. Saved settings were preserved."};
            reserved = base + bytes;
        };
    }
};

// The uid is the same as in profileFor and withNodes; the three must agree for a profile to be
// usable.
MeasuredSourceFormat mono() { return {"mic", 48000, 1, {1}, "0000000000000001"}; }

// Gives a profile that passes validation, leaving the upstream fingerprint to the caller since
// that decides at which place in a chain it fits.
LearnedNoiseProfile profileFor(const std::string& upstream) {
    LearnedNoiseProfile p;
    p.sourceUID = "mic";
    p.upstreamFingerprint = upstream;
    p.powers.assign(257, 0.5f);
    p.measuredInputDBFS = -60;
    p.sampleFrames = 143620;
    p.windowCount = 560;
    return p;
}

// Setting filterNodes, even to an empty list, replaces the default chain: an empty list gives no
// blocks, while an untouched configuration gives two.
PipelineConfiguration withNodes(std::vector<FilterNode> nodes) {
    PipelineConfiguration config;
    config.inputUID = "mic";
    config.filterNodes = std::move(nodes);
    return config;
}

// Other exception types are let through, so an unexpected kind of failure cannot pass as a message
// mismatch.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const PipelineEditError& e) {
        return e.message;
    }
    return "<no error>";
}

TEST(FilterRuntimeAdapter, DefaultLegacyChain) {
    RecordingDSP dsp;
    dsp.estimateResult = 123456;
    Reservation reservation;
    {
        // A default configuration has no node list and yields two blocks, the first disabled and
        // the second enabled. Both reach the engine, so a disabled block is passed along with its
        // flag and not dropped.
        auto handle = FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 2, std::nullopt,
                                                            reservation.callback(), dsp);
        EXPECT_EQ(handle.get(), dsp.pipeline());
        EXPECT_EQ(dsp.calls, (std::vector<std::string>{"estimate", "create"}));
        EXPECT_EQ(reservation.seen, (std::vector<std::uint64_t>{123456}));
        EXPECT_EQ(dsp.channels, 2u);
        EXPECT_EQ(dsp.sampleRate, 48000.0f);
        EXPECT_EQ(dsp.messageSize, 512u);
        EXPECT_EQ(dsp.blocks, (std::vector<RecordedBlock>{{1, 3, 0, {{4, -50.0}, {9, 12.0}}}, {1, 4, 1, {{10, 0.0}}}}));
    }
    // Checked outside the inner scope, since the handle has to end before destroy is called.
    EXPECT_EQ(dsp.destroyed, (std::vector<VLDSPPipeline*>{dsp.pipeline()}));  // released once, by the handle
}

TEST(FilterRuntimeAdapter, EveryCatalogParameterIsGiven) {
    RecordingDSP dsp;
    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    // With nothing saved, the gain block must still receive its catalog default of 0.0.
    gain.parameters.clear();
    FilterNode eq = FilterCatalogAdapter::makeNode(7);
    // One of three values is saved. The other two come from the catalog, and the block lists them
    // in catalog order with ids 2, 1, 3, whether or not the node is enabled.
    eq.parameters = {{"q", 2.5}};
    eq.enabled = false;
    FilterNode invert = FilterCatalogAdapter::makeNode(10);
    auto handle = FilterRuntimeAdapter::createProcessor(withNodes({gain, eq, invert}), 1, std::nullopt, nullptr, dsp);
    EXPECT_EQ(dsp.blocks, (std::vector<RecordedBlock>{{1, 1, 1, {{1, 0.0}}},
                                                      {1, 7, 0, {{2, 1000.0}, {1, 0.0}, {3, 2.5}}},
                                                      {1, 10, 1, {}}}));
}

TEST(FilterRuntimeAdapter, RefusalsBeforeAnyNativeCall) {
    // These are twelve copies of one node, ids included, and twelve is the largest accepted count.
    std::vector<FilterNode> twelve(12, FilterCatalogAdapter::makeNode(1));
    {
        RecordingDSP dsp;
        EXPECT_NO_THROW(FilterRuntimeAdapter::createProcessor(withNodes(twelve), 1, std::nullopt, nullptr, dsp));
        RecordingDSP empty;
        EXPECT_NO_THROW(FilterRuntimeAdapter::createProcessor(withNodes({}), 1, std::nullopt, nullptr, empty));
        EXPECT_TRUE(empty.blocks.empty());
    }
    // One node past the limit. The copy leaves the accepted list unchanged.
    auto thirteen = twelve;
    thirteen.push_back(FilterCatalogAdapter::makeNode(0));
    FilterNode loud = FilterCatalogAdapter::makeNode(1);
    // The highest gain allowed is 24, and the message expected below names that range.
    loud.parameters["gainDB"] = 30;
    struct Case {
        const char* what;
        PipelineConfiguration config;
        std::int64_t channels;
        std::string message;
    };
    const std::string unbounded = "The independent channel DSP allocation could not be bounded.";
    // Channel counts are 64-bit here. 2^32 + 1 would become 1 if narrowed to 32 bits first and
    // would then pass as mono, so the range must be tested before the conversion.
    const Case cases[] = {
        {"13 nodes", withNodes(thirteen), 1, "A runtime pipeline supports at most 12 filters."},
        {"invalid node", withNodes({FilterCatalogAdapter::makeNode(1), loud}), 1,
         "Gain must be between -60.0 and 24.0 dB."},
        {"unknown type", withNodes({FilterNode{Uuid::random(), 12, true, {}, {}, {}}}), 1,
         "Unknown filter type 12; its saved data has been retained."},
        {"0 channels", withNodes({}), 0, unbounded},
        {"9 channels", withNodes({}), 9, unbounded},
        {"negative channels", withNodes({}), -1, unbounded},
        {"2^32 + 1 channels", withNodes({}), (1ll << 32) + 1, unbounded},
    };
    for (const auto& c : cases) {
        RecordingDSP dsp;
        Reservation reservation;
        EXPECT_EQ(failureOf([&] {
                      FilterRuntimeAdapter::createProcessor(c.config, c.channels, std::nullopt, reservation.callback(),
                                                            dsp);
                  }),
                  c.message)
            << c.what;
        // Neither the engine nor the storage callback may have been reached, so a refused
        // configuration leaves nothing to undo.
        EXPECT_TRUE(dsp.calls.empty()) << c.what;
        EXPECT_TRUE(reservation.seen.empty()) << c.what;
    }
}

TEST(FilterRuntimeAdapter, EstimateAndReservation) {
    // Any negative estimate means failure, not just -1. Cast to unsigned it would look like an
    // enormous size, so it must be caught before the callback sees it.
    for (std::int64_t result : {std::int64_t{-1}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        RecordingDSP dsp;
        dsp.estimateResult = result;
        Reservation reservation;
        EXPECT_EQ(failureOf([&] {
                      FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 1, std::nullopt,
                                                            reservation.callback(), dsp);
                  }),
                  "The independent channel DSP allocation could not be bounded.");
        // The run stops after the estimate, with no creation.
        EXPECT_EQ(dsp.calls, (std::vector<std::string>{"estimate"}));
        EXPECT_TRUE(reservation.seen.empty());
    }

    // A refusing callback passes its own error through and nothing is created.
    for (std::uint64_t base : {std::numeric_limits<std::uint64_t>::max() - 10, std::uint64_t{64} << 20}) {
        RecordingDSP dsp;
        Reservation reservation(base);
        try {
            FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 1, std::nullopt, reservation.callback(), dsp);
            ADD_FAILURE() << "accepted";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.code, 1);
            // Picks the expected text by base: above the budget on its own is the overflow case,
            // exactly at it the budget case.
            EXPECT_EQ(e.message, base > (64ull << 20) ? "Audio storage size overflow."
                                                      : "This configuration exceeds the shared 64 MiB bounded "
                                                        "audio-storage budget. Reduce channels, delay blocks or "
                                                        "active microphones. Saved settings were preserved.");
        }
        EXPECT_EQ(dsp.calls, (std::vector<std::string>{"estimate"}));
    }

    // The largest estimate goes to the callback as an unsigned count.
    RecordingDSP dsp;
    // The fake can return this without storage being involved, and the lambda accepts whatever it
    // is given, so only the conversion to unsigned is under test.
    dsp.estimateResult = std::numeric_limits<std::int64_t>::max();
    std::uint64_t seen = 0;
    auto handle = FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 1, std::nullopt,
                                                        [&](std::uint64_t b) { seen = b; }, dsp);
    EXPECT_EQ(seen, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST(FilterRuntimeAdapter, NativeCreationMessagePassesThrough) {
    // The third message is not valid UTF-8. Its stray byte must come out as U+FFFD, the three
    // bytes EF BF BD, with the text around it kept.
    const char* messages[] = {"Expected 1\u20138 source channels; no mono fallback.",
                              "Insufficient memory for pipeline.", "bad \xFF byte"};
    const char* expected[] = {"Expected 1\u20138 source channels; no mono fallback.",
                              "Insufficient memory for pipeline.", "bad \xEF\xBF\xBD byte"};
    for (int i = 0; i < 3; ++i) {
        RecordingDSP dsp;
        dsp.createMessage = messages[i];
        EXPECT_EQ(failureOf([&] {
                      FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 1, std::nullopt, nullptr, dsp);
                  }),
                  expected[i]);
        // Creation was attempted but gave no pipeline, so there is nothing to destroy.
        EXPECT_EQ(dsp.calls, (std::vector<std::string>{"estimate", "create"}));
    }
    RecordingDSP dsp;
    // Longer than the 512-byte message buffer, so 511 characters are left after truncation. The
    // string must outlive the call because the recorder keeps just a pointer to it.
    std::string longText(600, 'x');
    dsp.createMessage = longText.c_str();
    EXPECT_EQ(failureOf([&] { FilterRuntimeAdapter::createProcessor(PipelineConfiguration(), 1, std::nullopt, nullptr, dsp); }),
              std::string(511, 'x'));
}

TEST(FilterRuntimeAdapter, ProfilesGoToEnabledDenoisersAtTheirNodeIndex) {
    // Block i is node i even when earlier nodes are disabled.
    FilterNode disabledGain = FilterCatalogAdapter::makeNode(1);
    // Being disabled, this gain does not count towards the upstream fingerprint, yet it still
    // takes up slot 0.
    disabledGain.enabled = false;
    FilterNode withRef = FilterCatalogAdapter::makeNode(3);
    withRef.noiseProfile = profileFor(kEmptyChain);
    withRef.noiseReference = LearnedNoiseReference{1, -4.5};
    FilterNode disabledDenoise = FilterCatalogAdapter::makeNode(3);
    disabledDenoise.enabled = false;
    disabledDenoise.noiseProfile = profileFor(kEmptyChain);
    auto config = withNodes({disabledGain, withRef, disabledDenoise});
    // The third node's profile would match behind the first two (its upstream).
    (*config.filterNodes)[2].noiseProfile->upstreamFingerprint =
        NoiseProfileContext::fingerprint("mic", *config.filterNodes, 2, mono());
    // Proves that the third node's profile fits, so its absence from the calls below is due to the
    // node being disabled.
    ASSERT_TRUE(NoiseProfileContext::usableProfile("mic", *config.filterNodes, 2, mono()));
    FilterNode plain = FilterCatalogAdapter::makeNode(3);
    plain.noiseProfile = profileFor(kEmptyChain);  // does not fit behind the others
    // Enabled and holding a valid profile, but its fingerprint describes an empty upstream while
    // an enabled denoiser stands before it, so it must be skipped without an error.
    config.filterNodes->push_back(plain);

    RecordingDSP dsp;
    auto handle = FilterRuntimeAdapter::createProcessor(config, 1, mono(), nullptr, dsp);
    // The slot is 1, the node's index; counting enabled nodes or denoisers would give 0. The
    // offset follows its profile directly.
    EXPECT_EQ(dsp.calls, (std::vector<std::string>{"estimate", "create", "profile 1", "offset 1"}));
    ASSERT_EQ(dsp.profiles.size(), 1u);
    const VLDSPNoiseProfileV1 expected = withRef.noiseProfile->cValue();
    EXPECT_EQ(std::memcmp(&dsp.profiles[0].second, &expected, sizeof expected), 0);
    EXPECT_EQ(dsp.offsets, (std::vector<std::pair<std::uint32_t, double>>{{1, -4.5}}));

    // Enabled, the third gets its profile too, with offset 0 for no reference.
    (*config.filterNodes)[2].enabled = true;
    (*config.filterNodes)[2].noiseProfile->upstreamFingerprint =
        NoiseProfileContext::fingerprint("mic", *config.filterNodes, 2, mono());
    RecordingDSP again;
    auto second = FilterRuntimeAdapter::createProcessor(config, 1, mono(), nullptr, again);
    // Slot 3 is still missing, as the fourth node's fingerprint still does not fit.
    EXPECT_EQ(again.calls,
              (std::vector<std::string>{"estimate", "create", "profile 1", "offset 1", "profile 2", "offset 2"}));
    EXPECT_EQ(again.offsets.back(), (std::pair<std::uint32_t, double>{2, 0.0}));

    // Without a format, or for another source, nothing is installed.
    RecordingDSP none;
    // The source format is part of what a profile is matched against, so without one the pipeline
    // is created but stays without profiles.
    auto third = FilterRuntimeAdapter::createProcessor(config, 1, std::nullopt, nullptr, none);
    EXPECT_EQ(none.calls, (std::vector<std::string>{"estimate", "create"}));
}

TEST(FilterRuntimeAdapter, FailedInstallDestroysThePipelineOnce) {
    FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    denoise.noiseProfile = profileFor(kEmptyChain);
    // The first round fails the profile call, the second the offset call that follows it.
    for (int failing = 0; failing < 2; ++failing) {
        RecordingDSP dsp;
        (failing == 0 ? dsp.profileResult : dsp.offsetResult) = -1;
        EXPECT_EQ(failureOf([&] { FilterRuntimeAdapter::createProcessor(withNodes({denoise}), 1, mono(), nullptr, dsp); }),
                  "The saved noise profile could not be validated. Learn again or clear it.");
        // No handle reaches the caller when createProcessor throws, so the pipeline already
        // created has to be released inside it, and exactly once.
        EXPECT_EQ(dsp.destroyed, (std::vector<VLDSPPipeline*>{dsp.pipeline()}));
        EXPECT_EQ(dsp.calls.back(), "destroy");
    }
}

// ---- with the real engine

TEST(FilterRuntimeAdapterEngine, ConfigurationBecomesARunningPipeline) {
    FilterNode gain = FilterCatalogAdapter::makeNode(1);
    gain.parameters["gainDB"] = 6;
    FilterNode invert = FilterCatalogAdapter::makeNode(10);
    FilterNode delay = FilterCatalogAdapter::makeNode(4);
    delay.parameters["delayMS"] = 1;  // 48 frames
    FilterNode muted = FilterCatalogAdapter::makeNode(1);
    muted.parameters["gainDB"] = -60;
    // At -60 dB this gain would scale the signal to a thousandth. The output check below can hold
    // only if the disabled slot lets audio through unchanged.
    muted.enabled = false;  // bypassed slot

    Reservation reservation(1000);
    // Without a DSP argument the adapter uses the real engine.
    DSPPipelineHandle dsp = FilterRuntimeAdapter::createProcessor(withNodes({gain, invert, delay, muted}), 2,
                                                                  std::nullopt, reservation.callback());
    ASSERT_TRUE(dsp);
    EXPECT_EQ(VLDSPChannels(dsp.get()), 2u);
    // The bypassed slot counts as a block, which keeps block numbers equal to node indexes.
    EXPECT_EQ(VLDSPBlockCount(dsp.get()), 4u);
    // 1 ms at 48 kHz is 48 frames, and the other blocks add no latency.
    EXPECT_EQ(VLDSPLatencyFrames(dsp.get()), 48u);
    ASSERT_EQ(reservation.seen.size(), 1u);
    EXPECT_EQ(reservation.reserved, 1000 + reservation.seen[0]);

    constexpr std::uint32_t frames = 256;
    // Samples are interleaved: channel ch of frame i is at index 2 * i + ch.
    std::vector<float> in(frames * 2), out(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The channels carry different signals, a sine and a constant, so mixing or swapping them
        // would show up.
        in[2 * i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        in[2 * i + 1] = 0.05f;
    }
    VLDSPProcess(dsp.get(), in.data(), out.data(), frames);
    // 6 dB is a factor of about 1.995, and the invert node makes it negative.
    const double factor = -std::pow(10.0, 6.0 / 20.0);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            // The first 48 frames are the delay line's initial silence, then frame 48 carries
            // input frame 0. On channel 1 the constant 0.05 comes out as about -0.0998.
            const double expected = i < 48 ? 0.0 : factor * in[2 * (i - 48) + ch];
            EXPECT_NEAR(out[2 * i + ch], expected, 1e-5) << i << " " << ch;
        }
    }
}

TEST(FilterRuntimeAdapterEngine, EstimateAndProfilesWithTheEngine) {
    FilterNode denoise = FilterCatalogAdapter::makeNode(3);
    denoise.noiseProfile = profileFor(kEmptyChain);
    denoise.noiseReference = LearnedNoiseReference{1, 10};
    Reservation reservation;
    DSPPipelineHandle dsp = FilterRuntimeAdapter::createProcessor(withNodes({denoise}), 2, mono(),
                                                                  reservation.callback());
    ASSERT_TRUE(dsp);
    // 2 x (2,312 + 344 + 16 + 20,552)
    EXPECT_EQ(reservation.seen, (std::vector<std::uint64_t>{46448}));
    // Two channels double the storage but not the latency.
    EXPECT_EQ(VLDSPLatencyFrames(dsp.get()), 512u);

    // Profiles at both ends of the model's level range are taken by the engine too.
    for (double level : {-10.0, -100.0}) {
        FilterNode edge = denoise;
        // Without a reference the installed offset is 0, so the level is what varies between the
        // rounds.
        edge.noiseReference.reset();
        edge.noiseProfile->measuredInputDBFS = level;
        // Model validity is asserted first, so a throw on the next line would mean that the
        // engine's range is narrower than the model's.
        ASSERT_TRUE(edge.noiseProfile->isValid());
        EXPECT_NO_THROW(FilterRuntimeAdapter::createProcessor(withNodes({edge}), 1, mono(), nullptr)) << level;
    }
}

}  // namespace
}  // namespace vl
