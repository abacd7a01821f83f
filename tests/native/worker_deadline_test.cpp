// Audio worker deadlines and faults under an injected host clock: startup
// exclusion and grace, late blocks, volume and integrity, ring and capture faults,
// the driver's statistics, the first-fault latch and the stop-fault evidence.
#include "tests/native/worker_support.h"

using namespace vltest;
using vl::platform::TestHostClock;

namespace {

// The tests treat one tick of the host clock as one nanosecond, so this is a millisecond in ticks.
constexpr std::uint64_t kMS = 1'000'000ull;

// Fixture whose time moves when a test sets or advances the clock, while the worker thread runs in
// real time. Tests therefore change the clock first, then wait with eventually or failedWith.
// Frame times come from first_ plus pushed_ frames at 48 kHz, so moving either one changes how old
// the next block looks to the worker.
class WorkerDeadlines : public WorkerTest {
protected:
    void SetUp() override { clock_ = std::make_unique<TestHostClock>(100'000'000'000ull); }
    // The base teardown runs while the clock is still installed; the clock goes last.
    void TearDown() override {
        WorkerTest::TearDown();
        clock_.reset();
    }

    // A running worker whose hardware started now; the next frames are stamped now.
    void run(std::uint32_t transportFrames = 1280) {
        build({block(kVLDSPKindGain)}, 2, 48000.0, transportFrames);
        ASSERT_NE(startWorker(), nullptr);
        // Both are reset here because table tests call run once per case, and the clock keeps its
        // advanced time between cases.
        first_ = clock_->now();
        pushed_ = 0;
        vl_audio_worker_started(worker_, clock_->now());
    }

    // Pushes one fresh block and waits until it was sent.
    void sendOne() {
        // Read before the push: the worker may send at once, and a count read afterwards could
        // already include this block, leaving the wait to time out.
        const std::uint64_t before = transport_.sends.load();
        push(256);
        ASSERT_TRUE(eventually([&] { return transport_.sends.load() > before; }));
    }

    // Audio flowing for `ms` in 5 ms blocks, the clock following it; stops at a failure.
    void flow(std::uint32_t ms) {
        // A step is 240 frames, 5 ms at 48 kHz, so flow(475) makes 95 steps. A remainder below 5
        // ms is dropped.
        for (std::uint32_t step = 0; step < ms / 5; ++step) {
            if (vl_audio_worker_failure(worker_, nullptr) != 0) return;
            // Sets the clock to the time of the next unpushed frame, so a block is fresh when it
            // arrives. It is computed from pushed_ and not from the step, so consecutive calls
            // continue the timeline: with 4,800 frames already pushed, the first step sets 100 ms.
            clock_->set(first_ + static_cast<std::uint64_t>(static_cast<double>(pushed_) * 1e9 / 48000));
            const std::uint64_t before = transport_.sends.load();
            push(240);
            // A faulted worker may never send this block, so a failure ends the wait too. A failed
            // assertion here leaves just this helper; the calling test goes on.
            ASSERT_TRUE(eventually([&] {
                return transport_.sends.load() > before || vl_audio_worker_failure(worker_, nullptr) != 0;
            }));
        }
    }

    // Lets the worker run a few turns at the current clock.
    void settle() {
        // Real time passes but the injected clock stands still. This gives a wrong fault the
        // chance to appear before a test checks that there is none.
        for (int i = 0; i < 3; ++i) {
            vl_audio_worker_wake(worker_);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    std::unique_ptr<TestHostClock> clock_;
};

TEST_F(WorkerDeadlines, FramesBeforeTheHardwareStartAreExcludedNeverSent) {
    build({block(kVLDSPKindGain)});
    ASSERT_NE(startWorker(), nullptr);
    first_ = clock_->now();
    push(300);  // before vl_audio_worker_started: excluded
    ASSERT_TRUE(eventually([&] { return stats().startupExcludedFrames == 300; }));
    // Frame 400 of the pushed timeline, 8,333,333 ticks after first_. The 300 frames already
    // pushed and the next 100 lie before it, and the 256 after them begin on it.
    const std::uint64_t hardwareStart = first_ + 400 * 1'000'000'000ull / 48000;
    vl_audio_worker_started(worker_, hardwareStart);
    push(100);  // stamped before the hardware start: excluded
    ASSERT_TRUE(eventually([&] { return stats().startupExcludedFrames == 400; }));
    // The fresh block begins at the hardware start, so it is 3 ms old when the worker takes it.
    // That is the wait expected in startupFreshWaitMS.
    clock_->set(hardwareStart + 3 * kMS);
    push(256);  // fresh
    // The statistics are published after the send returns: wait for both.
    ASSERT_TRUE(eventually([&] { return transport_.sends.load() == 1 && stats().deliveredFrames == 256; }));
    const VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.capturedFrames, 256u);
    EXPECT_EQ(s.deliveredFrames, 256u);
    EXPECT_EQ(s.startupExcludedFrames, 400u);
    EXPECT_DOUBLE_EQ(s.startupFreshWaitMS, 3.0);
    EXPECT_EQ(transport_.received().size(), 2u * 256u);
}

// Checks both sides of the grace limit; reaching the limit already faults. At 1,280 frames the
// period plus 0.02 s is just 46.7 ms, so the 0.1 s floor decides; at 8,192 frames the period does.
TEST_F(WorkerDeadlines, StartupGraceAfterTheHardwareStart) {
    struct Case {
        std::uint32_t transportFrames;
        std::uint64_t waitNS;
        bool fault;
    };
    // max(0.1 s, transport period + 0.02 s): 0.1 s at 1,280 frames, 0.190667 s at 8,192.
    for (const Case k : {Case{1280, 99 * kMS, false}, Case{1280, 100 * kMS, true}, Case{8192, 190 * kMS, false},
                         Case{8192, 190'667 * 1000, true}}) {
        SCOPED_TRACE(testing::Message() << k.transportFrames << " " << k.waitNS);
        run(k.transportFrames);
        clock_->advance(k.waitNS);
        // Stamps the block with the current time. Left at the hardware start, it would be 99 ms
        // old in the first case and fault as late, hiding the grace rule under test.
        first_ = clock_->now();
        push(256);
        if (k.fault) {
            ASSERT_TRUE(failedWith(vl::kVLStatusStartupDeadline, 18));
            EXPECT_EQ(transport_.sends.load(), 0u);
        } else {
            ASSERT_TRUE(eventually([&] { return transport_.sends.load() == 1; }));
            EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
        }
        // Ends this case's worker before the next run builds another. The send count must return
        // to zero because the checks above compare it with absolute values.
        WorkerTest::TearDown();
        transport_.sends.store(0);
    }
}

// vl_audio_worker_started is never called and nothing is pushed, so the five seconds count from
// the worker's own start. 4,999 ms passes and 5,000 ms faults.
TEST_F(WorkerDeadlines, NoFreshFrameWithinFiveSecondsOfTheStart) {
    build({block(kVLDSPKindGain)});
    ASSERT_NE(startWorker(), nullptr);
    clock_->advance(4'999 * kMS);
    settle();
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    clock_->advance(kMS);
    ASSERT_TRUE(failedWith(vl::kVLStatusStartupDeadline, 18));
    EXPECT_DOUBLE_EQ(failure().sendStartMS, 5000.0);
}

TEST_F(WorkerDeadlines, ALateBlockFaultsAndIsStillCounted) {
    run();
    sendOne();
    // 1,280 frames at 48 kHz: the block is late once it is 26,666,666 ticks old.
    clock_->set(first_ + static_cast<std::uint64_t>(pushed_ * 1e9 / 48000) + 26'666'666);
    // The clock was set before this push, as the worker may take the block immediately. The block
    // begins at frame 256, so its stamp is 5.33 ms after first_ and the clock stands at about 32
    // ms.
    push(256);
    ASSERT_TRUE(failedWith(vl::kVLStatusLate, 9));
    // The late block counts as a packet and as captured (2 packets, 512 frames) but not as
    // delivered, which stays at the first block's 256.
    const VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.packets, 2u);
    EXPECT_EQ(s.capturedFrames, 512u);
    EXPECT_EQ(s.deliveredFrames, 256u);
    const VLAudioWorkerFailure f = failure();
    EXPECT_EQ(f.packetOrdinal, 2u);
    EXPECT_NEAR(f.packetAgeMS, 26.666666, 1e-5);
    EXPECT_EQ(f.acceptedFrames, 256u);
    EXPECT_EQ(transport_.sends.load(), 1u);
    EXPECT_EQ(transport_.deactivations.load(), 1u);
}

TEST_F(WorkerDeadlines, JustInsideTheDeadlineIsSent) {
    run();
    // One tick less than the age that faults in the test above. The block is stamped first_, so
    // its age is the whole offset.
    clock_->set(first_ + 26'666'665);
    sendOne();
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
}

// Each case gets a new worker and one good block, which ends the startup phase; before that, the
// same cause can be reported with the startup stage 18 instead. Then the cause is applied and the
// code, stage and integrity count are checked.
TEST_F(WorkerDeadlines, FaultsOfTheBatch) {
    struct Case {
        const char* name;
        std::function<void()> cause;
        std::int32_t code, stage;
        std::uint64_t integrity;
        // False for the input stall, which needs input to stay away; another block would end the
        // silence it tests.
        bool pushAfter = true;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"NaN volume", [this] { transport_.volumeWord.store(volumeWordOf(std::nanf(""))); },
         vl::kVLStatusIntegrity, 22, 1},
        {"non-finite input", [this, nan] { push(256, nan); }, vl::kVLStatusIntegrity, 22, 1},
        {"volume read", [this] { transport_.volumeStatus.store(vl::kVLStatusTransport); },
         vl::kVLStatusTransport, 9, 0},
        {"send", [this] { transport_.sendStatus.store(vl::kVLStatusDriverNotReady); },
         vl::kVLStatusDriverNotReady, 9, 0},
        {"capture status", [this] { transport_.hardwareStatus.store(vl::kVLStatusCaptureLayout); },
         vl::kVLStatusCaptureLayout, 8, 0},
        {"ring dropped", [this] { vl_capture_ring_push(ring_, nullptr, 5, 1); },
         vl::kVLStatusRingDropped, 8, 0},
        {"discontinuity",
         [this] {
             // Skips 4,800 frame positions without pushing them, so the next block is stamped 100
             // ms after the end of the last one.
             pushed_ += 4800;
             push(256);
         },
         vl::kVLStatusDiscontinuity, 8, 0},
        {"work interval",
         [] {
             vl::platform::WorkInterval::failForTesting(vl::platform::WorkInterval::Op::Start, EINVAL, 1);
         },
         vl::kVLStatusWorkerState, 19, 0},
        {"driver statistics", [this] { transport_.statsStatus.store(vl::kVLStatusTransport); },
         vl::kVLStatusTransport, 10, 0},
        {"driver integrity", [this] { transport_.statsStatus.store(vl::kVLStatusIntegrity); },
         vl::kVLStatusIntegrity, 22, 1},
        {"input stall", [this] { clock_->advance(2'001 * kMS); }, vl::kVLStatusInputStall, 8, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        run();
        sendOne();
        k.cause();
        if (k.pushAfter) push(256);
        // Chosen between two limits: more than the 20 ms between polls, so the statistics cases
        // are read, and less than the 26.67 ms at which the block just pushed would be late and
        // fault with another code.
        clock_->advance(25 * kMS);  // the statistics poll is due
        ASSERT_TRUE(failedWith(k.code, k.stage));
        EXPECT_EQ(stats().integrityFaults, k.integrity);
        EXPECT_EQ(transport_.deactivations.load(), 1u);
        // The worker ends before the transport is restored, so it can't act on half-restored
        // values. The transport is shared by the cases: a status left set would fault the next
        // one, and deactivations is compared with exactly 1.
        WorkerTest::TearDown();
        transport_.deactivations.store(0);
        transport_.volumeWord.store(volumeWordOf(1.0f));
        transport_.volumeStatus.store(0);
        transport_.sendStatus.store(0);
        transport_.hardwareStatus.store(0);
        transport_.statsStatus.store(0);
    }
}

// The same drop as the "ring dropped" case, but with no block sent before it, so it is reported
// with stage 18 and not 8.
TEST_F(WorkerDeadlines, DroppedFramesBeforeTheFirstFreshFrameAreAStartupFault) {
    run();
    vl_capture_ring_push(ring_, nullptr, 5, 1);
    vl_audio_worker_wake(worker_);
    ASSERT_TRUE(failedWith(vl::kVLStatusRingDropped, 18));
}

TEST_F(WorkerDeadlines, DriverStatisticsArePolledAndAnUnderrunLatchesWithItsObservation) {
    VLOutputContext* output = reinterpret_cast<VLOutputContext*>(&transport_);
    // Counts that exist before the start go into the baseline, and the worker reports growth
    // beyond it: 11 underrun frames later read as 1, and 5 late packets as 2.
    transport_.underrunFrames.store(10);
    transport_.latePackets.store(3);
    build({block(kVLDSPKindGain)});
    // Set after build and before startWorker, which creates the worker from config_. The
    // observation below must be asked for with this same output pointer.
    config_.output = output;
    config_.baselineStats = transport_.stats();
    ASSERT_NE(startWorker(), nullptr);
    first_ = clock_->now();
    vl_audio_worker_started(worker_, clock_->now());
    auto reads = [&] { return transport_.statsReads.load(); };

    // Every 20 ms until the reader is ready: at 0, 20, ..., 100 ms.
    flow(100);
    // The 20 steps set the clock to 0, 5, ... 95 ms, so five polls fall due; the bound leaves room
    // for one more.
    EXPECT_GE(reads(), 5u);
    EXPECT_LE(reads(), 6u);
    transport_.ready.store(1);
    transport_.latePackets.store(5);
    flow(40);
    ASSERT_EQ(stats().driverReaderReady, 1u);
    EXPECT_EQ(stats().driverLatePackets, 2u) << "late packets only count";
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    transport_.latePackets.store(3);  // the observation needs them back at the baseline

    // Then every 500 ms.
    const std::uint64_t ready = reads();
    // The clock runs from 140 to 610 ms here without reaching the next poll. The underrun is
    // raised after that, so the 50 ms that follow must find it with exactly one more read.
    flow(475);
    EXPECT_EQ(reads(), ready);
    transport_.underrunFrames.store(11);
    flow(50);
    EXPECT_EQ(reads(), ready + 1);
    ASSERT_TRUE(failedWith(vl::kVLStatusReaderUnderrun, 8));
    EXPECT_EQ(stats().driverUnderrunFrames, 1u);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);

    unsigned char buffer[120];
    // The pattern tells a buffer that was left alone from one that was zeroed. A length of 111 is
    // refused before anything is written, while with 112 bytes a wrong epoch is refused after the
    // zeroing.
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(vl_audio_worker_reader_underrun_observation_v1(worker_, output, 7, buffer, 111), 0);
    EXPECT_EQ(buffer[0], 0xAB) << "a short buffer is left alone";
    EXPECT_EQ(vl_audio_worker_reader_underrun_observation_v1(worker_, output, 8, buffer, 112), 0) << "other epoch";
    EXPECT_EQ(buffer[0], 0) << "zeroed first";
    EXPECT_EQ(vl_audio_worker_reader_underrun_observation_v1(worker_, nullptr, 7, buffer, 112), 0);
    ASSERT_EQ(vl_audio_worker_reader_underrun_observation_v1(worker_, output, 7, buffer, 112), 1);
    VLReaderUnderrunObservationV1 o{};
    std::memcpy(&o, buffer, sizeof o);
    EXPECT_EQ(o.version, 1u);
    EXPECT_EQ(o.source, 1u);
    EXPECT_EQ(o.countersMonotonic, 1u);
    EXPECT_EQ(o.epochStable, 1u);
    EXPECT_EQ(o.epoch, 7u);
    EXPECT_EQ(o.baseline.underrunFrames, 10u);
    EXPECT_EQ(o.observed.underrunFrames, 11u);
    EXPECT_EQ(o.observed.transportFrames, 1280u);
}

// The epoch changes between two good blocks. The underrun still faults as usual, but the
// observation is refused even when asked for with the original epoch 7.
TEST_F(WorkerDeadlines, AnEpochChangeMakesTheObservationUnusable) {
    VLOutputContext* output = reinterpret_cast<VLOutputContext*>(&transport_);
    build({block(kVLDSPKindGain)});
    config_.output = output;
    ASSERT_NE(startWorker(), nullptr);
    first_ = clock_->now();
    vl_audio_worker_started(worker_, clock_->now());
    sendOne();
    transport_.epoch.store(9);
    sendOne();
    transport_.underrunFrames.store(1);
    // 512 frames are already pushed, so the clock runs from about 10.7 to 35.7 ms and passes the
    // 20 ms poll that finds the underrun.
    flow(30);
    ASSERT_TRUE(failedWith(vl::kVLStatusReaderUnderrun, 8));
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    unsigned char buffer[112];
    EXPECT_EQ(vl_audio_worker_reader_underrun_observation_v1(worker_, output, 7, buffer, 112), 0);
}

// A fault while a stop is requested counts as shutdown overlap and latches nothing;
// the first fault before it stays the one reported.
TEST_F(WorkerDeadlines, FaultsAfterAStopRequestOnlyCountAsOverlap) {
    // Holds the worker inside the send. The gate is armed after the first good block, so that one
    // passes; the second waits there until the stop is requested, and its failing status then
    // returns with the stop already pending.
    Gate gate;
    transport_.onSend = [&] { gate.pass(); };
    run();
    sendOne();
    transport_.sendStatus.store(vl::kVLStatusTransport);
    gate.armed.store(true);
    push(256);
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    vl_audio_worker_request_stop(worker_);
    gate.open.store(true);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    EXPECT_EQ(transport_.deactivations.load(), 0u);
    VLAudioWorkerStopFaultEvidenceV1 e{};
    ASSERT_EQ(vl_audio_worker_stop_fault_evidence_v1(worker_, &e), 1);
    // The failed send appears solely in the overlap fields, with its code and stage; no failure is
    // latched and the output is not deactivated.
    EXPECT_EQ(e.preStopCount, 0u);
    EXPECT_EQ(e.shutdownOverlapCount, 1u);
    EXPECT_EQ(e.firstShutdownOverlapCode, vl::kVLStatusTransport);
    EXPECT_EQ(e.firstShutdownOverlapStage, 9);
}

TEST_F(WorkerDeadlines, TheFirstFaultIsKept) {
    run();
    sendOne();
    transport_.sendStatus.store(vl::kVLStatusDriverNotReady);
    push(256);
    ASSERT_TRUE(failedWith(vl::kVLStatusDriverNotReady, 9));
    const VLAudioWorkerFailure first = failure();
    // A second cause with a different code, followed by a block and some turns, so that an
    // overwrite of the first failure would show in the byte comparison.
    transport_.hardwareStatus.store(vl::kVLStatusSourceChanged);
    push(256);
    settle();
    const VLAudioWorkerFailure again = failure();
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
    // Once a fault is latched, parameter and volume changes are refused with the mailbox status,
    // even before the worker is stopped.
    EXPECT_EQ(vl_audio_worker_update(worker_, 0, kVLDSPKindGain, kVLDSPParamGainDB, -3, 0, nullptr, 0, nullptr, 0),
              vl::kVLStatusMailbox);
    EXPECT_EQ(vl_audio_worker_output_volume(worker_, 0.5, 0, nullptr), vl::kVLStatusMailbox);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    VLAudioWorkerStopFaultEvidenceV1 e{};
    ASSERT_EQ(vl_audio_worker_stop_fault_evidence_v1(worker_, &e), 1);
    // Still one: the later capture status was neither latched nor counted.
    EXPECT_EQ(e.preStopCount, 1u);
    EXPECT_EQ(e.firstPreStopCode, vl::kVLStatusDriverNotReady);
    EXPECT_EQ(e.firstPreStopStage, 9);
    EXPECT_EQ(e.shutdownOverlapCount, 0u);
}

TEST_F(WorkerDeadlines, StopBeforeSendEndsTheBlockInProgressWithoutSending) {
    Gate gate;
    // The volume is read before the send, so holding the worker here places the stop request
    // between the two. The block already counts as a packet, hence 2 packets but one send and 256
    // delivered frames, and dropping it is not a fault.
    transport_.onVolume = [&] { gate.pass(); };
    run();
    sendOne();
    gate.armed.store(true);
    push(256);
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    vl_audio_worker_request_stop_before_send(worker_);
    gate.open.store(true);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(transport_.sends.load(), 1u);
    const VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.packets, 2u);
    EXPECT_EQ(s.deliveredFrames, 256u);
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
}

}  // namespace
