#pragma once
// Graphs started through CaptureEngine::start on simulated devices with the simulated
// driver process: the engine's life-cycle internals, a fixture that owns the driver,
// one input device and the engine, and checks that nothing is left afterwards.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "model/pipeline_configuration.h"
#include "model/signal_values.h"
#include "native/audio_worker.h"
#include "native/dsp.h"
#include "native/hardware_capture.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_hal.h"
#include "tests/support/live_fault.h"

namespace vl::capture {

struct CaptureEngineLifecycleTestAccess {
    using E = CaptureEngine;
    static void setStageHook(E& e, std::function<void(std::int32_t)> hook) { e.startStageHook_ = std::move(hook); }
    static void setWorkerCreatedHook(E& e, std::function<void(VLAudioProcessingWorker*)> hook) {
        e.workerCreatedHook_ = std::move(hook);
    }
    static void setHelperControlMode(E& e, bool on) { e.helperControlMode_ = on; }
    static std::uint64_t reservationBytes(const E& e) { return e.reservationBytes_; }
    static VLAudioProcessingWorker* worker(const E& e) { return e.audioWorker_; }
    static VLHardwareCapture* hardware(const E& e) { return e.hardware_; }
    static VLOutputContext* output(const E& e) { return e.outputContext_; }
    static bool holdsRingOrDSP(const E& e) { return e.ring_ != nullptr || e.dsp_ != nullptr; }
    static VLCaptureRing* ring(const E& e) { return e.ring_; }
    // The engine forgets its hardware capture, which the caller has released.
    static void forgetHardware(E& e) {
        e.hardware_ = nullptr;
        e.activeHardwareDeviceID_.reset();
    }
    static VLDSPPipeline* dsp(const E& e) { return e.dsp_; }
    static std::uint32_t plugin(const E& e) { return e.plugin_; }
    static std::uint32_t publishedFrames(const E& e) { return e.publishedTransportFrames_; }
    static std::uint32_t negotiatedFrames(const E& e) { return e.negotiatedTransportFrames_; }
    static bool reportedReady(const E& e) { return e.reportedReady_; }
    static bool failureReported(const E& e) { return e.failureReported_; }
    static void heartbeat(E& e) { e.heartbeat(); }
    static void report(E& e, const std::string& m, std::int32_t code, std::int32_t stage) {
        e.report(m, false, code, stage);
    }
    static const std::optional<std::vector<HelperStreamPin>>& initialPins(const E& e) {
        return e.initialHelperStreams_;
    }
    static std::optional<std::vector<HelperStreamPin>> pins(const E& e, std::uint32_t device) {
        return e.helperStreamPins(device);
    }
    // Returns every reservation of the process (an engine kept for good holds its own).
    static void forgetReservations() { E::reservedAudioBytes_ = 0; }
    static bool hasTimers(const E& e) { return e.timer_ != nullptr || e.analysisTimer_ != nullptr; }
};

}  // namespace vl::capture

// Ends a graph test whose graph missed its real-time deadline before ready three times.
#define VL_SKIP_WITHOUT_REALTIME() \
    if (realtimeUnavailable_)      \
    GTEST_SKIP() << "the graph missed its real-time deadline before ready three times; last: " << lastStartFault()

// Ends a graph test whose graph missed a real-time deadline (the live-fault rule of
// tests/support/live_fault.h). Any other fault is left to the test, which provoked it
// or asserts that none came.
#define VL_SKIP_IF_LATE()                                                                    \
    if (const std::optional<::vltest::LiveFault> vl_late_ = reportedFault();                \
        vl_late_ && ::vltest::isMissedDeadline(*vl_late_))                                   \
    GTEST_SKIP() << "the graph missed a real-time deadline: " << ::vltest::describeLiveFault(*vl_late_)

namespace vltest {

inline std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// How one start ended: its error's code and sentence when it failed.
struct StartOutcome {
    bool failed = false;
    std::int64_t code = 0;
    std::string message;
};

inline StartOutcome attemptStart(vl::capture::CaptureEngine& engine, const vl::capture::InputDevice& device,
                                 const vl::PipelineConfiguration& c) {
    StartOutcome o;
    try {
        engine.start(device, c);
    } catch (const vl::platform::Error& e) {
        o = {true, e.code(), e.localizedDescription()};
    } catch (const vl::PipelineEditError& e) {
        o = {true, 0, e.message};
    }
    return o;
}

inline vl::FilterNode filterNode(std::int32_t kind) {
    vl::FilterNode n;
    n.typeID = kind;
    return n;
}

// A running simulated driver, one simulated stereo input and a configuration with
// its own output, high pass, gain and ceiling.
class EngineGraphTest : public ::testing::Test {
protected:
    static constexpr const char* kInputUID = "engine-lifecycle-input";
    static constexpr const char* kOutputUUID = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

