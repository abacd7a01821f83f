// The engine paths that talk to a running worker: the reader underrun observed just
// before a confirmed source loss, the direct selection's mailbox commands, and the
// stop-before-send of a failed source check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "native/status.h"
#include "platform/host_clock.h"
#include "tests/capture/engine_fixture.h"
#include "tests/native/worker_support.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::InputDevice;
using Access = vl::capture::CaptureEngineTestAccess;
using vl::platform::TestHostClock;

namespace {

// These tests lend an engine a running worker whose output is a fake transport, then check what
// the engine reads from it or sends to it. Audio is pushed in small blocks while a test clock
// follows the number of frames, and the transport counts sends and commands. The worker and ring
// stay with the fixture; the engine only borrows them, so they must be taken back before it is
// destroyed. Failures are latched before the engine is built, which keeps their timing apart from
// the engine's own behaviour.
constexpr std::uint64_t kMS = 1'000'000ull;

class EngineWorker : public vltest::WorkerTest {
protected:
    void SetUp() override {
        clock_ = std::make_unique<TestHostClock>(100'000'000'000ull);
        transport_.onCommandTaken = [this] { commands_.fetch_add(1); };
    }
    // The borrowed pointers are cleared before the engine goes, or its destructor could release
    // what the base fixture is about to tear down. The clock goes last, so it outlives the worker
    // that was started with its time.
    void TearDown() override {
        if (engine_) {
            // The graph belongs to the fixture.
            Access::setWorker(*engine_, nullptr);
            Access::setHardware(*engine_, nullptr, nullptr);
            Access::setOutput(*engine_, nullptr, 0);
            engine_.reset();
        }
        WorkerTest::TearDown();
        clock_.reset();
    }

    void runWorker(std::uint32_t blocks) {
        std::vector<VLDSPBlockConfigV1> chain(blocks, vltest::block(kVLDSPKindGain));
        build(chain);
        config_.output = reinterpret_cast<VLOutputContext*>(&transport_);
        // Taken just before the start, so counts already on the transport belong to the baseline
        // and only later rises are new.
        config_.baselineStats = transport_.stats();
        ASSERT_NE(startWorker(), nullptr);
        // Time zero for the audio: flow() places each block relative to it.
        first_ = clock_->now();
        vl_audio_worker_started(worker_, clock_->now());
    }

    // Audio flowing for `ms` in 5 ms blocks, the clock following it; stops at a failure.
    void flow(std::uint32_t ms) {
        // A 5 ms block is 240 frames at 48000 Hz, so 40 ms makes 8 steps. A remainder under 5 ms
        // is dropped.
        for (std::uint32_t step = 0; step < ms / 5; ++step) {
            if (vl_audio_worker_failure(worker_, nullptr) != 0) return;
            // Derived from the total frames pushed, so a second call carries on where the first
            // ended. After 480 frames the clock stands 10,000,000 ns past the start.
            clock_->set(first_ + static_cast<std::uint64_t>(static_cast<double>(pushed_) * 1e9 / 48000));
            // Read before the push; read afterwards, it could already include this block's send
            // and the wait would never see a rise.
            const std::uint64_t before = transport_.sends.load();
            push(240);
            // Keeps test and worker in step, one block at a time. A failure also ends the wait,
            // because a failed worker may send nothing more.
            ASSERT_TRUE(vltest::eventually(
                [&] { return transport_.sends.load() > before || vl_audio_worker_failure(worker_, nullptr) != 0; }));
        }
    }

    // A source-checked helper engine holding the fixture's worker, ring and output.
    CaptureEngine& helperEngine(bool ready) {
        // The grant gives the full amount asked for and the source check always answers current,
        // so neither can cause a refusal in these tests.
        engine_ = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                                  [](const InputDevice&) { return HelperSourceState::current; });
        Access::setHelperControlMode(*engine_, true);
        Access::setReportedReady(*engine_, ready);
        Access::setWorker(*engine_, worker_);
        // The transport only fills the hardware slot and is no real capture, which is why teardown
        // must empty the slot before the engine is destroyed.
        Access::setHardware(*engine_, reinterpret_cast<VLHardwareCapture*>(&transport_), ring_);
        Access::setOutput(*engine_, reinterpret_cast<VLOutputContext*>(&transport_), 0);
        return *engine_;
    }

    // The worker latches a reader underrun: the driver's underrun count rises after
    // the reader was ready.
    void latchReaderUnderrun() {
        // The order makes the fault: 10 is present before the start, the reader becomes ready, and
        // 40 ms flow normally before the count reaches 11. The 600 ms is an upper limit, since
        // flow() returns once the failure is latched.
        transport_.underrunFrames.store(10);
        runWorker(1);
        transport_.ready.store(1);
        flow(40);
        transport_.underrunFrames.store(11);
        flow(600);
        ASSERT_EQ(vl_audio_worker_failure(worker_, nullptr), 1);
        VLAudioWorkerFailure f{};
        vl_audio_worker_failure(worker_, &f);
        ASSERT_EQ(f.code, vl::kVLStatusReaderUnderrun);
        ASSERT_EQ(f.stage, vl::capture::kRunningStage);
    }

