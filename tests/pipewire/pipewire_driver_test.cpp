// The PipeWire driver program, seen from the helper's side of the transport: each
// configured output becomes a PipeWire source node that other programs record, fed
// from the shared region by host time; release and the helper's death remove it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/driver_bridge.h"
#include "platform/host_clock.h"
#include "platform/pipewire/pw_driver_path.h"
#include "platform/pipewire/pw_source_nodes.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_hal.h"
#include "platform/sim/sim_realtime.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_region.h"
#include "tests/support/live_fault.h"
#include "tests/support/lock_interposer.h"
#include "tests/support/private_pipewire.h"
#include "tests/support/pw_recorder.h"
#include "tests/support/tone_analysis.h"

namespace {

using namespace std::chrono_literals;
using vl::platform::monotonicTicks;

// One fixed output identity for the fixture. `vl_output_copy_uid` turns it into the uid by which
// the tests look up the node.
constexpr const char* kUUID = "3d6b8f0e-2c4a-4b1e-8d7f-6a5c4b3a2918";
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.5f;

// The predicate runs before the deadline is looked at, so it is tried at least once, and a slow
// predicate can overrun the limit. It may also store what it found in a captured variable, as the
// node dump does.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The node named `name` as pw-dump shows it, or nothing.
std::optional<nlohmann::json> dumpedNode(const vltest::PrivatePipeWire& pw, const std::string& name) {
    const auto [status, text] = pw.runTool("pw-dump", {});
    if (status != 0) return std::nullopt;
    // Exceptions are off, so malformed output gives a value that is not an array and the function
    // returns nothing. A caller inside `waitFor` then simply tries again.
    const auto all = nlohmann::json::parse(text, nullptr, false);
    if (!all.is_array()) return std::nullopt;
    for (const auto& o : all) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto& props = o["info"]["props"];
        // `value` throws on anything but an object, so the type is checked first.
        if (props.is_object() && props.value("node.name", "") == name) return o;
    }
    return std::nullopt;
}

// Returns false when the tool fails as well as when the node is absent. The quotes in the search
// text make the whole name match, so a longer name with the same beginning does not count.
bool nodeListed(const vltest::PrivatePipeWire& pw, const std::string& name) {
    const auto [status, nodes] = pw.runTool("pw-cli", {"ls", "Node"});
    return status == 0 && nodes.find("node.name = \"" + name + "\"") != std::string::npos;
}

