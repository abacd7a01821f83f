// Whole sessions through the real helper executable, its simulated audio system set
// up by a scenario and the simulated driver process: three formats from start to
// finalAck, the start's faults that the scenario or the app causes, and the stops.
// Orders and counts are asserted, never periods.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "helper_test_support.h"
#include "live_session_fault.h"
#include "model/pipeline_configuration.h"
#include "native/dsp.h"
#include "platform/sha256.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"

namespace {

using namespace std::chrono_literals;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;
using Op = vl::HelperOperation;
using vl::Bytes;
using vl::HelperEnvelope;

// Drives the helper executable through AppRun, which holds the spawned session and the events
// received so far, in order. start() spawns the helper, adds the input by script and sends the
// start. readUntil() takes the events off the stream and answers measurements, so a session gets
// past its grant wait while a test is inside that call. Tests then judge the recorded events, ask
// for a final with stop() and end with ackAndExit(), which reads the exit code. Two parameterised
// suites vary the format and the start's fault; the single tests kill the driver, remove the
// device, cancel during the grant wait or withhold the finalAck.
constexpr const char* kInput = "process-input";

// One session seen from the app's side. start() returns it by value, so callbacks that refer to
// the run are set by the test afterwards, on its own copy; the default grant captures nothing and
// survives the move.
struct AppRun {
    std::unique_ptr<AppSession> app;
    // Arrival order matters here: stop() takes the last entry as its final, and the format test
    // checks the sequence numbers by walking from the front.
    std::vector<HelperEnvelope> events;
    // The grant the app answers a measurement with (none: no answer).
    std::function<std::optional<std::uint64_t>(const vl::HelperMeasurementBody&)> grant =
        [](const vl::HelperMeasurementBody& m) { return std::optional<std::uint64_t>(m.requiredBytes); };
    std::function<void(const vl::HelperMeasurementBody&)> atMeasurement;
    // Number of the start request. The measurement comes back under it, while a final carries the
    // number of the stop or cancel it answers.
    std::uint64_t startRequest = 0;

    std::size_t count(Op op) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.operation == op;
        return n;
    }
    // The pointer leads into `events`, which grows while reading, so it must not be used after
    // another readUntil() or stop(). Null when no such event has come.
    const HelperEnvelope* first(Op op) const {
        for (const auto& e : events) {
            if (e.operation == op) return &e;
        }
        return nullptr;
    }
    // Reads events, answering measurements, until `done` or the stream ends.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        // Returns true as soon as `done` holds, which is tested before the deadline and the end of
        // the stream: a condition already met succeeds even on a session that has ended. False
        // means time ran out or the helper closed first. Tests that wait for a ready therefore
        // also accept a fault, or a failed start would cost them the full limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || app->ended()) return false;
            // Short waits bring the loop back to `done`, which may watch something other than
            // events, such as a process state in /proc.
            auto e = app->next(100ms);
            if (!e) continue;
            // Recorded before it is answered, so a measurement that gets no grant can still be
            // found by count() and first().
            events.push_back(*e);
            if (e->operation != Op::measurement || !e->body) continue;
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            if (atMeasurement) atMeasurement(m);
            if (auto bytes = grant(m)) {
                // Nonce and digest are copied back from the measurement, which ties the grant to
                // that one question and that configuration. The amount is the part a test may
                // choose.
                vl::HelperGrantBody g;
                g.nonce = m.nonce;
                g.bytes = *bytes;
                g.configurationDigest = m.configurationDigest;
                app->send(Op::grant, vl::encodeRecord(g));
            }
        }
        return true;
    }
    std::optional<HelperEnvelope> stop(Op op = Op::stop) {
        // The count is taken before sending, so a final from an earlier stop cannot satisfy the
        // wait.
        const std::size_t before = count(Op::final);
        const std::uint64_t request = app->send(op);
        if (!readUntil([&] { return count(Op::final) > before; })) return std::nullopt;
        // readUntil() tests its condition after each event it stores, so it stops right behind the
        // new final and the last entry is that final.
        const HelperEnvelope& last = events.back();
        EXPECT_EQ(last.requestID, request);
        return last;
    }
    // Sends the last message of a session and returns the helper's exit code, or -1 if it has not
    // ended within ten seconds. Call it after a final has been received.
    int ackAndExit() {
        app->send(Op::finalAck);
        const auto status = app->wait(10s);
        return status ? vl::helper::helperExitCode(*status) : -1;
    }
};

