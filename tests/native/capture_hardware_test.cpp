// Hardware capture on simulated input devices: the capture path end to end, source
// changes, teardown evidence and the faults a real audio system produces.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/sim/sim_devices.h"
#include "tests/support/alloc_counter.h"

using namespace vl::platform;

namespace {

constexpr std::int32_t kDev = kAudioBadDeviceError;
constexpr std::int32_t kObj = kAudioBadObjectError;
constexpr std::int32_t kDat = kAudioUnsupportedFormatError;
constexpr std::int32_t kNope = kAudioIllegalOperationError;
constexpr std::int32_t kWhat = kAudioUnspecifiedError;
constexpr std::int32_t kChanged = vl::kVLStatusSourceChanged;
constexpr std::int32_t kDrain = vl::kVLStatusCaptureDrain;
constexpr std::int32_t kRetained = vl::kVLStatusRegistrationRetained;

SimStreamConfig S(std::uint32_t channels, bool interleaved) {
    SimStreamConfig s;
    s.channels = channels;
    s.interleaved = interleaved;
    return s;
}

// Several tests leave a capture in its slot on purpose, because a registration could not be
// confirmed as released. The number of taken slots thus carries over between tests, and tests
// compare it with a value read earlier instead of a fixed number.
class CaptureHardware : public ::testing::Test {
protected:
    SimDevices& sim = SimDevices::instance();

    void TearDown() override {
        // Pending notifications are delivered while the devices and rings still exist. The rings
        // go last, since a device's IOProc pushes into them and a capture that kept its slot may
        // still refer to one.
        SimHAL::instance().flushNotifications();
        sim.reset();
        SimHAL::instance().clearFailures();
        for (VLCaptureRing* r : rings_) vl_capture_ring_destroy(r);
    }

    // With a manual clock the device runs a cycle only when the test steps it, so exact frame
    // counts can be checked. With the defaults a cycle delivers 256 stereo frames.
    AudioObjectID device(std::vector<SimStreamConfig> streams = {S(2, true)}, bool manual = true,
                         std::uint32_t bufferFrames = 256) {
        SimDeviceConfig c;
        c.streams = std::move(streams);
        c.manualClock = manual;
        c.bufferFrames = bufferFrames;
        return sim.add(c);
    }

    // The last argument is the length of a frame in nanoseconds, about 20,833.3 at 48 kHz. The
    // fixture keeps the pointer and destroys the ring in TearDown, so tests must not do so.
    VLCaptureRing* ring(std::uint32_t channels = 2) {
        VLCaptureRing* r = vl_capture_ring_create_channels(1 << 16, channels, 1e9 / 48000.0);
        rings_.push_back(r);
        return r;
    }

    // The transport size comes from the device's own timing, so creation isn't refused for it: 256
    // frames need 256 + 384 = 640, which is raised to the minimum of 1,280. The status starts at 1
    // so that an unwritten one is noticed.
    VLHardwareCapture* create(AudioObjectID dev, VLCaptureRing* r, std::int32_t* status = nullptr) {
        VLHardwareTiming timing{};
        EXPECT_EQ(vl_hardware_capture_timing(dev, &timing, 48000), 0);
        std::int32_t st = 1;
        VLHardwareCapture* c = vl_hardware_capture_create(dev, r, timing.transportFrames, &st, 48000);
        if (status != nullptr) *status = st;
        return c;
    }

    // The checks are not fatal, so the result can be a null pointer or a capture that failed to
    // start.
    VLHardwareCapture* started(AudioObjectID dev, VLCaptureRing* r) {
        VLHardwareCapture* c = create(dev, r);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(vl_hardware_capture_start(c), 0);
        return c;
    }

