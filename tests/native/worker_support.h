/*
 * Runs a real worker thread against a transport whose answers the test sets. A test calls build(),
 * adjusts config_ and transport_, calls startWorker(), sets first_ and feeds audio with push(),
 * which stamps it, puts it in the ring and wakes the worker. The worker calls back into
 * ScriptedTransport through the hook table, on its own thread, and the test follows progress
 * through atomics and the worker's statistics, usually by polling with eventually(). The plain
 * fields and the std::function members are not synchronized, so they have to be set before the
 * worker starts.
 */
#pragma once
// Shared fixture of the audio worker tests: a ring, a pipeline and a worker whose
// outside calls (capture status, send, volume, driver statistics, deactivation)
// answer from a scripted transport, under an accepting thread policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "native/driver_bridge.h"
#include "native/audio_worker.h"
#include "native/capture_ring.h"
#include "native/dsp.h"
#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/thread_policy.h"
#include "platform/workgroup.h"

namespace vltest {

// Polls `done` for up to 10 s of real time.
inline bool eventually(const std::function<bool()>& done) {
    // A steady clock, so neither the injected host clock nor a wall clock change affects the
    // limit. The condition is tested before the limit, so it runs at least once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate a worker-thread hook waits at until the test opens it.
struct Gate {
    // The test sets armed, waits for reached, does its work while the worker is held, then sets
    // open. Nothing resets the flags, so once opened the gate lets later passes through.
    std::atomic<bool> armed{false}, reached{false}, open{false};
    void pass() {
        // An unarmed gate costs one load. An armed one has no timeout: the thread stays here until
        // open is set, and stopping the worker would have to wait for it.
        if (!armed.load()) return;
        reached.store(true);
        while (!open.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

inline std::uint64_t volumeWordOf(float value, std::uint32_t generation = 1) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return (static_cast<std::uint64_t>(generation) << 32) | bits;
}

// The transport the worker sees in these tests. Sent blocks are appended to a
// buffer sized beforehand, so the worker thread never allocates for it.
struct ScriptedTransport {
    // Each status is what the matching hook returns; 0 is success, and a test stores another value
    // to script a failure.
    std::atomic<std::int32_t> hardwareStatus{0}, sendStatus{0}, volumeStatus{0}, statsStatus{0};
    std::atomic<std::uint64_t> epoch{7}, volumeWord{volumeWordOf(1.0f)}, ackWord{0};
    std::atomic<std::uint64_t> sends{0}, deactivations{0}, lastCapture{0}, statsReads{0};
    std::atomic<std::uint64_t> underrunFrames{0}, latePackets{0}, integrityFaults{0};
    std::atomic<std::uint32_t> ready{0};
    std::uint32_t transportFrames = 1280;
    std::uint32_t channels = 2;
    // 2^21 interleaved samples, about 21.8 s of stereo at 48 kHz, or 5.5 s at 8 channels. The
    // vector is never resized, so the worker can write to it while the test reads the part already
    // published.
    std::vector<float> recorded = std::vector<float>(static_cast<std::size_t>(1) << 21);
    std::atomic<std::size_t> recordedSamples{0};
    // Worker-thread observation points (set before the worker starts).
    std::function<void()> onThreadStarted, onBeforeCommand, onCommandTaken, onVolume, onSend;

    VLDriverStats stats() const {
        VLDriverStats s{};
        s.underrunFrames = underrunFrames.load();
        s.latePackets = latePackets.load();
        s.ready = ready.load();
        s.transportFrames = transportFrames;
        s.channelCount = channels;
        s.integrityFaults = integrityFaults.load();
        return s;
    }

    // Copies only the samples published by the send hook. The load pairs with the release store
    // there, so the samples below the count are fully written.
    std::vector<float> received() const { return {recorded.begin(), recorded.begin() + recordedSamples.load()}; }

    VLAudioWorkerTestHooks hooks() {
        VLAudioWorkerTestHooks h{};
        // The hooks are lambdas without captures, as plain function pointers need; they find the
        // transport through this context. The transport must stay in place until the worker is
        // destroyed.
        h.context = this;
        h.hardwareStatus = [](void* c) { return self(c)->hardwareStatus.load(); };
        h.send = [](void* c, const float* samples, std::uint32_t, std::uint32_t count, std::uint64_t capture) {
            ScriptedTransport* t = self(c);
            // The observer runs before the status is read, so it can change the result of this
            // very send. A failing send is neither recorded nor counted.
            if (t->onSend) t->onSend();
            const std::int32_t st = t->sendStatus.load();
            if (st != 0) return st;
            const std::size_t at = t->recordedSamples.load(std::memory_order_relaxed);
            // A block that does not fit is left out whole, but the send still succeeds and is
            // counted. Long runs should check sends or the worker's statistics, not the recorded
            // length.
            if (at + count <= t->recorded.size()) {
                std::memcpy(t->recorded.data() + at, samples, count * sizeof(float));
                t->recordedSamples.store(at + count, std::memory_order_release);
            }
            t->lastCapture.store(capture);
            t->sends.fetch_add(1);
            return 0;
        };
        h.getVolume = [](void* c, VLOutputVolumeSnapshot* out) {
            ScriptedTransport* t = self(c);
            // Called before the snapshot is filled, so a volume changed inside the observer is
            // seen by this same read.
            if (t->onVolume) t->onVolume();
            out->epoch = t->epoch.load();
            out->volumeWord = t->volumeWord.load();
            out->ackWord = t->ackWord.load();
            return t->volumeStatus.load();
        };
        h.ackVolume = [](void* c, std::uint64_t word) { self(c)->ackWord.store(word); };
        h.getStats = [](void* c, VLDriverStats* out) {
            ScriptedTransport* t = self(c);
            // Reads are counted and the output filled even when the scripted status is a failure.
            t->statsReads.fetch_add(1);
            *out = t->stats();
            return t->statsStatus.load();
        };
        h.deactivate = [](void* c) { self(c)->deactivations.fetch_add(1); };
        h.threadStarted = [](void* c) {
            // An observer left unset is skipped, since calling an empty std::function throws.
            if (self(c)->onThreadStarted) self(c)->onThreadStarted();
        };
        h.beforeCommand = [](void* c) {
            if (self(c)->onBeforeCommand) self(c)->onBeforeCommand();
        };
        h.commandTaken = [](void* c) {
            if (self(c)->onCommandTaken) self(c)->onCommandTaken();
        };
        return h;
    }

private:
    static ScriptedTransport* self(void* c) { return static_cast<ScriptedTransport*>(c); }
};

// Stores the pointer, not the values, so the parameter array has to outlive the block list's use.
inline VLDSPBlockConfigV1 block(std::int32_t kind, const VLDSPParameterValue* params = nullptr, std::uint32_t count = 0,
                                std::int32_t enabled = 1) {
    return VLDSPBlockConfigV1{1, kind, enabled, count, params};
}

class WorkerTest : public ::testing::Test {
protected:
    // The worker goes first because it was given the ring and the pipeline. The null checks allow
    // for a test that has destroyed the worker itself or never built anything.
    void TearDown() override {
        if (worker_ != nullptr) {
            EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
            EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
        }
        worker_ = nullptr;
        if (ring_ != nullptr) vl_capture_ring_destroy(ring_);
        if (pipeline_ != nullptr) VLDSPDestroy(pipeline_);
        ring_ = nullptr;
        pipeline_ = nullptr;
        vl::platform::WorkInterval::clearFailuresForTesting();
    }

    // Builds the ring and the pipeline and fills the configuration.
    void build(const std::vector<VLDSPBlockConfigV1>& blocks, std::uint32_t channels = 2, double rate = 48000.0,
               std::uint32_t transportFrames = 1280) {
        // The last argument is the length of a frame in nanoseconds, about 20833.3 at 48 kHz.
        ring_ = vl_capture_ring_create_channels(1 << 16, channels, 1e9 / rate);
        ASSERT_NE(ring_, nullptr);
        char message[256];
        // The pipeline is created at 48 kHz whatever the device rate is; the device rate goes only
        // into the ring and the worker's configuration.
        pipeline_ = VLDSPCreateChannelsV1(blocks.data(), static_cast<std::uint32_t>(blocks.size()), channels, message,
                                          sizeof message, 48000.0f);
        ASSERT_NE(pipeline_, nullptr) << message;
        config_ = VLAudioWorkerConfig{};
        config_.ring = ring_;
        // Not a real capture object, only a non-null handle. The capture status comes from the
        // hardwareStatus hook, so nothing may use this pointer as a VLHardwareCapture.
        config_.hardware = reinterpret_cast<VLHardwareCapture*>(&transport_);
        config_.pipeline = pipeline_;
        config_.transportFrames = transportFrames;
        config_.periodFrames = 512;
        config_.blockCount = static_cast<std::uint32_t>(blocks.size());
        config_.channelCount = channels;
        config_.sampleRate = rate;
        for (std::size_t k = 0; k < blocks.size() && k < kVLAudioWorkerMaxBlocks; ++k) {
            config_.blockKinds[k] = blocks[k].kind;
            config_.blockEnabled[k] = blocks[k].enabled;
        }
        // The transport takes its size and channel count before the baseline is read, so the
        // baseline agrees with what the worker later gets from the getStats hook.
        transport_.channels = channels;
        transport_.transportFrames = transportFrames;
        config_.baselineStats = transport_.stats();
        rate_ = rate;
    }

    // Creates the worker with the scripted transport (and any extra hooks) installed.
    VLAudioProcessingWorker* create() {
        // Starts as non-zero so that a create that leaves the status unwritten fails the check.
        std::int32_t st = 1;
        worker_ = vl_audio_worker_create(&config_, &st);
        EXPECT_EQ(st, 0);
        if (worker_ == nullptr) return nullptr;
        // Hooks go in between creation and start, so the thread's first outside call already
        // reaches the scripted transport.
        VLAudioWorkerTestHooks h = transport_.hooks();
        EXPECT_EQ(vl_audio_worker_set_test_hooks(worker_, &h), 0);
        return worker_;
    }

    VLAudioProcessingWorker* startWorker() {
        if (create() == nullptr) return nullptr;
        EXPECT_EQ(vl_audio_worker_start(worker_), 0);
        return worker_;
    }

    // Pushes `frames` of a constant value (or `samples`) with contiguous stamps from `first`.
    void push(std::uint32_t frames, float value = 0.25f, const float* samples = nullptr) {
        std::vector<float> v(static_cast<std::size_t>(frames) * config_.channelCount, value);
        if (samples != nullptr) std::memcpy(v.data(), samples, v.size() * sizeof(float));
        // Computed from the total pushed so far rather than added up block by block, so rounding
        // never accumulates. At 48 kHz, after one push of 512 frames the next stamp is first_ +
        // 10666666 ns.
        const std::uint64_t stamp = first_ + static_cast<std::uint64_t>(static_cast<double>(pushed_) * 1e9 / rate_);
        vl_capture_ring_push(ring_, v.data(), frames, stamp);
        pushed_ += frames;
        // This fixture sets no wake callback on the ring, so the worker is woken by hand after the
        // frames are in.
        vl_audio_worker_wake(worker_);
    }

    VLAudioWorkerStats stats() {
        VLAudioWorkerStats s{};
        vl_audio_worker_stats(worker_, &s);
        return s;
    }

    VLAudioWorkerFailure failure() {
        VLAudioWorkerFailure f{};
        EXPECT_EQ(vl_audio_worker_failure(worker_, &f), 1);
        return f;
    }

    // Waits for a failure to be recorded, then compares it. A timeout returns false without a
    // message; a mismatch also reports which field differed.
    bool failedWith(std::int32_t code, std::int32_t stage) {
        if (!eventually([&] { return vl_audio_worker_failure(worker_, nullptr) == 1; })) return false;
        const VLAudioWorkerFailure f = failure();
        EXPECT_EQ(f.code, code);
        EXPECT_EQ(f.stage, stage);
        return f.code == code && f.stage == stage;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    vl::platform::TestThreadPolicy policy_;
    ScriptedTransport transport_;
    VLCaptureRing* ring_ = nullptr;
    VLDSPPipeline* pipeline_ = nullptr;
    VLAudioWorkerConfig config_{};
    VLAudioProcessingWorker* worker_ = nullptr;
    double rate_ = 48000.0;
    // Host time of frame 0. A test sets it, normally to the time it passes to
    // vl_audio_worker_started, before the first push.
    std::uint64_t first_ = 0;
    std::uint64_t pushed_ = 0;
};

}  // namespace vltest
