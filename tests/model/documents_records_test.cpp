/*
 * Builds small pipeline documents with fixed ids and checks how their connections are laid out,
 * how names are validated and how records travel through JSON. The helpers leave a document
 * unconnected, so a test must call connectOrderedPath itself before it looks at connections.
 * Layout tests compare endpoint pairs and, separately, the ids carried over from earlier
 * connections. JSON tests mix exact text comparison with decode and re-encode, so key order,
 * defaults and omitted optionals are all part of what is pinned.
 */
#include "model/filter_catalog.h"
#include "model/pipeline_document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vl {
namespace {

using platform::JsonError;

// The parse result is dereferenced without a test, so the argument has to be a well-formed UUID
// literal.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// kA and kB serve as input ids, kF and kG as filter ids and kOut as the output id. Being fixed,
// they can be written straight into expected endpoints and JSON text.
const Uuid kA = uuid("AAAAAAAA-0000-0000-0000-000000000001");
const Uuid kB = uuid("BBBBBBBB-0000-0000-0000-000000000002");
const Uuid kF = uuid("FFFFFFFF-0000-0000-0000-000000000001");
const Uuid kG = uuid("FFFFFFFF-0000-0000-0000-000000000002");
const Uuid kOut = uuid("0000000F-0000-0000-0000-000000000000");

// The catalog supplies the node's content; the id is then replaced so that expected links can name
// the node.
FilterNode gainNode(const Uuid& id) {
    FilterNode n = FilterCatalogAdapter::makeNode(1);
    n.id = id;
    return n;
}

// Name and volume of the output keep their defaults here, and connections stays empty until the
// caller connects the path.
PipelineDocument document(std::vector<Uuid> inputs, std::vector<Uuid> filters) {
    PipelineDocument d;
    d.id = uuid("D0C00000-0000-0000-0000-000000000000");
    d.name = "Podcast";
    d.inputIDs = std::move(inputs);
    for (const Uuid& f : filters) d.filters.push_back(gainNode(f));
    d.output = PipelineOutput{.id = kOut, .matchSource = true};
    return d;
}

// The port type is the same for both ends of a link, so expected links differ in kind, id and port
// name alone.
PipelineEndpoint ep(PipelineEndpointKind kind, const Uuid& id, std::string port) {
    return {kind, id, std::move(port), AudioPortType::monoFloat48k};
}
constexpr auto kIn = PipelineEndpointKind::input;
constexpr auto kFilter = PipelineEndpointKind::filter;
constexpr auto kOutput = PipelineEndpointKind::output;

using Link = std::pair<PipelineEndpoint, PipelineEndpoint>;
// Connection ids are dropped here, which lets a layout be compared without knowing the ids given
// to new links.
std::vector<Link> links(const PipelineDocument& d) {
    std::vector<Link> out;
    for (const auto& c : d.connections) out.emplace_back(c.source, c.destination);
    return out;
}

// The first input runs through the filters in list order to port in0, while a further input goes
// straight to the next output port. With A, B and filters F, G that makes four links: A to F, F to
// G, G to in0, B to in1.
TEST(OrderedPath, ShapesFollowFirstInputThroughEveryFilter) {
    PipelineDocument two = document({kA, kB}, {kF, kG});
    two.connectOrderedPath();
    EXPECT_EQ(links(two), (std::vector<Link>{
                              {ep(kIn, kA, "out"), ep(kFilter, kF, "in")},
                              {ep(kFilter, kF, "out"), ep(kFilter, kG, "in")},
                              {ep(kFilter, kG, "out"), ep(kOutput, kOut, "in0")},
                              {ep(kIn, kB, "out"), ep(kOutput, kOut, "in1")},
                          }));

    PipelineDocument one = document({kA}, {});
    one.connectOrderedPath();
    EXPECT_EQ(links(one), (std::vector<Link>{{ep(kIn, kA, "out"), ep(kOutput, kOut, "in0")}}));

    PipelineDocument none = document({}, {kF, kG});
    // Old links are put in first, so the empty result shows that connecting a document without
    // inputs clears them rather than leaving them untouched.
    none.connections = two.connections;
    none.connectOrderedPath();
    EXPECT_TRUE(none.connections.empty());
}

TEST(OrderedPath, ConnectionIdsCarryOverByEndpoints) {
    PipelineDocument d = document({kA, kB}, {kF});
    d.connectOrderedPath();
    const auto first = d.connections;
    d.connectOrderedPath();
    EXPECT_EQ(d.connections, first);  // same ends, same ids

    // Insert G after F: A->F and B->in1 keep their ids, F->G and G->in0 are new.
    d.filters.push_back(gainNode(kG));
    // The old F to in0 link has no successor, so its id must not turn up on either new link. B to
    // in1 moves from index 2 to index 3 and still keeps its id, which shows that matching goes by
    // endpoints and not by position.
    d.connectOrderedPath();
    ASSERT_EQ(d.connections.size(), 4u);
    EXPECT_EQ(d.connections[0].id, first[0].id);
    EXPECT_NE(d.connections[1].id, first[1].id);
    EXPECT_NE(d.connections[2].id, first[1].id);
    EXPECT_NE(d.connections[1].id, d.connections[2].id);
    EXPECT_EQ(d.connections[3].id, first[2].id);

    // Two old links with the same ends: the earlier one's id wins.
    PipelineDocument dup = document({kA}, {});
    const Uuid early = uuid("E0000000-0000-0000-0000-000000000001");
    const Uuid late = uuid("E0000000-0000-0000-0000-000000000002");
    const auto src = ep(kIn, kA, "out"), dst = ep(kOutput, kOut, "in0");
    // The first entry has the right ends in the wrong direction. If direction were ignored it
    // would match first and its id, late, would win over early.
    dup.connections = {{late, dst, src}, {early, src, dst}, {late, src, dst}};
    dup.connectOrderedPath();
    ASSERT_EQ(dup.connections.size(), 1u);
    EXPECT_EQ(dup.connections[0].id, early);
}

// Two limits apply together: 80 grapheme clusters and 200 bytes of UTF-8. A family emoji is 18
// bytes, so 11 of them make 198 bytes and pass, while 12 make 216 and fail with far fewer than 80
// clusters. A tab inside a name is accepted, but line breaks, vertical tab, NUL and malformed
// UTF-8 are not.
TEST(MicrophoneName, Rules) {
    const std::string emoji4 = "\xF0\x9F\x8E\xA4";  // U+1F3A4, four bytes
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ, 1 cluster
    const std::string eAcute = "e\xCC\x81";  // e + combining acute: 1 cluster, 3 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"\t\xE2\x80\xA8", false},  // only white space and a line separator
        {"Mic", true},
        {" Mic ", true},
        {"Mic\tTwo", true},
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {repeat(emoji4, 50), true},   // 200 bytes
        {repeat(emoji4, 51), false},  // 204 bytes, only 51 characters
        {std::string(79, 'a') + family, true},   // 80 clusters: a ZWJ sequence is one
        {std::string(80, 'a') + family, false},
        {std::string(79, 'a') + eAcute, true},
        {repeat(family, 11), true},   // 11 clusters, 198 bytes
        {repeat(family, 12), false},  // 12 clusters, 216 bytes
        {repeat(eAcute, 66), true},   // 66 clusters, 198 bytes
        {repeat(eAcute, 67), false},  // 201 bytes
        {"a" + repeat("\xCC\x81", 99), true},  // one cluster of 199 bytes
        {"Mic\n", false},
        {"Mic\rTwo", false},
        {"Mic\xE2\x80\xA8Two", false},  // U+2028
        {"Mic\xE2\x80\xA9", false},     // U+2029
        {"Mic\xC2\x85Two", false},      // U+0085
        {"Mic\vTwo", false},
        {std::string("Mic\0Two", 7), false},
        {"Mic\xFF", false},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(MicrophoneName::isValid(c.name), c.valid) << c.name;

    // The size is counted in bytes, so the en dash in the text contributes three.
    const std::string requirement = MicrophoneName::requirement;
    EXPECT_EQ(requirement.size(), 83u);
    // The literal is split because a hex escape takes as many hex digits as follow it; unsplit,
    // the 8 and 0 would become part of the escape.
    EXPECT_NE(requirement.find("1\xE2\x80\x93" "80"), std::string::npos);
}

TEST(PipelineOutputJson, DefaultsAndVolumeRule) {
    // matchSource and volume are absent and take true and 1.0. The lower-case id is read as the
    // same UUID and written back in upper case.
    const auto out = decodeJSON<PipelineOutput>(R"({"id":"0000000f-0000-0000-0000-000000000000","name":"Mic"})");
    EXPECT_EQ(out, (PipelineOutput{kOut, "Mic", true, 1.0}));
    EXPECT_EQ(*encodeJSON(out),
              R"({"id":"0000000F-0000-0000-0000-000000000000","name":"Mic","matchSource":true,"volume":1})");

    // The text stops where the volume value belongs; the loops append a number and the closing
    // brace.
    const std::string head = R"({"id":"0000000F-0000-0000-0000-000000000000","name":"Mic","volume":)";
    for (const char* ok : {"1.0", "0", "-0", "0.5"}) EXPECT_NO_THROW(decodeJSON<PipelineOutput>(head + ok + "}")) << ok;
    for (const char* bad : {"1.0000001", "-0.5", "2"}) {
        // The message is checked as well as the type, hence the explicit try; reaching the line
        // after the decode means the value was wrongly accepted.
        try {
            decodeJSON<PipelineOutput>(head + bad + "}");
            ADD_FAILURE() << bad;
        } catch (const JsonError& e) {
            EXPECT_STREQ(e.what(), "Output volume must be between 0 and 1.");
        }
    }
    EXPECT_THROW(decodeJSON<PipelineOutput>(R"({"id":"0000000F-0000-0000-0000-000000000000"})"), JsonError);
    // Volumes compare as numbers, so 0.0 and -0.0 are equal although their bits differ.
    EXPECT_EQ((PipelineOutput{kOut, "Mic", true, 0.0}), (PipelineOutput{kOut, "Mic", true, -0.0}));
}

TEST(PipelineDocumentJson, OptionalsRoundTripAndRequiredKeys) {
    PipelineDocument d = document({kA}, {kF});
    d.connectOrderedPath();
    const std::string text = *encodeJSON(d);
    // Unset optionals are left out of the text altogether, not written as null.
    EXPECT_EQ(text.find("positions"), std::string::npos);
    EXPECT_EQ(text.find("enabledIntent"), std::string::npos);
    EXPECT_EQ(text.find("measuredSourceFormat"), std::string::npos);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test and fixes the order of the first three keys.
    EXPECT_EQ(text.rfind(R"({"id":"D0C00000-0000-0000-0000-000000000000","name":"Podcast","inputIDs":[)", 0), 0u);
    const auto back = decodeJSON<PipelineDocument>(text);
    EXPECT_EQ(back, d);
    EXPECT_EQ(*encodeJSON(back), text);

    // Every optional present, including a noise reference.
    d.enabledIntent = true;
    d.positions = std::map<std::string, CanvasPosition>{{kA.string(), {1.5, 4000}}, {kOut.string(), {0, 0}}};
    d.measuredSourceFormat = MeasuredSourceFormat{"mic", 48000, 1, {1}, "00000000000000ff"};
    d.filters[0].noiseReference = LearnedNoiseReference{1, -3};
    EXPECT_EQ(decodeJSON<PipelineDocument>(*encodeJSON(d)), d);

    PipelineDocument other = d;
    // A change deep inside a filter's optional must still make two documents unequal.
    other.filters[0].noiseReference->offsetDB = -4;
    EXPECT_NE(other, d);
    // Names compare byte for byte: precomposed and decomposed e-acute differ.
    PipelineDocument nfc = d, nfd = d;
    nfc.name = "Caf\xC3\xA9";
    nfd.name = "Cafe\xCC\x81";
    EXPECT_NE(nfc, nfd);

    // A missing required key or an unknown enum raw value fails the whole read.
    std::string noBypass = text;
    // The removed piece is exactly 15 characters long. Were it not in the text, replace would
    // throw out_of_range, so the test cannot pass without having removed the key.
    noBypass.replace(noBypass.find(R"(,"bypass":false)"), 15, "");
    EXPECT_THROW(decodeJSON<PipelineDocument>(noBypass), JsonError);
    std::string stereo = text;
    // Changing the case of one letter is enough to make the port type unknown.
    stereo.replace(stereo.find("monoFloat48k"), 12, "MonoFloat48k");
    EXPECT_THROW(decodeJSON<PipelineDocument>(stereo), JsonError);

    // JSON has no NaN, and encoding reports that with an empty result instead of an exception.
    d.output.volume = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeJSON(d));
}

TEST(FilterPresetJson, RoundTrip) {
    // The exact text pins key order and number format, and decoding it must give back an equal
    // preset.
    const FilterPreset p{kF, "Warm", 1, {{"gainDB", -3.5}}};
    const std::string text = *encodeJSON(p);
    EXPECT_EQ(text, R"({"id":"FFFFFFFF-0000-0000-0000-000000000001","name":"Warm","typeID":1,"parameters":{"gainDB":-3.5}})");
    EXPECT_EQ(decodeJSON<FilterPreset>(text), p);
    EXPECT_EQ(*encodeJSON(ConfiguredInput{kA, "uid", "USB"}),
              R"({"id":"AAAAAAAA-0000-0000-0000-000000000001","deviceUID":"uid","name":"USB"})");
}

}  // namespace
}  // namespace vl