    static VLSourceLossEvidenceV1 evidence(VLHardwareCapture* c) {
        VLSourceLossEvidenceV1 e{};
        EXPECT_EQ(vl_hardware_capture_source_loss_evidence_v1(c, &e, sizeof e), 0);
        return e;
    }

private:
    std::vector<VLCaptureRing*> rings_;
};

TEST_F(CaptureHardware, FramesCarryTheDeviceSignalAndClock) {
    TestHostClock clock(5'000'000'000ull);
    // A split stereo stream and a mono stream give three device buffers, which the capture must
    // interleave into one 3-channel frame in stream order.
    const AudioObjectID dev = device({S(2, false), S(1, true)});
    VLCaptureRing* r = ring(3);
    const std::uint32_t slotsBefore = vl_hardware_capture_lifetime_count();
    VLHardwareCapture* c = started(dev, r);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slotsBefore + 1);

    // This cycle runs before counting starts, as its buffer setup may allocate. Its 256 frames
    // stay in the ring and are part of the 1,024 popped below.
    ASSERT_TRUE(sim.step(dev, 1));  // the device sets up its buffers on its first cycle
    const pid_t io = sim.ioThreadID(dev);
    ASSERT_NE(io, 0);
    vltest::resetAllocationCounts();
    // Counting is tied to the device's IO thread, so allocations by the test thread do not disturb
    // the result.
    vltest::armAllocationCountingFor(io);
    ASSERT_TRUE(sim.step(dev, 3));
    vltest::disarmAllocationCountingFor(io);
    EXPECT_EQ(vltest::countedAllocations(), 0u) << "the IOProc path allocated";

    std::vector<float> frames(3 * 2048);
    std::uint64_t host = 0, arrival = 0;
    ASSERT_EQ(vl_capture_ring_pop_timed(r, frames.data(), 2048, &host, &arrival), 1024u);
    // The host time belongs to the first frame popped, which is the clock's start value, not to
    // the most recent cycle.
    EXPECT_EQ(host, 5'000'000'000ull);
    for (std::uint32_t i = 0; i < 1024; ++i)
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            ASSERT_EQ(frames[i * 3 + ch], sim.signalSample(dev, ch, i)) << "frame " << i << " channel " << ch;

    // The ring is empty again, so the next pop starts at frame 1,024. Its host time has to advance
    // by 1,024 / 48,000 s, or 21,333,333 ns, and the signal has to continue at that index.
    ASSERT_TRUE(sim.step(dev, 2));
    ASSERT_EQ(vl_capture_ring_pop_timed(r, frames.data(), 2048, &host, &arrival), 512u);
    EXPECT_EQ(host, 5'000'000'000ull + 21'333'333ull);  // 1,024 frames at 48 kHz later
    EXPECT_EQ(frames[0], sim.signalSample(dev, 0, 1024));
    EXPECT_EQ(vl_capture_ring_discontinuities(r), 0u);
    EXPECT_EQ(vl_capture_ring_dropped(r), 0u);
    EXPECT_EQ(vl_hardware_capture_status(c), 0);

    VLHardwareTeardown rec{};
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
    EXPECT_EQ(rec.callbacksDrained, 1u);
    EXPECT_EQ(rec.registrationRetained, 0u);
    EXPECT_EQ(rec.sourceLossEligible, 1u);
    // Bit 0 stands for the device stop, bit 1 for destroying the IOProc and bit 2 for removing the
    // listeners. 7 means that all three were attempted.
    EXPECT_EQ(rec.attemptedMask, 7u);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slotsBefore);
    EXPECT_EQ(sim.ioProcCount(dev), 0u);
    EXPECT_FALSE(sim.running(dev));
}

TEST_F(CaptureHardware, PacedDeviceDeliversWhileStatusIsPolled) {
    const AudioObjectID dev = device({S(1, true)}, false, 64);
    VLCaptureRing* r = ring(1);
    VLHardwareCapture* c = started(dev, r);
    ASSERT_NE(c, nullptr);
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load()) EXPECT_EQ(vl_hardware_capture_status(c), 0);
    });
    EXPECT_TRUE(sim.waitForCycles(dev, 8));
    done = true;
    // The poller has to end before the destroy, since a freed handle answers kNope and its check
    // for 0 would fail.
    poller.join();
    EXPECT_EQ(vl_hardware_capture_destroy(c), 0);
    // The device runs on its own clock and may complete more cycles between the wait and the
    // destroy, so the frame count is a lower bound.
    EXPECT_GE(vl_capture_ring_available(r), 8u * 64u);
    EXPECT_EQ(vl_capture_ring_dropped(r), 0u);
}

TEST_F(CaptureHardware, ChangeBeforeStartRefusesTheStart) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = create(dev, ring());
    ASSERT_NE(c, nullptr);
    sim.setLatency(dev, 64, 0);
    // The change reaches the capture through a listener. Flushing makes sure that the notification
    // has been handled before the status is read.
    SimHAL::instance().flushNotifications();
    EXPECT_EQ(vl_hardware_capture_status(c), kChanged);
    EXPECT_EQ(vl_hardware_capture_start(c), kChanged);
    EXPECT_FALSE(sim.running(dev));
    // Bit 4 stands for the start. It is set here although the device was never asked to run,
    // because a refused start is no clean start either.
    EXPECT_EQ(evidence(c).rejectedMask, 1u << 4);  // never started cleanly
    VLHardwareTeardown rec{};
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
    // The change was latched by a listener, so it appears as the capture's status. callbackStatus
    // stays 0, as it records what the IOProc itself found wrong.
    EXPECT_EQ(rec.captureStatus, kChanged);
    EXPECT_EQ(rec.callbackStatus, 0);
}

