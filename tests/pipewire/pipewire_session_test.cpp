// Whole sessions through the real helper on a private PipeWire: a tone source is the
// microphone, the helper's chain processes it, and the PipeWire driver publishes the
// result as a source another client records. The helper and its driver meet faults
// as on the simulated system: the driver killed, the helper killed, the source removed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_session.h"
#include "app/session_runner.h"
#include "model/filter_catalog.h"
#include "model/pipeline_configuration.h"
#include "native/driver_bridge.h"
#include "platform/audio_system.h"
#include "platform/sha256.h"
#include "platform/uuid.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"
#include "tests/helper/live_session_fault.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/pw_recorder.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/tone_source.h"

namespace {

using namespace std::chrono_literals;
using vl::Bytes;
using vl::HelperEnvelope;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;
using Op = vl::HelperOperation;

constexpr const char* kTone = "vl-test-tone";
constexpr const char* kOutputID = "5E1D2C3B-4A59-4687-9A0B-1C2D3E4F5A6B";
constexpr float kToneAmplitude = 0.5f;
constexpr std::int32_t kGainType = 1, kHighPassType = 2, kPeakCeilingType = 5, kCompressorType = 8,
                       kNoiseGateType = 9;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool nodeListed(const vltest::PrivatePipeWire& pw, const std::string& name) {
    const auto [status, nodes] = pw.runTool("pw-cli", {"ls", "Node"});
    return status == 0 && nodes.find("node.name = \"" + name + "\"") != std::string::npos;
}

// The virtual microphone's node name: the output's UID.
std::string microphoneNode() {
    char uid[128] = {};
    vl_output_copy_uid(kOutputID, uid, sizeof uid);
    return uid;
}

// The helper's driver process: its child running the PipeWire driver program (0: none).
pid_t driverOf(pid_t helper) {
    pid_t found = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const std::size_t open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            const std::string comm = line.substr(open + 1, close - open - 1);
            int ppid = 0;
            char state = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == helper &&
                comm.rfind("vl_pw_driver", 0) == 0)
                found = pid;
        }
        ::closedir(d);
    }
    return found;
}