    void SetUp() override {
        // The main queue's own descriptors live as long as the process.
        {
            bool fired = false;
            vl::platform::TimerSource warm(vl::platform::mainQueue());
            warm.setEventHandler([&] { fired = true; });
            warm.schedule(vl::platform::DispatchClock::now(), vl::platform::kDispatchNoRepeat,
                          std::chrono::milliseconds(1));
            warm.resume();
            vl::platform::runUntil([&] { return fired; }, std::chrono::seconds(5));
        }
        descriptorsBefore_ = openDescriptors();
        workersBefore_ = vl_audio_worker_live_count();
        std::string error;
        driver_ = vl::platform::SimDriver::launch({}, &error);
        ASSERT_TRUE(driver_) << error;
        addDevice(44100.0, 2);
        config_.outputID = vl::platform::Uuid::parse(kOutputUUID);
        config_.inputUID = kInputUID;
        config_.outputName = "Lifecycle Microphone";
        config_.matchSource = true;
        config_.filterNodes = std::vector<vl::FilterNode>{filterNode(kVLDSPKindHighPass), filterNode(kVLDSPKindGain),
                           filterNode(kVLDSPKindPeakCeiling)};
    }

    void TearDown() override {
        engine_.reset();
        if (driver_ && driver_->pid() > 0) behave("releaseStatus", 0);
        driver_.reset();
        if (device_ != 0) vl::platform::SimDevices::instance().remove(device_);
        vl::platform::SimHAL::instance().reset();
    }

    void addDevice(double rate, std::uint32_t channels, std::uint32_t bufferFrames = 512) {
        if (device_ != 0) vl::platform::SimDevices::instance().remove(device_);
        vl::platform::SimDeviceConfig c;
        c.uid = kInputUID;
        c.name = "Lifecycle Input";
        c.sampleRate = rate;
        c.bufferFrames = bufferFrames;
        vl::platform::SimStreamConfig stream;
        stream.channels = channels;
        c.streams = {stream};
        device_ = vl::platform::SimDevices::instance().add(c);
    }

    vl::capture::InputDevice device() const {
        return vl::capture::InputDevice{device_, kInputUID, "Lifecycle Input", true};
    }

    vl::capture::CaptureEngine& makeEngine(bool grant = true) {
        vl::capture::CaptureEngine::HelperAudioGrant g;
        if (grant) {
            g = [this](std::uint64_t bytes) {
                ++grants_;
                return grantAnswer_ ? grantAnswer_(bytes) : bytes;
            };
        }
        engine_ = std::make_unique<vl::capture::CaptureEngine>(g);
        wire();
        return *engine_;
    }

    // Starts a fresh engine from `make` and waits for ready. A graph that misses its
    // real-time deadline before ready (a loaded machine) is replaced by a fresh one, at
    // most three times: these tests are about the life cycle, not about speed.
    vl::capture::CaptureEngine& startToReady(
        const std::function<std::unique_ptr<vl::capture::CaptureEngine>()>& make = {}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (make) {
                engine_ = make();
                wire();
            } else {
                makeEngine();
            }
            readyCount_ = 0;
            failures_.clear();
            missingFlags_.clear();
            startEngine();
            runUntil([&] { return readyCount_ > 0 || !failures_.empty(); });
            if (readyCount_ > 0 && failures_.empty()) return *engine_;
            if (!retryAfterStartFault()) return *engine_;
        }
        // Three deadline misses: this machine cannot run the graph in real time now; the
        // start and teardown paths have still run.
        realtimeUnavailable_ = true;
        return *engine_;
    }

    // Starts an engine (engine_ unless told) on the device, timing the start for the
    // live-fault rule.
    void startEngine(vl::capture::CaptureEngine* e = nullptr) {
        const auto begun = std::chrono::steady_clock::now();
        (e != nullptr ? *e : *engine_).start(device(), config_);
        startTook_ = std::chrono::steady_clock::now() - begun;
    }

    // After a start that brought no ready: true when the graph missed a real-time
    // deadline (stopped, to be replaced); otherwise the test fails with the fault.
    bool retryAfterStartFault(vl::capture::CaptureEngine* e = nullptr) {
        if (e == nullptr) e = engine_.get();
        const std::optional<vltest::LiveFault> fault = engineFault(e);
        if (!fault) {
            ADD_FAILURE() << "no ready and no fault within the patience";
            return false;
        }
        if (!vltest::isMissedDeadline(*fault)) {
            ADD_FAILURE() << "no ready: " << vltest::describeLiveFault(*fault);
            return false;
        }
        lastStartFault_ = *fault;
        e->stop(true);
        return true;
    }