TEST_F(CaptureHardware, ChangeWhileRunningStopsThePushes) {
    const AudioObjectID dev = device();
    VLCaptureRing* r = ring();
    VLHardwareCapture* c = started(dev, r);
    ASSERT_TRUE(sim.step(dev, 2));
    sim.setSampleRate(dev, 44100);
    SimHAL::instance().flushNotifications();
    EXPECT_EQ(vl_hardware_capture_status(c), kChanged);
    // The device goes on running and calling the IOProc after the change, but these two cycles add
    // nothing: the ring stays at the 2 x 256 frames from before.
    ASSERT_TRUE(sim.step(dev, 2));
    EXPECT_EQ(vl_capture_ring_available(r), 512u);

    EXPECT_EQ(vl_hardware_capture_stop(c), 0);
    VLHardwareTeardown rec{};
    vl_hardware_capture_teardown_state(c, &rec);
    // A stop covers the device stop and the IOProc destroy, bits 0 and 1. Bit 2 is left for the
    // destroy, which removes the listeners.
    EXPECT_EQ(rec.attemptedMask, 3u);
    EXPECT_EQ(rec.registrationRetained, 1u) << "listeners stay until destroy";
    EXPECT_EQ(vl_hardware_capture_start(c), kNope) << "a stopped capture does not restart";
    EXPECT_EQ(vl_hardware_capture_destroy(c), 0);
}

TEST_F(CaptureHardware, VanishedDeviceIsASourceChangeAndKeepsItsSlot) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    ASSERT_TRUE(sim.step(dev, 1));
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    sim.vanish(dev);
    SimHAL::instance().flushNotifications();
    EXPECT_EQ(vl_hardware_capture_status(c), kChanged);

    VLHardwareTeardown rec{};
    // Both device calls answer that the device is gone, yet the result is 0. On this path that
    // answer is the expected one, so it sets neither unexpectedError nor a bit in rejectedMask.
    EXPECT_EQ(vl_hardware_capture_stop_for_source_loss(c, &rec), 0);
    EXPECT_EQ(rec.stopStatus, kDev);
    EXPECT_EQ(rec.destroyStatus, kDev);
    EXPECT_EQ(rec.listenerStatus, 0);
    EXPECT_EQ(rec.sourceLossEligible, 1u);
    EXPECT_EQ(rec.unexpectedError, 0u);
    EXPECT_EQ(rec.registrationRetained, 1u);  // the IOProc could not be destroyed
    const VLSourceLossEvidenceV1 e = evidence(c);
    EXPECT_EQ(e.version, 1u);
    EXPECT_EQ(e.rejectedMask, 0u);
    EXPECT_EQ(e.historicalAttemptedMask, 7u);
    EXPECT_EQ(e.possibleLateAdmissionFault, 1u);
    // Retiring clears the ring but cannot free a slot whose IOProc may still be registered.
    EXPECT_EQ(vl_hardware_capture_retire_source_loss(c), 0);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
    // Retiring does not make the handle free. A plain destroy still finds the IOProc unconfirmed
    // and passes on the device's answer.
    EXPECT_EQ(vl_hardware_capture_destroy(c), kDev);
}

TEST_F(CaptureHardware, StopThatFindsTheDeviceGoneIsRetiredThroughSourceLoss) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    // Only the stop reports a missing device; the IOProc and the listeners can still be released.
    // This is what separates the test from the vanished device, whose IOProc stays registered.
    sim.failCall(dev, SimCall::Stop, kDev);
    VLHardwareTeardown rec{};
    // The plain destroy passes on the bad-device status and keeps the slot, although it does not
    // count that status as an unexpected error.
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), kDev);
    EXPECT_EQ(rec.stopStatus, kDev);
    EXPECT_EQ(rec.firstUnexpectedStopStatus, 0);
    EXPECT_EQ(rec.unexpectedError, 0u);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots) << "an unconfirmed destroy keeps the slot";

    // Order matters: retiring is refused until stop_for_source_loss has marked the capture as
    // lost.
    EXPECT_EQ(vl_hardware_capture_retire_source_loss(c), kDrain) << "not source-lost yet";
    EXPECT_EQ(vl_hardware_capture_stop_for_source_loss(c, &rec), 0);
    // No registration is left, so the retirement that follows can give the slot back, unlike the
    // one for a vanished device.
    EXPECT_EQ(rec.registrationRetained, 0u);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss_observed(c, &rec), 0);
    EXPECT_EQ(rec.firstStopStatus, kDev);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots - 1);
}

