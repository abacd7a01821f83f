/*
 * Feeds sample fault envelopes and final bodies to five evidence classifiers and checks what they
 * accept and refuse. A fixture builds a matching fault and final for one family; a test then edits
 * a copy and expects the classifier to refuse it, or to accept it where the edit does not matter.
 * A final is judged together with the fault that came before it, so the two have to agree. The
 * first tests run the same edits over a table of all five families, and later ones cover envelope
 * fields, byte limits, progress messages and finals assembled from engine facts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "platform/sha256.h"
#include "protocol/helper_evidence_classifiers.h"
#include "tests/support/evidence_fixture.h"
#include "tests/support/protocol_fixture.h"

using namespace vl;
using vltest::bytesOf;
using vltest::encodedBytes;
using vltest::textOf;
using namespace vltest::evidence;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The five classifiers as (fault check, final check).
struct Classifier {
    const char* name;
    // Builds a matching pair: the fault envelope and the bytes of the final body that goes with
    // it.
    std::function<Family()> make;
    std::function<bool(const HelperEnvelope&)> failure;
    // Takes the final body first and then the fault envelope it must agree with.
    std::function<bool(const Bytes&, const HelperEnvelope&)> final;
    bool strict;
};

// Gives the five classifiers one shape so that the tests can loop over them. The lambdas supply
// what only some of them need, such as the config digest, or the stop and identity for the reader
// underrun, and reduce optional results to a yes or no.
std::vector<Classifier> classifiers() {
    return {
        {"pre-capture", preCapture,
         [](auto& e) { return HelperPreCaptureSourceUnavailableEvidence::failure(e, kDigest); },
         [](auto& b, auto& e) { return HelperPreCaptureSourceUnavailableEvidence::final(b, e, kDigest); }, false},
        {"same-source", sameSource,
         [](auto& e) { return HelperSameSourceRevalidationEvidence::failure(e, kDigest).has_value(); },
         [](auto& b, auto& e) { return HelperSameSourceRevalidationEvidence::final(b, e, kDigest); }, true},
        {"startup timeout", startupTimeout, [](auto& e) { return HelperStartupTimeoutEvidence::failure(e).has_value(); },
         [](auto& b, auto& e) { return HelperStartupTimeoutEvidence::final(b, e); }, false},
        {"delivered watchdog", deliveredWatchdog,
         [](auto& e) { return HelperDeliveredWatchdogEvidence::failure(e).has_value(); },
         [](auto& b, auto& e) { return HelperDeliveredWatchdogEvidence::final(b, e); }, false},
        {"reader underrun", readerUnderrun,
         [](auto& e) { return HelperSourceLossReaderUnderrunEvidence::failure(e).has_value(); },
         [](auto& b, auto& e) { return HelperSourceLossReaderUnderrunEvidence::final(b, e, kStop, kIdentity); }, true},
    };
}

Json parsed(const Bytes& b) { return platform::parseJson(std::span<const std::uint8_t>(b.data(), b.size())); }
Bytes written(const Json& j) { return bytesOf(*platform::writeJson(j)); }

// Every leaf of a JSON tree, as a pointer.
void leaves(const Json& j, const std::string& path, std::vector<std::string>& out) {
    // Only objects are entered, so {"a":{"b":1},"c":[2]} yields /a/b and /c. An array counts as
    // one leaf, and an empty object adds no path.
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) leaves(it.value(), path + "/" + it.key(), out);
    } else {
        out.push_back(path);
    }
}

// A different value of the same JSON type.
Json changed(const Json& v) {
    if (v.is_boolean()) return !v.get<bool>();
    // The unsigned test comes first because nlohmann also reports unsigned numbers as integers.
    // The largest unsigned value would wrap to 0, which is still a different value.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() + 1;
    if (v.is_number_integer()) return v.get<std::int64_t>() + 1;
    if (v.is_number_float()) return v.get<double>() + 0.5;
    if (v.is_string()) return v.get<std::string>() + "x";
    // A null or an array has no neighbouring value to move to, so it turns into an empty object.
    return Json::object();
}

Bytes withBody(const Json& body) { return written(body); }

// The envelope is taken by value, so the caller's fault stays intact and can be reused for the
// next edit.
HelperEnvelope withFaultBody(HelperEnvelope e, const Json& body) {
    e.body = written(body);
    return e;
}

}  // namespace

// Runs each family's pair through all five classifiers: 5 matches must pass and the 20 mismatched
// pairs must fail. This keeps the families disjoint, so one failure can never be taken for another
// kind.
TEST(EvidenceClassifiers, HelperOutputIsRecognisedByItsOwnClassifierOnly) {
    const auto all = classifiers();
    for (const auto& family : all) {
        const Family f = family.make();
        EXPECT_TRUE(family.failure(f.fault)) << family.name;
        EXPECT_TRUE(family.final(f.final, f.fault)) << family.name;
        for (const auto& other : all) {
            // Compares pointers, not text. That works because both loops walk the same vector,
            // where an entry's name pointer equals itself and the literals differ.
            if (other.name == family.name) continue;
            EXPECT_FALSE(other.failure(f.fault)) << other.name << " took " << family.name;
            EXPECT_FALSE(other.final(f.final, f.fault)) << other.name << " took " << family.name;
        }
    }
}

TEST(EvidenceClassifiers, ReorderedOrReindentedJsonStillPasses) {
    for (const auto& family : classifiers()) {
        const Family f = family.make();
        // Key order and white space carry no evidence, so a classifier must not insist on the
        // exact bytes the helper wrote. This holds for the families that refuse duplicate keys as
        // well.
        const auto sortedFinal = bytesOf(*platform::writeJson(parsed(f.final), JsonWriter::Sorted));
        std::string indented = parsed(f.final).dump(2);  // nlohmann only reshapes white space here
        EXPECT_TRUE(family.final(sortedFinal, f.fault)) << family.name;
        EXPECT_TRUE(family.final(bytesOf(indented), f.fault)) << family.name;
        auto fault = f.fault;
        // White space is added outside the outer braces too, in front and behind, and must be
        // tolerated there.
        fault.body = bytesOf("\n " + *platform::writeJson(parsed(*f.fault.body), JsonWriter::Sorted) + "\t\r\n");
        EXPECT_TRUE(family.failure(fault)) << family.name;
    }
}

// Edits one leaf of the final body at a time and leaves the fault alone. A field added to the
// final body later is picked up by the walk and has to be checked by the classifier, or this test
// fails.
TEST(EvidenceClassifiers, ChangingAnyFinalFieldIsRefused) {
    for (const auto& family : classifiers()) {
        const Family f = family.make();
        const Json body = parsed(f.final);
        std::vector<std::string> paths;
        leaves(body, "", paths);
        for (const auto& path : paths) {
            // Starting from the intact body each time keeps the edits from piling up, so a refusal
            // is due to this one path.
            Json copy = body;
            const Json::json_pointer pointer(path);
            if (copy[pointer].is_object()) continue;  // an empty teardown: covered by the additions below
            // Counters ruled by a bound rather than pinned: break the bound.
            static const std::set<std::string> bounded = {
                "/watchdogStopEvidence/capturedFrames", "/watchdogStopEvidence/acceptedFrames",
                "/sourceLossReaderUnderrun/capturedInputFrames", "/sourceLossReaderUnderrun/acceptedOutputFrames",
                "/sourceLossReaderUnderrun/driverMissingOutputFrames",
                "/sourceLossReaderUnderrun/retainedDriverMissingOutputFrames"};
            // Adding 1 to a counter that only has a lower bound could leave it valid, so those are
            // set to 0 instead. The other fields have to match exactly, and the smallest change
            // must be enough.
            copy[pointer] = bounded.count(path) ? Json(0) : changed(copy[pointer]);
            // The snapshot fields hold base64: the change breaks them, refused too.
            EXPECT_FALSE(family.final(withBody(copy), f.fault)) << family.name << " " << path;
        }
        // An added key, known or unknown, and an explicit null are refused.
        for (const char* key : {"sourceAbsent", "extra", "uncertainSourceLoss"}) {
            Json copy = body;
            // A family whose final already carries the key is skipped, since setting it would not
            // be an addition.
            if (copy.contains(key)) continue;
            copy[key] = key == std::string("extra") ? Json(1) : Json(true);
            EXPECT_FALSE(family.final(withBody(copy), f.fault)) << family.name << " +" << key;
            // A reader of optional fields may treat null like a missing key, but here the two
            // differ: the body without the key passes and the one with null does not.
            copy[key] = nullptr;
            EXPECT_FALSE(family.final(withBody(copy), f.fault)) << family.name << " null " << key;
        }
    }
}

// Does for the fault body what the previous test does for the final, and checks the fault
// classifier alone.
TEST(EvidenceClassifiers, ChangingAnyFaultFieldIsRefused) {
    for (const auto& family : classifiers()) {
        const Family f = family.make();
        const Json body = parsed(*f.fault.body);
        std::vector<std::string> paths;
        leaves(body, "", paths);
        for (const auto& path : paths) {
            if (path == "/message") continue;  // the sentence is not evidence
            Json copy = body;
            const Json::json_pointer pointer(path);
            copy[pointer] = changed(copy[pointer]);
            EXPECT_FALSE(family.failure(withFaultBody(f.fault, copy))) << family.name << " " << path;
        }
        Json extra = body;
        // The added object is well-formed JSON under a known key, so the refusal is about its
        // presence in this kind of fault.
        extra["configRejection"] = Json::parse(R"({"version":1})");
        EXPECT_FALSE(family.failure(withFaultBody(f.fault, extra))) << family.name;
        Json nulled = body;
        nulled["configRejection"] = nullptr;
        EXPECT_FALSE(family.failure(withFaultBody(f.fault, nulled))) << family.name;

        // Fault messages are limited to 1,600 UTF-8 bytes, also under 400 characters.
        Json longMessage = body;
        // Exactly 1,600 bytes still passes, so the limit is inclusive. It counts bytes and not
        // characters: 1,600 one-byte letters pass here while the 534 characters below fail.
        longMessage["message"] = std::string(1600, 'm');
        EXPECT_TRUE(family.failure(withFaultBody(f.fault, longMessage))) << family.name;
        std::string heavy;
        for (int i = 0; i < 534; ++i) heavy += "\xE2\x82\xAC";  // 534 three-byte characters: 1,602 bytes
        longMessage["message"] = heavy;
        EXPECT_FALSE(family.failure(withFaultBody(f.fault, longMessage))) << family.name;
    }
}

TEST(EvidenceClassifiers, SnapshotFieldsArePinned) {
    struct Case {
        const char* name;
        // Decodes a snapshot from its JSON bytes and returns nothing if a pinned field is off.
        std::function<std::optional<CaptureFailureSnapshot>(const Bytes&)> read;
        CaptureFailureSnapshot good;
        // Each entry spoils one field of a good snapshot; the loop below applies them one by one.
        std::vector<std::function<void(CaptureFailureSnapshot&)>> refusals;
    };
    // Shared by the three families whose stream was already running. It covers counters at zero,
    // losses and faults at one, optionals that are missing, and values out of range such as 9
    // channels or a rate of 44,099.
    const std::vector<std::function<void(CaptureFailureSnapshot&)>> running = {
        [](auto& s) { s.code = -70001; },       [](auto& s) { s.stage = 9; },
        [](auto& s) { s.packetOrdinal = 0; },   [](auto& s) { s.capturedFrames = 0; },
        [](auto& s) { s.acceptedFrames = 0; },  [](auto& s) { s.droppedFrames = 1; },
        [](auto& s) { s.discontinuities = 1; }, [](auto& s) { s.integrityFaults = 1; },
        [](auto& s) { s.integrityFaults.reset(); }, [](auto& s) { s.channelCount.reset(); },
        [](auto& s) { s.channelCount = 9; },    [](auto& s) { s.sampleRate = 44'099; },
        [](auto& s) { s.queueWaitMS = -1; },  // fails the snapshot's own rule
    };
    // The startup rules are the reverse of the running ones: a running snapshot is refused with a
    // packet ordinal or captured count of 0, a startup snapshot with 1. Both need integrityFaults
    // to be present.
    Case cases[] = {
        {"same-source", HelperSameSourceRevalidationEvidence::snapshot, runningSnapshot(-70101, 8), running},
        {"watchdog", HelperDeliveredWatchdogEvidence::snapshot, runningSnapshot(-70113, 21), running},
        {"underrun", HelperSourceLossReaderUnderrunEvidence::snapshot, runningSnapshot(-70111, 8), running},
        {"startup", HelperStartupTimeoutEvidence::snapshot, startupSnapshot(),
         {[](auto& s) { s.sendMS = 0.0001; }, [](auto& s) { s.packetAgeMS = 1; }, [](auto& s) { s.startupFreshWaitMS = 1; },
          [](auto& s) { s.capturedFrames = 1; }, [](auto& s) { s.packetOrdinal = 1; },
          [](auto& s) { s.integrityFaults.reset(); }, [](auto& s) { s.stage = 8; }}},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(c.read(encodedBytes(c.good))) << c.name;
        for (std::size_t i = 0; i < c.refusals.size(); ++i) {
            // A fresh copy of the good snapshot keeps earlier changes out, and the index in the
            // message names the change that got through.
            auto s = c.good;
            c.refusals[i](s);
            EXPECT_FALSE(c.read(encodedBytes(s))) << c.name << " change " << i;
        }
    }
    // Startup timing that is not pinned may be anything valid.
    auto startup = startupSnapshot();
    startup.startDurationMS = 123'456.5;
    // A startup snapshot may lack the channel count, while the running families refuse one without
    // it.
    startup.channelCount.reset();
    EXPECT_TRUE(HelperStartupTimeoutEvidence::snapshot(encodedBytes(startup)));
    // Size: 8,192 bytes can pass, 8,193 never.
    const Bytes good = encodedBytes(runningSnapshot(-70113, 21));
    // Takes off the closing brace, pads with spaces to 8,191 bytes and puts the brace back, which
    // gives valid JSON of exactly 8,192 bytes. This needs a snapshot shorter than that, or the
    // resize would cut into it. The space inserted later adds the one byte too many.
    Bytes at8192(good.begin(), good.end() - 1);
    at8192.resize(8191, ' ');
    at8192.push_back('}');
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::snapshot(at8192));
    at8192.insert(at8192.begin(), ' ');
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::snapshot(at8192));
}

TEST(EvidenceClassifiers, EnvelopeRules) {
    // Pre-capture: first event, no driver epoch.
    auto pre = preCapture();
    // The edits below are made on separate copies, so each refusal has one cause.
    auto second = pre.fault;
    second.eventSequence = 2;
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::failure(second, kDigest));
    auto withEpoch = pre.fault;
    withEpoch.driverEpoch = 1;
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::failure(withEpoch, kDigest));
    // The caller's digest has to match the evidence in full: another value of 32 bytes fails, and
    // so does the right one without its last byte.
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::failure(pre.fault, Bytes(32, 0)));
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::failure(pre.fault, Bytes(kDigest.begin(), kDigest.end() - 1)));
    // A diagnostic naming another object than the identity's.
    auto otherObject = helperPreCaptureFailureBody(kDigest, HelperSourceResolutionDiagnostic{1, 3, 3, 58, {}, 0});
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::failure(faultEnvelope(otherObject, std::nullopt, 1), kDigest));

    // Same-source and reader underrun: the largest sequence number is refused.
    for (auto make : {sameSource, readerUnderrun}) {
        // Both classifiers are asked about both families. The one that counts in each round is the
        // family's own, since it accepts the unedited fault and must refuse it after a single
        // change.
        auto f = make();
        auto last = f.fault;
        // Adding 1 to this value would wrap to 0, so no later event could carry a higher number.
        last.eventSequence = kU64Max;
        EXPECT_FALSE(HelperSameSourceRevalidationEvidence::failure(last, kDigest));
        EXPECT_FALSE(HelperSourceLossReaderUnderrunEvidence::failure(last));
        auto noEpoch = f.fault;
        // These two families need a driver epoch, whereas pre-capture refuses a fault that has
        // one.
        noEpoch.driverEpoch.reset();
        EXPECT_FALSE(HelperSameSourceRevalidationEvidence::failure(noEpoch, kDigest));
        EXPECT_FALSE(HelperSourceLossReaderUnderrunEvidence::failure(noEpoch));
    }
    // Strict families refuse a duplicate key that the plain reader would take.
    auto same = sameSource();
    std::string text = textOf(*same.fault.body);
    // Position 1 is just after the opening brace, so the new key comes before the original one. A
    // parser that keeps the last of two equal keys would see an unchanged body, and only a check
    // of the raw text can notice the difference.
    text.insert(1, R"("stage":8,)");
    auto duplicated = same.fault;
    duplicated.body = bytesOf(text);
    EXPECT_FALSE(HelperSameSourceRevalidationEvidence::failure(duplicated, kDigest));
    auto watchdog = deliveredWatchdog();
    std::string plainText = textOf(*watchdog.fault.body);
    plainText.insert(1, R"("stage":21,)");
    auto plainDuplicated = watchdog.fault;
    plainDuplicated.body = bytesOf(plainText);
    // The expected result is computed, not fixed: the classifier must agree with the canonical
    // comparison of the raw body and its decoded form, whichever way that falls for a repeated
    // key.
    EXPECT_EQ(HelperDeliveredWatchdogEvidence::failure(plainDuplicated).has_value(),
              helperCanonicalMatches(*plainDuplicated.body, helperDecodeBytes<HelperFailureBody>(*plainDuplicated.body)));

    // Startup timeout: only the operation and body matter.
    auto startup = startupTimeout();
    auto odd = startup.fault;
    odd.requestID = 0;
    odd.driverEpoch = 0;
    EXPECT_TRUE(HelperStartupTimeoutEvidence::failure(odd));
    // With the odd request ID and epoch still in place, changing the operation alone turns
    // acceptance into refusal.
    odd.operation = HelperOperation::final;
    EXPECT_FALSE(HelperStartupTimeoutEvidence::failure(odd));
}

TEST(EvidenceClassifiers, BodySizeLimits) {
    auto f = deliveredWatchdog();
    const Bytes body = *f.fault.body;
    // Pads the fault body to exactly n bytes. It drops the closing brace, fills with spaces up to
    // n - 1 and adds the brace again, so the JSON stays valid and only its length changes. The
    // body must be shorter than n.
    auto sized = [&](std::size_t n) {
        Bytes b(body.begin(), body.end() - 1);
        b.resize(n - 1, ' ');
        b.push_back('}');
        auto e = f.fault;
        e.body = b;
        return e;
    };
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::failure(sized(16'384)));
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::failure(sized(16'385)));
    // The final body has the same limit: 16,383 bytes of content and padding plus the brace make
    // 16,384, which passes, and one leading space makes it fail. White space counts towards the
    // size although it carries no meaning.
    Bytes final16k(f.final.begin(), f.final.end() - 1);
    final16k.resize(16'383, '\n');
    final16k.push_back('}');
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::final(final16k, f.fault));
    final16k.insert(final16k.begin(), ' ');
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::final(final16k, f.fault));
    EXPECT_FALSE(HelperSameSourceRevalidationEvidence::strictJSON(Bytes()));
    EXPECT_FALSE(HelperSameSourceRevalidationEvidence::strictJSON(Bytes(16'385, ' ')));
}

TEST(EvidenceClassifiers, StartDigest) {
    // This start message is the accepted baseline; the cases below each begin from a copy of it.
    const Bytes body = encodedBytes(HelperStartBody{configuration(), kDigest, true});
    HelperEnvelope start(1, kIdentity, std::nullopt, 1, HelperOperation::start, body);
    EXPECT_EQ(HelperPreCaptureSourceUnavailableEvidence::startDigest(start), kDigest);
    auto wrong = start;
    // The function is given no expected digest, so a value of the right length that does not
    // belong to the configuration has to be caught from the envelope itself.
    wrong.body = encodedBytes(HelperStartBody{configuration(), Bytes(32, 1), std::nullopt});
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::startDigest(wrong));
    auto shortDigest = start;
    shortDigest.body = encodedBytes(HelperStartBody{configuration(), Bytes(kDigest.begin(), kDigest.end() - 1), {}});
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::startDigest(shortDigest));
    auto extraKey = start;
    std::string text = textOf(body);
    // An unknown key voids the whole start body, even though the digest in it is still right.
    text.insert(1, R"("x":1,)");
    extraKey.body = bytesOf(text);
    EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::startDigest(extraKey));
    // A start request comes before any event or driver epoch, so carrying either is refused. It
    // must have a nonzero request ID, a nonzero source object, the start operation and a body.
    for (auto change : std::vector<std::function<void(HelperEnvelope&)>>{
             [](auto& e) { e.eventSequence = 1; }, [](auto& e) { e.driverEpoch = 1; },
             [](auto& e) { e.identity.sourceObjectID = 0; }, [](auto& e) { e.operation = HelperOperation::grant; },
             [](auto& e) { e.requestID = 0; }, [](auto& e) { e.body.reset(); }}) {
        auto e = start;
        change(e);
        EXPECT_FALSE(HelperPreCaptureSourceUnavailableEvidence::startDigest(e));
    }
}

TEST(EvidenceClassifiers, ProgressAndEnrollmentOfTheWatchdogFamily) {
    // Wraps a progress body in an envelope that is valid apart from what a case changes. The epoch
    // defaults to the usual one, and passing nullopt leaves it out.
    auto progress = [](HelperOperation op, HelperProgressBody body, std::optional<std::uint64_t> epoch = kDriverEpoch) {
        return HelperEnvelope(1, kIdentity, epoch, 1, op, encodedBytes(body), 3);
    };
    const HelperProgressBody running{48'000, 47'520, std::nullopt, std::nullopt};
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::progress, running)));
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::progress, running, std::nullopt)));
    // The last field may be true on a ready message or be absent. It is refused on plain progress,
    // and an explicit false is refused on both, so false does not mean the same as absent.
    const HelperProgressBody flagged{1, 1, std::nullopt, true};
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::ready, flagged)));
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::progress, flagged)));
    const HelperProgressBody flaggedFalse{1, 1, std::nullopt, false};
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::ready, flaggedFalse)));
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::progress, flaggedFalse)));
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::progress, {1, 1, true, {}})));
    // The same body passes as progress, so this refusal comes from the operation alone.
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::progress(progress(HelperOperation::telemetry, running)));

    // Zero progress needs the progress operation and both counters at 0. An explicit false in the
    // third field is fine here, while a true in the fourth is not.
    EXPECT_TRUE(HelperStartupTimeoutEvidence::zeroProgress(progress(HelperOperation::progress, {0, 0, false, {}})));
    EXPECT_FALSE(HelperStartupTimeoutEvidence::zeroProgress(progress(HelperOperation::ready, {0, 0, {}, {}})));
    EXPECT_FALSE(HelperStartupTimeoutEvidence::zeroProgress(progress(HelperOperation::progress, {0, 1, {}, {}})));
    EXPECT_FALSE(HelperStartupTimeoutEvidence::zeroProgress(progress(HelperOperation::progress, {0, 0, {}, true})));
    Bytes large = encodedBytes(HelperProgressBody{0, 0, {}, {}});
    // Leading spaces bring the body to 4,097 bytes, one over the limit, and removing one below
    // gives the 4,096 that pass. The body must be shorter than 4,097 at the start, since the
    // unsigned subtraction would wrap.
    large.insert(large.begin(), 4'097 - large.size(), ' ');
    auto big = progress(HelperOperation::progress, {});
    big.body = large;
    EXPECT_FALSE(HelperStartupTimeoutEvidence::zeroProgress(big));
    large.erase(large.begin());
    big.body = large;
    EXPECT_TRUE(HelperStartupTimeoutEvidence::zeroProgress(big));

    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // The last value is the one before it rounded up to whole pages, using the page size of the
    // machine. With 4,096-byte pages 1,311,040 becomes 321 pages or 1,314,816 bytes; with
    // 16,384-byte pages it becomes 81 pages or 1,327,104.
    HelperDriverEnrollment e{1, 6, 4242, 501, 8, 7, 8, 77, kDriverEpoch, 1'311'040, (1'311'040 + page - 1) / page * page};
    HelperEnvelope enrolled(1, kIdentity, kDriverEpoch, 1, HelperOperation::driverEpoch, encodedBytes(e), 4);
    EXPECT_EQ(HelperDeliveredWatchdogEvidence::enrollment(enrolled), e);
    auto otherEpoch = enrolled;
    // The epoch stands both in the envelope and in the enrollment body, and the two must be equal.
    otherEpoch.driverEpoch = kDriverEpoch + 1;
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::enrollment(otherEpoch));
    e.flags = 3;
    // The envelope holds encoded bytes, so the edited enrollment has to be encoded again to take
    // effect.
    enrolled.body = encodedBytes(e);
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::enrollment(enrolled));
}

// The engine records a delivery-watchdog stop with no native failure snapshot
// (the watchdog is its own failure), so the final carries no finalFailure and
// the delivered-watchdog classifier recognises it. Had the engine required the
// latest snapshot to equal a native one, the final would carry finalFailure and
// no app could ever recognise the helper's own output.
TEST(EvidenceClassifiers, WatchdogFinalPairsWithTheEnginesRecord) {
    const Family f = deliveredWatchdog();
    const auto final = helperDecodeBytes<HelperFinalBody>(f.final);
    EXPECT_FALSE(final.finalFailure);
    ASSERT_TRUE(final.watchdogStopEvidence);
    EXPECT_TRUE(final.watchdogStopEvidence->faultFree());
    EXPECT_TRUE(HelperDeliveredWatchdogEvidence::final(f.final, f.fault));

    auto nativeToo = watchdogFacts();
    nativeToo.engine->lastNativeFailureSnapshot = nativeToo.engine->latestFailureSnapshot;
    // The final is assembled again from the edited facts, so this covers the way from the engine's
    // record to the bytes and not just a hand-edited body.
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::final(encodedBytes(*helperAssembleFinalBody(nativeToo).body), f.fault));

    // Counters must not have gone backwards from the fault's snapshot.
    auto behind = watchdogFacts();
    behind.engine->watchdogStopEvidence->acceptedFrames = 230'399;
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::final(encodedBytes(*helperAssembleFinalBody(behind).body), f.fault));
    auto dropped = watchdogFacts();
    // A single dropped frame is enough: the watchdog family requires a stop record free of losses.
    dropped.engine->watchdogStopEvidence->ringDroppedFrames = 1;
    EXPECT_FALSE(HelperDeliveredWatchdogEvidence::final(encodedBytes(*helperAssembleFinalBody(dropped).body), f.fault));
}

TEST(EvidenceClassifiers, StartupTimeoutFinalVariants) {
    const Family f = startupTimeout();
    auto withFinal = startupFacts();
    // The engine may also have recorded the failure itself, as long as that snapshot equals the
    // one in the fault.
    withFinal.engine->lastNativeFailureSnapshot = startupSnapshot();
    EXPECT_TRUE(HelperStartupTimeoutEvidence::final(encodedBytes(*helperAssembleFinalBody(withFinal).body), f.fault));
    auto otherFinal = startupFacts();
    auto other = startupSnapshot();
    // The start duration is not pinned, so this snapshot is valid on its own. It is refused
    // because it differs from the fault's by 1 ms.
    other.startDurationMS += 1;
    otherFinal.engine->lastNativeFailureSnapshot = other;
    EXPECT_FALSE(HelperStartupTimeoutEvidence::final(encodedBytes(*helperAssembleFinalBody(otherFinal).body), f.fault));
    auto withWatchdog = startupFacts();
    // A watchdog stop record among the engine facts, here a default one, does not spoil a
    // startup-timeout final.
    withWatchdog.engine->watchdogStopEvidence = HelperDeliveredWatchdogStopEvidence{};
    EXPECT_TRUE(HelperStartupTimeoutEvidence::final(encodedBytes(*helperAssembleFinalBody(withWatchdog).body), f.fault));
}

TEST(EvidenceClassifiers, ReaderUnderrunStopAndSession) {
    const Family f = readerUnderrun();
    // Keeps the final and the fault fixed and varies only what the caller knows: how the source
    // was lost and which session it belongs to.
    auto check = [&](HelperSourceLossStop stop, HelperIdentity identity = kIdentity) {
        return HelperSourceLossReaderUnderrunEvidence::final(f.final, f.fault, stop, identity);
    };
    EXPECT_TRUE(check(kStop));
    // The second value may name another object, but not 0 and not the lost object 57 again, as the
    // next two cases show. The last value may be false or absent, but not true.
    EXPECT_TRUE(check({57, 60u, 12, 4, false}));
    EXPECT_FALSE(check({57, 57u, 12, 3, std::nullopt}));
    EXPECT_FALSE(check({57, 0u, 12, 3, std::nullopt}));
    EXPECT_FALSE(check({57, std::nullopt, 0, 3, std::nullopt}));
    EXPECT_FALSE(check({57, std::nullopt, 12, 2, std::nullopt}));
    EXPECT_FALSE(check({57, std::nullopt, 12, 3, true}));
    EXPECT_FALSE(check({58, std::nullopt, 12, 3, std::nullopt}));
    auto otherSession = kIdentity;
    // The identity is compared beyond its object: another config revision makes it a different
    // session.
    otherSession.configRevision = 10;
    EXPECT_FALSE(check(kStop, otherSession));
    // The fault's driver epoch must be the reader's.
    auto fault = f.fault;
    // The fault in this family carries a different epoch, so the constant used by the other tests
    // is a wrong value here.
    fault.driverEpoch = kDriverEpoch;
    EXPECT_FALSE(HelperSourceLossReaderUnderrunEvidence::final(f.final, fault, kStop, kIdentity));
}
