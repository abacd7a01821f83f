// Audio worker: creation checks, the thread's start with its real-time policy and
// work interval, stop and destroy in every state, and the processing of blocks.
#include <sched.h>

#include <cerrno>
#include <cstdio>

#include "native/audio_worker_internal.h"

#include "platform/sim/sim_realtime.h"
#include "tests/native/worker_support.h"

using namespace vltest;
using vl::platform::TestHostClock;

namespace {

// The code expected when creation is refused, when a start is refused or its set-up fails, and
// when destroy or the test hooks are called too early. Commands refused by the mailbox give a
// different code, kVLStatusMailbox.
constexpr std::int32_t kState = vl::kVLStatusWorkerState;

// Each case changes one thing in an otherwise accepted configuration, so a refusal can only come
// from that change. The unchanged "as built" case is the control: without it, a create that
// refused everything would pass the invalid cases.
TEST_F(WorkerTest, CreationRefusesEveryInvalidConfiguration) {
    build({block(kVLDSPKindGain), block(kVLDSPKindBypass)});
    // One channel against the two of the pipeline. The last argument is 1e9 / 48000, about
    // 20,833.3 ns per frame.
    VLCaptureRing* mono = vl_capture_ring_create_channels(1024, 1, 1e9 / 48000);
    char message[128];
    const VLDSPBlockConfigV1 three[] = {block(kVLDSPKindGain), block(kVLDSPKindGain), block(kVLDSPKindGain)};
    // Three blocks against the two that build() was given. This tests the mismatch from the
    // pipeline's side, while the blockCount cases 1 and 3 test it from the configuration's side.
    VLDSPPipeline* longer = VLDSPCreateChannelsV1(three, 3, 2, message, sizeof message, 48000.0f);
    ASSERT_NE(longer, nullptr);

    struct Case {
        const char* name;
        std::function<void(VLAudioWorkerConfig&)> change;
        bool accepted;
    };
    // The transport limits are tested on both sides: 1280 and 8192 pass, 1279 and 8193 fail. 1300
    // lies inside that range and still fails, so the range is not the only rule. NaN has its own
    // case because every ordered comparison with it is false, so a check of the form "below the
    // minimum or above the maximum" would let it through.
    const Case cases[] = {
        {"as built", [](VLAudioWorkerConfig&) {}, true},
        {"transport 1280", [](VLAudioWorkerConfig& c) { c.transportFrames = 1280; }, true},
        {"transport 8192", [](VLAudioWorkerConfig& c) { c.transportFrames = 8192; }, true},
        {"transport 1279", [](VLAudioWorkerConfig& c) { c.transportFrames = 1279; }, false},
        {"transport 8193", [](VLAudioWorkerConfig& c) { c.transportFrames = 8193; }, false},
        {"transport 1300", [](VLAudioWorkerConfig& c) { c.transportFrames = 1300; }, false},
        {"period 0", [](VLAudioWorkerConfig& c) { c.periodFrames = 0; }, false},
        {"13 blocks", [](VLAudioWorkerConfig& c) { c.blockCount = 13; }, false},
        {"fewer blocks than the pipeline", [](VLAudioWorkerConfig& c) { c.blockCount = 1; }, false},
        {"more blocks than the pipeline", [](VLAudioWorkerConfig& c) { c.blockCount = 3; }, false},
        {"longer pipeline", [&](VLAudioWorkerConfig& c) { c.pipeline = longer; }, false},
        {"ring of another width", [&](VLAudioWorkerConfig& c) { c.ring = mono; }, false},
        {"channel count", [](VLAudioWorkerConfig& c) { c.channelCount = 1; }, false},
        {"no ring", [](VLAudioWorkerConfig& c) { c.ring = nullptr; }, false},
        {"no hardware", [](VLAudioWorkerConfig& c) { c.hardware = nullptr; }, false},
        {"no pipeline", [](VLAudioWorkerConfig& c) { c.pipeline = nullptr; }, false},
        {"rate 44099", [](VLAudioWorkerConfig& c) { c.sampleRate = 44099; }, false},
        {"rate 192001", [](VLAudioWorkerConfig& c) { c.sampleRate = 192001; }, false},
        {"rate NaN", [](VLAudioWorkerConfig& c) { c.sampleRate = std::nan(""); }, false},
        {"rate 44100", [](VLAudioWorkerConfig& c) { c.sampleRate = 44100; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh copy for each case keeps one case's change from leaking into the next.
        VLAudioWorkerConfig c = config_;
        k.change(c);
        // Starting at 1 shows that a successful create writes the status too: left untouched, it
        // would fail the comparison with 0.
        std::int32_t st = 1;
        VLAudioProcessingWorker* w = vl_audio_worker_create(&c, &st);
        EXPECT_EQ(w != nullptr, k.accepted);
        EXPECT_EQ(st, k.accepted ? 0 : kState);
        // For a refused case this passes null, which destroy accepts with 0. An accepted worker
        // was never started, so it needs no stop first.
        EXPECT_EQ(vl_audio_worker_destroy(w), 0);
    }
    std::int32_t st = 1;
    EXPECT_EQ(vl_audio_worker_create(nullptr, &st), nullptr);
    EXPECT_EQ(st, kState);
    // No refused creation may keep one of the limited worker places.
    EXPECT_EQ(vl_audio_worker_live_count(), 0);
    VLDSPDestroy(longer);
    vl_capture_ring_destroy(mono);
}

// All eight workers come from the same configuration and none is started, so the limit counts
// created workers rather than running ones.
TEST_F(WorkerTest, AtMostEightWorkersLive) {
    build({block(kVLDSPKindGain)});
    std::vector<VLAudioProcessingWorker*> made;
    for (int i = 0; i < 8; ++i) {
        // The status pointer is optional, so null is passed here.
        made.push_back(vl_audio_worker_create(&config_, nullptr));
        ASSERT_NE(made.back(), nullptr);
    }
    std::int32_t st = 1;
    EXPECT_EQ(vl_audio_worker_create(&config_, &st), nullptr);
    EXPECT_EQ(st, kState);
    // The refused ninth creation leaves the count at 8, and destroying the workers brings it back
    // to 0.
    EXPECT_EQ(vl_audio_worker_live_count(), 8);
    for (VLAudioProcessingWorker* w : made) EXPECT_EQ(vl_audio_worker_destroy(w), 0);
    EXPECT_EQ(vl_audio_worker_live_count(), 0);
}

TEST_F(WorkerTest, StopAndDestroyInEveryState) {
    build({block(kVLDSPKindGain)});
    // Null is accepted by stop and destroy, so clean-up code needs no check of its own, but
    // starting null is an error.
    EXPECT_EQ(vl_audio_worker_stop(nullptr), 0);
    EXPECT_EQ(vl_audio_worker_destroy(nullptr), 0);
    EXPECT_EQ(vl_audio_worker_start(nullptr), kState);

    // Created, never started.
    ASSERT_NE(create(), nullptr);
    // There is no thread to wait for yet, and stop still reports success.
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
    VLAudioWorkerStopFaultEvidenceV1 evidence{};
    // The member would otherwise keep pointing at a destroyed worker.
    worker_ = nullptr;

    // Running.
    ASSERT_NE(startWorker(), nullptr);
    // Start has already waited for the thread's set-up: the three flags are read at once, without
    // polling.
    VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.running, 1u);
    EXPECT_EQ(s.realtimePolicy, 1u);
    EXPECT_EQ(s.workgroupJoined, 1u);
    EXPECT_EQ(vl_audio_worker_start(worker_), kState) << "a second start";
    // The refused destroy leaves the worker intact, as the calls below go on using it.
    EXPECT_EQ(vl_audio_worker_destroy(worker_), kState) << "destroy while running";
    EXPECT_EQ(vl_audio_worker_stop_fault_evidence_v1(worker_, &evidence), 0) << "not joined yet";
    // Hooks cannot be exchanged while the thread is running.
    EXPECT_EQ(vl_audio_worker_set_test_hooks(worker_, nullptr), kState);

    // Stopped (twice), then destroyed.
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(stats().running, 0u);
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    // The same call gave 0 while the thread ran. The evidence becomes readable only once stop has
    // joined the thread.
    ASSERT_EQ(vl_audio_worker_stop_fault_evidence_v1(worker_, &evidence), 1);
    EXPECT_EQ(evidence.preStopCount, 0u);
    EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
    worker_ = nullptr;

    // Failed, then stopped and destroyed.
    ASSERT_NE(startWorker(), nullptr);
    // The failure starts on the worker's own thread, which sees the changed hardware status and
    // ends without a stop call.
    transport_.hardwareStatus.store(vl::kVLStatusSourceChanged);
    ASSERT_TRUE(failedWith(vl::kVLStatusSourceChanged, 8));
    ASSERT_TRUE(eventually([&] { return stats().running == 0; }));
    // The failing thread has deactivated the transport itself, before any control thread calls
    // stop.
    EXPECT_EQ(transport_.deactivations.load(), 1u);
    // A thread that has ended by itself still has to be joined, so destroy is refused until stop
    // has been called, even though running already reads 0.
    EXPECT_EQ(vl_audio_worker_destroy(worker_), kState);
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
    worker_ = nullptr;
    EXPECT_EQ(vl_audio_worker_live_count(), 0);
}

// The worker thread stopping its own worker would wait for itself: debug builds
// stop the process instead.
TEST_F(WorkerTest, ControlCallOnTheWorkerThreadIsCaughtInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "thread rules are checked only without NDEBUG";
#else
    // The "threadsafe" style runs the test binary again for the child process instead of
    // continuing from a bare fork, which matters because the statement under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build({block(kVLDSPKindGain)});
    // The hook runs on the worker thread, so the stop comes from the one thread that must not call
    // it. worker_ is read when the hook runs, after startWorker() has created the worker.
    transport_.onThreadStarted = [this] { vl_audio_worker_stop(worker_); };
    EXPECT_DEATH(startWorker(), "thread rule broken: vl_audio_worker_stop: control threads only");
    // Only the child process executed the death statement. The parent clears the hook so that no
    // later start in this fixture can trigger it.
    transport_.onThreadStarted = nullptr;
#endif
}

// Each way the thread's set-up can fail leaves the worker started but not running,
// with the worker-state code, and it still stops and destroys cleanly.
TEST_F(WorkerTest, RefusedRealtimePolicyOrWorkIntervalGivesTheWorkerStateCode) {
    build({block(kVLDSPKindGain)});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The policy is applied before the work interval is joined, so a refused join still leaves
        // realtimePolicy at 1. A policy that reads back differently counts as not applied.
        std::uint32_t policyApplied;
    };
    const Case cases[] = {
        {"policy refused", [&] { policy_.refuse(EPERM); }, 0},
        {"read back differs", [&] { policy_.skewReadBack(1); }, 0},
        {"join refused",
         [] { vl::platform::WorkInterval::failForTesting(vl::platform::WorkInterval::Op::Join, EINVAL, 1); }, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The fault is armed before start, because the set-up it disturbs happens on the thread
        // that start launches.
        k.arrange();
        ASSERT_NE(create(), nullptr);
        EXPECT_EQ(vl_audio_worker_start(worker_), kState);
        const VLAudioWorkerStats s = stats();
        EXPECT_EQ(s.running, 0u);
        EXPECT_EQ(s.realtimePolicy, k.policyApplied);
        EXPECT_EQ(s.workgroupJoined, 0u);
        // With no running thread to take it, the command is refused at once with the mailbox code,
        // not with the worker-state code that start gave.
        EXPECT_EQ(vl_audio_worker_update(worker_, 0, kVLDSPKindGain, kVLDSPParamGainDB, -3, 0, nullptr, 0, nullptr, 0),
                  vl::kVLStatusMailbox);
        EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
        EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
        worker_ = nullptr;
        // Every fault is cleared after each case, whichever was armed, so the next case meets only
        // its own.
        policy_.refuse(0);
        policy_.skewReadBack(0);
        vl::platform::WorkInterval::clearFailuresForTesting();
    }
}

// The period is periodFrames / rate in nanoseconds: 441 / 44100 s gives 10,000,000, with 2 ms of
// computation inside a 4 ms constraint. At 96 / 48000 s the period is only 2 ms, so the constraint
// shrinks to 2 ms and the computation to 1 ms. The longest period stops at 4,294,967,295 instead
// of wrapping to a small value.
TEST_F(WorkerTest, PolicyFollowsThePeriodAndClampsALongOneToTheLargestTickCount) {
    struct Case {
        std::uint32_t periodFrames;
        double rate;
        std::uint32_t period, computation, constraint;
    };
    const Case cases[] = {
        {441, 44100, 10'000'000, 2'000'000, 4'000'000},
        {96, 48000, 2'000'000, 1'000'000, 2'000'000},
        // 97,391 s of audio: far beyond what a uint32 of nanoseconds holds.
        {0xFFFFFFFFu, 44100, 0xFFFFFFFFu, 2'000'000, 4'000'000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.periodFrames);
        build({block(kVLDSPKindGain)}, 2, k.rate);
        config_.periodFrames = k.periodFrames;
        ASSERT_NE(startWorker(), nullptr);
        const vl::platform::TimeConstraintPolicy p = policy_.lastRequested();
        EXPECT_EQ(p.period, k.period);
        EXPECT_EQ(p.computation, k.computation);
        EXPECT_EQ(p.constraint, k.constraint);
        EXPECT_EQ(p.preemptible, 1u);
        EXPECT_EQ(stats().running, 1u);
        // Called by hand so that the next case builds on a clean fixture. The framework calls it
        // again after the test, so TearDown has to tolerate a second call.
        TearDown();
    }
}

// The system engine runs the thread SCHED_FIFO above the simulated devices' I/O
// threads and the driver's reader (never SCHED_DEADLINE, whose runtime would throttle
// it), or keeps the policy as bookkeeping where real-time scheduling is not
// permitted. The read-back answers the request only while the kernel confirms that.
TEST_F(WorkerTest, SystemPolicyRunsFifoAboveTheSimulatedThreadsAndReadsBackWhileConfirmed) {
    // The values are gathered on the measured thread and judged after its join. The -1 defaults
    // mark what was never measured, such as the last two fields when the thread did not get
    // SCHED_FIFO.
    struct Seen {
        int result = -1, policy = -1, priority = -1;
        vl::platform::TimeConstraintPolicy got{};
        int getDefault = -1;
        int defaultAtOtherPriority = -1, defaultOnOrdinary = -1;
    } seen;
    int simPriority = -1;
    bool simRealtime = false;
    // Scheduling belongs to a thread, so each engine is tried on a short-lived thread of its own
    // and the test's thread keeps its ordinary policy. On Linux, pid 0 in the sched calls means
    // the calling thread.
    std::thread sim([&] {
        simRealtime = vl::platform::raiseSimThreadToRealtime();
        sched_param sp{};
        if (::sched_getparam(0, &sp) == 0) simPriority = sp.sched_priority;
    });
    sim.join();
    std::thread t([&] {
        auto& engine = vl::platform::systemThreadPolicy();
        const vl::platform::TimeConstraintPolicy want{10'000'000, 2'000'000, 4'000'000, 1};
        seen.result = engine.set(want);
        std::uint32_t count = vl::platform::kTimeConstraintPolicyCount;
        engine.get(&seen.got, &count, &seen.getDefault);
        seen.policy = ::sched_getscheduler(0);
        sched_param sp{};
        ::sched_getparam(0, &sp);
        seen.priority = sp.sched_priority;
        // Gives 0 when the engine answers with the policy that was set, and 1 when it falls back
        // to the default.
        auto readsDefault = [&] {
            vl::platform::TimeConstraintPolicy p{};
            std::uint32_t n = vl::platform::kTimeConstraintPolicyCount;
            int d = -1;
            engine.get(&p, &n, &d);
            return d;
        };
        if (seen.policy == SCHED_FIFO) {
            // Moved by someone else: the kernel no longer confirms the worker's mapping.
            sched_param lower{};
            // One step lower is still a valid FIFO priority as long as the worker sits above the
            // simulated threads, whose own FIFO priority is at least 1.
            lower.sched_priority = seen.priority - 1;
            // ASSERT inside the lambda leaves only the lambda. The outer checks then still see -1
            // in the fields that were not reached.
            ASSERT_EQ(::sched_setscheduler(0, SCHED_FIFO, &lower), 0);
            seen.defaultAtOtherPriority = readsDefault();
            sched_param none{};
            ASSERT_EQ(::sched_setscheduler(0, SCHED_OTHER, &none), 0);
            seen.defaultOnOrdinary = readsDefault();
        }
    });
    t.join();
    ASSERT_EQ(seen.result, 0);
    EXPECT_EQ(seen.getDefault, 0);
    EXPECT_EQ(seen.got.period, 10'000'000u);
    EXPECT_EQ(seen.got.computation, 2'000'000u);
    EXPECT_EQ(seen.got.constraint, 4'000'000u);
    // Even here the set succeeded and the read-back matched, as checked above. Only the comparison
    // of priorities has no meaning, hence the early return.
    if (seen.policy == SCHED_OTHER) {
        // Not permitted here: bookkeeping, and the simulated threads stay ordinary too.
        EXPECT_FALSE(simRealtime);
        std::printf("[ NOTE     ] real-time scheduling is not permitted: the FIFO mapping went unchecked\n");
        return;
    }
    ASSERT_EQ(seen.policy, SCHED_FIFO);
    ASSERT_TRUE(simRealtime);
    // Both priorities were read from the kernel on the threads concerned, so this compares what is
    // in force rather than what was requested.
    EXPECT_GT(seen.priority, simPriority);
    // Far below the top, where a stall watcher and the system's own threads sit.
    EXPECT_LE(seen.priority, ::sched_get_priority_max(SCHED_FIFO) / 2);
    EXPECT_EQ(seen.defaultAtOtherPriority, 1);
    EXPECT_EQ(seen.defaultOnOrdinary, 1);
}

// The computation of 2 ms cannot fit in a period of 1 ms. The separate thread keeps the test's own
// thread ordinary should the engine accept the policy after all.
TEST_F(WorkerTest, SystemPolicyEngineRefusesAnInconsistentPolicy) {
    int result = 0;
    std::thread t([&] {
        const vl::platform::TimeConstraintPolicy bad{1'000'000, 2'000'000, 4'000'000, 1};
        result = vl::platform::systemThreadPolicy().set(bad);
    });
    t.join();
    EXPECT_EQ(result, EINVAL);
}

// Blocks are converted (a plain copy at 48 kHz), processed and sent; volume 1 sends
// the chain's output bit for bit, 0 sends silence, another value scales.
TEST_F(WorkerTest, BlocksGoThroughTheChainAndTheVolume) {
    // This clock is not advanced anywhere in the test, so every send is stamped with the same 50 s
    // and the times below can be compared exactly.
    TestHostClock clock(50'000'000'000ull);
    const VLDSPParameterValue gain[] = {{kVLDSPParamGainDB, -6.0}};
    build({block(kVLDSPKindGain, gain, 1)});
    ASSERT_NE(startWorker(), nullptr);
    first_ = clock.now();
    vl_audio_worker_started(worker_, clock.now());

    std::vector<float> in(2 * 512);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    char message[64];
    // The twin has the same block, rate and channels as the worker's chain and gets the same input
    // in the same order, so its output can be compared for exact equality.
    const VLDSPBlockConfigV1 twinBlocks[] = {block(kVLDSPKindGain, gain, 1)};
    VLDSPPipeline* twin = VLDSPCreateChannelsV1(twinBlocks, 1, 2, message, sizeof message, 48000.0f);
    std::vector<float> expected(in.size());

    struct Case {
        float volume;
    };
    std::uint64_t sends = 0;
    for (const Case k : {Case{1.0f}, Case{0.0f}, Case{0.5f}}) {
        SCOPED_TRACE(k.volume);
        // The volume word is stored before the block is pushed so that this block is already sent
        // with it. The transport must get the same word back as acknowledgement.
        transport_.volumeWord.store(volumeWordOf(k.volume, 3));
        const std::size_t before = transport_.recordedSamples.load();
        push(512, 0, in.data());
        ++sends;
        // The statistics are published after the send returns: wait for both.
        ASSERT_TRUE(eventually([&] { return transport_.sends.load() == sends && stats().packets == sends; }));
        // The twin runs for the silent block as well, keeping any state inside its chain in step
        // with the worker's.
        VLDSPProcess(twin, in.data(), expected.data(), 512);
        const std::vector<float> got = transport_.received();
        ASSERT_EQ(got.size(), before + in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            // At volume 0 a negative sample becomes -0.0f, which compares equal to 0.0f, so
            // silence of either sign passes.
            const float want = k.volume == 1.0f ? expected[i] : expected[i] * k.volume;
            ASSERT_EQ(got[before + i], want) << i;
        }
        EXPECT_EQ(transport_.ackWord.load(), volumeWordOf(k.volume, 3));
    }
    const VLAudioWorkerStats s = stats();
    EXPECT_EQ(s.capturedFrames, 3u * 512u);
    EXPECT_EQ(s.deliveredFrames, 3u * 512u);
    EXPECT_EQ(s.packets, 3u);
    EXPECT_EQ(s.lastSendHostTime, clock.now());
    EXPECT_EQ(vl_audio_worker_last_successful_send_host(worker_), clock.now());
    // The third block begins 2 * 512 = 1024 frames after the first, which is 21,333,333 ns at 48
    // kHz once the fraction is cut off.
    EXPECT_EQ(transport_.lastCapture.load(), first_ + static_cast<std::uint64_t>(2 * 512 * 1e9 / 48000));
    // The plain copy at 48 kHz adds no delay.
    EXPECT_EQ(vl_audio_worker_converter_latency_frames(worker_), 0.0);
    VLDSPDestroy(twin);
}

}  // namespace

namespace {

// A reader that finds the statistics mid-publication three times keeps the copy it
// read last.
TEST_F(WorkerTest, StatisticsMidPublicationGiveThePreviousGoodCopy) {
    TestHostClock clock(50'000'000'000ull);
    build({block(kVLDSPKindGain)});
    ASSERT_NE(startWorker(), nullptr);
    first_ = clock.now();
    vl_audio_worker_started(worker_, clock.now());
    push(256);
    ASSERT_TRUE(eventually([&] { return transport_.sends.load() == 1; }));
    // Stopping first joins the thread, so its last statistics are published and the test can act
    // as the only writer below.
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    // This read also supplies the good copy that the disturbed read must fall back to.
    const VLAudioWorkerStats good = stats();
    EXPECT_EQ(good.capturedFrames, 256u);

    // The write is left open on purpose: until endWrite(), no reader can obtain a consistent copy,
    // however often it retries.
    worker_->statsLock.beginWrite();
    // Word 0 holds capturedFrames, as the 999 read after endWrite() shows. Until then the new
    // value must stay invisible.
    worker_->statsWords[0].store(999);
    VLAudioWorkerStats during{};
    vl_audio_worker_stats(worker_, &during);
    EXPECT_EQ(std::memcmp(&during, &good, sizeof good), 0);
    worker_->statsLock.endWrite();
    EXPECT_EQ(stats().capturedFrames, 999u);
    // A null destination or a null worker must simply be tolerated; there is no result to check.
    vl_audio_worker_stats(worker_, nullptr);
    vl_audio_worker_stats(nullptr, &during);
}

}  // namespace