TEST_F(CaptureHardware, InjectedTeardownFailuresAreReportedAndReleaseNothingStillRegistered) {
    struct Case {
        const char* name;
        SimCall call;
        std::uint32_t rejected;
    };
    const Case cases[] = {
        {"stop", SimCall::Stop, 1u << 0},
        {"IOProc destroy", SimCall::DestroyIOProc, 1u << 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const AudioObjectID dev = device();
        VLHardwareCapture* c = started(dev, ring());
        const std::uint32_t slots = vl_hardware_capture_lifetime_count();
        // The fault occurs once, so the first destroy meets it and the second does not.
        sim.failCall(dev, k.call, kWhat, 1);
        VLHardwareTeardown rec{};
        EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), kWhat);
        EXPECT_EQ(rec.unexpectedError, 1u);
        EXPECT_EQ(rec.sourceLossEligible, 0u);
        // A failed step does not end the teardown. The later ones are still attempted, so a
        // refused stop does not leave the IOProc and listeners in place as well.
        EXPECT_EQ(rec.attemptedMask, 7u);
        EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
        // The two cases differ in what remains. After a failed IOProc destroy the registration is
        // known to exist still, so it has to be reported as retained.
        if (k.call == SimCall::DestroyIOProc) {
            EXPECT_EQ(rec.firstUnexpectedDestroyStatus, kWhat);
            EXPECT_EQ(rec.registrationRetained, 1u);
            EXPECT_EQ(sim.ioProcCount(dev), 1u) << "the IOProc is still registered";
        } else {
            EXPECT_EQ(rec.firstUnexpectedStopStatus, kWhat);
        }
        // rejectedMask uses the same bit order as attemptedMask: bit 0 for the stop and bit 1 for
        // the IOProc destroy.
        EXPECT_EQ(evidence(c).rejectedMask, k.rejected);
        EXPECT_EQ(evidence(c).possibleLateAdmissionFault, 0u);
        // The failure was once: a second destroy confirms every step and frees the slot.
        EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
        EXPECT_EQ(sim.ioProcCount(dev), 0u);
        EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots - 1);
        sim.remove(dev);
    }
}

TEST_F(CaptureHardware, ListenerThatCannotBeRemovedKeepsTheSlot) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    // The stream object goes away with its listeners: removal answers '!obj'.
    SimHAL::instance().destroyObject(sim.streams(dev)[0]);
    VLHardwareTeardown rec{};
    // Device and IOProc are released normally, so the '!obj' answer of the listener removal
    // becomes the result. It counts as unexpected, and one unconfirmed removal is enough to keep
    // the slot.
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), kObj);
    EXPECT_EQ(rec.listenerStatus, kObj);
    EXPECT_EQ(rec.firstUnexpectedListenerStatus, kObj);
    EXPECT_EQ(rec.registrationRetained, 1u);
    EXPECT_EQ(evidence(c).rejectedMask, 0u) << "'!obj' is not a refused removal";
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
}

TEST_F(CaptureHardware, RefusedListenerRemovalIsReportedAndKeepsTheSlot) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    // The fault is set after the capture was created, when its listeners are already registered,
    // so it hits the removal and not the registration.
    SimHAL::instance().failListener(dev, fourCC("ltnc"), kWhat, 1);
    VLHardwareTeardown rec{};
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), kWhat);
    EXPECT_EQ(rec.listenerStatus, kWhat);
    EXPECT_EQ(rec.firstUnexpectedListenerStatus, kWhat);
    EXPECT_EQ(rec.registrationRetained, 1u);
    EXPECT_EQ(rec.unexpectedError, 1u);
    // Unlike '!obj', this status is a refused removal and sets bit 2. The listener may still call
    // into the context, which is why the slot must not be reused yet.
    EXPECT_EQ(evidence(c).rejectedMask, 1u << 2);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
    // The record keeps history and present apart: the first... status still shows the refusal,
    // while listenerStatus shows the successful second attempt.
    EXPECT_EQ(rec.firstListenerStatus, kWhat);
    EXPECT_EQ(rec.listenerStatus, 0);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots - 1);
}

TEST_F(CaptureHardware, FailedListenerRegistrationFailsTheCreation) {
    const AudioObjectID dev = device();
    VLHardwareFormat f{};
    ASSERT_EQ(vl_hardware_capture_format(dev, &f), 0);
    // The fault hits one listener on the stream, at a point where the IOProc already exists. The
    // creation then has to undo what it has registered so far.
    SimHAL::instance().failListener(sim.streams(dev)[0], fourCC("sfmt"), kWhat, 1);
    VLHardwareCapture* owner = nullptr;
    std::int32_t st = 0;
    // A null result does not mean that nothing is left. If the undo cannot be confirmed, the
    // context comes back through the last argument, and the caller needs it to examine what was
    // retained.
    EXPECT_EQ(vl_hardware_capture_create_format_owned(dev, ring(), &f, 1280, &st, &owner), nullptr);
    EXPECT_EQ(st, kWhat);
    // The refused registration counts as possibly made: its removal is refused in turn,
    // so the release is not confirmed and the owner receives the context.
    ASSERT_NE(owner, nullptr);
    VLHardwareTeardown rec{};
    vl_hardware_capture_teardown_state(owner, &rec);
    EXPECT_EQ(rec.createStatus, kWhat);
    // The listener was never registered, so its removal answers with an unknown-property status,
    // which does not confirm a release.
    EXPECT_EQ(rec.listenerStatus, kAudioUnknownPropertyError);
    EXPECT_EQ(rec.registrationRetained, 1u);
    EXPECT_EQ(rec.destroyStatus, 0) << "the IOProc was destroyed";
    EXPECT_EQ(sim.ioProcCount(dev), 0u);
}

