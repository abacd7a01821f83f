// Signal read-out: the readers of one meter or analyzer on an injected clock, and the
// engine's whole-signal, stage, spectrum and peak readings, monitoring visibility and
// direct selection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "capture/signal_readout.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "platform/host_clock.h"
#include "tests/capture/engine_fixture.h"
#include "tests/support/alloc_counter.h"

using namespace vl;
using namespace vl::capture;
using Access = CaptureEngineTestAccess;
using platform::TestHostClock;

namespace {

// The age limit in nanoseconds. It is inclusive: a reading exactly this old is still fresh, and
// one nanosecond more makes it stale.
constexpr std::uint64_t kHalfSecond = 500'000'000;
// Well above zero, because a host time of 0 means that nothing has been metered, and because the
// rows below also set the clock to just before a reading.
constexpr std::uint64_t kStart = 10'000'000'000;
constexpr double kPi = 3.14159265358979323846;

// Ties the C handle to a unique_ptr, so a meter is destroyed even when a fatal assertion leaves
// the test early.
struct MeterDeleter {
    void operator()(VLSignalMeter* m) const { vl_signal_meter_destroy(m); }
};
struct AnalyzerDeleter {
    void operator()(VLSpectrumAnalyzer* a) const { vl_spectrum_destroy(a); }
};
using Meter = std::unique_ptr<VLSignalMeter, MeterDeleter>;
using Analyzer = std::unique_ptr<VLSpectrumAnalyzer, AnalyzerDeleter>;

// Pushes `frames` mono frames of a sine (amplitude 0: silence) in blocks with host
// times on a 48 kHz clock, analysing after each block as the analysis queue would.
struct Feed {
    // Borrowed: the analyzer belongs to the test or to an engine and has to outlive the feed.
    VLSpectrumAnalyzer* analyzer;
    // Counts frames over all pushes and drives both the sine phase and the host time, so a second
    // push continues the first without a jump in either. A new Feed starts again at zero.
    std::uint64_t frame = 0;
    // The override replaces only the input side. The output side stays a sine of amplitude `post`,
    // which is silence by default.
    void push(std::uint64_t frames, double pre, double post = 0, float override = 0, bool useOverride = false) {
        std::vector<float> a(2048), b(2048);
        while (frames > 0) {
            // Blocks hold at most 2048 frames, the size of the buffers: 4096 frames go out as two
            // blocks, and 57600 as 28 full blocks and one of 256.
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, 2048));
            for (std::uint32_t i = 0; i < n; ++i) {
                const double phase = 2 * kPi * 1000.0 * static_cast<double>(frame + i) / 48000.0;
                a[i] = useOverride ? override : static_cast<float>(pre * std::sin(phase));
                b[i] = static_cast<float>(post * std::sin(phase));
            }
            // The time comes from the total frame count and is multiplied before it is divided, so
            // rounding never adds up over blocks. The second block is stamped 2048 * 1e9 / 48000 =
            // 42,666,666 ns after kStart.
            vl_spectrum_push(analyzer, a.data(), b.data(), n, kStart + frame * 1'000'000'000 / 48'000);
            vl_spectrum_analyze(analyzer);
            frame += n;
            frames -= n;
        }
    }
};

// Gives the tests the analyzer's own time stamp to set the clock by, so that age limits are
// measured from the published snapshot and not from an assumed block time. A failed read is
// reported but does not stop the test.
std::uint64_t snapshotHost(const VLSpectrumAnalyzer* a) {
    VLSpectrumSnapshot s{};
    EXPECT_EQ(vl_spectrum_read(a, &s), 1);
    return s.hostTime;
}

float loudestInputBand(const VLSpectrumAnalyzer* a) {
    VLSpectrumSnapshot s{};
    EXPECT_EQ(vl_spectrum_read(a, &s), 1);
    // Starts far below the -120 dB floor, so that even a silent band replaces it.
    float m = -1000;
    for (float db : s.preDB) m = std::max(m, db);
    return m;
}

