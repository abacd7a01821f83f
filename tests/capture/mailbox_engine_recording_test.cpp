// The native control mailbox end to end: a started engine on a simulated stereo
// input with the simulated driver process, the engine's own mailbox port, and a real
// paired-take writer behind a test lease. The device runs on its manual clock. The
// host clock follows the real clock until the output is active (the driver compares
// its own attach time with ours), then stands still from the moment the hardware is
// prepared and moves one device period per step, once the worker has taken the
// step: no deadline depends on the machine's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "capture/capture_engine_mailbox_port.h"
#include "capture/native_mailbox.h"
#include "native/pair_writer.h"
#include "platform/host_clock.h"
#include "tests/capture/lifecycle_fixture.h"
#include "tests/capture/mailbox_script_support.h"
#include "tests/native/caf_take_support.h"

#ifdef VL_HAVE_SNDFILE
#include <sndfile.h>
#endif


namespace {

using vl::capture::CaptureEngine;
using vl::capture::CaptureEngineMailboxPort;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;
using Box = vl::capture::HelperNativeMailbox;
using Event = Box::Event;

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBufferFrames = 480;
constexpr std::uint64_t kTakeFrames = 48000 * 60;
// Step budget of every wait: far more device periods than any step needs.
constexpr int kStepLimit = 3000;

// The owner of one real writer, created committed and active in a private directory.
class TestLease final : public vl::HelperMailboxRecordingLease {
public:
    explicit TestLease(const vltest::TakeDir& dir) {
        std::int32_t err = 0;
        writer_ = vl_pair_create_channels_at(dir.fd(), kTakeFrames, 2, &err);
        EXPECT_NE(writer_, nullptr) << err;
        EXPECT_EQ(vl_pair_commit(writer_), 0);
        vl_pair_activate(writer_);
    }
    ~TestLease() override {
        if (writer_ != nullptr) vl_pair_destroy(writer_);
    }

    vl::HelperTakeFence::Binding binding() const override { return vltest::mailboxBinding(); }
    VLPairWriter* transport() const override { return writer_; }
    bool willSubmitAttachment() override { return ++claims, true; }
    bool rejectedBeforeClaim() override { return true; }
    bool observedAttachment() override { return ++attachments, true; }
    bool observedTwoDetachments() override { return ++detachments, true; }

    void drain() {
        if (writer_ != nullptr) vl_pair_drain(writer_);
    }
    // Finishes the file; closing the directory needs the only reference.
    void finish() {
        std::int32_t r = EBUSY;
        for (int i = 0; i < kStepLimit && r == EBUSY; ++i) r = vl_pair_finalize(writer_);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(vl_pair_close_owned_directory(writer_), 0) << "the worker gave its reference back";
    }
    VLPairWriter* writer() const { return writer_; }

    int claims = 0, attachments = 0, detachments = 0;

private:
    VLPairWriter* writer_ = nullptr;
};

// The real clock until frozen, then a manual one.
struct FreezableClock {
    std::atomic<bool> frozen{false};
    std::atomic<std::uint64_t> now{0};
    static std::uint64_t read(void* context) {
        auto* c = static_cast<FreezableClock*>(context);
        return c->frozen.load(std::memory_order_acquire) ? c->now.load(std::memory_order_acquire)
                                                         : vl::platform::monotonicTicks();
    }
    void freeze() {
        now.store(vl::platform::monotonicTicks(), std::memory_order_release);
        frozen.store(true, std::memory_order_release);
    }
    void advance(std::uint64_t ticks) {
        if (frozen.load(std::memory_order_acquire)) now.fetch_add(ticks, std::memory_order_acq_rel);
    }
};

// The start stage at which the hardware is prepared (the output is configured by then).
constexpr std::int32_t kStageHardware = 5;

class MailboxEngineRecording : public vltest::EngineGraphTest {
protected:
    void SetUp() override {
        EngineGraphTest::SetUp();
        if (HasFatalFailure()) return;
        vl::platform::SimDevices::instance().remove(device_);
        vl::platform::SimDeviceConfig c;
        c.uid = kInputUID;
        c.name = "Lifecycle Input";
        c.sampleRate = kRate;
        c.bufferFrames = kBufferFrames;
        c.manualClock = true;
        c.streams = {vl::platform::SimStreamConfig{}};
        device_ = vl::platform::SimDevices::instance().add(c);
        config_.filterNodes = std::vector<vl::FilterNode>{vltest::filterNode(kVLDSPKindGain)};
        vl::platform::setHostClockForTesting(&FreezableClock::read, &clock_);
        // The device runs on a manual clock, slower than real time: the driver takes
        // each frame as it is published rather than on its own clock.
        behave("readerMode", vl::platform::kSimReaderFollow);
    }