TEST_F(CaptureHardware, StartFailureIsRecorded) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = create(dev, ring());
    sim.failCall(dev, SimCall::Start, kWhat, 1);
    EXPECT_EQ(vl_hardware_capture_start(c), kWhat);
    VLHardwareTeardown rec{};
    vl_hardware_capture_teardown_state(c, &rec);
    EXPECT_EQ(rec.startStatus, kWhat);
    EXPECT_EQ(rec.unexpectedError, 1u);
    // The device never ran, so there is no callback to wait for and the drain is complete at once.
    EXPECT_EQ(rec.callbacksDrained, 1u);
    EXPECT_EQ(evidence(c).rejectedMask, 1u << 4);
    // A capture gets one start attempt. The injected fault is used up by now, so this refusal
    // comes from the capture itself; the destroy afterwards works as usual.
    EXPECT_EQ(vl_hardware_capture_start(c), kNope);
    EXPECT_EQ(vl_hardware_capture_destroy(c), 0);
}

TEST_F(CaptureHardware, DamagedCallbacksLatchAndStopPushing) {
    struct Case {
        SimBufferFault fault;
        std::int32_t status;
    };
    for (const Case& k : {Case{SimBufferFault::ExtraBuffer, vl::kVLStatusCaptureLayout},
                          Case{SimBufferFault::UnevenFrames, vl::kVLStatusCaptureLayout},
                          Case{SimBufferFault::NoHostTime, vl::kVLStatusCaptureHostTime}}) {
        SCOPED_TRACE(static_cast<int>(k.fault));
        // Split stereo gives two buffers per cycle, which the uneven-frames fault needs: with a
        // single buffer there would be nothing to differ from.
        const AudioObjectID dev = device({S(2, false)});
        VLCaptureRing* r = ring();
        VLHardwareCapture* c = started(dev, r);
        ASSERT_TRUE(sim.step(dev, 1));
        sim.setBufferFault(dev, k.fault, 1);
        // The fault damages the first of these three cycles and the other two arrive intact. They
        // are not pushed either, since the status is latched, so the ring keeps the 256 frames of
        // the cycle before.
        ASSERT_TRUE(sim.step(dev, 3));
        EXPECT_EQ(vl_hardware_capture_status(c), k.status);
        EXPECT_EQ(vl_capture_ring_available(r), 256u) << "only the cycle before the fault";
        VLHardwareTeardown rec{};
        EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
        EXPECT_EQ(rec.callbackStatus, k.status);
        // A fault found by the callback itself is no sign of a lost source, even though the
        // teardown succeeded.
        EXPECT_EQ(rec.sourceLossEligible, 0u);
        sim.remove(dev);
    }
}

TEST_F(CaptureHardware, LateCallbackAfterItsSlotWasReusedWritesNothing) {
    const AudioObjectID dev = device();
    VLCaptureRing* first = ring();
    VLHardwareCapture* a = started(dev, first);
    // The device takes the next cycle's IOProcs, then waits before calling them; its
    // stop returns without waiting for that cycle.
    sim.holdNextCallback(dev);
    // The step has to be asynchronous, because a held cycle does not finish until the test
    // releases it, and a plain step would block here.
    sim.stepAsync(dev, 1);
    ASSERT_TRUE(sim.waitUntilHeld(dev));
    sim.setStopReturnsEarly(dev, true);
    // The drain waits for callbacks that have entered the capture. The held one has not, so the
    // destroy succeeds and frees the slot while a call with its old ticket is still to come.
    EXPECT_EQ(vl_hardware_capture_destroy(a), 0);

    VLCaptureRing* second = ring();
    VLHardwareCapture* b = create(dev, second);
    // Without reuse of the same slot the late call would meet an unused context and the test would
    // prove nothing, hence the fatal check.
    ASSERT_EQ(b, a) << "the slot is reused";
    sim.releaseHeldCallback(dev);  // the old IOProc runs with the old ticket
    // The slot now carries another ticket, so the late call is turned away before it reaches
    // either ring. It leaves no fault in the new capture's status either.
    EXPECT_EQ(vl_capture_ring_available(second), 0u);
    EXPECT_EQ(vl_capture_ring_available(first), 0u);
    EXPECT_EQ(vl_hardware_capture_status(b), 0);

    sim.setStopReturnsEarly(dev, false);
    // The new capture still has to work after the stale call: one cycle brings exactly its 256
    // frames.
    EXPECT_EQ(vl_hardware_capture_start(b), 0);
    ASSERT_TRUE(sim.step(dev, 1));
    EXPECT_EQ(vl_capture_ring_available(second), 256u);
    EXPECT_EQ(vl_hardware_capture_destroy(b), 0);
}

// Lets a test hold a callback inside the capture. The callback sets `entered` and waits, the test
// sets `open`, and the callback sets `left` as its last act, so `left` tells whether a teardown
// really waited.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<bool> left{false};
};