// Walks one meter from unused to fresh, stale and faulty. Input and output get different signals
// because each side has its own status, while age makes both stale together.
TEST(EngineSignalReadout, LevelsAreStartingFreshOrStale) {
    TestHostClock clock(kStart);
    Meter meter(vl_signal_meter_create());
    TimedReading<SignalLevels> r = readTimedLevels(meter.get());
    EXPECT_EQ(r.value.input.status, SignalStatus::starting);
    EXPECT_EQ(r.value.output.status, SignalStatus::starting);
    EXPECT_EQ(r.hostTicks, std::nullopt) << "host time 0: nothing metered yet";

    std::vector<float> in(480, 0.5f), out(480, 0.0f);
    vl_signal_meter_process(meter.get(), in.data(), 480, out.data(), 480, kStart);
    VLSignalLevels raw{};
    ASSERT_EQ(vl_signal_meter_read(meter.get(), &raw), 1);
    // Limits are counted from the stamp the meter reports, so the rows hold whatever stamp it
    // gives the block.
    const std::uint64_t t = raw.hostTime;
    struct Row {
        std::uint64_t now;
        SignalStatus input, output;
    };
    // The first three rows test ages of 0, 500,000,000 and 500,000,001 ns. In the last one the
    // clock stands 1 ns before the reading, and a reading from the future counts as stale too.
    const Row rows[] = {
        {t, SignalStatus::receiving, SignalStatus::silent},
        {t + kHalfSecond, SignalStatus::receiving, SignalStatus::silent},
        {t + kHalfSecond + 1, SignalStatus::stale, SignalStatus::stale},
        {t - 1, SignalStatus::stale, SignalStatus::stale},
    };
    for (const Row& row : rows) {
        clock.set(row.now);
        r = readTimedLevels(meter.get());
        EXPECT_EQ(r.value.input.status, row.input) << row.now - kStart;
        EXPECT_EQ(r.value.output.status, row.output) << row.now - kStart;
        // A stale reading still tells when it was taken; only its status changes.
        EXPECT_EQ(r.hostTicks, t);
    }
    clock.set(t);
    // Half of full scale is 20 * log10(0.5), about -6.02 dBFS. The clock goes back to t first
    // because the last row left the reading stale.
    EXPECT_NEAR(readTimedLevels(meter.get()).value.input.peakDBFS, 20 * std::log10(0.5), 1e-6);

    // One bad sample among 480 is enough for a fault, and only on the side that carries it: the
    // output of the same block still reads silent.
    in[3] = std::numeric_limits<float>::quiet_NaN();
    vl_signal_meter_process(meter.get(), in.data(), 480, out.data(), 480, t + 1);
    // The clock has to move along with the new block. Left at t it would be 1 ns behind the
    // reading, which would then be stale instead of faulty.
    clock.set(t + 1);
    r = readTimedLevels(meter.get());
    EXPECT_EQ(r.value.input.status, SignalStatus::fault);
    EXPECT_EQ(r.value.output.status, SignalStatus::silent);
}

// The list always has the length asked for. Channels the meter has no data for are filled in as
// starting with no host time, so callers can index it by channel without checking how many were
// metered.
TEST(EngineSignalReadout, ChannelsBeyondTheMeterReadStarting) {
    TestHostClock clock(kStart);
    Meter meter(vl_signal_meter_create());
    // Each side holds one constant value, so the result does not depend on how the two channels
    // are laid out in the buffer.
    std::vector<float> in(2 * 480, 0.5f), out(2 * 480, 0.25f);
    vl_signal_meter_process_channels(meter.get(), in.data(), 480, out.data(), 480, 2, kStart);
    const auto r = readTimedChannelLevels(meter.get(), 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].value.input.status, SignalStatus::receiving);
    EXPECT_EQ(r[1].value.output.status, SignalStatus::receiving);
    EXPECT_TRUE(r[1].hostTicks);
    EXPECT_EQ(r[2].value.input.status, SignalStatus::starting);
    EXPECT_EQ(r[2].hostTicks, std::nullopt);

    std::vector<float> wide(8 * 480, 0.5f);
    vl_signal_meter_process_channels(meter.get(), wide.data(), 480, wide.data(), 480, 8, kStart);
    // Asks for one channel more than the eight that were metered: index 7 is the last with data
    // and index 8 gets the filler.
    const auto nine = readTimedChannelLevels(meter.get(), 9);
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_EQ(nine[7].value.input.status, SignalStatus::receiving);
    EXPECT_EQ(nine[8].value.input.status, SignalStatus::starting) << "beyond 8 channels";
}