    void TearDown() override {
        mailbox_.reset();
        port_.reset();
        shared_.reset();
        EngineGraphTest::TearDown();
        vl::platform::setHostClockForTesting(nullptr, nullptr);
    }

    CaptureEngine& start() {
        shared_ = std::make_shared<CaptureEngine>(CaptureEngine::HelperAudioGrant{[](std::uint64_t b) { return b; }});
        shared_->ready = [this] { ++readyCount_; };
        shared_->failed = [this](const std::string& m, bool) { failures_.push_back(m); };
        Access::setStageHook(*shared_, [this](std::int32_t stage) {
            if (stage == kStageHardware) clock_.freeze();
        });
        shared_->start(device(), config_);
        EXPECT_TRUE(pumpUntil([&] { return readyCount_ == 1 || !failures_.empty(); }));
        EXPECT_TRUE(failures_.empty()) << failures_.front();
        EXPECT_TRUE(shared_->enableHelperControl());
        port_ = std::make_shared<CaptureEngineMailboxPort>(shared_);
        mailbox_ = std::make_unique<Box>(port_);
        return *shared_;
    }

    // One device period: the clock moves on, the device delivers one buffer, the
    // worker takes it, the main queue runs (timers, heartbeat) and the take drains.
    void stepOnce() {
        ++steps_;
        clock_.advance(vl::platform::secondsToHostTicks(kBufferFrames / kRate));
        vl::platform::SimDevices::instance().step(device_, 1);
        VLAudioProcessingWorker* w = shared_ ? Access::worker(*shared_) : nullptr;
        if (w != nullptr) {
            // Waits (up to 10 s of real time) for the worker to take the buffer.
            for (int i = 0; i < 10000; ++i) {
                VLAudioWorkerStats s{};
                vl_audio_worker_stats(w, &s);
                if (s.capturedFrames + s.startupExcludedFrames >= capturedTarget() || s.failed != 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        vl::platform::runFor(std::chrono::milliseconds(1));
        if (lease_) lease_->drain();
    }
    std::uint64_t capturedTarget() const { return (steps_ - firstStep_) * kBufferFrames; }

    bool pumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < kStepLimit; ++i) {
            if (done()) return true;
            stepOnce();
        }
        return done();
    }

    // Polls once per step until the mailbox reports something other than waiting.
    Event pollEvent() {
        Event e = Event::waiting();
        pumpUntil([&] { return (e = mailbox_->poll()) != Event::waiting(); });
        return e;
    }

    const vl::Uuid& gainNode() const { return (*config_.filterNodes)[0].id; }

    FreezableClock clock_;
    std::shared_ptr<CaptureEngine> shared_;
    std::shared_ptr<CaptureEngineMailboxPort> port_;
    std::unique_ptr<Box> mailbox_;
    std::shared_ptr<TestLease> lease_;
    std::uint64_t steps_ = 0;
    std::uint64_t firstStep_ = 0;
};

TEST_F(MailboxEngineRecording, AttachEditAndTwoStepDetach) {
    vltest::TakeDir dir;
    CaptureEngine& e = start();
    lease_ = std::make_shared<TestLease>(dir);
    const auto binding = vltest::mailboxBinding();

    ASSERT_EQ(mailbox_->submitRecordingAttach(1, binding, lease_), Box::Submission::submitted());
    EXPECT_EQ(lease_->claims, 1);
    ASSERT_EQ(pollEvent(), Event::recordingAttached(1));
    EXPECT_EQ(lease_->attachments, 1);
    for (int i = 0; i < 40; ++i) stepOnce();  // unity gain recorded

    const auto gain = [&](std::uint64_t r) { return e.helperSubmitParameter(r, gainNode(), "gainDB", -6.0); };
    ASSERT_EQ(mailbox_->submitOrdinary(2, Box::OrdinaryKind::parameter, gain), Box::Submission::submitted());
    ASSERT_EQ(pollEvent(), Event::ordinaryAccepted(2));
    for (int i = 0; i < 40; ++i) stepOnce();  // -6 dB recorded

    ASSERT_EQ(mailbox_->requestRecordingStop(binding, 3, 4), Box::StopResult::deferred);
    EXPECT_EQ(mailbox_->poll(), Event::firstDetachSubmitted(3));
    EXPECT_EQ(pollEvent(), Event::firstDetachCompleted(3));
    EXPECT_EQ(pollEvent(), Event::workerDetached(4));
    EXPECT_EQ(lease_->detachments, 1);
    EXPECT_TRUE(mailbox_->releaseCompletedRecording(lease_));
    EXPECT_TRUE(mailbox_->allRecordingReferencesReleased());
    EXPECT_FALSE(mailbox_->isQuarantined());
    EXPECT_TRUE(failures_.empty()) << failures_.front();

    lease_->finish();
    const std::uint64_t frames = vl_pair_written_frames(lease_->writer());
    EXPECT_GE(frames, 60u * kBufferFrames);
    lease_.reset();

#ifdef VL_HAVE_SNDFILE
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.current().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(info.channels, 4) << "two channels before and two after the filter";
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), frames);
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 4);
    ASSERT_EQ(sf_readf_float(f, samples.data(), info.frames), info.frames);
    sf_close(f);
    // The ratio of the filtered to the unfiltered signal near the start and the end.
    const auto ratio = [&](std::size_t from, std::size_t to) {
        double pre = 0, post = 0;
        for (std::size_t i = from; i < to; ++i) {
            pre += std::fabs(samples[i * 4]) + std::fabs(samples[i * 4 + 1]);
            post += std::fabs(samples[i * 4 + 2]) + std::fabs(samples[i * 4 + 3]);
        }
        return pre > 0 ? post / pre : -1.0;
    };
    const std::size_t n = static_cast<std::size_t>(info.frames);
    EXPECT_NEAR(ratio(0, 10 * kBufferFrames), 1.0, 0.02);
    EXPECT_NEAR(ratio(n - 10 * kBufferFrames, n), std::pow(10.0, -6.0 / 20.0), 0.02);
#endif

    e.stop(true);
    expectNothingLeft();
}

TEST_F(MailboxEngineRecording, TeardownInTheMiddleOfTheAttach) {
    vltest::TakeDir dir;
    CaptureEngine& e = start();
    lease_ = std::make_shared<TestLease>(dir);
    ASSERT_EQ(mailbox_->submitRecordingAttach(1, vltest::mailboxBinding(), lease_), Box::Submission::submitted());

    e.stop(true);
    EXPECT_FALSE(e.shutdownFailure) << *e.shutdownFailure;
    EXPECT_EQ(mailbox_->poll(), Event::quarantined()) << "the attach's outcome is unknown after the teardown";
    EXPECT_TRUE(mailbox_->recordingHeld()) << "the lease waits for the release after the worker stopped";
    mailbox_->releaseAfterWorkerStop(lease_);
    EXPECT_TRUE(mailbox_->allRecordingReferencesReleased());
    lease_->finish();  // one reference left: the worker's was given back
    lease_.reset();
    expectNothingLeft();
}

}  // namespace