void waitAtGate(void* context) {
    auto* g = static_cast<Gate*>(context);
    // Once the first callback has passed the gate, later ones go straight through and cannot block
    // the device again.
    if (g->left.load()) return;
    g->entered = true;
    while (!g->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g->left = true;
}

TEST_F(CaptureHardware, TeardownWaitsForACallbackStillInside) {
    const AudioObjectID dev = device();
    VLCaptureRing* r = ring();
    Gate gate;
    // The wake runs on the device's IO thread within the IOProc, so waiting in it keeps the
    // callback counted as inside. The gate is a local variable, so the capture has to be destroyed
    // before this test returns.
    vl_capture_ring_set_wake(r, waitAtGate, &gate);
    VLHardwareCapture* c = started(dev, r);
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    sim.stepAsync(dev, 1);
    while (!gate.entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Stuck past 250 ms: nothing is released.
    VLHardwareTeardown rec{};
    // The wait for the callback is bounded, so a stuck one gives kDrain instead of hanging the
    // control thread. The context stays usable, and the same destroy can be repeated.
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), kDrain);
    EXPECT_EQ(rec.callbacksDrained, 0u);
    // The drain comes before any audio-system call. As it failed, neither stop, IOProc destroy nor
    // listener removal was tried, and the IOProc is still registered.
    EXPECT_EQ(rec.attemptedMask, 0u);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
    EXPECT_EQ(sim.ioProcCount(dev), 1u);

    // Leaving as soon as the destroy is called (the callback looks every
    // millisecond, the destroy at once): the destroy waits for it.
    gate.open = true;
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, &rec), 0);
    EXPECT_TRUE(gate.left.load()) << "destroy returned while the callback was inside";
    EXPECT_EQ(rec.callbacksDrained, 1u);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots - 1);
}

// A control call from inside the capture callback (here: the ring's wake, which
// the IOProc runs) would wait for that very callback: debug builds stop it.
TEST_F(CaptureHardware, ControlCallInsideTheCallbackIsCaughtInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "thread rules are checked only without NDEBUG";
#else
    // In this style the child process starts the test program anew instead of only forking. That
    // matters here because the simulated devices use threads, which do not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The capture is static so that the lambda, which must convert to a plain function pointer,
    // can reach it. The manual clock keeps the wake from running before the pointer is assigned,
    // since a callback comes only with the step.
    EXPECT_DEATH(
        {
            const AudioObjectID dev = device();
            VLCaptureRing* r = ring();
            static VLHardwareCapture* capture = nullptr;
            vl_capture_ring_set_wake(r, [](void*) { vl_hardware_capture_stop(capture); }, nullptr);
            capture = started(dev, r);
            sim.step(dev, 3);
        },
        "thread rule broken: vl_hardware_capture_stop: control threads only");
#endif
}

TEST_F(CaptureHardware, IdentityConflictIsFinal) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    VLHardwareTeardown rec{};
    // The call reports kRetained even though it did its work: the capture is closed, but its
    // registrations stay as they are and the slot is never given back.
    EXPECT_EQ(vl_hardware_capture_close_for_identity_conflict(c, &rec), kRetained);
    EXPECT_EQ(rec.identityConflict, 1u);
    EXPECT_EQ(rec.callbacksDrained, 1u);
    EXPECT_EQ(rec.attemptedMask, 0u);
    // From here on, the teardown calls give the same answer and change nothing. The device
    // identity is in doubt, so a stop or removal might act on a device that is not the capture's
    // own.
    EXPECT_EQ(vl_hardware_capture_destroy(c), kRetained);
    EXPECT_EQ(vl_hardware_capture_stop(c), kRetained);
    EXPECT_EQ(vl_hardware_capture_stop_for_source_loss(c, &rec), kRetained);
    EXPECT_EQ(vl_hardware_capture_quarantine_absent(c, &rec), kRetained);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss(c), kRetained);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss_observed(c, &rec), kRetained);
    EXPECT_EQ(rec.historicalAttemptedMask, 0u) << "its registrations were never touched";
    // Bit 6 marks the identity conflict. The bits of the teardown steps stay clear because none
    // was tried.
    EXPECT_EQ(evidence(c).rejectedMask, 1u << 6);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);
    EXPECT_EQ(vl_hardware_capture_close_for_identity_conflict(nullptr, &rec), kRetained);
}

