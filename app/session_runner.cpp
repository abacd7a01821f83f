/*
 * Turns command-line arguments into a session plan, derives the plan of a follow-up session after
 * a fault, and puts levels, faults and final reports into words. Parsed options go to planSession,
 * which builds the identity and configuration from a library pipeline or a default chain;
 * retryPlan starts from an earlier plan instead. Both seal the configuration as their last step,
 * because its bytes and digest have to match it. retryRefusal answers whether a follow-up is
 * allowed, which retryPlan does not check itself. The functions keep no state between calls, but a
 * plan made from a library shares ownership of it.
 */
#include "app/session_runner.h"

#include "app/fault_figures.h"
#include "app/runner_library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "model/filter_catalog.h"
#include "model/pipeline_compiler.h"
#include "model/pipeline_library.h"
#include "model/signal_values.h"
#include "platform/sha256.h"
#include "protocol/wire_json.h"

namespace vl::helper {

namespace {

constexpr double kMinimumRate = 44100, kMaximumRate = 192000;
constexpr std::uint32_t kMaximumChannels = 8;
constexpr double kMaximumSeconds = 24 * 3600;
constexpr double kMaximumTakeSeconds = 60;
constexpr int kMaximumRetries = 1000;  // a mono take's whole length; wider takes stop sooner
constexpr std::size_t kBarWidth = 24;
// Over 24 cells this floor makes each cell of the level bar worth 2.5 dB.
constexpr double kBarFloorDB = -60;
// The filter types of the default chain (the native catalog's ids).
constexpr std::int32_t kHighPassType = 2, kPeakCeilingType = 5, kCompressorType = 8, kNoiseGateType = 9;
constexpr double kDefaultHighPassHz = 100, kDefaultCeilingDB = -1;
constexpr const char* kDefaultDeviceUID = "org.velmora.sim.speech";
constexpr const char* kDefaultDeviceName = "Simulated Speech Input";
// Fixed identities of a default run: the output and the session's epoch.
constexpr const char* kDefaultOutputID = "5E55A0B1-7C2D-4E8F-9A1B-2C3D4E5F6071";
constexpr const char* kHelperEpochText = "9D3C2B1A-0F4E-4D5C-8B7A-6E5F4D3C2B1A";
constexpr const char* kSourcelessFingerprint = "0000000000000003";

bool readDouble(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "48k" leaves `end` short of the text's
    // end and is refused. "inf" and "nan" do parse, but fail the finite check. On failure `out`
    // keeps its old value.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::string formatDouble(double v, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

std::string inputsText(const std::string& uid, const std::string& name, const SessionRunnerOptions& o) {
    // The device text separates fields with ',' and devices with ';': keep names plain.
    std::string plainName = name;
    std::replace_if(plainName.begin(), plainName.end(), [](char c) { return c == ',' || c == ';' || c == '='; }, ' ');
    std::string plainUID = uid;
    // Two channels of speech at 48000 Hz end the text with "rate=48000,streams=2i,signal=speech".
    return "uid=" + plainUID + ",name=" + plainName + ",rate=" + formatDouble(o.rate, 0) +
           ",streams=" + std::to_string(o.channels) + "i,signal=" +
           (o.signal == RunnerSignal::speech ? "speech" : "sine");
}


}  // namespace

std::string sessionRunnerUsage() {
    return "usage: stenvo-session [--library FILE [--pipeline NAME]] [--seconds N] [--absent]\n"
           "                      [--signal speech|sine] [--rate HZ] [--channels N] [--take N]\n"
           "                      [--commands FILE] [--retry N]\n" +
           std::string(app::kRunnerAudioUsage) +
           "--seconds counts from the moment the microphone is ready (or a fault ended its start).\n"
           "--take N records a take of N seconds (default 2, within the session's seconds) once the\n"
           "microphone is ready and reads it back; --take 0 records none (and so does --commands:\n"
           "the script's own take commands record then).\n"
           "--retry N starts a new session, as the app's Retry does, when a fault that offers Retry\n"
           "(-70001, -70113) ended the session and its final report confirms the shutdown: up to N\n"
           "times (default 0), with the chain, parameters and output volume as they stood at the\n"
           "fault; the time without audio is printed, and commands keep their times from the first ready.\n"
           "Runs one virtual-microphone session on the simulated audio system (or, with --audio pipewire,\n"
           "on a PipeWire source: the default source or --device) and prints its progress, levels,\n"
           "take, faults and final report. Ctrl-C stops it; a second Ctrl-C kills the helper.\n";
}

std::optional<SessionRunnerOptions> parseSessionRunnerOptions(const std::vector<std::string>& args,
                                                               std::string* error) {
    // Arguments are read from left to right, and the first bad one ends the parse with its
    // sentence in `error`. A repeated option overwrites the earlier value, so the last one counts.
    SessionRunnerOptions o;
    auto fail = [&](const std::string& why) -> std::optional<SessionRunnerOptions> {
        *error = why;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            // Taking a value moves `i` onto it, and the loop's own step then passes it. At the end
            // of the list nothing is consumed and the option reports its missing value.
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        // The audio options get the first look at each argument. Zero means the argument is not
        // theirs and goes on to the chain below; a negative result ends the parse, with no
        // sentence added here.
        if (const int audio = app::consumeRunnerAudioOption(args, i, o.audio, error); audio != 0) {
            if (audio < 0) return std::nullopt;
            continue;
        }
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--absent") {
            o.absent = true;
        } else if (a == "--library") {
            if (!value(&v)) return fail("--library needs a file.");
            o.libraryPath = v;
        } else if (a == "--commands") {
            if (!value(&v)) return fail("--commands needs a file.");
            o.commandsPath = v;
        } else if (a == "--pipeline") {
            if (!value(&v)) return fail("--pipeline needs a name.");
            o.pipelineName = v;
        } else if (a == "--seconds") {
            // The tests depend on their order: `v` is parsed only once a value was taken, and the
            // range is checked only once the number was read.
            if (!value(&v) || !readDouble(v, &o.seconds) || o.seconds <= 0 || o.seconds > kMaximumSeconds)
                return fail("--seconds needs a number of seconds above 0.");
        } else if (a == "--take") {
            if (!value(&v) || !readDouble(v, &o.takeSeconds) || o.takeSeconds < 0 ||
                o.takeSeconds > kMaximumTakeSeconds)
                return fail("--take needs a number of seconds from 0 to 60.");
        } else if (a == "--retry") {
            double n = 0;
            // Read as a floating-point number so that one reader serves all options; comparing
            // with the floor refuses 2.5, and the bounds keep the later cast to int exact.
            if (!value(&v) || !readDouble(v, &n) || n != std::floor(n) || n < 0 || n > kMaximumRetries)
                return fail("--retry needs a number of new sessions from 0 to 1000.");
            o.retries = static_cast<int>(n);
        } else if (a == "--signal") {
            if (!value(&v) || (v != "speech" && v != "sine")) return fail("--signal is speech or sine.");
            o.signal = v == "speech" ? RunnerSignal::speech : RunnerSignal::sine;
        } else if (a == "--rate") {
            if (!value(&v) || !readDouble(v, &o.rate) || o.rate < kMinimumRate || o.rate > kMaximumRate)
                return fail("--rate needs a sample rate from 44100 to 192000 Hz.");
        } else if (a == "--channels") {
            double c = 0;
            // The range is checked before the cast, because converting a negative or oversized
            // double to an unsigned integer is undefined.
            if (!value(&v) || !readDouble(v, &c) || c != std::floor(c) || c < 1 || c > kMaximumChannels)
                return fail("--channels needs a channel count from 1 to 8.");
            o.channels = static_cast<std::uint32_t>(c);
        } else {
            return fail("Unknown option " + a + ".");
        }
    }
    // Rules between options wait until all arguments are read, so --pipeline may stand before
    // --library.
    if (o.pipelineName && !o.libraryPath) return fail("--pipeline needs --library.");
    if (const std::string why = app::refusedWithRunnerAudio(args, o.audio); !why.empty()) return fail(why);
    return o;
}

std::optional<std::string> retryRefusal(const std::optional<HelperFailureBody>& firstFault,
                                        const std::optional<HelperFinalBody>& final) {
    // Each test relies on the ones before it: the fault is examined only when there is one, and
    // the report only when it arrived. The first reason that applies is returned, and none means a
    // new session may start.
    if (!firstFault) return "the session did not fault.";
    if (!app::faultOffersRetry(*firstFault)) return "the fault does not offer Retry.";
    if (!final) return "the helper sent no final report.";
    if (!final->shutdownConfirmed) return "the final report does not confirm the shutdown.";
    return std::nullopt;
}

namespace {

// Encodes the plan's configuration and its digest, as the helper receives them.
bool sealConfiguration(SessionPlan& plan, std::string* error) {
    // Nothing in the plan changes when the encoding fails. The digest is taken over the very bytes
    // stored in the plan, so any later change to the configuration needs another call here.
    auto bytes = encodeRecord(plan.configuration);
    if (!bytes) {
        *error = "The configuration could not be encoded.";
        return false;
    }
    plan.configurationBytes = std::move(*bytes);
    const platform::Sha256Digest digest = platform::sha256(plan.configurationBytes);
    plan.configurationDigest.assign(digest.begin(), digest.end());
    return true;
}

}  // namespace

std::optional<SessionPlan> retryPlan(const SessionPlan& previous, const std::vector<FilterNode>& chain,
                                     std::optional<double> volume, std::string* error) {
    SessionPlan plan = previous;
    // The rest of the identity, such as the epoch and the configuration revision, carries over
    // from the copy; the generation alone tells the new session from the last, so generation 1 is
    // followed by 2.
    plan.identity.generation = previous.identity.generation + 1;
    plan.configuration.filterNodes = chain;
    // The blocks are a second form of the same chain and have to be derived again whenever the
    // nodes are replaced, or the two would disagree.
    plan.configuration.blocks = FilterCatalogAdapter::legacyBlocks(chain);
    // Without a reported volume the previous plan's value stays.
    if (volume) plan.configuration.outputVolume = *volume;
    if (!sealConfiguration(plan, error)) return std::nullopt;
    return plan;
}

std::vector<FilterNode> defaultRunnerChain() {
    FilterNode highPass = FilterCatalogAdapter::makeNode(kHighPassType);
    highPass.parameters["frequencyHz"] = kDefaultHighPassHz;
    FilterNode ceiling = FilterCatalogAdapter::makeNode(kPeakCeilingType);
    ceiling.parameters["ceilingDB"] = kDefaultCeilingDB;
    // The order in the list is the chain's order: the ceiling comes last, after the compressor, so
    // that its limit of -1 dB applies to what the other filters put out.
    return {highPass, FilterCatalogAdapter::makeNode(kNoiseGateType), FilterCatalogAdapter::makeNode(kCompressorType),
            ceiling};
}

std::optional<SessionPlan> planSession(const SessionRunnerOptions& o, std::string* error,
                                       std::shared_ptr<app::RunnerLibrary> opened, std::optional<Uuid> running) {
    SessionPlan plan;
    plan.identity.helperEpoch = *platform::Uuid::parse(kHelperEpochText);
    plan.identity.generation = 1;
    plan.identity.configRevision = 1;
    if (o.libraryPath) {
        // A library that is already open is used as it stands, with edits not yet saved to the
        // file; the file is read only when none was passed in.
        if (!opened) opened = app::RunnerLibrary::open(*o.libraryPath, error);
        if (!opened) return std::nullopt;
        // A pipeline that already runs is kept by its id, so neither the name option nor a changed
        // selection can switch it.
        const std::optional<Uuid> id = running ? running : opened->choose(o.pipelineName, error);
        if (!id) return std::nullopt;
        // A local copy that has to outlive `doc`, which points into it.
        const PipelineLibrary library = opened->editor().library();
        const PipelineDocument* doc = nullptr;
        for (const PipelineDocument& d : library.pipelines)
            if (d.id == *id) doc = &d;
        if (doc == nullptr) {
            *error = "The running pipeline is no longer in the library.";
            return std::nullopt;
        }
        plan.library = opened;
        plan.pipelineID = id;
        // Planning again after an edit picks up the moved revision here; a pipeline without a
        // revision counts as 1.
        plan.identity.configRevision = opened->revision(*id).value_or(1);
        try {
            plan.configuration = PipelineCompiler::runtimeConfiguration(*doc, library, PipelineConfiguration{});
        } catch (const PipelineEditError& e) {
            *error = e.localizedDescription();
            return std::nullopt;
        }
        plan.pipelineName = doc->name;
        plan.deviceUID = plan.configuration.inputUID;
        // The UID stands in as the name until the pipeline's first input is found in the library
        // with a name that is not empty.
        plan.deviceName = plan.deviceUID;
        for (const ConfiguredInput& in : library.inputs)
            if (!doc->inputIDs.empty() && in.id == doc->inputIDs.front() && !in.name.empty()) plan.deviceName = in.name;
        // A configuration without an output leaves the identity's output id at its initial value.
        if (plan.configuration.outputID) plan.identity.outputID = *plan.configuration.outputID;
    } else {
        plan.pipelineName = "default chain";
        plan.deviceUID = o.audio.input ? o.audio.input->uid : kDefaultDeviceUID;
        plan.deviceName = o.audio.input ? o.audio.input->name : kDefaultDeviceName;
        plan.identity.outputID = *platform::Uuid::parse(kDefaultOutputID);
        // The output and the device are entered in both the identity and the configuration, which
        // have to name the same ones.
        plan.configuration.outputID = plan.identity.outputID;
        plan.configuration.inputUID = plan.deviceUID;
        plan.configuration.filterNodes = defaultRunnerChain();
        plan.configuration.blocks = FilterCatalogAdapter::legacyBlocks(*plan.configuration.filterNodes);
    }
    plan.identity.sourceUID = plan.deviceUID;
    if (o.absent) {
        // A sourceless microphone: silent output in the source's last measured format.
        plan.configuration.matchSource = false;
        // With no device to measure, the format is made up from the requested rate and channels:
        // two channels become one buffer of two. `inputs` stays empty on this path.
        MeasuredSourceFormat f;
        f.sourceUID = plan.deviceUID;
        f.sampleRate = o.rate;
        f.channelCount = o.channels;
        f.bufferChannels = {static_cast<std::int64_t>(o.channels)};
        f.layoutFingerprint = kSourcelessFingerprint;
        plan.configuration.measuredSourceFormat = f;
    } else if (!o.audio.pipewire) {
        plan.inputs = inputsText(plan.deviceUID, plan.deviceName, o);
    }
    // Sealing comes after both branches and the sourceless changes, so that the digest covers
    // them.
    if (!sealConfiguration(plan, error)) return std::nullopt;
    return plan;
}

std::string levelText(std::optional<double> dbfs) {
    const double db = dbfs ? *dbfs : -INFINITY;
    const std::string number = std::isfinite(db) ? formatDouble(db, 1) : std::string("-inf");
    // Pads on the left to six characters so that the bars line up: "-30.0" gets one space. The
    // size test keeps the unsigned subtraction from wrapping on longer numbers.
    std::string padded = std::string(number.size() < 6 ? 6 - number.size() : 0, ' ') + number;
    const double fraction = std::isfinite(db) ? std::clamp((db - kBarFloorDB) / -kBarFloorDB, 0.0, 1.0) : 0.0;
    // -30 dBFS is half the range and fills 12 of 24 cells. The clamp above keeps `filled` between
    // 0 and 24, so the count of dashes cannot wrap for levels over 0 dBFS.
    const auto filled = static_cast<std::size_t>(std::lround(fraction * kBarWidth));
    return padded + " dBFS [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
}

std::string describeFault(const HelperFailureBody& fault) {
    return fault.message + " (code " + std::to_string(fault.code) + ", stage " + std::to_string(fault.stage) + ")";
}

bool faultSaysSourceMayBeMissing(const HelperFailureBody& fault) {
    constexpr std::int32_t kRunningStage = 8, kDiscontinuityCode = -70002;
    // Both conditions are needed: a fault at another stage says nothing about the source, and the
    // discontinuity code is excluded even at this stage.
    return fault.stage == kRunningStage && fault.code != kDiscontinuityCode;
}

HelperSourceLossStop sourceLossStopBody(const HelperIdentity& identity) {
    HelperSourceLossStop body;
    body.oldObjectID = identity.sourceObjectID;
    body.snapshotSerial = 1;  // the runner's one look at the device list
    // The generation names the session that this stop is meant for, and a retry's plan raises it
    // by one.
    body.runtimeGeneration = identity.generation;
    return body;
}

namespace {

std::string snapshotText(const std::optional<Bytes>& bytes) {
    // An absent snapshot and one that cannot be decoded read differently, and a decoding error
    // ends here so that the rest of the report is still described.
    if (!bytes) return "none";
    try {
        const auto s = decodeRecord<CaptureFailureSnapshot>(*bytes);
        return "code " + std::to_string(s.code) + " at stage " + std::to_string(s.stage) + " after " +
               std::to_string(s.capturedFrames) + " captured frames";
    } catch (const std::exception&) {
        return "present but unreadable";
    }
}

// Worker and transport carry a status only when their stop failed.
std::string stopText(const std::optional<std::int32_t>& status) {
    return status ? "failed with " + std::to_string(*status) : std::string("stopped");
}

// Hardware calls carry a status exactly when they were attempted.
std::string statusText(const std::optional<std::int32_t>& status) {
    return status ? std::to_string(*status) : std::string("not attempted");
}

}  // namespace

std::vector<std::string> describeFinal(const HelperFinalBody& body) {
    std::vector<std::string> lines;
    lines.push_back(body.shutdownConfirmed ? "Shutdown confirmed: the helper stopped everything it started."
                                           : "Shutdown NOT confirmed: the helper could not prove a clean stop.");
    // Absent optional fields mostly get no line, so that a value the helper did not report is not
    // shown as "no"; the failure and teardown lines are the exception and appear in every report.
    if (body.workerWasCreated)
        lines.push_back(std::string("Audio worker created: ") + (*body.workerWasCreated ? "yes" : "no") + ".");
    if (body.sourceAbsent.value_or(false)) lines.push_back("The microphone ran without a source.");
    lines.push_back("First failure: " + snapshotText(body.firstFailure) + ".");
    lines.push_back("Final failure: " + snapshotText(body.finalFailure) + ".");
    if (body.teardown) {
        const HelperTeardownEvidence& t = *body.teardown;
        std::string line = "Teardown: worker " + stopText(t.workerStatus) + ", transport " + stopText(t.transportStatus);
        // The hardware part is added only when the evidence has it. In it a status of 0 is printed
        // as "0", while a missing one means that the call was not attempted.
        if (t.hardware) {
            line += ", device stop " + statusText(t.hardware->stopStatus) + ", IOProc destroy " +
                    statusText(t.hardware->destroyStatus) + ", listener removal " + statusText(t.hardware->listenerStatus);
        }
        lines.push_back(line + ".");
    } else {
        lines.push_back("Teardown: nothing to tear down.");
    }
    if (body.sourceLossAccepted)
        lines.push_back(std::string("Source loss accepted: ") + (*body.sourceLossAccepted ? "yes" : "no") + ".");
    return lines;
}

}  // namespace vl::helper