// CPU seconds a process has used (user and system), or -1.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Shared regions and rendezvous directories of this product on the machine.
std::size_t productResidue() {
    std::size_t n = 0;
    for (const char* dir : {"/dev/shm", "/tmp"}) {
        if (DIR* d = ::opendir(dir)) {
            while (const dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("vl-", 0) == 0;
            ::closedir(d);
        }
    }
    return n;
}

std::vector<vl::FilterNode> gainOnlyChain(double gainDB) {
    vl::FilterNode gain = vl::FilterCatalogAdapter::makeNode(kGainType);
    gain.parameters["gainDB"] = gainDB;
    return {gain};
}

// The runner's default chain: high-pass, noise gate, compressor, peak ceiling.
std::vector<vl::FilterNode> defaultChain() {
    return {vl::FilterCatalogAdapter::makeNode(kHighPassType), vl::FilterCatalogAdapter::makeNode(kNoiseGateType),
            vl::FilterCatalogAdapter::makeNode(kCompressorType), vl::FilterCatalogAdapter::makeNode(kPeakCeilingType)};
}

// The log of the helper and its driver: standard error, which they inherit at the spawn,
// goes to a file while the helper is started; the capture and the driver write what
// they received, delivered, dropped and missed there when their streams end.
class HelperLog {
public:
    explicit HelperLog(std::string path) : path_(std::move(path)) {}
    // Call around the spawn: the child inherits the file as its standard error.
    void divert() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
    int saved_ = -1;
};

// The number before `key` (or after it, `after`) in the first line of `log` holding
// `prefix`; nullopt when there is none.
std::optional<unsigned long long> logFigure(const std::string& log, const std::string& prefix, const std::string& key,
                                            bool after = false) {
    const std::size_t line = log.find(prefix);
    if (line == std::string::npos) return std::nullopt;
    const std::string text = log.substr(line, log.find('\n', line) - line);
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t from = after ? at + key.size() + 1 : at;
    if (!after) {
        if (from < 2) return std::nullopt;
        from -= 2;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
    }
    if (from >= text.size() || !std::isdigit(static_cast<unsigned char>(text[from]))) return std::nullopt;
    return std::stoull(text.substr(from));
}

// The graph positions after "gaps at " in the first line of `log` holding `prefix`.
std::vector<std::uint64_t> logGaps(const std::string& log, const std::string& prefix) {
    std::vector<std::uint64_t> at;
    const std::size_t line = log.find(prefix);
    if (line == std::string::npos) return at;
    const std::string text = log.substr(line, log.find('\n', line) - line);
    const std::size_t from = text.find("gaps at ");
    if (from == std::string::npos) return at;
    std::istringstream in(text.substr(from + 8));
    for (std::uint64_t p; in >> p;) at.push_back(p);
    return at;
}

// Where the frames between the tone source and the recording went: what each PipeWire
// client missed of the graph's cycles (the graph's own missed deadlines, with the
// positions where), and what our capture and driver lost on the way (ours).
struct FrameLedger {
    vltest::GraphMisses tone, recorder;
    std::optional<unsigned long long> captureDropped, captureFilled, captureGraphMissed, captureGaps, driverUnderruns,
        driverResyncs, driverNoBuffer, driverGraphMissed, driverGaps;
    std::vector<std::uint64_t> captureAt, driverAt;

    static FrameLedger of(const vltest::ToneSource& tone, const vltest::PwRecorder* recorder, const std::string& log) {
        FrameLedger l;
        l.tone = tone.graphMisses();
        if (recorder != nullptr) l.recorder = recorder->graphMisses();
        const std::string capture = "vl-capture: stream ended", driver = "vl_pw_driver: source node";
        l.captureDropped = logFigure(log, capture, "dropped");
        l.captureGraphMissed = logFigure(log, capture, "the graph ran", true);
        l.captureFilled = logFigure(log, capture, "frames of silence");
        l.captureGaps = logFigure(log, capture, "gaps without");
        l.captureAt = logGaps(log, capture);
        l.driverUnderruns = logFigure(log, driver, "underrun frames");
        l.driverResyncs = logFigure(log, driver, "resyncs");
        l.driverNoBuffer = logFigure(log, driver, "calls without a buffer");
        l.driverGraphMissed = logFigure(log, driver, "the graph ran", true);
        l.driverGaps = logFigure(log, driver, "gaps without");
        l.driverAt = logGaps(log, driver);
        return l;
    }
    // Frames our capture, driver or recorder lost (silence the capture filled beyond the
    // cycles the graph ran without it covers frames it lost itself); a figure missing
    // from the log is a loss nobody can rule out.
    bool oursLost() const {
        for (const auto& f : {captureDropped, driverUnderruns, driverResyncs, driverNoBuffer})
            if (!f || *f != 0) return true;
        if (!captureFilled || !captureGraphMissed || *captureFilled > *captureGraphMissed) return true;
        return recorder.callsWithoutBuffer != 0;
    }
    // Gaps that can reach recorded graph positions [from, to): the source's and the
    // capture's up to `ahead` positions before them (the way through the helper), the
    // driver's and the recorder's within them. A client with more gaps than it kept
    // counts them all.
    std::uint64_t graphGapsIn(std::uint64_t from, std::uint64_t to, std::uint64_t ahead) const {
        auto within = [](const std::vector<std::uint64_t>& at, std::uint64_t total, std::uint64_t lo, std::uint64_t hi) {
            if (total > at.size()) return total;
            std::uint64_t n = 0;
            for (std::uint64_t p : at) n += p >= lo && p < hi;
            return n;
        };
        const std::uint64_t early = from > ahead ? from - ahead : 0;
        return within(tone.at, tone.gaps, early, to) + within(captureAt, captureGaps.value_or(0), early, to) +
               within(driverAt, driverGaps.value_or(0), from, to) + within(recorder.at, recorder.gaps, from, to);
    }
    std::uint64_t allGraphGaps() const {
        return tone.gaps + captureGaps.value_or(0) + driverGaps.value_or(0) + recorder.gaps;
    }
    std::string describe() const {
        auto n = [](const std::optional<unsigned long long>& f) { return f ? std::to_string(*f) : std::string("?"); };
        auto at = [](const std::vector<std::uint64_t>& v) {
            std::string s;
            for (std::uint64_t p : v) s += " " + std::to_string(p);
            return v.empty() ? std::string() : " (at" + s + ")";
        };
        return "the graph ran without: the tone source " + std::to_string(tone.frames) + " frames in " +
               std::to_string(tone.gaps) + " gaps" + at(tone.at) + ", the capture " + n(captureGraphMissed) + " in " +
               n(captureGaps) + at(captureAt) + ", the driver's node " + n(driverGraphMissed) + " in " + n(driverGaps) +
               at(driverAt) + ", the recorder " + std::to_string(recorder.frames) + " in " +
               std::to_string(recorder.gaps) + at(recorder.at) + "; lost by ours: capture " + n(captureDropped) +
               " frames dropped, " + n(captureFilled) + " filled, driver " + n(driverUnderruns) + " underrun frames, " + n(driverResyncs) +
               " resyncs, " + n(driverNoBuffer) + " calls without a buffer; recorder " +
               std::to_string(recorder.callsWithoutBuffer) + " calls without a buffer";
    }
};

// One helper session driven as the app drives it.
struct HelperRun {
    std::unique_ptr<AppSession> app;
    std::vector<HelperEnvelope> events;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    helpertest::LiveFaultClock clock;

    std::size_t count(Op op) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.operation == op;
        return n;
    }
    std::optional<vltest::LiveFault> fault() const { return helpertest::firstFault(events, clock); }
    // Reads events, granting measurements, until `done` or the stream ends.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || app->ended()) return false;
            auto e = app->next(50ms);
            if (!e) continue;
            events.push_back(*e);
            arrivals.push_back(std::chrono::steady_clock::now());
            clock.saw(*e);
            if (e->operation != Op::measurement || !e->body) continue;
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            vl::HelperGrantBody g;
            g.nonce = m.nonce;
            g.bytes = m.requiredBytes;
            g.configurationDigest = m.configurationDigest;
            app->send(Op::grant, vl::encodeRecord(g));
            clock.granted();
        }
        return true;
    }
    // Reads events for `span`, whatever comes.
    void readFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        readUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
    }
    std::optional<HelperEnvelope> stop(std::optional<Bytes> body = std::nullopt) {
        const std::size_t before = count(Op::final);
        const std::uint64_t request = app->send(Op::stop, std::move(body));
        if (!readUntil([&] { return count(Op::final) > before; })) return std::nullopt;
        EXPECT_EQ(events.back().requestID, request);
        return events.back();
    }
    int ackAndExit() {
        app->send(Op::finalAck);
        const auto status = app->wait(10s);
        return status ? vl::helper::helperExitCode(*status) : -1;
    }
    std::string received() const {
        std::string out;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const HelperEnvelope& e = events[i];
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - started).count();
            out += std::string(vl::helperOperationRawValue(e.operation)) + "@" + std::to_string(ms) + "ms ";
            if (e.operation == Op::fault && e.body) out += "(" + vl::decodeRecord<vl::HelperFailureBody>(*e.body).message + ") ";
        }
        return out;
    }
};