TEST_F(CaptureHardware, QuarantineTouchesNoRegistration) {
    const AudioObjectID dev = device();
    VLHardwareCapture* c = started(dev, ring());
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    VLHardwareTeardown rec{};
    EXPECT_EQ(vl_hardware_capture_quarantine_absent(c, &rec), 0);
    EXPECT_EQ(rec.attemptedMask, 0u);
    EXPECT_EQ(rec.registrationRetained, 1u);
    EXPECT_TRUE(sim.running(dev)) << "no audio-system call was made";
    // A quarantined capture no longer takes the normal teardown, since that would call the audio
    // system. Only the source-loss path below accepts it.
    EXPECT_EQ(vl_hardware_capture_stop(c), kDrain);
    EXPECT_EQ(vl_hardware_capture_destroy(c), kDrain);
    // Both calls succeed, but they confirm no release. The IOProc and listeners still count as
    // registered, so the slot remains taken.
    EXPECT_EQ(vl_hardware_capture_stop_for_source_loss(c, &rec), 0);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss(c), 0);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots) << "registrations kept: the slot stays taken";
}

TEST_F(CaptureHardware, CreationRefusals) {
    const std::uint32_t tickets = vl_hardware_capture_ticket_count();
    const std::uint32_t slots = vl_hardware_capture_lifetime_count();
    SimDeviceConfig config;
    // 896 + 384 frames make 1,280, and the transport size has to be strictly larger. So 1,280 is
    // refused, 1,300 is large enough but no multiple of 128, and 1,408 is the smallest size
    // accepted.
    config.bufferFrames = 896;  // requires exactly 1,280 transport frames
    const AudioObjectID dev = sim.add(config);
    VLCaptureRing* stereo = ring(2);
    VLHardwareFormat f{};
    ASSERT_EQ(vl_hardware_capture_format(dev, &f), 0);
    std::int32_t st = 0;
    EXPECT_EQ(vl_hardware_capture_create_format(dev, stereo, &f, 1280, &st), nullptr);
    EXPECT_EQ(st, vl::kVLStatusCaptureTiming);
    EXPECT_EQ(vl_hardware_capture_create_format(dev, stereo, &f, 1300, &st), nullptr);
    EXPECT_EQ(st, vl::kVLStatusCaptureTiming);
    EXPECT_EQ(vl_hardware_capture_create_format(dev, ring(1), &f, 1408, &st), nullptr);
    EXPECT_EQ(st, kDat);
    EXPECT_EQ(vl_hardware_capture_create_format(dev, nullptr, &f, 1408, &st), nullptr);
    EXPECT_EQ(st, kDat);
    VLHardwareFormat other = f;
    // One flipped bit stands for a layout that changed after it was measured. The other fields
    // still agree, so the fingerprint alone has to cause the refusal.
    other.layoutFingerprint ^= 1;
    EXPECT_EQ(vl_hardware_capture_create_format(dev, stereo, &other, 1408, &st), nullptr);
    EXPECT_EQ(st, kDat);
    EXPECT_EQ(vl_hardware_capture_create(dev, stereo, 1408, &st, 44100), nullptr);
    EXPECT_EQ(st, kDat);
    // The arguments are checked before a slot and ticket are claimed. A refused call can be
    // repeated without using up the pool.
    EXPECT_EQ(vl_hardware_capture_ticket_count(), tickets) << "refusals before the claim consume nothing";
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots);

    // An IOProc that could not be created leaves nothing to confirm its release: the
    // owner receives the context and the slot stays taken.
    sim.failCall(dev, SimCall::CreateIOProc, kWhat, 1);
    VLHardwareCapture* owner = nullptr;
    EXPECT_EQ(vl_hardware_capture_create_format_owned(dev, stereo, &f, 1408, &st, &owner), nullptr);
    EXPECT_EQ(st, kWhat);
    ASSERT_NE(owner, nullptr);
    VLHardwareTeardown rec{};
    vl_hardware_capture_teardown_state(owner, &rec);
    EXPECT_EQ(rec.createStatus, kWhat);
    EXPECT_EQ(rec.registrationRetained, 1u);
    EXPECT_EQ(rec.unexpectedError, 1u);
    // This failure came after the claim, so it uses one ticket and one slot, in contrast to the
    // refusals above.
    EXPECT_EQ(vl_hardware_capture_ticket_count(), tickets + 1);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), slots + 1);
    // Bit 3 stands for the creation. The mask is narrowed to it because the teardown that follows
    // a failed creation may set other bits.
    EXPECT_EQ(evidence(owner).rejectedMask & (1u << 3), 1u << 3);

    // The same arguments succeed now that the fault is used up. The retained context occupies its
    // own slot and does not block the next capture.
    VLHardwareCapture* c = vl_hardware_capture_create_format(dev, stereo, &f, 1408, &st);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(vl_hardware_capture_destroy(c), 0);
}

