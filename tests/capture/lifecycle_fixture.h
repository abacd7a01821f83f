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
#include "tests/support/sanitizer.h"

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

// Ends a graph test whose graph could not run in real time here.
#define VL_SKIP_WITHOUT_REALTIME()                                                                  \
    if (realtimeUnavailable_)                                                                       \
    GTEST_SKIP() << "the graph missed its real-time deadline before ready three times (sanitizer " \
                    "build or overloaded machine)"

// Ends a graph test whose graph missed a real-time deadline after ready.
#define VL_SKIP_IF_LATE()                                                                              \
    if (engine_ && engine_->latestFailureSnapshot && engine_->latestFailureSnapshot->code == -70001) \
    GTEST_SKIP() << "the graph missed a real-time deadline (sanitizer build or overloaded machine)"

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
            engine_->start(device(), config_);
            runUntil([&] { return readyCount_ > 0 || !failures_.empty(); });
            if (readyCount_ > 0 && failures_.empty()) return *engine_;
            if (failures_.empty() || failures_[0] != kLateMessage) {
                ADD_FAILURE() << "no ready: " << (failures_.empty() ? std::string("timeout") : failures_[0]);
                return *engine_;
            }
            engine_->stop(true);
        }
        // Three deadline misses: this build or machine cannot run the graph in real time
        // (a sanitizer build); the start and teardown paths have still run.
        realtimeUnavailable_ = true;
        return *engine_;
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

    bool runUntil(const std::function<bool()>& done) {
        return vl::platform::runUntil(done, std::chrono::seconds(20));
    }

    // Nothing of a graph is left in the process.
    void expectNothingLeft() {
        EXPECT_EQ(vl_audio_worker_live_count(), workersBefore_);
        EXPECT_EQ(vl::capture::CaptureEngine::audioResourceUsage(), 0u);
    }

    bool realtimeUnavailable_ = false;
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

// Graphs that must hold real-time deadlines on the real clock: skipped under a
// sanitizer, where they cannot (see tests/support/sanitizer.h).
class LiveGraphTest : public EngineGraphTest {
protected:
    void SetUp() override {
#ifdef VL_SANITIZED_BUILD
        GTEST_SKIP() << "a live real-time graph under a sanitizer";
#endif
        EngineGraphTest::SetUp();
    }
};

}  // namespace vltest