TEST(EngineSignalReadout, SpectrumAgeFaultAndSilence) {
    TestHostClock clock(kStart);
    Analyzer a(vl_spectrum_create());
    auto r = readTimedSpectrum(a.get());
    EXPECT_EQ(r.value.status, SignalStatus::starting);
    EXPECT_EQ(r.hostTicks, std::nullopt);

    Feed feed{a.get()};
    // One full window of 4096 frames, enough for the first snapshot.
    feed.push(4096, 0.5);
    const std::uint64_t t = snapshotHost(a.get());
    struct Row {
        std::uint64_t now;
        SignalStatus status;
    };
    // The last row returns to t after two stale ones, which shows that staleness is worked out at
    // each read and does not stick to the analyzer.
    for (const Row& row : {Row{t + kHalfSecond, SignalStatus::receiving}, Row{t + kHalfSecond + 1, SignalStatus::stale},
                           Row{t - 1, SignalStatus::stale}, Row{t, SignalStatus::receiving}}) {
        clock.set(row.now);
        r = readTimedSpectrum(a.get());
        EXPECT_EQ(r.value.status, row.status);
        EXPECT_EQ(r.hostTicks, t) << "stale readings keep their host time";
        // A stale spectrum drops its bands and its sequence number, so old data cannot be drawn as
        // current. A fresh one has 128 bands on each side and a nonzero sequence.
        if (row.status == SignalStatus::stale) {
            EXPECT_TRUE(r.value.frequencies.empty());
            EXPECT_EQ(r.value.sequence, 0u);
        } else {
            EXPECT_EQ(r.value.frequencies.size(), 128u);
            EXPECT_EQ(r.value.inputDBFS.size(), 128u);
            EXPECT_EQ(r.value.outputDBFS.size(), 128u);
            EXPECT_NE(r.value.sequence, 0u);
            EXPECT_EQ(r.value.channelCount, 1);
            EXPECT_EQ(r.value.windowFrames, 4096);
            EXPECT_EQ(r.value.sampleRate, 48000);
        }
    }

    // Non-finite samples in the window.
    Analyzer faulty(vl_spectrum_create());
    Feed bad{faulty.get()};
    bad.push(4096, 0, 0, std::numeric_limits<float>::quiet_NaN(), true);
    // The clock is set to the snapshot's own time so that age cannot hide the fault.
    clock.set(snapshotHost(faulty.get()));
    r = readTimedSpectrum(faulty.get());
    EXPECT_EQ(r.value.status, SignalStatus::fault);
    EXPECT_TRUE(r.hostTicks);

    // Silence: every band at the -120 dB floor.
    Analyzer quiet(vl_spectrum_create());
    Feed silence{quiet.get()};
    silence.push(4096, 0);
    clock.set(snapshotHost(quiet.get()));
    EXPECT_EQ(loudestInputBand(quiet.get()), -120.0f);
    EXPECT_EQ(readTimedSpectrum(quiet.get()).value.status, SignalStatus::silent);

    // One band just above the floor: find the amplitude that puts the tone at
    // -119.9 dB from a louder reading of the same tone.
    Analyzer probe(vl_spectrum_create());
    Feed calibrate{probe.get()};
    calibrate.push(4096, 1e-4);
    // Level in dB follows 20 * log10(amplitude) for the same tone and window, so the gap to -119.9
    // dB gives the factor directly. If the probe read -80 dB, the factor would be 10^(-39.9 / 20),
    // about 0.0101, and the amplitude about 1.01e-6.
    const double amplitude = 1e-4 * std::pow(10.0, (-119.9 - loudestInputBand(probe.get())) / 20.0);
    // A new analyzer and a new feed repeat the probe's phase and window exactly, with no louder
    // tone left in the history.
    Analyzer faint(vl_spectrum_create());
    Feed tone{faint.get()};
    tone.push(4096, amplitude);
    const float loudest = loudestInputBand(faint.get());
    // Confirms the calibration before relying on it: the loudest band must be off the floor, yet
    // within 0.2 dB of it. Without this the receiving status below could come from a much louder
    // tone.
    EXPECT_GT(loudest, -120.0f);
    EXPECT_LT(loudest, -119.8f);
    clock.set(snapshotHost(faint.get()));
    EXPECT_EQ(readTimedSpectrum(faint.get()).value.status, SignalStatus::receiving);

    // The clock has not moved, so the change from receiving to starting comes from disabling
    // alone.
    vl_spectrum_set_enabled(faint.get(), 0);
    EXPECT_EQ(readTimedSpectrum(faint.get()).value.status, SignalStatus::starting) << "disabled";
}