TEST_F(CaptureHardware, ArgumentsAndFigures) {
    // Both sizes are pinned, so a change to the context or the pool that alters its size needs new
    // numbers here.
    EXPECT_EQ(vl_hardware_capture_context_bytes(), 824u);
    EXPECT_EQ(vl_hardware_capture_pool_bytes(), 85520u);
    EXPECT_EQ(vl_hardware_capture_status(nullptr), kNope);
    EXPECT_EQ(vl_hardware_capture_start(nullptr), kNope);
    // Stopping or destroying nothing counts as done and gives 0, whereas status and start need a
    // capture and refuse a null handle.
    EXPECT_EQ(vl_hardware_capture_stop(nullptr), 0);
    VLHardwareTeardown rec{};
    // A leftover value shows that the record is rewritten even for a null handle, so a caller
    // never reads the figures of an earlier teardown.
    rec.stopStatus = 5;
    EXPECT_EQ(vl_hardware_capture_destroy_observed(nullptr, &rec), 0);
    EXPECT_EQ(rec.stopStatus, 0);
    EXPECT_EQ(rec.callbacksDrained, 1u);
    EXPECT_EQ(vl_hardware_capture_stop_for_source_loss(nullptr, &rec), 0);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss(nullptr), 0);
    EXPECT_EQ(vl_hardware_capture_retire_source_loss_observed(nullptr, nullptr), kNope);

    const AudioObjectID dev = device();
    VLHardwareCapture* c = create(dev, ring());
    // Without a record to fill, the observed destroy does nothing. The capture stays valid, and
    // the plain destroy below still frees it.
    EXPECT_EQ(vl_hardware_capture_destroy_observed(c, nullptr), kNope);
    VLSourceLossEvidenceV1 e{};
    // The caller states the size of its record, and one byte too few is refused, so the evidence
    // is not written past the end of a smaller structure.
    EXPECT_EQ(vl_hardware_capture_source_loss_evidence_v1(c, &e, sizeof e - 1), vl::kVLStatusTransport);
    EXPECT_EQ(vl_hardware_capture_destroy(c), 0);
    EXPECT_EQ(vl_hardware_capture_status(c), kNope) << "a freed handle is not used";
    // A second destroy is told apart from a null one: the null handle gives 0, the freed handle
    // kNope.
    EXPECT_EQ(vl_hardware_capture_destroy(c), kNope);
}

TEST_F(CaptureHardware, CopyChecksLayoutAndTime) {
    VLCaptureRing* r = ring(3);
    float a[2 * 16] = {}, b[16] = {};
    // Sixteen frames in two buffers, 32 stereo samples and 16 mono ones, match the 3-channel ring
    // without any device being involved.
    AudioBufferList8 list{};
    list.mNumberBuffers = 2;
    list.mBuffers[0] = {2, sizeof a, a};
    list.mBuffers[1] = {1, sizeof b, b};
    AudioTimeStamp t{};
    t.mHostTime = 1000;
    t.mFlags = kAudioTimeStampHostTimeValid;
    EXPECT_EQ(vl_hardware_capture_copy(r, list.list(), &t), 0);
    EXPECT_EQ(vl_capture_ring_available(r), 16u);

    AudioTimeStamp noHost = t;
    // The host time itself is still 1,000, but its valid flag is missing. The next case has the
    // flag and a time of zero. Both count as no host time, since the ring needs one to date its
    // frames.
    noHost.mFlags = kAudioTimeStampSampleTimeValid;
    EXPECT_EQ(vl_hardware_capture_copy(r, list.list(), &noHost), vl::kVLStatusCaptureHostTime);
    noHost = t;
    noHost.mHostTime = 0;
    EXPECT_EQ(vl_hardware_capture_copy(r, list.list(), &noHost), vl::kVLStatusCaptureHostTime);
    EXPECT_EQ(vl_hardware_capture_copy(r, list.list(), nullptr), vl::kVLStatusCaptureHostTime);

    AudioBufferList8 empty = list;
    empty.mBuffers[0].mDataByteSize = 0;
    empty.mBuffers[1].mDataByteSize = 0;
    EXPECT_EQ(vl_hardware_capture_copy(r, empty.list(), nullptr), 0) << "no frames: nothing to stamp";

    AudioBufferList8 bad = list;
    // This also halves the buffer to 64 / 8 = 8 frames against 16 in the first, so the list breaks
    // the frame rule as well as the channel total.
    bad.mBuffers[1].mNumberChannels = 2;  // 4 channels for a 3-channel ring
    EXPECT_EQ(vl_hardware_capture_copy(r, bad.list(), &t), vl::kVLStatusCaptureLayout);
    bad = list;
    // The list has room for eight buffers, so a count of nine has to be refused before the entries
    // are read.
    bad.mNumberBuffers = 9;
    EXPECT_EQ(vl_hardware_capture_copy(r, bad.list(), &t), vl::kVLStatusCaptureLayout);
    EXPECT_EQ(vl_hardware_capture_copy(nullptr, list.list(), &t), vl::kVLStatusCaptureLayout);
    EXPECT_EQ(vl_hardware_capture_copy(r, nullptr, &t), vl::kVLStatusCaptureLayout);
    // Still the 16 frames of the first copy: no refused call pushed part of its data, and the
    // empty one added nothing.
    EXPECT_EQ(vl_capture_ring_available(r), 16u);
}

}  // namespace