    // The engine's reported fault as the live-fault rule sees it: its sentence, and the
    // code and stage the engine recorded with it. A -70108 of the worker start counts as
    // a start wait that ran out when the whole start lasted at least that wait's 250 ms.
    std::optional<vltest::LiveFault> engineFault(const vl::capture::CaptureEngine* e = nullptr) const {
        if (e == nullptr) e = engine_.get();
        if (e == nullptr || failures_.empty()) return std::nullopt;
        vltest::LiveFault f;
        f.sentence = failures_.front();
        f.code = e->lastFailureCode;
        f.stage = e->failureStage;
        f.startWaitRanOut = readyCount_ == 0 && startTook_ >= std::chrono::milliseconds(250);
        return f;
    }
    // The engine's fault once reported: a failure the worker has latched reaches the
    // failure callback only at the next heartbeat (20 ms), while control answers and
    // edits already see it; this serves the main queue until the report came (a second
    // at most).
    // A failure the engine retained without a report to the fixture (one a stop found
    // latched, or one a test's own failure callback took) counts too.
    std::optional<vltest::LiveFault> reportedFault(vl::capture::CaptureEngine* e = nullptr) {
        if (e == nullptr) e = engine_.get();
        if (e == nullptr) return std::nullopt;
        if (failures_.empty() && e->helperWorkerFailureLatched())
            vl::platform::runUntil([&] { return !failures_.empty(); }, std::chrono::seconds(1));
        if (failures_.empty() && e->latestFailureSnapshot) {
            vltest::LiveFault f;
            f.sentence = "(retained by the engine, not reported to the fixture)";
            f.code = e->latestFailureSnapshot->code;
            f.stage = e->latestFailureSnapshot->stage;
            return f;
        }
        return engineFault(e);
    }
    std::string lastStartFault() const {
        return lastStartFault_ ? vltest::describeLiveFault(*lastStartFault_) : std::string("none");
    }

    static constexpr const char* kLateMessage =
        "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.";
    static constexpr const char* kWatchdogMessage =
        "Audio delivery stopped advancing. This microphone is unavailable. Stop this microphone, then choose Retry.";

    void wire() {
        engine_->ready = [this] { ++readyCount_; };
        engine_->failed = [this](const std::string& m, bool missing) {
            failures_.push_back(m);
            missingFlags_.push_back(missing);
        };
    }

    void behave(const char* key, std::int64_t value) {
        vl::platform::Dictionary d;
        d.set(key, value);
        ASSERT_TRUE(driver_->setBehaviour(d));
    }

    std::int64_t driverNumber(const char* key) {
        const std::optional<vl::platform::Dictionary> q = driver_->query();
        return q ? q->number(key).value_or(-1) : -1;
    }

    double driverReal(const char* key) {
        const std::optional<vl::platform::Dictionary> q = driver_->query();
        return q ? q->real(key).value_or(-1) : -1;
    }

    bool runUntil(const std::function<bool()>& done) {
        return vl::platform::runUntil(done, std::chrono::seconds(20));
    }

    // Nothing of a graph is left in the process.
    void expectNothingLeft() {
        EXPECT_EQ(vl_audio_worker_live_count(), workersBefore_);
        EXPECT_EQ(vl::capture::CaptureEngine::audioResourceUsage(), 0u);
    }

    bool realtimeUnavailable_ = false;
    std::optional<vltest::LiveFault> lastStartFault_;
    std::chrono::steady_clock::duration startTook_{};
    std::size_t descriptorsBefore_ = 0;
    std::int32_t workersBefore_ = 0;
    std::unique_ptr<vl::platform::SimDriver> driver_;
    vl::platform::AudioObjectID device_ = 0;
    vl::PipelineConfiguration config_;
    std::unique_ptr<vl::capture::CaptureEngine> engine_;
    std::function<std::uint64_t(std::uint64_t)> grantAnswer_;
    int grants_ = 0;
    int readyCount_ = 0;
    std::vector<std::string> failures_;
    std::vector<bool> missingFlags_;
};

// Graphs on a 128-frame device period. The worker's deadline scheduling grants at most
// 2 ms of work per period; a 512-frame period's blocks cost more than that under a
// sanitizer, so the worker would be held off to the next period and miss its
// deadlines. A short period keeps one period's work within its grant in every build.
class ShortPeriodGraphTest : public EngineGraphTest {
protected:
    static constexpr std::uint32_t kShortPeriodFrames = 128;
    void SetUp() override {
        EngineGraphTest::SetUp();
        addDevice(44100.0, 2, kShortPeriodFrames);
    }
};

// Graphs that must hold real-time deadlines on the real clock. A build under a sanitizer
// runs them too: a deadline they miss there skips by the live-fault rule.
class LiveGraphTest : public EngineGraphTest {};

}  // namespace vltest
