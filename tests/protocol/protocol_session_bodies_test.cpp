/*
 * Session bodies are checked in two separate layers. Encoding and decoding must carry even extreme
 * values unchanged and throw on missing or out-of-range numbers, while isValid,
 * isSupportedCandidate and hasValidCapability judge a body already in memory. The larger tables
 * start from a builder that yields an acceptable body, alter a detail or two per row and compare
 * the verdict. Some verdicts need outside context, namely the page size, the operation or the
 * session identity. Monitoring visibility has its own strict decoder, which reports refusals as
 * HelperFrameException.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/helper_session_bodies.h"
#include "tests/support/protocol_fixture.h"

using namespace vl;
using vltest::bytesOf;
using vltest::encodedBytes;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Yields an enrollment that qualifies as a candidate for the given page size, with the driver
// epoch still 0. pageSize must not be 0, as it is a divisor.
HelperDriverEnrollment supportedEnrollment(std::uint64_t pageSize = 4096) {
    HelperDriverEnrollment e{1, 6, 4242, 501, 8, 7, 8, 77, 0, 1'311'040, 0};
    // Rounds the region up to whole pages: with 4096, 1311040 spans 320 pages and 320 bytes, so
    // 321 pages or 1314816 bytes are mapped.
    e.mappedBytes = (1'311'040 + pageSize - 1) / pageSize * pageSize;
    return e;
}

// Yields a measurement that isValid accepts. channelCount must equal the sum of bufferChannels,
// here 2 + 2 = 4, so a test that changes one has to change the other unless the mismatch is its
// point.
HelperMeasurementBody validMeasurement() {
    HelperMeasurementBody m;
    m.nonce = vltest::uuidOf("11111111-2222-4333-8444-555555555555");
    m.requiredBytes = 4'000'000;
    m.configurationDigest = Bytes(32, 0xAB);
    m.sourceUID = "AppleUSBAudioEngine:Vendor:Mic:1";
    m.sourceObjectID = 57;
    m.sampleRate = 48'000;
    m.channelCount = 4;
    m.bufferChannels = {2, 2};
    m.layoutFingerprint = "00000000000000ff";
    return m;
}

// Returns the decoded copy for field comparison after checking the encoded form. No validity
// method is consulted, so bodies that would be refused in use can still pass through.
template <class T>
T roundTrip(const T& value) {
    const Bytes data = encodedBytes(value);
    EXPECT_TRUE(vltest::passesStrictAndCanonical<T>(data)) << vltest::textOf(data);
    return helperDecodeBytes<T>(data);
}

}  // namespace

TEST(SessionBodies, EncodeDecodeIsIdentityWithExtremes) {
    HelperStartBody start{bytesOf(vltest::awkwardText()), Bytes(32, 0xFF), false};
    auto s = roundTrip(start);
    EXPECT_EQ(s.configuration, start.configuration);
    EXPECT_EQ(s.configurationDigest, start.configurationDigest);
    EXPECT_EQ(s.monitoringVisible, std::optional<bool>(false));

    auto e = supportedEnrollment();
    e.peerUID = kU32Max;
    e.driverEpoch = kU64Max;
    e.regionBytes = kU64Max;
    EXPECT_EQ(roundTrip(e), e);

    auto m = validMeasurement();
    m.requiredBytes = kU64Max;
    m.sourceUID = vltest::awkwardText();
    m.sourceObjectID = kU32Max;
    // Doubles near 44100 are about 7.3e-12 apart, so this literal is the next one above 44100. It
    // survives only if the writer prints enough digits to tell neighbours apart.
    m.sampleRate = 44'100.000000000007;
    m.driverCandidate = e;
    auto m2 = roundTrip(m);
    EXPECT_EQ(m2.nonce, m.nonce);
    EXPECT_EQ(m2.requiredBytes, kU64Max);
    EXPECT_EQ(m2.sourceUID, m.sourceUID);
    EXPECT_EQ(m2.sampleRate, m.sampleRate);
    EXPECT_EQ(m2.bufferChannels, m.bufferChannels);
    EXPECT_EQ(m2.driverCandidate, m.driverCandidate);

    HelperGrantBody g{m.nonce, kU64Max, Bytes(32, 1), e};
    auto g2 = roundTrip(g);
    EXPECT_EQ(g2.bytes, kU64Max);
    EXPECT_EQ(g2.priorPoolPeer, e);

    HelperProgressBody p{kU64Max, kU64Max, true, true};
    auto p2 = roundTrip(p);
    EXPECT_EQ(p2.capturedFrames, kU64Max);
    EXPECT_EQ(p2.sourceAbsent, std::optional<bool>(true));
    EXPECT_EQ(p2.stageTelemetrySupported, std::optional<bool>(true));

    HelperMonitoringVisibilityBody v{true, m.nonce};
    EXPECT_EQ(roundTrip(v), v);

    // A new object ID of 0 has to come back as a present 0 and not as an absent value, because
    // isValid treats the two differently.
    HelperSourceLossStop stop{kU32Max, 0u, kU64Max, kU64Max, true};
    auto stop2 = roundTrip(stop);
    EXPECT_EQ(stop2.oldObjectID, kU32Max);
    EXPECT_EQ(stop2.newObjectID, std::optional<std::uint32_t>(0));
    EXPECT_EQ(stop2.snapshotSerial, kU64Max);
    EXPECT_EQ(stop2.identityConflict, std::optional<bool>(true));
}

TEST(SessionBodies, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    HelperProgressBody p{1, 2, std::nullopt, std::nullopt};
    EXPECT_EQ(vltest::textOf(encodedBytes(p)), R"({"capturedFrames":1,"acceptedFrames":2})");
    auto back = helperDecodeBytes<HelperProgressBody>(bytesOf(R"({"capturedFrames":1,"acceptedFrames":2,"sourceAbsent":null,"x":5})"));
    EXPECT_FALSE(back.sourceAbsent);
    EXPECT_THROW(helperDecodeBytes<HelperProgressBody>(bytesOf(R"({"capturedFrames":1})")), platform::JsonError);
    EXPECT_THROW(helperDecodeBytes<HelperProgressBody>(bytesOf(R"({"capturedFrames":-1,"acceptedFrames":2})")),
                 platform::JsonError);
    // 4294967296 is 2^32, one more than a 32-bit field can hold, so the version is refused instead
    // of wrapping to 0.
    EXPECT_THROW(helperDecodeBytes<HelperDriverEnrollment>(bytesOf(
                     R"({"version":4294967296,"protocolVersion":6,"peerPID":1,"peerUID":1,"maxOutputs":8,"flags":7,"maxChannels":8,"pluginID":1,"driverEpoch":0,"regionBytes":1,"mappedBytes":1})")),
                 platform::JsonError);
}

// The layout fingerprint must be 16 characters that parse as hexadecimal. A leading sign counts as
// one of the 16, so +00000000000000f passes; a minus passes in front of zeros but not in front of
// a nonzero number. A 0x prefix and a leading space are refused, though strtoull in base 16 would
// take both.
TEST(SessionBodies, MeasurementValidityBoundaries) {
    struct Case {
        const char* name;
        void (*change)(HelperMeasurementBody&);
        bool valid;
    };
    // Bounds are inclusive: 1 to 67108864 required bytes, 44100 to 192000 for the rate, and 1 to
    // 1024 bytes of UID, counted by size so that embedded zero bytes are included. The buffers
    // must add up to channelCount, but a matching sum is not enough: [0,4] fails for its empty
    // buffer, and nine channels fail in one buffer or in nine.
    const Case cases[] = {
        {"as built", [](HelperMeasurementBody&) {}, true},
        {"requiredBytes 0", [](HelperMeasurementBody& m) { m.requiredBytes = 0; }, false},
        {"requiredBytes 1", [](HelperMeasurementBody& m) { m.requiredBytes = 1; }, true},
        {"requiredBytes 64 MiB", [](HelperMeasurementBody& m) { m.requiredBytes = 67'108'864; }, true},
        {"requiredBytes 64 MiB + 1", [](HelperMeasurementBody& m) { m.requiredBytes = 67'108'865; }, false},
        {"digest 31", [](HelperMeasurementBody& m) { m.configurationDigest.resize(31); }, false},
        {"uid empty", [](HelperMeasurementBody& m) { m.sourceUID.clear(); }, false},
        {"uid 1024 bytes", [](HelperMeasurementBody& m) { m.sourceUID = std::string(512, '\0') + std::string(512, 'x'); }, true},
        {"uid 1025 bytes", [](HelperMeasurementBody& m) { m.sourceUID = std::string(1025, 'x'); }, false},
        {"uid 513 two-byte chars", [](HelperMeasurementBody& m) {
             m.sourceUID.clear();
             for (int i = 0; i < 513; ++i) m.sourceUID += "\xC3\xA4";
         }, false},
        {"rate 44100", [](HelperMeasurementBody& m) { m.sampleRate = 44'100; }, true},
        {"rate 192000", [](HelperMeasurementBody& m) { m.sampleRate = 192'000; }, true},
        {"rate 44099.9", [](HelperMeasurementBody& m) { m.sampleRate = 44'099.9; }, false},
        {"rate 192000.5", [](HelperMeasurementBody& m) { m.sampleRate = 192'000.5; }, false},
        {"rate NaN", [](HelperMeasurementBody& m) { m.sampleRate = std::nan(""); }, false},
        {"rate inf", [](HelperMeasurementBody& m) { m.sampleRate = INFINITY; }, false},
        {"[2,2] with 3", [](HelperMeasurementBody& m) { m.channelCount = 3; }, false},
        {"[] with 0", [](HelperMeasurementBody& m) { m.bufferChannels = {}; m.channelCount = 0; }, false},
        {"[0,4]", [](HelperMeasurementBody& m) { m.bufferChannels = {0, 4}; }, false},
        {"[9]", [](HelperMeasurementBody& m) { m.bufferChannels = {9}; m.channelCount = 9; }, false},
        {"nine of 1", [](HelperMeasurementBody& m) { m.bufferChannels.assign(9, 1); m.channelCount = 9; }, false},
        {"eight of 1", [](HelperMeasurementBody& m) { m.bufferChannels.assign(8, 1); m.channelCount = 8; }, true},
        {"FF upper", [](HelperMeasurementBody& m) { m.layoutFingerprint = "00000000000000FF"; }, true},
        {"15 chars", [](HelperMeasurementBody& m) { m.layoutFingerprint = "0000000000000ff"; }, false},
        {"17 chars", [](HelperMeasurementBody& m) { m.layoutFingerprint = "000000000000000ff"; }, false},
        {"with g", [](HelperMeasurementBody& m) { m.layoutFingerprint = "00000000000000fg"; }, false},
        {"0x prefix", [](HelperMeasurementBody& m) { m.layoutFingerprint = "0x000000000000ff"; }, false},
        {"plus sign", [](HelperMeasurementBody& m) { m.layoutFingerprint = "+00000000000000f"; }, true},
        {"minus zeros", [](HelperMeasurementBody& m) { m.layoutFingerprint = "-000000000000000"; }, true},
        {"minus digits", [](HelperMeasurementBody& m) { m.layoutFingerprint = "-00000000000000f"; }, false},
        {"space", [](HelperMeasurementBody& m) { m.layoutFingerprint = " 00000000000000f"; }, false},
        {"16 bytes non-ASCII", [](HelperMeasurementBody& m) { m.layoutFingerprint = "00000000000000\xC3\xA4"; }, false},
    };
    for (const auto& c : cases) {
        auto m = validMeasurement();
        c.change(m);
        EXPECT_EQ(m.isValid(), c.valid) << c.name;
    }
}

TEST(SessionBodies, EnrollmentSupport) {
    EXPECT_TRUE(supportedEnrollment(4096).isSupportedCandidate(4096));
    EXPECT_TRUE(supportedEnrollment(16384).isSupportedCandidate(16384));
    EXPECT_EQ(supportedEnrollment(4096).mappedBytes, 1'314'816u);
    EXPECT_EQ(supportedEnrollment(16384).mappedBytes, 1'327'104u);
    EXPECT_FALSE(supportedEnrollment(4096).isSupportedCandidate(16384));

    // The system's own page size decides the plain form.
    const auto system = supportedEnrollment(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_TRUE(system.isSupportedCandidate());
    EXPECT_FALSE(system.isSupported());  // a candidate has no epoch yet
    auto enrolled = system;
    enrolled.driverEpoch = 5;
    EXPECT_TRUE(enrolled.isSupported());

    // The raw region size ends 320 bytes into a page for both page sizes, so it is refused: the
    // mapping has to be whole pages.
    auto unmapped = supportedEnrollment();
    unmapped.mappedBytes = 1'311'040;
    EXPECT_FALSE(unmapped.isSupportedCandidate(4096));
    EXPECT_FALSE(unmapped.isSupportedCandidate(16384));

    struct Case {
        const char* name;
        void (*change)(HelperDriverEnrollment&);
        bool supported;
    };
    // The candidate check leaves peerUID and driverEpoch out of account, as the last two rows
    // show. A peerPID with its top bit set would be negative as a signed 32-bit process ID. In the
    // region row 1311041 still rounds up to the same 1314816 mapped bytes, so the refusal comes
    // from the region size itself.
    const Case cases[] = {
        {"pid top bit", [](HelperDriverEnrollment& e) { e.peerPID = 2'147'483'648u; }, false},
        {"pid max positive", [](HelperDriverEnrollment& e) { e.peerPID = 2'147'483'647u; }, true},
        {"pid 0", [](HelperDriverEnrollment& e) { e.peerPID = 0; }, false},
        {"version 2", [](HelperDriverEnrollment& e) { e.version = 2; }, false},
        {"protocol 5", [](HelperDriverEnrollment& e) { e.protocolVersion = 5; }, false},
        {"outputs 7", [](HelperDriverEnrollment& e) { e.maxOutputs = 7; }, false},
        {"flags 3", [](HelperDriverEnrollment& e) { e.flags = 3; }, false},
        {"channels 2", [](HelperDriverEnrollment& e) { e.maxChannels = 2; }, false},
        {"plugin 0", [](HelperDriverEnrollment& e) { e.pluginID = 0; }, false},
        {"region +1", [](HelperDriverEnrollment& e) { e.regionBytes += 1; }, false},
        {"uid any", [](HelperDriverEnrollment& e) { e.peerUID = 0; }, true},
        {"epoch any", [](HelperDriverEnrollment& e) { e.driverEpoch = 99; }, true},
    };
    for (const auto& c : cases) {
        auto e = supportedEnrollment();
        c.change(e);
        EXPECT_EQ(e.isSupportedCandidate(4096), c.supported) << c.name;
    }
}

TEST(SessionBodies, ProgressCapability) {
    // True is valid on ready and refused on progress, absence is valid on both, and an explicit
    // false is valid on neither.
    const std::optional<bool> absent, yes = true, no = false;
    struct Case {
        std::optional<bool> flag;
        HelperOperation op;
        bool valid;
    } cases[] = {
        {absent, HelperOperation::ready, true},      {absent, HelperOperation::progress, true},
        {yes, HelperOperation::ready, true},         {yes, HelperOperation::progress, false},
        {no, HelperOperation::ready, false},         {no, HelperOperation::progress, false},
    };
    for (const auto& c : cases) {
        HelperProgressBody p{1, 1, std::nullopt, c.flag};
        EXPECT_EQ(p.hasValidCapability(c.op), c.valid);
    }
}

TEST(SessionBodies, SourceLossStopValidity) {
    // Rows are read against object 57. An ordinary loss names that object, with a nonzero serial
    // and a generation of at least 3; a new object, if given, must be neither 0 nor 57. With the
    // conflict flag true the serial may be 0, but a new object is refused.
    const auto identity = vltest::sessionIdentity(57);  // generation 3
    struct Case {
        const char* name;
        HelperSourceLossStop stop;
        bool valid;
    } cases[] = {
        {"plain loss", {57, std::nullopt, 1, 3, std::nullopt}, true},
        {"reappeared", {57, 58u, 1, 3, std::nullopt}, true},
        {"reappeared as 0", {57, 0u, 1, 3, std::nullopt}, false},
        {"reappeared as itself", {57, 57u, 1, 3, std::nullopt}, false},
        {"serial 0", {57, std::nullopt, 0, 3, std::nullopt}, false},
        {"other object", {58, std::nullopt, 1, 3, std::nullopt}, false},
        {"old generation", {57, std::nullopt, 1, 2, std::nullopt}, false},
        {"newer generation", {57, std::nullopt, 1, 4, false}, true},
        {"conflict", {57, std::nullopt, 0, 3, true}, true},
        {"conflict with new object", {57, 58u, 1, 3, true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.stop.isValid(identity), c.valid) << c.name;
    // With object 0 as the identity, stops naming object 0 are refused in both forms although the
    // IDs match.
    const auto absent = vltest::sessionIdentity(0);
    EXPECT_FALSE((HelperSourceLossStop{0, std::nullopt, 1, 3, std::nullopt}.isValid(absent)));
    EXPECT_FALSE((HelperSourceLossStop{0, std::nullopt, 0, 3, true}.isValid(absent)));
}

TEST(SessionBodies, MonitoringVisibilityIsReadStrictly) {
    const auto node = "\"nodeID\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";
    auto v = decodeMonitoringVisibilityBody(bytesOf(std::string("{\"visible\":true,") + node + "}"));
    EXPECT_TRUE(v.visible);
    EXPECT_TRUE(v.nodeID);
    EXPECT_FALSE(decodeMonitoringVisibilityBody(bytesOf(R"({"visible":false})")).visible);

    // HelperFrameException alone counts as a refusal; an unrelated exception type escapes and
    // fails the test, which keeps the error type fixed.
    auto fails = [](const std::string& text) {
        try {
            decodeMonitoringVisibilityBody(bytesOf(text));
            return false;
        } catch (const HelperFrameException&) {
            return true;
        }
    };
    EXPECT_TRUE(fails("{}"));
    EXPECT_TRUE(fails(R"({"visible":true,"extra":1})"));
    EXPECT_TRUE(fails(R"({"visible":true,"visible":false})"));
    EXPECT_TRUE(fails(""));
    // Exactly 256 bytes (padded with white space) pass; 257 fail.
    std::string body = R"({"visible":true})";
    // The text is 16 bytes long: its first 15, then 240 spaces and the brace make 256. The added
    // white space carries no meaning in JSON, so size alone decides the verdict.
    std::string at256 = body.substr(0, body.size() - 1) + std::string(256 - body.size(), ' ') + "}";
    ASSERT_EQ(at256.size(), 256u);
    EXPECT_FALSE(fails(at256));
    EXPECT_TRUE(fails(" " + at256));
}