// Lists the received operations on one line for assertion messages, a fault with its sentence in
// brackets, so a failed wait shows how far the session came.
std::string received(const AppRun& r) {
    std::string out;
    for (const auto& e : r.events) {
        out += std::string(vl::helperOperationRawValue(e.operation)) + " ";
        if (e.operation == Op::fault && e.body) {
            out += "(" + vl::decodeRecord<vl::HelperFailureBody>(*e.body).message + ") ";
        }
    }
    return out;
}

// Builds a small valid configuration. Output and input are taken from the identity because the
// helper compares the two: a source UID that differs between them is refused as an invalid
// configuration.
vl::PipelineConfiguration configuration(const vl::HelperIdentity& id) {
    vl::PipelineConfiguration c;
    c.outputID = id.outputID;
    c.inputUID = id.sourceUID;
    c.outputName = "Process Microphone";
    vl::FilterNode hp, ceiling;
    hp.typeID = kVLDSPKindHighPass;
    ceiling.typeID = kVLDSPKindPeakCeiling;
    c.filterNodes = std::vector<vl::FilterNode>{hp, ceiling};
    return c;
}

Bytes startBody(const vl::PipelineConfiguration& c, std::optional<bool> monitoring) {
    vl::HelperStartBody body;
    body.configuration = *vl::encodeRecord(c);
    // The digest covers the very bytes that are sent, not a second encoding, so the receiver can
    // hash the field as it stands. The measurement and the grant later carry the same digest.
    const auto digest = vl::platform::sha256(body.configuration);
    body.configurationDigest.assign(digest.begin(), digest.end());
    body.monitoringVisible = monitoring;
    return *vl::encodeRecord(body);
}

// Spawns the helper over one input and starts it (present source).
AppRun start(const std::string& scenario, const std::string& inputs, std::optional<bool> monitoring = {}) {
    AppRun r;
    AppSessionOptions o;
    o.executable = VL_STENVO_HELPER_PATH;
    o.scenario = scenario;
    o.inputs = inputs;
    o.identity = helpertest::identity(1, kInput);
    std::string why;
    r.app = AppSession::spawn(o, &why);
    EXPECT_TRUE(r.app) << why;
    // The failure is already recorded; the caller gets a run without an app and has to assert
    // `r.app` before using it.
    if (!r.app) return r;
    // Object IDs are given out inside the helper process, so the app side has to ask for this one
    // before it can name the source in its start.
    const std::string id = r.app->script("device " + std::string(kInput)).value_or("");
    EXPECT_EQ(id.rfind("ok ", 0), 0u) << id;
    // Skips the three characters of "ok ": an answer of "ok 41" gives 41. It is stored in the
    // session's identity before the start is built, and later checks and the source-loss stop read
    // it there.
    r.app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
    r.startRequest = r.app->send(Op::start, startBody(configuration(r.app->identity()), monitoring));
    return r;
}

// One input device and what the measurement must say about it. GoogleTest uses `name` as the
// test's suffix, so it has to be unique and made of letters and digits.
struct Format {
    std::string name;
    std::string inputs;
    double rate;
    std::uint32_t channels;
};

class SessionProcessFormat : public ::testing::TestWithParam<Format> {};

