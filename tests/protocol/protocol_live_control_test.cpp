/*
 * Live control bodies are encoded to JSON bytes, checked for strict and canonical form, decoded
 * again and compared. The round trip helper covers encoding alone and does not ask whether a body
 * is admissible; content rules and size limits are tested through helperReadLiveControlBody, which
 * needs the operation as well as the bytes. Volume requests have one further gate, admittedValue,
 * which compares the request with the current epoch. The tests share constants and builders but no
 * mutable state, so they do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/helper_live_control.h"
#include "tests/support/protocol_fixture.h"

using namespace vl;
using vltest::bytesOf;
using vltest::encodedBytes;
using vltest::textOf;

namespace {

// Lies far above 2^53, up to which a double holds integers exactly, so a codec that passes through
// a double would change it.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const Uuid kNode = vltest::uuidOf("0F8FAD5B-D9CB-469F-A165-70867728950E");

// Builds a profile that the noiseProfile rule accepts, so a test can break one property at a time.
// sourceUID carries a two-byte UTF-8 character and the 257 powers are small fractional floats, so
// text handling and float printing are exercised too.
LearnedNoiseProfile validProfile() {
    LearnedNoiseProfile p;
    p.version = 2;
    p.sourceUID = "Mic \xC3\xA4";
    p.upstreamFingerprint = std::string(64, 'a');
    for (int i = 0; i < 257; ++i) p.powers.push_back(1.2345678e-5f * static_cast<float>(i + 1));
    p.measuredInputDBFS = -62.5;
    p.sampleFrames = 143'616;
    p.windowCount = 560;
    p.channelCount = 2;
    p.layoutFingerprint = "00000000000000ff";
    return p;
}

// Encodes, checks and decodes one value. The array bound goes to the strict check, so a body with
// 257 powers must raise it from the default of 128. A failed check is reported with the JSON text
// but does not stop the decode, as EXPECT continues.
template <class T>
T roundTrip(const T& value, int maximumArrayCount = 128) {
    const Bytes data = encodedBytes(value);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<T>(data, maximumArrayCount)) << textOf(data);
    return helperDecodeBytes<T>(data);
}

// A body of exactly `size` bytes: the JSON padded with spaces before its end.
Bytes padded(const Bytes& json, std::size_t size) {
    // Drops the closing brace, fills with spaces up to size - 1 and puts the brace back, so the
    // white space stays inside the object and the JSON keeps its meaning. json must end in a brace
    // and be no longer than size, or resize would cut off content.
    Bytes out(json.begin(), json.end() - 1);
    out.resize(size - 1, ' ');
    out.push_back('}');
    return out;
}

}  // namespace

TEST(LiveControl, EncodeDecodeIsIdentity) {
    HelperParameterBody parameter{kNode, vltest::awkwardText(), -1.0e-300};
    auto p = roundTrip(parameter);
    EXPECT_EQ(p.nodeID, kNode);
    EXPECT_EQ(p.key, parameter.key);
    EXPECT_EQ(p.value, parameter.value);

    HelperSelectionBody selection{kNode, kU64Max, false};
    auto s = roundTrip(selection);
    EXPECT_EQ(s.nodeID, kNode);
    EXPECT_EQ(s.selectionEpoch, kU64Max);
    EXPECT_EQ(s.monitoringVisible, std::optional<bool>(false));
    // An optional without a value leaves its key out instead of writing null.
    EXPECT_EQ(textOf(encodedBytes(HelperSelectionBody{std::nullopt, 1, std::nullopt})), R"({"selectionEpoch":1})");

    EXPECT_EQ(roundTrip(HelperNoiseNodeBody{kNode}).nodeID, kNode);

    HelperNoiseProfileBody profile{kNode, validProfile()};
    auto pr = roundTrip(profile, 257);
    ASSERT_TRUE(pr.profile);
    EXPECT_EQ(*pr.profile, *profile.profile);
    EXPECT_FALSE(roundTrip(HelperNoiseProfileBody{kNode, std::nullopt}).profile);

    auto ref = roundTrip(HelperNoiseReferenceMutationBody{kNode, -90.0});
    EXPECT_EQ(ref.offsetDB, -90.0);

    // Revision and epoch take their largest values, so the upper half of the packed word is all
    // ones and a signed or narrowing conversion would show.
    HelperVolumeBody volume(OutputVolumeState::fromValue(0.5, 0xFFFFFFFFu, kU64Max));
    EXPECT_EQ(roundTrip(volume), volume);
    auto request = roundTrip(HelperVolumeRequest{0.25, volume});
    EXPECT_EQ(request.value, 0.25);
    EXPECT_EQ(request.expected, volume);

    NoiseLearningCapture capture;
    capture.status = 2;
    capture.progress = 1;
    capture.measuredInputDBFS = -61.25;
    capture.powers = std::vector<float>(257, 1.5f);
    capture.sampleFrames = 143'616;
    capture.windowCount = 560;
    HelperControlReplyBody reply{HelperControlPhase::accepted, std::numeric_limits<std::int32_t>::min(), capture,
                                 volume};
    auto r = roundTrip(reply, 257);
    EXPECT_EQ(r.phase, HelperControlPhase::accepted);
    EXPECT_EQ(r.code, reply.code);
    EXPECT_EQ(r.noise, reply.noise);
    EXPECT_EQ(r.volume, reply.volume);

    HelperSelectionContinuation continuation{kU64Max, kNode, kU64Max};
    EXPECT_EQ(roundTrip(continuation), continuation);
    EXPECT_EQ(roundTrip(HelperSelectionContinuation{1, std::nullopt, 2}),
              (HelperSelectionContinuation{1, std::nullopt, 2}));
}

TEST(LiveControl, ReplyPhases) {
    EXPECT_EQ(textOf(encodedBytes(HelperControlReplyBody{HelperControlPhase::submitted, {}, {}, {}})),
              R"({"phase":"submitted"})");
    EXPECT_EQ(textOf(encodedBytes(HelperControlReplyBody{HelperControlPhase::rejected, -1, {}, {}})),
              R"({"phase":"rejected","code":-1})");
    for (const char* raw : {"submitted", "accepted", "rejected", "failed", "unknown"}) {
        auto phase = helperControlPhaseFromRaw(raw);
        ASSERT_TRUE(phase) << raw;
        EXPECT_EQ(helperControlPhaseRawValue(*phase), raw);
        // The reply is built by hand, so decoding is tested against literal text and not against
        // whatever the encoder writes.
        auto back = helperDecodeBytes<HelperControlReplyBody>(bytesOf(std::string(R"({"phase":")") + raw + "\"}"));
        EXPECT_EQ(back.phase, *phase);
    }
    EXPECT_FALSE(helperControlPhaseFromRaw("Accepted"));
    EXPECT_THROW(helperDecodeBytes<HelperControlReplyBody>(bytesOf(R"({"phase":"pending"})")), platform::JsonError);
}

TEST(LiveControl, VolumeWordPacksRevisionAndFloatBits) {
    const OutputVolumeState state = OutputVolumeState::fromValue(0.5, 7, 42);
    const HelperVolumeBody body(state);
    EXPECT_EQ(body.epoch, 42u);
    // The upper 32 bits carry the revision, the lower 32 the bits of the float: 7 x 4294967296 +
    // 1056964608 (0x3F000000, the bits of 0.5f) = 31121735680, the number in the JSON below.
    EXPECT_EQ(body.word >> 32, 7u);
    float value;
    const std::uint32_t bits = static_cast<std::uint32_t>(body.word);
    std::memcpy(&value, &bits, 4);
    EXPECT_EQ(value, 0.5f);
    EXPECT_EQ(body.value(), state);
    EXPECT_EQ(textOf(encodedBytes(body)), R"({"epoch":42,"word":31121735680})");
}

TEST(LiveControl, VolumeRequestAdmission) {
    const HelperVolumeBody current(OutputVolumeState::fromValue(0.8, 3, 42));
    // Admission needs a value from 0 to 1, the caller's epoch 42, a nonzero revision and an
    // expected volume that is itself a number. Amplitudes below -96 dB, about 1.585e-5, become 0:
    // 0.00001 is -100 dB and is admitted as 0, while 1.6e-5 is about -95.9 dB and stays, rounded
    // to float.
    struct Case {
        const char* name;
        double value;
        HelperVolumeBody expected;
        std::optional<double> admitted;
    } cases[] = {
        {"half", 0.5, current, 0.5},
        {"one", 1.0, current, 1.0},
        {"zero", 0.0, current, 0.0},
        {"negative zero", -0.0, current, 0.0},
        {"1.5", 1.5, current, std::nullopt},
        {"-0.1", -0.1, current, std::nullopt},
        {"NaN", std::nan(""), current, std::nullopt},
        {"below -96 dB", 0.00001, current, 0.0},
        {"just above -96 dB", 1.6e-5, current, static_cast<double>(1.6e-5f)},
        {"other epoch", 0.5, HelperVolumeBody(OutputVolumeState::fromValue(0.8, 3, 41)), std::nullopt},
        {"revision 0", 0.5, HelperVolumeBody(OutputVolumeState::fromValue(0.8, 0, 42)), std::nullopt},
        {"expected holds NaN", 0.5, HelperVolumeBody(42, (std::uint64_t(3) << 32) | 0x7FC00000u), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto admitted = HelperVolumeRequest{c.value, c.expected}.admittedValue(42);
        EXPECT_EQ(admitted, c.admitted) << c.name;
    }
}

TEST(LiveControl, BodyRulesAndSizeLimitsPerOperation) {
    // The first argument serves only to name the body type. The result says just whether a body
    // came back, so a decode failure and a broken rule look the same here.
    auto read = [](auto tag, HelperOperation op, const Bytes& body) {
        using Body = decltype(tag);
        return helperReadLiveControlBody<Body>(op, body).has_value();
    };
    // Key length in UTF-8 bytes.
    auto parameter = [](std::string key, double value) { return encodedBytes(HelperParameterBody{kNode, key, value}); };
    EXPECT_TRUE(read(HelperParameterBody{}, HelperOperation::parameter, parameter(std::string(64, 'k'), 1)));
    EXPECT_FALSE(read(HelperParameterBody{}, HelperOperation::parameter, parameter(std::string(65, 'k'), 1)));
    EXPECT_FALSE(read(HelperParameterBody{}, HelperOperation::parameter, parameter("", 1)));
    // Would pass a limit of 64 characters, so the refusal shows that bytes are counted.
    std::string twoByte;
    for (int i = 0; i < 33; ++i) twoByte += "\xC3\xA4";  // 33 characters, 66 bytes
    EXPECT_FALSE(read(HelperParameterBody{}, HelperOperation::parameter, parameter(twoByte, 1)));
    // A value that is not a finite number cannot reach the rule: it does not decode.
    EXPECT_FALSE(read(HelperParameterBody{}, HelperOperation::parameter,
                      bytesOf(R"({"nodeID":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"gainDB","value":null})")));
    EXPECT_FALSE(helperReadLiveControlBody<HelperParameterBody>(HelperOperation::parameter, std::nullopt));

    EXPECT_FALSE(read(HelperSelectionBody{}, HelperOperation::selection, encodedBytes(HelperSelectionBody{kNode, 0, {}})));
    EXPECT_TRUE(read(HelperSelectionBody{}, HelperOperation::selection, encodedBytes(HelperSelectionBody{{}, 1, {}})));

    auto reference = [](double offset) { return encodedBytes(HelperNoiseReferenceMutationBody{kNode, offset}); };
    EXPECT_TRUE(read(HelperNoiseReferenceMutationBody{}, HelperOperation::noiseReference, reference(90)));
    EXPECT_TRUE(read(HelperNoiseReferenceMutationBody{}, HelperOperation::noiseReference, reference(-90)));
    EXPECT_FALSE(read(HelperNoiseReferenceMutationBody{}, HelperOperation::noiseReference, reference(90.5)));

    // Sizes are measured on the JSON before base64: 4,096 passes, 4,097 does not;
    // noiseProfile alone may hold 16,384.
    const Bytes node = encodedBytes(HelperNoiseNodeBody{kNode});
    EXPECT_TRUE(read(HelperNoiseNodeBody{}, HelperOperation::noiseBegin, padded(node, 4096)));
    EXPECT_FALSE(read(HelperNoiseNodeBody{}, HelperOperation::noiseCancel, padded(node, 4097)));
    const Bytes clear = encodedBytes(HelperNoiseProfileBody{kNode, std::nullopt});
    EXPECT_TRUE(read(HelperNoiseProfileBody{}, HelperOperation::noiseProfile, padded(clear, 5000)));
    EXPECT_TRUE(read(HelperNoiseProfileBody{}, HelperOperation::noiseProfile, padded(clear, 16384)));
    EXPECT_FALSE(read(HelperNoiseProfileBody{}, HelperOperation::noiseProfile, padded(clear, 16385)));
    // noiseProfile accepted 5000 bytes above; for parameter they are too many, so the limit
    // depends on the operation.
    EXPECT_FALSE(read(HelperParameterBody{}, HelperOperation::parameter, padded(parameter("gainDB", 1), 5000)));
    EXPECT_EQ(helperLiveControlBodyLimit(HelperOperation::noiseProfile), 16384u);
    EXPECT_EQ(helperLiveControlBodyLimit(HelperOperation::selectionContinue), 4096u);

    // A real profile fits its limit; one with 256 powers breaks the rule.
    auto longProfile = validProfile();
    longProfile.sourceUID = std::string(1000, 'u');
    const Bytes full = encodedBytes(HelperNoiseProfileBody{kNode, longProfile});
    // Makes sure the profile exceeds the ordinary limit, otherwise the next check would not prove
    // that the larger one applies.
    EXPECT_GT(full.size(), 4096u);
    EXPECT_TRUE(read(HelperNoiseProfileBody{}, HelperOperation::noiseProfile, full));
    auto shortProfile = validProfile();
    shortProfile.powers.resize(256);
    EXPECT_FALSE(read(HelperNoiseProfileBody{}, HelperOperation::noiseProfile,
                      encodedBytes(HelperNoiseProfileBody{kNode, shortProfile})));
}