// Peak histories follow the same half-second rule as the other readings, but an unusable one comes
// back as no value instead of a status.
TEST(EngineSignalReadout, PeakHistories) {
    TestHostClock clock(kStart);
    Analyzer a(vl_spectrum_create());
    Feed feed{a.get()};
    // 480 frames at 48 kHz are 10 ms, the length of one bin, so 120 * 480 frames fill 120 bins or
    // 1.2 s. The output gets half the amplitude so that swapped sides would show.
    feed.push(120 * 480, 0.5, 0.25);
    VLSpectrumPeaks raw{};
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &raw), 1);
    const std::uint64_t end = raw.endHostTime;

    clock.set(end);
    std::optional<SignalPeakHistory> h = readPeaks(a.get());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->input.size(), 120u);
    EXPECT_EQ(h->output.size(), 120u);
    EXPECT_EQ(h->binOrdinal, 120u);
    EXPECT_EQ(h->channelCount, 1);
    // The history gives its end in seconds, while the raw peaks count nanoseconds.
    EXPECT_DOUBLE_EQ(h->endTime, static_cast<double>(end) / 1e9);
    EXPECT_GT(h->input.back(), h->output.back());

    clock.set(end + kHalfSecond);
    EXPECT_TRUE(readPeaks(a.get()));
    clock.set(end + kHalfSecond + 1);
    EXPECT_FALSE(readPeaks(a.get())) << "older than 0.5 s";
    clock.set(end - 1);
    EXPECT_FALSE(readPeaks(a.get())) << "ends in the future";

    // Brings the total to 400 bins. The history keeps the latest 300, which is 3 s, and lets the
    // older ones go.
    feed.push(280 * 480, 0.5, 0.25);
    ASSERT_EQ(vl_spectrum_read_peaks(a.get(), &raw), 1);
    clock.set(raw.endHostTime);
    h = readPeaks(a.get());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->input.size(), 300u);
    EXPECT_EQ(h->output.size(), 300u);
}

TEST(EngineSignalReadout, ReadersAllocateOnlyTheirResults) {
    TestHostClock clock(kStart);
    Meter meter(vl_signal_meter_create());
    std::vector<float> in(480, 0.5f);
    vl_signal_meter_process(meter.get(), in.data(), 480, in.data(), 480, kStart);
    Analyzer a(vl_spectrum_create());
    Feed feed{a.get()};
    feed.push(4096, 0.5);
    // The spectrum has to be fresh here: a stale one has empty band lists, and the count of three
    // would not hold.
    clock.set(snapshotHost(a.get()));
    {
        // Counting starts after the setup, in a scope of its own, so that the meter, the analyzer
        // and the feed's buffers are left out.
        vltest::ScopedAllocationCount count;
        (void)readTimedLevels(meter.get());
        EXPECT_EQ(count.allocations(), 0u);
    }
    {
        vltest::ScopedAllocationCount count;
        const auto r = readTimedSpectrum(a.get());
        // This check runs while allocations are still being counted, so it must not allocate when
        // it passes.
        EXPECT_EQ(r.value.status, SignalStatus::receiving);
        EXPECT_EQ(count.allocations(), 3u) << "the three band lists";
    }
}

