// Teardown faults, one table: the step that could not be confirmed, its sentence,
// the fault, the veto, what stays held and whether the reservation was returned; then
// a later teardown releases the rest exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native/status.h"
#include "platform/os_status.h"
#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::NativeStopFault;
using vl::platform::SimCall;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

// Injects one fault at a time into the stop of a running graph and checks what the engine reports,
// vetoes and still holds. startGraph gives the worker hooks that read hold_; stop(true) then meets
// a fault set there, in the simulated device or in the driver, and check compares the engine with
// one Row. Most cases finish with releasesTheRestOnce, which needs the fault to be gone before it
// stops again. Missing stop evidence and an identity conflict cannot be cleared that way, so those
// cases end with their own clean-up.
constexpr std::int32_t kWhat = vl::platform::kAudioUnspecifiedError;

// Holds the worker thread before its next command until released; answers the
// worker's destroy with `destroyStatus` and withholds its stop evidence while asked.
struct WorkerHold {
    // Atomic because the test thread changes it while the worker thread polls it.
    std::atomic<bool> holding{false};
    std::int32_t destroyStatus = 0;
    bool withholdEvidence = false;
    static void beforeCommand(void* context) {
        auto* self = static_cast<WorkerHold*>(context);
        while (self->holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static std::int32_t destroyFault(void* context) { return static_cast<WorkerHold*>(context)->destroyStatus; }
    static std::int32_t withholdStopEvidence(void* context) {
        return static_cast<WorkerHold*>(context)->withholdEvidence ? 1 : 0;
    }
};

// What the engine still owns after a stop. The worker goes first and the hardware after it, and an
// unconfirmed step keeps itself and what depends on it: a listener fault leaves all but the
// worker, an output fault leaves only the output.
struct Held {
    bool worker, hardware, output, ringOrDSP;
};

// The sentence is matched by its start, since some carry a status that varies. The reservation has
// its own flag because it can outlive the graph: missing stop evidence holds no part but keeps the
// bytes.
struct Row {
    const char* name;
    const char* sentenceStart;
    NativeStopFault fault;
    NativeStopFault veto;
    Held held;
    bool reservationKept;
};

class EngineTeardownFaults : public vltest::ShortPeriodGraphTest {
protected:
    WorkerHold hold_;
    // Read through the engine's callback at each query, so a test can change the answer while the
    // graph runs.
    HelperSourceState source_ = HelperSourceState::current;

    // Started as the session starts it, then in helper control mode: the worker's
    // sends end before the output is deactivated.
    CaptureEngine& startGraph() {
        // The fixture gets a factory rather than an engine, so that whichever engine it starts
        // already carries the hooks.
        CaptureEngine& e = startToReady([this] {
            auto e = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                                     [this](const vl::capture::InputDevice&) { return source_; });
            // The worker does not exist until the start creates it, so its hooks are installed
            // from this callback.
            Access::setWorkerCreatedHook(*e, [this](VLAudioProcessingWorker* w) {
                VLAudioWorkerTestHooks hooks{};
                hooks.context = &hold_;
                hooks.beforeCommand = &WorkerHold::beforeCommand;
                hooks.destroyFault = &WorkerHold::destroyFault;
                hooks.withholdStopEvidence = &WorkerHold::withholdStopEvidence;
                EXPECT_EQ(vl_audio_worker_set_test_hooks(w, &hooks), 0);
            });
            return e;
        });
        Access::setHelperControlMode(e, true);
        return e;
    }

    void check(const Row& row) {
        CaptureEngine& e = *engine_;
        ASSERT_TRUE(e.shutdownFailure);
        // rfind with position 0 can match only at the very beginning, so 0 means the sentence
        // starts with the expected text and npos that it does not.
        EXPECT_EQ(e.shutdownFailure->rfind(row.sentenceStart, 0), 0u) << *e.shutdownFailure;
        EXPECT_EQ(e.diagnostics.rfind(row.sentenceStart, 0), 0u) << e.diagnostics;
        EXPECT_EQ(e.teardownFault(), row.fault);
        EXPECT_EQ(e.nonroutineRecoveryVeto(), row.veto);
        EXPECT_EQ(Access::worker(e) != nullptr, row.held.worker);
        EXPECT_EQ(Access::hardware(e) != nullptr, row.held.hardware);
        EXPECT_EQ(Access::output(e) != nullptr, row.held.output);
        EXPECT_EQ(Access::holdsRingOrDSP(e), row.held.ringOrDSP);
        EXPECT_EQ(Access::reservationBytes(e) != 0, row.reservationKept);
    }

    // Expects the fault to be gone. The first stop must release what was kept and return the
    // reservation; the second shows that an empty engine can be stopped again without a new
    // failure, raising the generation by exactly one.
    void releasesTheRestOnce() {
        CaptureEngine& e = *engine_;
        e.stop(true);
        EXPECT_FALSE(e.shutdownFailure) << *e.shutdownFailure;
        EXPECT_EQ(Access::worker(e), nullptr);
        EXPECT_EQ(Access::hardware(e), nullptr);
        EXPECT_EQ(Access::output(e), nullptr);
        EXPECT_FALSE(Access::holdsRingOrDSP(e));
        EXPECT_EQ(Access::reservationBytes(e), 0u);
        const std::uint64_t generation = e.generation();
        e.stop(true);  // nothing left to release: only the bookkeeping runs
        EXPECT_EQ(e.generation(), generation + 1);
        EXPECT_FALSE(e.shutdownFailure);
        engine_.reset();
        expectNothingLeft();
    }
};

constexpr const char* kHardwareStop = "Hardware shutdown could not be confirmed (";
constexpr Held kAllHeld{true, true, true, true};

TEST_F(EngineTeardownFaults, HardwareStop) {
    startGraph();
    VL_SKIP_WITHOUT_REALTIME();
    // Nothing clears this fault later, yet the second stop has to succeed, so it is limited to one
    // call.
    SimDevices::instance().failCall(device_, SimCall::Stop, kWhat, 1);
    engine_->stop(true);
    VL_SKIP_IF_LATE();
    // The hardware stop comes before any release. While the device may still be running, the
    // worker, ring and output it works with must stay.
    check({"hardware stop", kHardwareStop, NativeStopFault::hardware, NativeStopFault::hardware, kAllHeld, true});
    EXPECT_EQ(*engine_->shutdownFailure,
              "Hardware shutdown could not be confirmed (2003329396). Buffers remain retained for safety; quit the app "
              "before retrying. Capture may still be active.");
    EXPECT_TRUE(engine_->helperTeardownEvidence().hardware);
    releasesTheRestOnce();
}

TEST_F(EngineTeardownFaults, WorkerStopHardwareReleaseAndOutputRelease) {
    {
        SCOPED_TRACE("worker stop");
        startGraph();
        VL_SKIP_WITHOUT_REALTIME();
        // The held worker thread cannot take its stop command, so the engine's stop ends
        // unconfirmed.
        hold_.holding = true;
        engine_->stop(true);
        // Lets the thread go on; otherwise it would keep polling and the later stop could not
        // confirm either.
        hold_.holding = false;
        VL_SKIP_IF_LATE();
        check({"worker stop", "Audio worker shutdown could not be confirmed (", NativeStopFault::worker,
               NativeStopFault::worker, kAllHeld, true});
        EXPECT_TRUE(engine_->helperTeardownEvidence().worker);
        releasesTheRestOnce();
    }
    {
        SCOPED_TRACE("hardware release");
        startGraph();
        VL_SKIP_WITHOUT_REALTIME();
        // The wildcard covers whichever listener is removed first. The worker is already released
        // by then, so the row below expects it gone while the hardware, ring and output remain.
        vl::platform::SimHAL::instance().failListener(device_, vl::platform::kSelectorWildcard, kWhat, 1);
        engine_->stop(true);
        VL_SKIP_IF_LATE();
        check({"hardware release", "Hardware listener teardown could not be confirmed (2003329396); resources remain "
                                   "retained.",
               NativeStopFault::hardware, NativeStopFault::hardware, Held{false, true, true, true}, true});
        releasesTheRestOnce();
    }
    {
        SCOPED_TRACE("output release");
        startGraph();
        VL_SKIP_WITHOUT_REALTIME();
        behave("releaseStatus", -7);
        engine_->stop(true);
        // This status stays in force until reset, unlike the one-time faults above.
        behave("releaseStatus", 0);
        VL_SKIP_IF_LATE();
        check({"output release", "Physical capture stopped, but virtual transport release could not be confirmed (-7). "
                                 "Quit before retrying.",
               NativeStopFault::transport, NativeStopFault::transport, Held{false, false, true, false}, true});
        // The transport evidence carries the driver's status itself, here the injected -7.
        EXPECT_EQ(engine_->helperTeardownEvidence().transport, -7);
        releasesTheRestOnce();
    }
}

// The worker's release is refused, then its stop evidence is missing: the first keeps
// the worker and everything behind it; the second releases the whole graph but keeps
// the reservation and vetoes the routine recovery.
TEST_F(EngineTeardownFaults, WorkerDestroyAndMissingStopEvidence) {
    {
        SCOPED_TRACE("worker destroy");
        startGraph();
        VL_SKIP_WITHOUT_REALTIME();
        hold_.destroyStatus = vl::kVLStatusWorkerState;
        engine_->stop(true);
        hold_.destroyStatus = 0;
        VL_SKIP_IF_LATE();
        // The same parts stay held as after an unconfirmed worker stop, but the sentence names
        // ownership, because here it is the destroy that was refused.
        check({"worker destroy", "Audio worker ownership remains unconfirmed (-70108).", NativeStopFault::worker,
               NativeStopFault::worker, kAllHeld, true});
        EXPECT_EQ(*engine_->shutdownFailure, "Audio worker ownership remains unconfirmed (-70108).");
        EXPECT_TRUE(engine_->helperTeardownEvidence().worker);
        releasesTheRestOnce();
    }
    {
        SCOPED_TRACE("missing stop evidence");
        startGraph();
        VL_SKIP_WITHOUT_REALTIME();
        hold_.withholdEvidence = true;
        engine_->stop(true);
        hold_.withholdEvidence = false;
        VL_SKIP_IF_LATE();
        // The only row where nothing is held and the reservation still is: the graph could be
        // released, but without evidence of the worker's stop its bytes are not given back.
        check({"missing stop evidence", "Worker stop evidence is unavailable.", NativeStopFault::worker,
               NativeStopFault::worker, Held{false, false, false, false}, true});
        EXPECT_FALSE(engine_->helperWorkerStopEvidence);
        // Nothing is left to release, and the reservation stays with the sentence.
        engine_->stop(true);
        ASSERT_TRUE(engine_->shutdownFailure);
        EXPECT_EQ(*engine_->shutdownFailure, "Worker stop evidence is unavailable.");
        EXPECT_NE(Access::reservationBytes(*engine_), 0u);
        engine_.reset();
        // expectNothingLeft would not fit here, as the reservation is left over on purpose. The
        // worker count is compared with its value before the test instead.
        EXPECT_EQ(vl_audio_worker_live_count(), workersBefore_);
        // Reservations belong to the process, so the remaining bytes would otherwise count against
        // later tests.
        Access::forgetReservations();
    }
}

TEST_F(EngineTeardownFaults, AnIdentityConflictReleasesNothing) {
    CaptureEngine& engine = startGraph();
    VL_SKIP_WITHOUT_REALTIME();
    source_ = HelperSourceState::identityConflict;
    // The engine learns of the conflict through this check, which asks the callback that returns
    // source_. It has to come before the stop, whose failure it determines.
    EXPECT_FALSE(engine.sourceDeviceIsCurrent(device())) << "the check closes the capture for good";
    engine.stop(true);
    check({"identity conflict", "Hardware shutdown could not be confirmed (-70115).", NativeStopFault::identityConflict,
           NativeStopFault::identityConflict, kAllHeld, true});
    // The closed capture never confirms; the engine's release keeps everything.
    const std::size_t retained = CaptureEngine::retainedAnalysis().size();
    engine_.reset();
    // The retained list is static and may hold entries from earlier tests, so growth by one is
    // checked and the new entry is read from the back.
    ASSERT_EQ(CaptureEngine::retainedAnalysis().size(), retained + 1);
    EXPECT_NE(CaptureEngine::retainedAnalysis().back().worker, nullptr);
    EXPECT_NE(CaptureEngine::retainedAnalysis().back().whole, nullptr);
    // The kept worker was only asked to stop; the test joins its thread (the process
    // would simply end with it).
    EXPECT_EQ(vl_audio_worker_stop(CaptureEngine::retainedAnalysis().back().worker), 0);
    // The retained graph never returned its reservation, so the test drops it from the process
    // total by hand.
    vl::capture::CaptureEngineLifecycleTestAccess::forgetReservations();
}

}  // namespace