class PipeWireSession : public ::testing::Test {
protected:
    void SetUp() override {
        VL_START_PRIVATE_PIPEWIRE(pw_);
        // The helper this test starts chooses PipeWire; this process keeps the audio
        // system it chose when it loaded.
        ::setenv(vl::platform::kAudioSystemEnvironment, "pipewire", 1);
    }
    void TearDown() override { ::unsetenv(vl::platform::kAudioSystemEnvironment); }

    // Starts the helper on the tone source with `chain`; the session is ready (or faulted) on return.
    // `log`, when given, takes the helper's (and its driver's) standard error.
    HelperRun start(const vltest::ToneSource& tone, std::vector<vl::FilterNode> chain, HelperLog* log = nullptr) {
        HelperRun r;
        AppSessionOptions o;
        o.executable = VL_STENVO_HELPER_PATH;
        o.scriptChannel = false;
        o.identity.outputID = *vl::platform::Uuid::parse(kOutputID);
        o.identity.sourceUID = kTone;
        o.identity.sourceObjectID = static_cast<std::uint32_t>(tone.serial());
        o.identity.generation = 1;
        o.identity.configRevision = 1;
        o.identity.helperEpoch = *vl::platform::Uuid::parse("1C9E4A7B-3F2D-4B8E-A6C5-7E9F0D1B2A3C");
        std::string why;
        if (log != nullptr) log->divert();
        r.app = AppSession::spawn(o, &why);
        if (log != nullptr) log->restore();
        EXPECT_TRUE(r.app) << why;
        if (!r.app) return r;
        vl::PipelineConfiguration c;
        c.outputID = o.identity.outputID;
        c.inputUID = kTone;
        c.outputName = "Velmora Test Mic";
        c.filterNodes = std::move(chain);
        c.blocks = vl::FilterCatalogAdapter::legacyBlocks(*c.filterNodes);
        vl::HelperStartBody body;
        body.configuration = *vl::encodeRecord(c);
        const auto digest = vl::platform::sha256(body.configuration);
        body.configurationDigest.assign(digest.begin(), digest.end());
        r.app->send(Op::start, *vl::encodeRecord(body));
        EXPECT_TRUE(r.readUntil([&] { return r.count(Op::ready) == 1 || r.count(Op::fault) > 0; })) << r.received();
        return r;
    }