// ---- The engine's readings ------------------------------------------------------------

std::vector<FilterNode> threeNodes() {
    // Only the ids are set, since the readings look stages up by id. Random ids keep the three
    // nodes distinct.
    std::vector<FilterNode> nodes(3);
    for (FilterNode& n : nodes) n.id = platform::Uuid::random();
    return nodes;
}

class EngineSignals : public ::testing::Test {
protected:
    // Notifications are delivered first and pending work is run after them, so that work they
    // queue is finished before the next test begins.
    void TearDown() override {
        platform::SimHAL::instance().flushNotifications();
        platform::runPending();
    }
};

// Goes through every reading without hardware, first with nothing set, then with a measured
// format, then as a silent output. An active node is set to show that nodes alone give no stage
// readings.
TEST_F(EngineSignals, WithoutCaptureReadingsAreOffOrSilent) {
    CaptureEngine engine;
    const platform::Uuid node = platform::Uuid::random();
    Access::setActiveNodes(engine, {FilterNode{}});
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(engine.timedSignalLevels().value.input.status, SignalStatus::off);
    EXPECT_EQ(engine.timedSignalLevels().hostTicks, std::nullopt);
    EXPECT_TRUE(engine.timedChannelLevels().empty()) << "no measured format";
    EXPECT_EQ(engine.timedSignalSpectrum().value.status, SignalStatus::off);
    EXPECT_TRUE(engine.timedStageLevels().empty());
    EXPECT_EQ(engine.timedStageSignal(node).value.output.status, SignalStatus::off);
    EXPECT_TRUE(engine.timedStageChannelLevels(node).empty());
    EXPECT_EQ(engine.timedStageSpectrum(node).value.status, SignalStatus::off);
    EXPECT_FALSE(engine.stagePeaks(node));

    // The channel count comes from the measured format, so the list now has two entries although
    // nothing runs.
    engine.sourceFormat = MeasuredSourceFormat{"mic", 48000, 2, {2}, "00000000000000ab"};
    auto channels = engine.channelLevels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].input.status, SignalStatus::off);

    // A sourceless output publishes explicit silence.
    Access::setSilent(engine, true);
    const TimedReading<SignalLevels> levels = engine.timedSignalLevels();
    // The whole-signal input is unavailable because there is no source, while the per-channel
    // reading below gives silent for both sides.
    EXPECT_EQ(levels.value.input.status, SignalStatus::unavailable);
    EXPECT_EQ(levels.value.output.status, SignalStatus::silent);
    EXPECT_EQ(levels.hostTicks, std::nullopt);
    channels = engine.channelLevels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].input.status, SignalStatus::silent);
    EXPECT_EQ(channels[0].output.status, SignalStatus::silent);
    EXPECT_EQ(engine.signalSpectrum().status, SignalStatus::silent);
    EXPECT_TRUE(engine.signalSpectrum().frequencies.empty());
}