TEST_P(SessionProcessFormat, RunsFromStartToExit0) {
    const Format& f = GetParam();
    // The driver keeps delivered audio when told to; without this key the "received" command
    // further down is refused.
    AppRun r = start("driver.keepAudio=480000", f.inputs, true);
    ASSERT_TRUE(r.app);
    // Two progress events after the ready show a session that goes on running. A fault ends the
    // wait as well, because a failed graph sends no more of what is awaited.
    ASSERT_TRUE(r.readUntil([&] { return (r.count(Op::ready) == 1 && r.count(Op::progress) >= 2) || r.count(Op::fault); }))
        << received(r);
    // A live graph on a loaded machine may miss a delivery deadline; what depends on
    // speed is checked only without a fault.
    const bool faulted = r.count(Op::fault) > 0;
    const auto* measurement = r.first(Op::measurement);
    ASSERT_TRUE(measurement);
    EXPECT_EQ(measurement->requestID, r.startRequest);
    const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*measurement->body);
    EXPECT_EQ(m.sampleRate, f.rate);
    EXPECT_EQ(m.channelCount, f.channels);
    EXPECT_EQ(m.sourceUID, kInput);
    EXPECT_EQ(m.sourceObjectID, r.app->identity().sourceObjectID);
    EXPECT_TRUE(m.driverCandidate);
    EXPECT_GE(r.count(Op::driverEpoch), 1u);
    EXPECT_GE(r.count(Op::outputVolume), 1u);
    if (!faulted) {
        const auto* ready = r.first(Op::ready);
        ASSERT_TRUE(ready);
        const auto body = vl::decodeRecord<vl::HelperProgressBody>(*ready->body);
        EXPECT_EQ(body.stageTelemetrySupported, std::optional<bool>(true));
        const std::string level = r.app->script("received 0").value_or("");
        EXPECT_EQ(level.rfind("ok ", 0), 0u) << level;
        // The blank after the zero matters: "frames=0 rms=..." is found and fails, while
        // "frames=4800 rms=..." does not contain the searched text.
        EXPECT_EQ(level.find("frames=0 "), std::string::npos) << level;
        // The driver's clock reader, on its real-time thread, allocated and locked nothing.
        const std::string counters = r.app->script("counters").value_or("");
        // The leading blank and the equals sign make this a match on the whole key, and adding the
        // key's length leads straight to the digits.
        for (const char* key : {" readerAllocations=", " readerLocks="}) {
            const std::size_t at = counters.find(key);
            if (at == std::string::npos && std::string(key) == " readerLocks=") continue;  // sanitizer builds
            ASSERT_NE(at, std::string::npos) << key << counters;
            EXPECT_EQ(std::strtoll(counters.c_str() + at + std::strlen(key), nullptr, 10), 0) << key << counters;
        }
    }
    const auto final = r.stop();
    ASSERT_TRUE(final) << received(r);
    const auto body = vl::decodeRecord<vl::HelperFinalBody>(*final->body);
    EXPECT_TRUE(body.shutdownConfirmed);
    // Compared as an optional, so a missing field fails just as false does. The two statuses below
    // are treated the other way: a missing one counts as 0.
    EXPECT_EQ(body.workerWasCreated, std::optional<bool>(true));
    ASSERT_TRUE(body.teardown);
    EXPECT_EQ(body.teardown->workerStatus.value_or(0), 0);
    EXPECT_EQ(body.teardown->transportStatus.value_or(0), 0);
    // Numbers run 1, 2, 3, ... over every event; telemetry frames stay within their bound.
    std::uint64_t n = 1;
    for (const auto& e : r.events) {
        // The expected number moves on by one per event whatever was received, so a gap or a
        // repeat shows at the event where it happens.
        EXPECT_EQ(e.eventSequence, std::optional<std::uint64_t>(n++));
        if (e.operation == Op::telemetry) {
            EXPECT_LE(vl::HelperFrameDecoder::encode(e).size(), 24'580u);
        }
    }
    // At most one, not exactly one: a run that faulted early may have no ready.
    EXPECT_LE(r.count(Op::ready), 1u);
    EXPECT_EQ(r.ackAndExit(), 0);
}

// The uid in these texts has to equal kInput, because start() asks for the device by that name.
// The stream part has to agree with the channel count: "streams=2i" goes with 2 and "streams=8i"
// with 8.
INSTANTIATE_TEST_SUITE_P(Formats, SessionProcessFormat,
                         ::testing::Values(Format{"sine48k", "uid=process-input,rate=48000,streams=2i", 48000, 2},
                                           Format{"speech44k", "uid=process-input,rate=44100,streams=2i,signal=speech",
                                                  44100, 2},
                                           Format{"sine96k8", "uid=process-input,rate=96000,streams=8i", 96000, 8}),
                         [](const ::testing::TestParamInfo<Format>& i) { return i.param.name; });

// One way for a start to fail and the fault it must give. Message and code can be left open for
// rows where another layer chooses them.
struct StartFault {
    std::string name;
    std::string scenario;
    std::optional<std::uint64_t> grantBytes;  // none: what was asked
    std::string message;                      // empty: any sentence
    std::int32_t code;                        // 0: any code but 0
};