    std::unique_ptr<vltest::PrivatePipeWire> pw_;
};

struct ToneCase {
    const char* name;
    std::uint32_t graphRate;
    bool gainOnly;
};

class PipeWireSessionTone : public PipeWireSession, public ::testing::WithParamInterface<ToneCase> {};

// The tone, captured, processed and published, reaches another client's recording at
// its level and frequency without a discontinuity for 10 s; a level marker in the
// source measures the delay from the source to that recording.
// Every PipeWire client counts the graph's cycles it was not run in (with the graph
// positions), and the capture and the driver what they dropped: glitches in the
// recording that gaps of the graph within reach of the recorded window explain (one
// glitch per gap at most), or a missed-deadline fault of the helper beside a counted gap,
// skip the test as the live graph's missed deadline; frames lost by the capture, the
// driver or the recorder, or a glitch or missed deadline no gap explains, fail it with
// the ledger.
TEST_P(PipeWireSessionTone, ARecordingOfTheVirtualMicrophoneHearsTheProcessedTone) {
    const ToneCase& tc = GetParam();
    if (tc.graphRate != 48000) {
        ASSERT_EQ(pw_->setSetting("clock.force-rate", std::to_string(tc.graphRate)), "");
    }
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone", .amplitude = kToneAmplitude,
                             .rate = tc.graphRate});
    ASSERT_TRUE(tone.ok()) << tone.error();
    constexpr double kGainDB = -6.0;
    HelperLog log(pw_->dir() + "/helper.log");
    // However the test ends, what the helper and its driver said is shown.
    struct ShowLog {
        const HelperLog& log;
        ~ShowLog() { std::fputs(log.text().c_str(), stderr); }
    } show{log};
    HelperRun r = start(tone, tc.gainOnly ? gainOnlyChain(kGainDB) : defaultChain(), &log);
    ASSERT_TRUE(r.app);
    std::unique_ptr<vltest::PwRecorder> recording;
    // A missed deadline of the helper, or a break in its capture timeline (a stall of the
    // graph too long to fill), skips only beside a gap of the graph its clients counted
    // (the session is ended first, so the capture and the driver say theirs).
    auto graphExplains = [&](const vltest::LiveFault& f) {
        constexpr std::int32_t kCaptureDiscontinuity = -70002;
        if (!vltest::isMissedDeadline(f) && f.code != kCaptureDiscontinuity) return false;
        r.stop();
        r.ackAndExit();
        const FrameLedger ledger = FrameLedger::of(tone, recording.get(), log.text());
        std::printf("[ figures ] %s: %s\n", tc.name, ledger.describe().c_str());
        return ledger.allGraphGaps() > 0 && !ledger.oursLost();
    };
    auto endOnFault = [&]() -> std::optional<std::string> {
        const std::optional<vltest::LiveFault> f = r.fault();
        if (!f) return std::nullopt;
        return vltest::describeLiveFault(*f);
    };
    if (const auto f = endOnFault()) {
        if (graphExplains(*r.fault())) GTEST_SKIP() << "the live graph missed a real-time deadline: " << *f;
        FAIL() << "the live graph faulted: " << *f << "\n" << r.received();
    }
    const std::string mic = microphoneNode();
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, mic); })) << "the virtual microphone " << mic << " never appeared";

    recording = std::make_unique<vltest::PwRecorder>(
        vltest::PwRecorder::Options{.target = mic, .channels = 2, .rate = tc.graphRate, .seconds = 14});
    vltest::PwRecorder& recorder = *recording;
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    ASSERT_TRUE(waitFor([&] { return recorder.streaming(); })) << "the recording never started";
    r.readFor(1s);  // the chain settles (compressor, gate)
    const pid_t driver = driverOf(r.app->pid());
    const double helperCPU0 = cpuSeconds(r.app->pid()), driverCPU0 = cpuSeconds(driver);
    const std::uint64_t from = recorder.frames();
    r.readFor(10s);
    const std::uint64_t to = recorder.frames();
    const double helperCPU = (cpuSeconds(r.app->pid()) - helperCPU0) / 10.0;
    const double driverCPU = (cpuSeconds(driver) - driverCPU0) / 10.0;
    tone.markAmplitude(kToneAmplitude / 2);
    r.readFor(1500ms);
    recorder.stop();
    if (const auto f = endOnFault()) {
        if (graphExplains(*r.fault())) GTEST_SKIP() << "the live graph missed a real-time deadline: " << *f;
        FAIL() << "the live graph faulted: " << *f << "\n" << r.received();
    }

    const double rate = tc.graphRate;
    std::size_t discontinuities = 0, glitches = 0;
    for (std::uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> all = recorder.channel(c);
        ASSERT_GE(all.size(), to);
        const std::vector<float> x(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
        ASSERT_GE(x.size(), static_cast<std::size_t>(9.5 * rate)) << "the recording fell short";
        // Measured against the level the chain gives at the tone's start, for the
        // default chain whose compressor and ceiling set its own level.
        const double expectedRMS =
            tc.gainOnly ? kToneAmplitude * std::pow(10.0, kGainDB / 20.0) / std::numbers::sqrt2 : 0;
        const vltest::ToneFigures f = vltest::measureTone(x, rate, 440.0, std::sqrt(2.0) * (expectedRMS > 0 ? expectedRMS : 0.5));
        // A sample next to a zero crossing may lie below the onset; silence is longer.
        EXPECT_LE(f.first, 1u) << "the recording held silence";
        discontinuities += f.discontinuities;
        glitches = std::max(glitches, f.glitches);
        if (f.discontinuities == 0) {
            EXPECT_NEAR(f.frequency, 440.0, 0.5);
        }
        if (tc.gainOnly) {
            EXPECT_NEAR(20 * std::log10(f.rms / expectedRMS), 0.0, 0.2) << "rms " << f.rms;
        } else {
            EXPECT_GT(f.rms, 0.05);
        }
        if (c == 0) {
            std::printf("[ figures ] %s: rms %.4f (%.2f dBFS), %.3f Hz, %zu discontinuities (%zu glitches) in %.1f s; CPU "
                        "helper %.1f %%, driver %.1f %% of a core\n",
                        tc.name, f.rms, 20 * std::log10(f.rms), f.frequency, f.discontinuities, f.glitches,
                        static_cast<double>(x.size()) / rate, 100 * helperCPU, 100 * driverCPU);
            // The marker: the first period after `to` whose peak falls below halfway.
            double before = 0;
            for (std::size_t i = to - static_cast<std::size_t>(rate / 10); i < to; ++i) before = std::max(before, double(std::fabs(all[i])));
            std::size_t crossing = 0;
            std::size_t lastUp = 0;
            double peak = 0;
            for (std::size_t i = to; i + 1 < all.size() && crossing == 0; ++i) {
                peak = std::max(peak, double(std::fabs(all[i])));
                if (all[i] < 0 && all[i + 1] >= 0) {
                    if (lastUp != 0 && peak < 0.75 * before) crossing = lastUp;
                    lastUp = i;
                    peak = 0;
                }
            }
            ASSERT_NE(crossing, 0u) << "the level marker never reached the recording";
            ASSERT_NE(tone.markHostTime(), 0u);
            const double frac = all[crossing] / (all[crossing] - all[crossing + 1]);
            const double heard = static_cast<double>(recorder.hostTimeOf(crossing)) + frac * 1e9 / rate;
            std::printf("[ figures ] %s: delay from the source to the recording %.1f ms\n", tc.name,
                        (heard - static_cast<double>(tone.markHostTime())) / 1e6);
        }
    }
    ASSERT_TRUE(r.stop()) << r.received();
    EXPECT_EQ(r.ackAndExit(), 0);
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, mic); })) << "the virtual microphone outlived its session";

    // The capture and the driver wrote their counts as their streams ended.
    const std::string text = log.text();
    const FrameLedger ledger = FrameLedger::of(tone, &recorder, text);
    std::printf("[ figures ] %s: %s\n", tc.name, ledger.describe().c_str());
    ASSERT_FALSE(ledger.oursLost()) << "frames lost by the capture, the driver or the recorder: " << ledger.describe();
    if (discontinuities == 0) return;
    // The recorded window in graph positions; what happens upstream reaches it within
    // half a second (the source-to-recording delay is below 0.1 s).
    const std::uint64_t gaps = ledger.graphGapsIn(recorder.positionOf(from), recorder.positionOf(to),
                                                  static_cast<std::uint64_t>(rate / 2));
    std::printf("[ figures ] %s: recorded graph positions %llu to %llu, %llu gaps of the graph there\n", tc.name,
                static_cast<unsigned long long>(recorder.positionOf(from)),
                static_cast<unsigned long long>(recorder.positionOf(to)), static_cast<unsigned long long>(gaps));
    // A gap makes at most one glitch in a channel.
    if (gaps > 0 && glitches <= gaps)
        GTEST_SKIP() << "the live graph missed real-time deadlines: " << glitches << " glitches beside " << gaps
                     << " gaps of the graph; " << ledger.describe();
    FAIL() << glitches << " glitches (" << discontinuities << " discontinuities in both channels) that no missed cycle "
           << "explains; " << ledger.describe();
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeWireSessionTone,
                         ::testing::Values(ToneCase{"gain48k", 48000, true}, ToneCase{"default48k", 48000, false},
                                           ToneCase{"gain44k1", 44100, true}, ToneCase{"default44k1", 44100, false}),
                         [](const ::testing::TestParamInfo<ToneCase>& i) { return i.param.name; });