TEST_F(EngineSignals, RunningCaptureReadsItsMetersAndTheWatchedStage) {
    TestHostClock clock(kStart);
    vltest::SimCapture capture;
    CaptureEngine engine;
    // The engine gets pointers that belong to the capture. They are cleared at the end of the test
    // so that it holds neither when it is destroyed.
    Access::setHardware(engine, capture.hardware, capture.ring);
    const std::vector<FilterNode> nodes = threeNodes();
    Access::setActiveNodes(engine, nodes);
    engine.sourceFormat = MeasuredSourceFormat{"engine-sim-input", 48000, 2, {2}, "00000000000000ab"};
    EXPECT_TRUE(engine.isRunning());

    EXPECT_EQ(engine.signalLevels().input.status, SignalStatus::starting);
    EXPECT_EQ(engine.timedChannelLevels().size(), 2u);
    const auto stages = engine.timedStageLevels();
    ASSERT_EQ(stages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stages[i].first, nodes[i].id);

    std::vector<float> in(2 * 480, 0.5f), out(2 * 480, 0.25f);
    // Only the meter at index 1 is fed. Reading by the id of nodes[1] must find it, the idle stage
    // beside it stays starting, and an id outside the active nodes is off.
    vl_signal_meter_process_channels(Access::stageMeter(engine, 1), in.data(), 480, out.data(), 480, 2, kStart);
    EXPECT_EQ(engine.stageSignal(nodes[1].id).input.status, SignalStatus::receiving);
    EXPECT_EQ(engine.stageSignal(nodes[0].id).input.status, SignalStatus::starting);
    EXPECT_EQ(engine.stageSignal(platform::Uuid::random()).input.status, SignalStatus::off);
    const auto stageChannels = engine.timedStageChannelLevels(nodes[1].id);
    ASSERT_EQ(stageChannels.size(), 2u);
    EXPECT_EQ(stageChannels[1].hostTicks, kStart);

    // A running capture without this analyzer is a fault, unlike the off status of an engine that
    // is not running.
    EXPECT_EQ(engine.signalSpectrum().status, SignalStatus::fault) << "no whole-signal analyzer";
    Access::spectrumStorage(engine).prepare(1);
    EXPECT_EQ(engine.signalSpectrum().status, SignalStatus::starting);

    // The watched stage has a spectrum and peaks; any other node reads off.
    Access::selectedSpectrumStorage(engine).prepare(1);
    // The selection comes before the feed, because selecting a stage resets the analyzer and would
    // throw away a spectrum pushed earlier.
    engine.setSignalSelection(nodes[2].id);
    EXPECT_EQ(Access::selectedSignalIndex(engine), 2u);
    Feed feed{Access::selectedSpectrumStorage(engine).pointer()};
    feed.push(4096, 0.5);
    clock.set(snapshotHost(feed.analyzer));
    EXPECT_EQ(engine.stageSpectrum(nodes[2].id).status, SignalStatus::receiving);
    const auto other = engine.timedStageSpectrum(nodes[0].id);
    EXPECT_EQ(other.value.status, SignalStatus::off);
    EXPECT_EQ(other.hostTicks, std::nullopt);
    EXPECT_TRUE(engine.stagePeaks(nodes[2].id));
    EXPECT_FALSE(engine.stagePeaks(nodes[0].id));

    // A new selection resets the analyzer on the analysis queue.
    engine.setSignalSelection(nodes[0].id);
    EXPECT_EQ(Access::selectedSignalIndex(engine), 0u);
    // The snapshot was fresh and the clock has not moved, so starting proves the reset. The read
    // follows without a wait, so the reset has to be complete when the selection call returns.
    EXPECT_EQ(engine.stageSpectrum(nodes[0].id).status, SignalStatus::starting);
    Access::setHardware(engine, nullptr, nullptr);
}

TEST_F(EngineSignals, DirectSelection) {
    CaptureEngine engine;
    const std::vector<FilterNode> nodes = threeNodes();
    Access::setActiveNodes(engine, nodes);
    engine.setSignalSelection(nodes[1].id);
    EXPECT_EQ(Access::selectedSignalNode(engine), nodes[1].id);
    EXPECT_EQ(Access::selectedSignalIndex(engine), 1u);
    EXPECT_FALSE(Access::legacyMailboxUsed(engine)) << "no worker";

    const platform::Uuid unknown = platform::Uuid::random();
    engine.setSignalSelection(unknown);
    EXPECT_EQ(Access::selectedSignalNode(engine), unknown);
    // The id is remembered although no active node has it; only the index stays empty.
    EXPECT_EQ(Access::selectedSignalIndex(engine), std::nullopt);
    engine.setSignalSelection(std::nullopt);
    EXPECT_EQ(Access::selectedSignalNode(engine), std::nullopt);

    Access::setHelperControlMode(engine, true);
    engine.setSignalSelection(nodes[0].id);
    EXPECT_EQ(Access::selectedSignalNode(engine), std::nullopt) << "ticketed control owns the selection";
}