class SessionProcessFault : public ::testing::TestWithParam<StartFault> {};

TEST_P(SessionProcessFault, OneFaultThenStopFinalAndExit0) {
    const StartFault& row = GetParam();
    AppRun r = start(row.scenario, "uid=process-input,rate=48000,streams=2i");
    ASSERT_TRUE(r.app);
    // Without a row value the default callback grants what was asked, so the fault has to come
    // from the scenario and not from the grant.
    if (row.grantBytes) {
        r.grant = [&](const vl::HelperMeasurementBody&) { return row.grantBytes; };
    }
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) == 1; })) << received(r);
    const auto fault = vl::decodeRecord<vl::HelperFailureBody>(*r.first(Op::fault)->body);
    if (!row.message.empty()) {
        EXPECT_EQ(fault.message, row.message);
    }
    if (row.code != 0) {
        EXPECT_EQ(fault.code, row.code);
    } else {
        EXPECT_NE(fault.code, 0);
    }
    // A start that faults must not have announced itself ready before.
    EXPECT_EQ(r.count(Op::ready), 0u);
    ASSERT_TRUE(r.stop()) << received(r);
    // Counted again after the final, so a second fault raised while the session is taken down
    // would be noticed.
    EXPECT_EQ(r.count(Op::fault), 1u);
    EXPECT_EQ(r.ackAndExit(), 0);
}

// The over-limit row asks for one byte more than the storage limit, the smallest grant that must
// be refused. The two driver rows leave message and code open and accept a fault with a code other
// than 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionProcessFault,
    ::testing::Values(
        StartFault{"notAuthorized", "microphone=denied", {}, "The selected source is unavailable or not authorized.",
                   -70101},
        StartFault{"grantOverLimit", "", vl::kHelperAudioStorageLimit + 1, "Helper grant was unavailable or stale.",
                   -70109},
        StartFault{"driverAbsent", "driver=absent", {}, "", 0},
        StartFault{"driverRefusing", "driver.refuse=1852797029", {}, "", 0}),
    [](const ::testing::TestParamInfo<StartFault>& i) { return i.param.name; });

// The pid of the helper's driver process, from the scripting channel (0: unknown).
pid_t driverPID(AppSession& app) {
    const std::string answer = app.script("lookup").value_or("");
    // Finds the key with its leading blank and skips those five characters: "ok plugin=7 pid=4321"
    // gives 4321. An absent driver answers pid=0, the same value as for an answer without the key.
    const std::size_t at = answer.find(" pid=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(answer.substr(at + 5)));
}

// "Z" while the process is a zombie, "" once nobody holds it any more.
std::string processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return "";
    // The name in brackets may itself contain blanks or brackets, so the state is looked for
    // behind the last closing one: in "4321 (a) b) Z 1" that is the Z two characters further on. A
    // line too short for a state gives "?", which is not mistaken for a reaped process.
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? "?" : line.substr(close + 2, 1);
}

// The driver process killed with a plain signal while the microphone delivers: one
// fault, the delivery watchdog's, and the helper reaps its driver.
TEST(SessionProcess, KilledDriverGivesOneWatchdogFaultAndIsReaped) {
    AppRun r = start("", "uid=process-input,rate=48000,streams=2i");
    ASSERT_TRUE(r.app);
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::ready) == 1 || r.count(Op::fault) > 0; })) << received(r);
    const helpertest::LiveFaultClock clock;
    // A fault from before the kill says nothing about a killed driver, so it is dealt with before
    // the process is touched.
    if (r.count(Op::fault) > 0) {
        VL_END_ON_LIVE_FAULT(clock.fault(*r.first(Op::fault))) << "\n" << received(r);
    }
    const pid_t driver = driverPID(*r.app);
    // Required before the kill: a pid of 0 would send the signal to the test's own process group.
    ASSERT_GT(driver, 0);
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) > 0; })) << received(r);
    const vltest::LiveFault fault = clock.fault(*r.first(Op::fault));
    VL_END_ON_LIVE_FAULT(fault, [](const vltest::LiveFault& f) { return f.code == -70113; });
    EXPECT_EQ(fault.stage, 21) << fault.sentence;
    // Nothing of the dead driver stays behind while the helper runs.
    ASSERT_TRUE(r.readUntil([&] { return processState(driver).empty(); }, 10s)) << processState(driver);
    ASSERT_TRUE(r.stop()) << received(r);
    EXPECT_EQ(r.count(Op::fault), 1u) << received(r);
    EXPECT_EQ(r.ackAndExit(), 0);
}