// The driver program killed mid-session: the helper's delivery watchdog faults at
// stage 21, as on the simulated system, and the dead driver's node goes with it.
TEST_F(PipeWireSession, TheDriverKilledIsTheDeliveryWatchdogsFault) {
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    HelperRun r = start(tone, gainOnlyChain(0));
    ASSERT_TRUE(r.app);
    VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
    const pid_t driver = driverOf(r.app->pid());
    ASSERT_GT(driver, 0) << "the helper has no PipeWire driver process";
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, microphoneNode()); }));
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) > 0; })) << r.received();
    const std::optional<vltest::LiveFault> fault = r.fault();
    VL_END_ON_LIVE_FAULT(fault, [](const vltest::LiveFault& f) { return f.code == -70113; }) << "\n" << r.received();
    EXPECT_EQ(fault->stage, 21) << fault->sentence;
    EXPECT_TRUE(waitFor([&] { return processEnded(driver); }, 10s));
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, microphoneNode()); })) << "the dead driver's node stayed";
    ASSERT_TRUE(r.stop()) << r.received();
    EXPECT_EQ(r.count(Op::fault), 1u) << r.received();
    EXPECT_EQ(r.ackAndExit(), 0);
}

// The helper killed mid-session: its driver removes its node and exits.
TEST_F(PipeWireSession, TheHelperKilledTakesItsDriverAndNodeWithIt) {
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    HelperRun r = start(tone, gainOnlyChain(0));
    ASSERT_TRUE(r.app);
    VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
    const pid_t driver = driverOf(r.app->pid());
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, microphoneNode()); }));
    r.app->signal(SIGKILL);
    ASSERT_TRUE(r.app->wait(10s));
    EXPECT_TRUE(waitFor([&] { return processEnded(driver); }, 10s)) << "the driver outlived its helper";
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, microphoneNode()); })) << "the dead helper's node stayed";
}