// Writes a tone into an output as the helper's worker does: frames stamped with the
// host time they were captured at, sent as they fall due. Silence first, then the tone
// from `toneStart` on.
class ToneWriter {
public:
    // The start time and tone frame are set before the thread starts, because `run` reads them
    // without a lock. At 48 frames per millisecond, 500 ms of silence puts the tone at frame
    // 24000. The context must outlive the writer.
    ToneWriter(VLOutputContext* ctx, std::uint32_t channels, std::chrono::milliseconds leadingSilence)
        : ctx_(ctx), channels_(channels) {
        base_ = monotonicTicks();
        toneStartFrame_ = static_cast<std::int64_t>(leadingSilence.count()) * 48;
        thread_ = std::thread([this] { run(); });
    }
    ~ToneWriter() { stop(); }
    // Can be called more than once: the tests stop the writer early, and the destructor then finds
    // nothing left to join.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The host time of the tone's first frame.
    std::uint64_t toneStartHostTime() const { return base_ + static_cast<std::uint64_t>(toneStartFrame_) * 1'000'000'000ull / 48000; }
    // The first refused send, as a live fault (a late one is a missed deadline).
    std::optional<vltest::LiveFault> fault() const {
        // The value is atomic, so this may be asked while the thread is still sending.
        const std::int32_t status = firstFailure_.load();
        if (status == 0) return std::nullopt;
        return vltest::LiveFault{"The test's writer could not send a packet.", status, 0};
    }

private:
    // Packets of 2 ms, sent from a real-time thread where permitted, as the worker sends.
    static constexpr std::int64_t kPacket = 96;
    // Each wake works out how many frames the clock says are due and sends every whole packet up
    // to that point, so a late wake is made up with several packets. A stop request or the first
    // refused send ends the loop.
    void run() {
        vl::platform::raiseSimThreadToRealtime();
        std::vector<float> chunk(kPacket * channels_);
        std::int64_t sent = 0;
        while (!stop_ && firstFailure_.load() == 0) {
            const std::uint64_t now = monotonicTicks();
            const auto due = static_cast<std::int64_t>(static_cast<double>(now - base_) * 48000.0 / 1e9);
            // A packet goes out only once its last frame is due. At 5 ms, 240 frames are due: two
            // packets cover 192 and the other 48 wait.
            while (sent + kPacket <= due) {
                for (std::int64_t i = 0; i < kPacket; ++i) {
                    // The phase comes from the absolute frame number, so the sine runs on unbroken
                    // across packets and starts from zero at the tone's first frame.
                    const std::int64_t n = sent + i - toneStartFrame_;
                    const float v = n < 0 ? 0.0f
                                          : kToneAmplitude * static_cast<float>(std::sin(
                                                                2.0 * std::numbers::pi * kToneHz * static_cast<double>(n) / 48000.0));
                    for (std::uint32_t c = 0; c < channels_; ++c) chunk[static_cast<std::size_t>(i) * channels_ + c] = v;
                }
                // The stamp follows from the frame count, not from the current time, so uneven
                // wakes leave no gaps between stamps. Frame 96 is stamped exactly 2,000,000 ns
                // after the base.
                const std::uint64_t at = base_ + static_cast<std::uint64_t>(sent) * 1'000'000'000ull / 48000;
                if (const std::int32_t st = vl_output_send(ctx_, chunk.data(), kPacket, kPacket * channels_, at); st != 0) {
                    std::int32_t none = 0;
                    // The exchange succeeds only while the value is still zero, which keeps the
                    // first failure. The `break` leaves the packet loop, and the outer condition
                    // then ends the thread.
                    firstFailure_.compare_exchange_strong(none, st);
                    break;
                }
                sent += kPacket;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    VLOutputContext* ctx_;
    std::uint32_t channels_;
    std::uint64_t base_ = 0;
    std::int64_t toneStartFrame_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::int32_t> firstFailure_{0};
    std::thread thread_;
};

class PipeWireDriver : public ::testing::Test {
protected:
    // The private PipeWire must be running before the driver that publishes into it is launched,
    // and the driver before the bridge looks for its plug-in. Resetting the shared HAL first drops
    // state left by an earlier test.
    void SetUp() override {
        VL_START_PRIVATE_PIPEWIRE(pw_);
        vl::platform::SimHAL::instance().reset();
        vl::platform::SimDriverOptions options;
        options.executable = vl::platform::pwDriverExecutablePath();
        std::string error;
        driver_ = vl::platform::SimDriver::launch(options, &error);
        ASSERT_TRUE(driver_) << error;
        plugin_ = vl_driver_find();
        ASSERT_EQ(plugin_, driver_->pluginID());
        // Starting from a nonzero status makes the check fail if the call never writes it.
        std::int32_t status = 1;
        ctx_ = vl_output_create(plugin_, kUUID, &status);
        ASSERT_EQ(status, 0);
        char uid[128];
        ASSERT_EQ(vl_output_copy_uid(kUUID, uid, sizeof uid), 0);
        uid_ = uid;
    }
    // This also runs after a `SetUp` that stopped early, hence the null check. The output is
    // destroyed while its driver is still there to answer.
    void TearDown() override {
        if (ctx_ != nullptr) {
            EXPECT_EQ(vl_output_destroy(ctx_), 0);
        }
        ctx_ = nullptr;
        driver_.reset();
        vl::platform::SimHAL::instance().reset();
    }
    std::int32_t configure(std::uint32_t channels, const char* name = "Velmora Mic") {
        return vl_output_configure(ctx_, name, 1, 0, 1, 1280, 1.0, channels, 0);
    }
    // A failed query or a missing key gives -1, so a check that a counter is zero cannot pass by
    // accident.
    std::int64_t queried(const char* key) {
        const auto q = driver_->query();
        return q ? q->number(key).value_or(-1) : -1;
    }
    bool queriedFlag(const char* key) {
        const auto q = driver_->query();
        return q && q->boolean(key).value_or(false);
    }

    // Declared before `driver_` and so destroyed after it: the PipeWire instance outlasts the
    // driver connected to it.
    std::unique_ptr<vltest::PrivatePipeWire> pw_;
    std::unique_ptr<vl::platform::SimDriver> driver_;
    std::uint32_t plugin_ = 0;
    VLOutputContext* ctx_ = nullptr;
    std::string uid_;
};

TEST_F(PipeWireDriver, ConfigurePublishesASourceNodeNamedAfterTheOutputWithItsChannels) {
    struct Case {
        std::uint32_t channels;
        const char* name;
        std::vector<std::string> positions;
    };
    // The three configurations follow one another on the same output with no release between them,
    // so the later ones also test replacement.
    for (const Case& c : {Case{1, "Mono Mic", {"MONO"}}, Case{2, "Velmora Mic", {"FL", "FR"}},
                          Case{8, "Eight", {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(configure(c.channels, c.name), 0);
        // This flag is the driver's own account. The dump below then looks at the same node from
        // outside, as another program would.
        ASSERT_TRUE(waitFor([&] { return queriedFlag("nodePresent"); })) << "the node never reached the graph";
        std::optional<nlohmann::json> node;
        ASSERT_TRUE(waitFor([&] { return (node = dumpedNode(*pw_, uid_)).has_value(); }));
        const auto& props = (*node)["info"]["props"];
        EXPECT_EQ(props.value("media.class", ""), "Audio/Source");
        EXPECT_EQ(props.value("node.description", ""), c.name);
        // The fallback is the opposite of what is expected, so a missing property fails the check.
        EXPECT_EQ(props.value("node.always-process", false), true) << props.dump();
        const auto& formats = (*node)["info"]["params"]["EnumFormat"];
        ASSERT_TRUE(formats.is_array() && !formats.empty()) << node->dump();
        EXPECT_EQ(formats[0].value("format", ""), "F32LE");
        EXPECT_EQ(formats[0].value("rate", 0), 48000);
        EXPECT_EQ(formats[0].value("channels", 0u), c.channels);
        EXPECT_EQ(formats[0]["position"].get<std::vector<std::string>>(), c.positions);
        // One node per output: a new configuration of the output replaces its node.
        EXPECT_EQ(queried("nodes"), 1);
    }
}

// The node in a graph at 48 kHz, and in one forced to 44.1 kHz (where PipeWire converts
// the node's 48 kHz), delivers what the helper writes at its level and frequency.
class PipeWireDriverRate : public PipeWireDriver, public ::testing::WithParamInterface<std::uint32_t> {};

// The order matters: the recorder must be streaming before the writer starts, or the tone's onset,
// which the delay is measured from, could be missed.
TEST_P(PipeWireDriverRate, ARecorderReceivesWhatTheHelperWritesWithoutADiscontinuity) {
    const std::uint32_t rate = GetParam();
    if (rate != 48000) {
        ASSERT_EQ(pw_->setSetting("clock.force-rate", std::to_string(rate)), "");
    }
    ASSERT_EQ(configure(2), 0);
    ASSERT_TRUE(waitFor([&] { return queriedFlag("nodePresent"); }));
    vltest::PwRecorder recorder({.target = uid_, .channels = 2, .rate = rate, .seconds = 10});
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    ASSERT_TRUE(waitFor([&] { return recorder.streaming(); })) << "the recorder was never linked to " << uid_;
    // Of the four seconds written, the first half second is silence, leaving about 3.5 seconds of
    // tone.
    ToneWriter writer(ctx_, 2, 500ms);
    std::this_thread::sleep_for(4s);
    writer.stop();
    recorder.stop();
    // A send that failed on the test's own side ends the test here, before its effects could be
    // blamed on the driver by the checks below.
    VL_END_ON_LIVE_FAULT(writer.fault());
    EXPECT_EQ(queried("underrunFrames"), 0);
    EXPECT_EQ(queried("resyncs"), 0);
    // About 192000 frames are written in four seconds, and 144000 is the floor. The node runs at
    // 48 kHz even in the 44.1 kHz graph, so the figure does not depend on `rate`.
    EXPECT_GT(queried("framesDelivered"), 3 * 48000);

    for (std::uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> x = recorder.channel(c);
        // This first measurement over the whole recording serves to find where the tone begins.
        // The level, frequency and continuity checks use the second one, made on the steady part.
        const vltest::ToneFigures f = vltest::measureTone(x, rate, kToneHz, kToneAmplitude);
        ASSERT_LT(f.first + rate, x.size()) << "less than a second of the tone was recorded";
        // Two seconds of the tone, past its abrupt onset (itself a step in the slope) and
        // before the writer stops.
        std::vector<float> tone(x.begin() + static_cast<std::ptrdiff_t>(f.first) + 64,
                                x.begin() + static_cast<std::ptrdiff_t>(f.first + 2 * rate));
        const vltest::ToneFigures g = vltest::measureTone(tone, rate, kToneHz, kToneAmplitude);
        // A sine of amplitude 0.5 has an rms of about 0.354.
        EXPECT_NEAR(g.rms, kToneAmplitude / std::numbers::sqrt2, 0.01);
        EXPECT_NEAR(g.frequency, kToneHz, 0.05);
        EXPECT_EQ(g.discontinuities, 0u) << "first at " << g.firstDiscontinuity;
        if (c == 0) {
            const std::uint64_t heard = recorder.hostTimeOf(f.first);
            // Besides checking causality, this keeps the unsigned subtraction below from wrapping.
            ASSERT_GT(heard, writer.toneStartHostTime());
            const double delayMs = static_cast<double>(heard - writer.toneStartHostTime()) / 1e6;
            std::printf("[ figures ] %u Hz graph: %.3f Hz, rms %.4f; driver delay (frame's capture time to its "
                        "recording) %.1f ms, read lag %lld frames\n",
                        rate, g.frequency, g.rms, delayMs, static_cast<long long>(queried("readLagFrames")));
            // The lag is the transport, one quantum and the margin; the graph adds at most a quantum more.
            EXPECT_LT(delayMs, (static_cast<double>(queried("readLagFrames")) + 2048) / 48.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PipeWireDriverRate, ::testing::Values(48000u, 44100u));

TEST_F(PipeWireDriver, ReleaseRemovesTheNodeAndANewConfigurationPublishesItAgain) {
    ASSERT_EQ(configure(2), 0);
    ASSERT_TRUE(waitFor([&] { return nodeListed(*pw_, uid_); }));
    // Disconnecting releases the output but keeps the context, which is configured again below.
    ASSERT_EQ(vl_output_disconnect(ctx_), 0);
    EXPECT_EQ(queried("releases"), 1);
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, uid_); })) << "the released output's node stayed";
    EXPECT_EQ(queried("nodes"), 0);
    ASSERT_EQ(configure(2), 0);
    EXPECT_TRUE(waitFor([&] { return nodeListed(*pw_, uid_); }));
}

TEST_F(PipeWireDriver, TheHelpersDeathRemovesItsDriversNodesAndEndsTheDriver) {
    // Close-on-exec keeps the original pipe ends out of the program the child runs. Only the
    // copies made by `dup2` survive, as its standard input and output.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    // The helper's role goes to a separate process, because the test has to kill it and live on.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execl(VL_TEST_DRIVER_HOLDER_PATH, VL_TEST_DRIVER_HOLDER_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Reading stops at the newline or at end of file. If the child cannot start its program, the
    // line stays short of the expected form and the parse below fails, so the test does not hang.
    std::string line;
    char ch;
    while (::read(fromChild[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fromChild[0]);
    int driverPid = 0;
    char uid[128] = {};
    // The width 127 leaves room for the terminator in `uid`. Both the pid and the uid must be read
    // for the holder to count as ready.
    const bool ready = std::sscanf(line.c_str(), "ready %d %127s", &driverPid, uid) == 2;
    if (!ready) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // `FAIL` returns from the test, so the holder is killed and reaped before it.
        FAIL() << "the stand-in helper said: " << line;
    }
    EXPECT_TRUE(waitFor([&] { return nodeListed(*pw_, uid); })) << "the held output's node never appeared";

    // SIGKILL gives the holder no chance to clean up, so the node can go away only if the driver
    // notices the death by itself.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ::waitpid(holder, nullptr, 0);
    ::close(toChild[1]);
    // The driver, orphaned, finds its socket closed: it removes its node and exits.
    auto driverGone = [&] {
        std::ifstream stat("/proc/" + std::to_string(driverPid) + "/stat");
        std::string s;
        if (!std::getline(stat, s)) return true;
        // The process name stands in parentheses and may itself contain spaces or a closing one,
        // so the search is for the last. The state letter is two characters on, as the Z in "4321
        // (name) Z".
        const std::size_t close = s.rfind(')');
        // A zombie counts as gone: the driver is not this process's child, so the test cannot reap
        // it.
        return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
    };
    EXPECT_TRUE(waitFor(driverGone, 10s)) << "the driver outlived its helper";
    EXPECT_TRUE(waitFor([&] { return !nodeListed(*pw_, uid); })) << "the dead helper's node stayed";
}

// The node's process callback, on the graph's data thread, against a region written
// in this process: it allocates nothing and takes no lock.
TEST(PipeWireSourceNode, TheProcessCallbackAllocatesNothingAndTakesNoLock) {
    std::unique_ptr<vltest::PrivatePipeWire> pw;
    VL_START_PRIVATE_PIPEWIRE(pw);
    // The node runs in this process, not in the driver program, so the allocation and lock
    // counters can see its callback.
    vl::platform::PwSourceNodes nodes;
    std::string error;
    ASSERT_TRUE(nodes.open(&error)) << error;
    vltest::FakeRegion region(2, monotonicTicks());
    // Static, so the probe's lambdas can use it without capturing anything.
    static std::atomic<std::int64_t> calls{0};
    // Counting is armed only around the callback, which keeps other work on the same thread out of
    // the figures. The call is added after disarming, so the probe does not measure itself.
    vl::platform::PwSourceNodes::setCallbackProbe(
        {[] {
             vltest::armAllocationCounting();
             vltest::armLockCounting();
         },
         [] {
             vltest::disarmLockCounting();
             vltest::disarmAllocationCounting();
             calls.fetch_add(1);
         }});
    vltest::resetAllocationCounts();
    // The lock count is not reset like the allocation count, so the test compares it with this
    // starting value.
    const std::uint64_t locksBefore = vltest::countedLocks();
    void* node = nodes.start({"vl-rt-probe", "RT Probe", region.base(), 2});
    ASSERT_NE(node, nullptr);
    // A writer feeds the region as the helper would, so the reads take frames.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::int64_t n = 0;
        while (!stop) {
            // Frames are numbered from the region's attach time, so the writer reads that time
            // back from the region to know which are due.
            const auto due = static_cast<std::int64_t>(
                static_cast<double>(monotonicTicks() - vl::platform::driver_region::ld<std::uint64_t>(
                                                           region.base(), vl::platform::driver_region::kOffAttach)) *
                48000.0 / 1e9);
            for (; n <= due; ++n) {
                const float f[2] = {0.25f, 0.25f};
                region.write(n, f);
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    const bool ran = waitFor([] { return calls.load() > 50; }, 10s);
    // The counters are collected before `stop`, while the node is still running.
    vl::platform::Dictionary counters;
    nodes.report(node, counters);
    nodes.stop(node);
    // The probe is shared by all nodes, so it is cleared here to keep it from counting in later
    // tests.
    vl::platform::PwSourceNodes::setCallbackProbe({});
    stop = true;
    // The join comes before the first assertion that can return, because destroying a thread that
    // is still joinable ends the program. It also keeps the writer from outliving the region.
    writer.join();
    ASSERT_TRUE(ran) << "the node's process callback ran " << calls.load() << " times";
    // Without delivered frames, a callback that only returned early would pass the two checks
    // below.
    EXPECT_GT(counters.number("framesDelivered").value_or(0), 0);
    EXPECT_EQ(vltest::countedAllocations(), 0u);
    // The lock figure is checked only where lock counting works in this build, whereas allocations
    // are checked regardless.
    if (vltest::lockCountingWorks()) {
        EXPECT_EQ(vltest::countedLocks() - locksBefore, 0u);
    }
}

}  // namespace