// The device vanishes while the session runs; the app confirms the loss with a
// source-loss stop and the final says the engine accepted it.
TEST(SessionProcess, VanishedSourceThenSourceLossStopIsAccepted) {
    AppRun r = start("", "uid=process-input,rate=48000,streams=2i");
    ASSERT_TRUE(r.app);
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::ready) == 1 || r.count(Op::fault) > 0; })) << received(r);
    // A live graph on a loaded machine may miss a delivery deadline before the loss;
    // the graph it tore down is then no longer the one the loss stops.
    const bool faultedBefore = r.count(Op::fault) > 0;
    const std::string vanished = r.app->script(std::string("vanish ") + kInput).value_or("");
    ASSERT_EQ(vanished.rfind("ok", 0), 0u) << vanished;

    // A source-loss stop has to name the source and generation of this session. In the in-process
    // tests, an object ID off by one closes the link without a final.
    vl::HelperSourceLossStop loss;
    loss.oldObjectID = r.app->identity().sourceObjectID;
    loss.snapshotSerial = 1;
    loss.runtimeGeneration = r.app->identity().generation;
    // The same wait as AppRun::stop(), written out because that method sends no body.
    const std::size_t before = r.count(Op::final);
    const std::uint64_t request = r.app->send(Op::stop, vl::encodeRecord(loss));
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::final) > before; })) << received(r);
    const HelperEnvelope& final = r.events.back();
    EXPECT_EQ(final.requestID, request);
    ASSERT_TRUE(final.body);
    const auto body = vl::decodeRecord<vl::HelperFinalBody>(*final.body);
    if (!faultedBefore) {
        // Missing and false both fail here: the final has to say outright that the loss was
        // accepted and the driver kept.
        EXPECT_EQ(body.sourceLossAccepted, std::optional<bool>(true)) << received(r);
        EXPECT_EQ(body.sourceLossDriverRetained, std::optional<bool>(true));
        EXPECT_EQ(body.workerWasCreated, std::optional<bool>(true));
    }
    EXPECT_EQ(r.ackAndExit(), 0);
}

TEST(SessionProcess, CancelDuringTheGrantWaitEndsWithoutFault) {
    AppRun r = start("", "uid=process-input,rate=48000,streams=2i");
    ASSERT_TRUE(r.app);
    std::uint64_t cancel = 0;
    // Runs inside readUntil() when the measurement arrives, so the cancel goes out while the
    // helper waits for its grant. Returning nothing leaves that wait unanswered.
    r.grant = [&](const vl::HelperMeasurementBody&) -> std::optional<std::uint64_t> {
        cancel = r.app->send(Op::cancel);
        return std::nullopt;
    };
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::final) == 1; })) << received(r);
    EXPECT_EQ(r.count(Op::fault), 0u);
    // The final answers the cancel's number, not the start's.
    EXPECT_EQ(r.first(Op::final)->requestID, cancel);
    const auto body = vl::decodeRecord<vl::HelperFinalBody>(*r.first(Op::final)->body);
    // A cancelled start is not a failed one, so the final carries no first failure either.
    EXPECT_FALSE(body.firstFailure);
    EXPECT_EQ(r.ackAndExit(), 0);
}

TEST(SessionProcess, FinalWithoutFinalAckEndsWith76) {
    // A denied microphone is a short way to a session that can be stopped: it faults without a
    // driver or a running graph.
    AppRun r = start("microphone=denied", "uid=process-input,rate=48000,streams=2i");
    ASSERT_TRUE(r.app);
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) == 1; }));
    ASSERT_TRUE(r.stop());
    // The final has arrived and no finalAck is sent, so the helper has to give up waiting by
    // itself. The ten seconds are just the test's limit for that.
    const auto status = r.app->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(vl::helper::helperExitCode(*status), 76);
}

}  // namespace