// The tone source removed mid-session is the source's loss: a fault that says the source
// may be missing, a stop with the source-loss body the app sends, a final that accepts
// it, and nothing of the session left behind.
TEST_F(PipeWireSession, TheSourceRemovedIsASourceLossAndLeavesNothingBehind) {
    const std::size_t residueBefore = productResidue();
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    HelperRun r = start(tone, gainOnlyChain(0));
    ASSERT_TRUE(r.app);
    VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, microphoneNode()); }));
    tone.remove();
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) > 0; })) << r.received();
    const HelperEnvelope* faultEvent = nullptr;
    for (const auto& e : r.events)
        if (e.operation == Op::fault && faultEvent == nullptr) faultEvent = &e;
    const auto body = vl::decodeRecord<vl::HelperFailureBody>(*faultEvent->body);
    ASSERT_TRUE(vl::helper::faultSaysSourceMayBeMissing(body))
        << "the fault does not say the source may be missing: " << body.message << " (code " << body.code << ", stage "
        << body.stage << ")";
    const auto final = r.stop(vl::encodeRecord(vl::helper::sourceLossStopBody(r.app->identity())));
    ASSERT_TRUE(final && final->body) << r.received();
    const auto finalBody = vl::decodeRecord<vl::HelperFinalBody>(*final->body);
    EXPECT_EQ(finalBody.sourceLossAccepted, std::optional<bool>(true)) << r.received();
    EXPECT_EQ(r.ackAndExit(), 0);
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, microphoneNode()); })) << "the microphone's node stayed";
    EXPECT_TRUE(waitFor([&] { return productResidue() == residueBefore; })) << "a region or rendezvous directory stayed";
}