    std::unique_ptr<TestHostClock> clock_;
    std::unique_ptr<CaptureEngine> engine_;
    std::atomic<int> commands_{0};
};

TEST_F(EngineWorker, ReaderUnderrunObservedBeforeTheSourceLoss) {
    latchReaderUnderrun();
    CaptureEngine& engine = helperEngine(true);
    const std::optional<vl::CaptureFailureSnapshot> observed = engine.observeReaderUnderrunBeforeConfirmedSourceLoss();
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->code, vl::kVLStatusReaderUnderrun);
    // The same snapshot is kept both as the first underrun and as the latest failure.
    EXPECT_EQ(engine.firstReaderUnderrunSnapshot, observed);
    EXPECT_EQ(engine.latestFailureSnapshot, observed);
    EXPECT_TRUE(Access::failureReported(engine));
    EXPECT_EQ(engine.observeReaderUnderrunBeforeConfirmedSourceLoss(), std::nullopt) << "reported once";
}

// The latched failure is the same as in the previous test; only the engine's reported-ready state
// differs, and that alone decides whether it is observed.
TEST_F(EngineWorker, ReaderUnderrunBeforeReadyIsNotObserved) {
    latchReaderUnderrun();
    CaptureEngine& engine = helperEngine(false);
    EXPECT_EQ(engine.observeReaderUnderrunBeforeConfirmedSourceLoss(), std::nullopt);
    EXPECT_EQ(engine.lastNativeFailureSnapshot, std::nullopt) << "nothing retained";
    EXPECT_FALSE(Access::failureReported(engine));
}

TEST_F(EngineWorker, DirectSelectionUsesTheMailbox) {
    // Two blocks, one for each of the two nodes given to the engine below.
    runWorker(2);
    engine_ = std::make_unique<CaptureEngine>();
    CaptureEngine& engine = *engine_;
    Access::setWorker(engine, worker_);
    std::vector<vl::FilterNode> nodes(2);
    Access::setActiveNodes(engine, nodes);

    // Selecting what is already selected sends nothing but marks the direct use.
    engine.setSignalSelection(std::nullopt);
    EXPECT_TRUE(Access::legacyMailboxUsed(engine));
    EXPECT_EQ(commands_.load(), 0);

    engine.setSignalSelection(nodes[1].id);
    // The detach is sent even though no node was being watched before.
    EXPECT_EQ(commands_.load(), 2) << "detach, then attach";
    EXPECT_EQ(Access::selectedSignalNode(engine), nodes[1].id);
    EXPECT_EQ(Access::selectedSignalIndex(engine), 1u);

    // A refused attach leaves no watched node.
    vl_audio_worker_request_stop(worker_);
    // Waiting for the stop makes the refusal certain; a worker still running could take the
    // command.
    ASSERT_TRUE(vltest::eventually([&] { return stats().running == 0; }));
    engine.setSignalSelection(nodes[0].id);
    // The detach comes first, so its refusal ends the change before the new node is recorded. The
    // call raises no error; the kept selection is the only sign.
    EXPECT_EQ(Access::selectedSignalNode(engine), nodes[1].id) << "the detach was refused: nothing changes";
}

TEST_F(EngineWorker, FailedSourceCheckStopsTheWorkerBeforeItsNextSend) {
    runWorker(1);
    flow(20);
    vltest::SimCapture capture;
    engine_ = std::make_unique<CaptureEngine>(
        CaptureEngine::HelperAudioGrant{}, [](const InputDevice&) { return HelperSourceState::unavailable; });
    Access::setWorker(*engine_, worker_);
    Access::setHardware(*engine_, capture.hardware, capture.ring);
    EXPECT_THROW(Access::requireCurrentHelperSource(*engine_, InputDevice{capture.device, "u", "n", false}),
                 vl::platform::Error);
    // The failed check itself stops the worker; the test never asks for it.
    EXPECT_TRUE(vltest::eventually([&] { return stats().running == 0; }));
    // Read once the worker is no longer running, so the count is final and the 240 frames pushed
    // next must not raise it.
    const std::uint64_t sends = transport_.sends.load();
    push(240);
    EXPECT_EQ(transport_.sends.load(), sends);
    // The source answered unavailable, yet the recorded stop reason is an identity conflict.
    EXPECT_EQ(Access::veto(*engine_), vl::capture::NativeStopFault::identityConflict);
    capture.keepCapture = true;
    // The capture is local to this test while the engine lives until teardown, so the engine must
    // drop its pointers here.
    Access::setHardware(*engine_, nullptr, nullptr);
}

}  // namespace