// Publishes a spectrum when the analyzer is enabled.
bool analyses(VLSpectrumAnalyzer* a) {
    Feed feed{a};
    // A full window is always pushed, so whether a spectrum can be read afterwards depends only on
    // the analyzer being enabled.
    feed.push(4096, 0.5);
    VLSpectrumSnapshot s{};
    return vl_spectrum_read(a, &s) == 1;
}

TEST_F(EngineSignals, MonitoringVisibilityChoosesTheAnalyzersAndParksTheTimer) {
    CaptureEngine engine([](std::uint64_t b) { return b; });  // the helper path
    const std::vector<FilterNode> nodes = threeNodes();
    Access::setActiveNodes(engine, nodes);
    // The comma operator makes sure that the storage is prepared before its pointer is taken.
    VLSpectrumAnalyzer* whole = (Access::spectrumStorage(engine).prepare(1), Access::spectrumStorage(engine).pointer());
    VLSpectrumAnalyzer* selected =
        (Access::selectedSpectrumStorage(engine).prepare(1), Access::selectedSpectrumStorage(engine).pointer());
    // Shared with the handler, because the engine owns the timer and is destroyed after this
    // local. A late tick still finds a live counter.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto timer = std::make_unique<platform::TimerSource>(Access::analysisWorker(engine));
    timer->setEventHandler([ticks] { ticks->fetch_add(1); });
    // The timer runs, as after a start with monitoring visible.
    timer->schedule(platform::DispatchClock::now(), std::chrono::milliseconds(100), std::chrono::milliseconds(10));
    timer->resume();
    Access::setAnalysisTimer(engine, std::move(timer));
    const auto running = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ticks->load() == 0 && std::chrono::steady_clock::now() < running)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The timer must be seen firing first, or the parked check below would also pass with a timer
    // that never ran.
    ASSERT_GT(ticks->load(), 0);

    // Visible with no watched stage: nothing runs and the timer is parked.
    engine.setSignalMonitoringVisible(true);
    EXPECT_TRUE(Access::monitoringVisible(engine));
    EXPECT_FALSE(analyses(whole));
    EXPECT_FALSE(analyses(selected));
    Access::analysisWorker(engine)->sync([] {});  // a tick already under way ends
    const int parkedAt = ticks->load();
    // Three times the 100 ms period, long enough for a timer that is still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ticks->load(), parkedAt);

    // A watched stage: only its analyzer runs, and the timer fires.
    engine.setSignalSelection(nodes[0].id);
    engine.setSignalMonitoringVisible(true);
    EXPECT_FALSE(analyses(whole)) << "the helper path never analyses the whole signal";
    EXPECT_TRUE(analyses(selected));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop ends on a tick or after 5 s, and the check after it tells which, so a slow machine
    // costs time and not a false failure.
    while (ticks->load() == parkedAt && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(ticks->load(), parkedAt);

    engine.setSignalMonitoringVisible(false);
    EXPECT_FALSE(Access::monitoringVisible(engine));
    // This analyzer published a spectrum just before. Disabling it has to make that one unreadable
    // too, not merely stop new ones.
    EXPECT_FALSE(analyses(selected));

    // Outside the helper path both analyzers run while visible.
    CaptureEngine app;
    Access::spectrumStorage(app).prepare(1);
    Access::selectedSpectrumStorage(app).prepare(1);
    app.setSignalMonitoringVisible(true);
    EXPECT_TRUE(analyses(Access::spectrumStorage(app).pointer()));
    EXPECT_TRUE(analyses(Access::selectedSpectrumStorage(app).pointer()));
}

}  // namespace