// The PipeWire daemon dying mid-session takes every device with it: the helper faults
// as its source changed (-70101: the device is gone), a stop ends the session with its
// final, the driver program exits and nothing of the session is left behind.
TEST_F(PipeWireSession, ThePipeWireDaemonDyingEndsTheSessionAndLeavesNothingBehind) {
    const std::size_t residueBefore = productResidue();
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    HelperRun r = start(tone, gainOnlyChain(0));
    ASSERT_TRUE(r.app);
    VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
    const pid_t driver = driverOf(r.app->pid());
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, microphoneNode()); }));
    ASSERT_TRUE(pw_->killDaemon("pipewire"));
    ASSERT_TRUE(r.readUntil([&] { return r.count(Op::fault) > 0; })) << "no fault after PipeWire died: " << r.received();
    const std::optional<vltest::LiveFault> fault = r.fault();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->code, -70101) << vltest::describeLiveFault(*fault);
    const auto final = r.stop();
    ASSERT_TRUE(final) << r.received();
    EXPECT_EQ(r.ackAndExit(), 0);
    EXPECT_TRUE(waitFor([&] { return processEnded(driver); }, 10s)) << "the driver outlived PipeWire and its helper";
    EXPECT_TRUE(waitFor([&] { return productResidue() == residueBefore; })) << "a region or rendezvous directory stayed";
}

// Another program records the virtual microphone while sessions start and stop under
// it: it keeps recording, without an error, and ends cleanly.
TEST_F(PipeWireSession, AProgramRecordingTheMicrophoneOutlivesSessionsStartingAndStopping) {
    vltest::ToneSource tone({.name = kTone, .description = "Test Tone"});
    ASSERT_TRUE(tone.ok()) << tone.error();
    const std::string wav = pw_->dir() + "/mic.wav";
    const std::string log = pw_->dir() + "/pw-record.log";
    // Ended and reaped however the test ends.
    struct Child {
        pid_t pid = -1;
        ~Child() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } child;
    const pid_t recorder = child.pid = ::fork();
    ASSERT_GE(recorder, 0);
    if (recorder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (std::FILE* f = std::freopen(log.c_str(), "w", stderr); f == nullptr) ::_exit(126);
        const std::string target = microphoneNode();
        ::execlp("pw-record", "pw-record", "--target", target.c_str(), wav.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        HelperRun r = start(tone, gainOnlyChain(0));
        ASSERT_TRUE(r.app);
        VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
        r.readFor(1500ms);
        VL_END_ON_LIVE_FAULT(r.fault()) << "\n" << r.received();
        ASSERT_TRUE(r.stop()) << r.received();
        EXPECT_EQ(r.ackAndExit(), 0);
        EXPECT_FALSE(processEnded(recorder)) << "the recording program ended with the session";
    }
    ASSERT_EQ(::kill(recorder, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(recorder, &status, 0), recorder);
    child.pid = -1;
    std::ifstream in(log);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pw-record ends with status 1 whenever a signal interrupts it, a clean recording too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "pw-record ended with status " << status << ": " << errors;
    EXPECT_EQ(errors.find("error"), std::string::npos) << errors;
    // At least the two sessions' 1.5 s each, as 16-bit stereo at 48 kHz.
    std::ifstream file(wav, std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long long>(file.tellg()), 44 + 3 * 48000 * 4) << "pw-record wrote too little audio";
}

}  // namespace
