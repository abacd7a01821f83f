/*
 * Feeds a hardware device's input callbacks into a capture ring and takes the registrations down
 * again even when callbacks arrive late. Each capture occupies a slot of a static pool, and
 * callbacks receive a ticket that gets them into the context only while its generation matches the
 * slot's state word. Create claims a slot and registers the IOProc and listeners, start opens the
 * gate, and the teardown paths block the gate and wait for the callbacks inside before they
 * release registrations or the ring. Failures stay latched in status fields, from which the
 * teardown records are built. Functions that change a capture require the control thread.
 */
#include "native/hardware_capture.h"

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "native/capture_ring.h"
#include "native/hardware_hal.h"
#include "native/hardware_measure.h"
#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/thread_role.h"

using vl::platform::AudioBufferList;
using vl::platform::AudioDeviceIOProcID;
using vl::platform::AudioTimeStamp;
using vl::platform::OSStatus;

namespace {

// Teardown reads kDev as "the device is gone" and tolerates it. kDat reports a format that does
// not match, and kNope a call refused because of its arguments or the capture's state.
constexpr OSStatus kDev = vl::platform::kAudioBadDeviceError;
constexpr OSStatus kObj = vl::platform::kAudioBadObjectError;
constexpr OSStatus kDat = vl::platform::kAudioUnsupportedFormatError;
constexpr OSStatus kNope = vl::platform::kAudioIllegalOperationError;

// There is one slot for each bit of CapturePool::slots, so raising this number needs a wider
// bitmap as well.
constexpr std::uint32_t kSlots = 64;
// Tickets are not returned to the pool, so this bounds the number of claims in the life of the
// process.
constexpr std::uint32_t kTickets = 4096;
// Create fills 8 entries for the device and 2 for each input stream. With 8 streams that is 8 + 2
// * 8 = 24, which fits.
constexpr std::uint32_t kMaxListeners = 32;

// State word: generation in bits 48..63, blocked in 47, not started in 46, callbacks
// inside the context in 0..45.
constexpr std::uint64_t kBlocked = 1ull << 47;
constexpr std::uint64_t kNotStarted = 1ull << 46;
// Example: generation 3, blocked, not started and nobody inside is 0x0003C00000000000. Once
// started with two callbacks inside it is 0x0003000000000002.
constexpr std::uint64_t kCountMask = (1ull << 46) - 1;
constexpr unsigned kGenerationShift = 48;
// The largest value that fits both the state word's 16 bits and HardwareTicket::generation.
constexpr std::uint64_t kMaxGeneration = 65535;

// Facts about one life of a context. They accumulate until create resets the word; only
// kFlagNoIOProc is cleared before that.
constexpr std::uint32_t kFlagClosed = 0x1;
constexpr std::uint32_t kFlagUnexpected = 0x2;
constexpr std::uint32_t kFlagSourceLost = 0x4;
// Set while no IOProc handle is confirmed. It counts as a retained registration, so a create call
// with an unclear outcome keeps its slot.
constexpr std::uint32_t kFlagNoIOProc = 0x8;
constexpr std::uint32_t kFlagIdentityConflict = 0x10;
constexpr std::uint32_t kFlagQuarantined = 0x20;
constexpr std::uint32_t kFlagStopFailed = 0x40;
constexpr std::uint32_t kFlagDestroyFailed = 0x80;
constexpr std::uint32_t kFlagListenerFailed = 0x100;
constexpr std::uint32_t kFlagStartRefused = 0x200;
constexpr std::uint32_t kFlagStarted = 0x400;

// Bits of attemptedMask and historicalAttemptedMask, one for each kind of release call made to the
// device layer.
constexpr std::uint32_t kStepStop = 1;
constexpr std::uint32_t kStepDestroy = 2;
constexpr std::uint32_t kStepListeners = 4;

constexpr std::uint64_t kDrainTicks = 250'000'000;  // 250 ms on the monotonic clock

std::uint64_t generationOf(std::uint64_t state) { return state >> kGenerationShift; }

}  // namespace

// The client data given to the IOProc and the listeners. Slot and generation are filled in by
// claim before the ticket is handed out and stay fixed after that. Because a ticket is not reused,
// a callback that outlives its capture still carries the old generation and is turned away. The
// status keeps the first error found on the callback side.
struct HardwareTicket {
    std::uint16_t slot;
    std::uint16_t generation;
    std::atomic<std::int32_t> status;
};
static_assert(sizeof(HardwareTicket) == 8);

// One capture. Callbacks touch the atomics and read expected, which is written before the first
// registration; the plain fields belong to the control thread. The context is reused by later
// captures of the same slot, so a new field must also be reset in create.
struct VLHardwareCapture {
    std::uint32_t deviceID;
    AudioDeviceIOProcID ioProc;
    std::atomic<VLCaptureRing*> ring;
    // Set by captureChanged when a listened property changes. Errors of the audio callback go to
    // the ticket's status instead, which lets teardown tell a lost source from a broken stream.
    std::atomic<std::int32_t> captureStatus;
    // Set before the device is asked to start and cleared once a stop succeeds or the IOProc is
    // destroyed, so a failed start still gets a stop attempt.
    std::uint32_t started;
    // Counts confirmed adds only, while listenerRegistered also marks adds that failed. The two
    // can therefore differ.
    std::uint32_t listenerCount;
    vl::hw::Address listenerAddresses[kMaxListeners];
    std::uint32_t listenerObjects[kMaxListeners];
    std::uint32_t listenerRegistered[kMaxListeners];
    VLHardwareFormat expected;
    std::atomic<std::uint64_t> state;
    // The plain status fields describe the latest pass of stopRegistration. The first ones keep
    // the earliest nonzero result of the capture's life, and the firstUnexpected ones the earliest
    // that was not kDev.
    std::int32_t stopStatus;
    std::int32_t destroyStatus;
    std::int32_t listenerStatus;
    std::int32_t firstStopStatus;
    std::int32_t firstDestroyStatus;
    std::int32_t firstListenerStatus;
    std::int32_t createStatus;
    std::int32_t startStatus;
    std::int32_t firstUnexpectedStopStatus;
    std::int32_t firstUnexpectedDestroyStatus;
    std::int32_t firstUnexpectedListenerStatus;
    std::uint32_t flags;
    std::uint32_t slotIndex;
    std::uint32_t attemptedMask;
    std::uint32_t historicalAttemptedMask;
    HardwareTicket* ticket;
};
static_assert(sizeof(VLHardwareCapture) == 824);

namespace {

struct CapturePool {
    // A set bit means the slot is taken. It is also what makes a handle to that slot acceptable to
    // live().
    std::atomic<std::uint64_t> slots;
    // Index of the next unused ticket; it only rises.
    std::atomic<std::uint32_t> ticketCounter;
    HardwareTicket tickets[kTickets];
    VLHardwareCapture contexts[kSlots];
};
// 8 bytes of bitmap, 4 of counter, 4096 * 8 = 32768 of tickets, 4 of padding and 64 * 824 = 52736
// of contexts.
static_assert(sizeof(CapturePool) == 85520);

// Static for the life of the process: a late callback always finds valid memory.
CapturePool gPool;

void sleepOneMillisecond() {
    timespec ts{0, 1'000'000};
    // An interrupted sleep writes the time left back into ts, so the next round sleeps only the
    // remainder.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
    }
}

// Stores the status only over zero: the first failure wins and later ones are dropped, whichever
// thread reports them.
void latch(std::atomic<std::int32_t>& word, std::int32_t status) {
    std::int32_t expected = 0;
    word.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
}

// A callback enters its context: false when the context belongs to another
// generation or the entry cannot be counted (latched as -70114). On success
// *seen is the state the entry was counted in.
bool enter(HardwareTicket& ticket, VLHardwareCapture& ctx, std::uint64_t* seen) {
    std::uint64_t s = ctx.state.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (generationOf(s) != ticket.generation) return false;
        // One more increment would carry into the kNotStarted bit.
        if ((s & kCountMask) == kCountMask) break;
        if (ctx.state.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            *seen = s + 1;
            return true;
        }
    }
    // The last failed exchange reloaded s. If the slot has moved on by now, this is merely a late
    // callback and no error is latched.
    if (generationOf(s) != ticket.generation) return false;
    latch(ticket.status, vl::kVLStatusCaptureDrain);
    return false;
}

// Must follow each successful enter exactly once, or the drain never sees zero. The release half
// makes the callback's work visible to the thread that waits for the count.
void leave(VLHardwareCapture& ctx) { ctx.state.fetch_sub(1, std::memory_order_acq_rel); }

// Returns 0 on all paths, so an error reaches the control side only through the ticket's status.
// After the first latched error, or a source change, further buffers are dropped.
OSStatus captureIO(vl::platform::AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                   const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    const vl::platform::ScopedThreadKind inCallback(vl::platform::ThreadKind::captureCallback);
    auto* ticket = static_cast<HardwareTicket*>(clientData);
    if (ticket == nullptr || ticket->slot >= kSlots) return 0;
    VLHardwareCapture& ctx = gPool.contexts[ticket->slot];
    std::uint64_t seen = 0;
    if (!enter(*ticket, ctx, &seen)) return 0;
    // The test uses the state this callback was counted in. If it was counted before the block,
    // the drain waits for it; if after, it sees kBlocked here. Either way no callback uses the
    // ring once a drain has succeeded.
    if ((seen & kBlocked) == 0 && ticket->status.load(std::memory_order_acquire) == 0 &&
        ctx.captureStatus.load(std::memory_order_acquire) == 0) {
        std::uint32_t frames = 0;
        if (vl_hardware_capture_validate_buffers(&ctx.expected, input, &frames) != 0) {
            latch(ticket->status, vl::kVLStatusCaptureLayout);
        } else {
            const std::int32_t r =
                vl_hardware_capture_copy(ctx.ring.load(std::memory_order_acquire), input, inputTime);
            if (r != 0 && r != vl::kVLStatusSourceChanged) latch(ticket->status, r);
        }
    }
    leave(ctx);
    return 0;
}

// Treats a change of any listened property as the end of the capture without reading the new
// value. It leaves the ticket's status alone, so the change can still qualify as a source loss.
OSStatus captureChanged(vl::platform::AudioObjectID, std::uint32_t, const vl::hw::Address*, void* clientData) {
    const vl::platform::ScopedThreadKind inCallback(vl::platform::ThreadKind::captureCallback);
    auto* ticket = static_cast<HardwareTicket*>(clientData);
    if (ticket == nullptr || ticket->slot >= kSlots) return 0;
    VLHardwareCapture& ctx = gPool.contexts[ticket->slot];
    std::uint64_t seen = 0;
    if (!enter(*ticket, ctx, &seen)) return 0;
    // Closed after running: a change no longer matters.
    const bool closedAfterRun = (seen & kBlocked) != 0 && (seen & kNotStarted) == 0;
    if (!closedAfterRun) latch(ctx.captureStatus, vl::kVLStatusSourceChanged);
    leave(ctx);
    return 0;
}

// Only handles that point at a taken slot of the pool are accepted.
VLHardwareCapture* live(const VLHardwareCapture* capture) {
    if (capture == nullptr) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(&gPool.contexts[0]);
    const auto p = reinterpret_cast<std::uintptr_t>(capture);
    if (p < base || (p - base) % sizeof(VLHardwareCapture) != 0 || (p - base) / sizeof(VLHardwareCapture) >= kSlots) {
        return nullptr;
    }
    const auto index = static_cast<std::uint32_t>((p - base) / sizeof(VLHardwareCapture));
    if ((gPool.slots.load(std::memory_order_acquire) & (1ull << index)) == 0) return nullptr;
    return &gPool.contexts[index];
}

// The ring is cleared before the bit is released, because from then on another claim may take the
// slot and store its own ring.
void freeSlot(VLHardwareCapture& ctx) {
    ctx.ring.store(nullptr, std::memory_order_release);
    gPool.slots.fetch_and(~(1ull << ctx.slotIndex), std::memory_order_acq_rel);
}

// Waits for the callbacks inside the context to leave: 1 ms sleeps, at most 250 ms.
bool waitForNoCallbacks(const VLHardwareCapture& ctx) {
    const std::uint64_t deadline = vl::platform::monotonicTicks() + kDrainTicks;
    for (;;) {
        // The count is tested before the deadline, so an idle context returns at once without
        // sleeping.
        if ((ctx.state.load(std::memory_order_acquire) & kCountMask) == 0) return true;
        if (vl::platform::monotonicTicks() >= deadline) return false;
        sleepOneMillisecond();
    }
}

// Closes the gate for good and waits. A false result leaves it closed, so a later call only has to
// wait again.
bool blockAndDrain(VLHardwareCapture& ctx) {
    ctx.flags |= kFlagClosed;
    std::uint64_t s = ctx.state.load(std::memory_order_acquire);
    // Both bits change in one exchange while the count is preserved: 0x0003000000000002 becomes
    // 0x0003800000000002. Clearing kNotStarted also makes captureChanged ignore changes that
    // arrive during teardown.
    while (!ctx.state.compare_exchange_weak(s, (s | kBlocked) & ~kNotStarted, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    }
    return waitForNoCallbacks(ctx);
}

// Tells whether the device layer may still hold this context's ticket. While it may, the slot must
// not be given to another capture.
bool registrationRetained(const VLHardwareCapture& ctx) {
    if (ctx.ioProc != nullptr || (ctx.flags & kFlagNoIOProc) != 0) return true;
    for (std::uint32_t i = 0; i < kMaxListeners; ++i) {
        if (ctx.listenerRegistered[i] != 0) return true;
    }
    return false;
}

// The record for a null capture: nothing can be inside, so it counts as drained, and all other
// fields are zero, including sourceLossEligible.
VLHardwareTeardown noContextRecord() {
    VLHardwareTeardown r{};
    r.callbacksDrained = 1;
    return r;
}

// Takes a snapshot without changing the context, so it can be repeated at any stage of teardown.
VLHardwareTeardown teardownRecord(const VLHardwareCapture& ctx) {
    VLHardwareTeardown r{};
    r.stopStatus = ctx.stopStatus;
    r.destroyStatus = ctx.destroyStatus;
    r.listenerStatus = ctx.listenerStatus;
    r.firstStopStatus = ctx.firstStopStatus;
    r.firstDestroyStatus = ctx.firstDestroyStatus;
    r.firstListenerStatus = ctx.firstListenerStatus;
    r.createStatus = ctx.createStatus;
    r.startStatus = ctx.startStatus;
    r.firstUnexpectedStopStatus = ctx.firstUnexpectedStopStatus;
    r.firstUnexpectedDestroyStatus = ctx.firstUnexpectedDestroyStatus;
    r.firstUnexpectedListenerStatus = ctx.firstUnexpectedListenerStatus;
    r.callbackStatus = ctx.ticket->status.load(std::memory_order_acquire);
    // A callback error hides a source change in this field; callbackStatus tells the two cases
    // apart.
    r.captureStatus =
        r.callbackStatus != 0 ? r.callbackStatus : ctx.captureStatus.load(std::memory_order_acquire);
    const std::uint64_t s = ctx.state.load(std::memory_order_acquire);
    // A zero count proves nothing while the gate is open, since the next callback could enter
    // right away. Both conditions are needed.
    r.callbacksDrained = ((s & kBlocked) != 0 && (s & kCountMask) == 0) ? 1 : 0;
    r.registrationRetained = registrationRetained(ctx) ? 1 : 0;
    // A failed create or start counts as unexpected even when the error was kDev.
    r.unexpectedError = ((ctx.flags & kFlagUnexpected) != 0 || ctx.createStatus != 0 || ctx.startStatus != 0) ? 1 : 0;
    r.identityConflict = (ctx.flags & kFlagIdentityConflict) != 0 ? 1 : 0;
    const auto goneOrOK = [](std::int32_t st) { return st == 0 || st == kDev; };
    // Grants eligibility only when a vanished device explains all that was seen. Example: stop and
    // destroy returning kDev with a latched source change gives 1, while one layout error from a
    // callback gives 0.
    r.sourceLossEligible = (r.callbacksDrained == 1 && r.identityConflict == 0 && r.unexpectedError == 0 &&
                            r.callbackStatus == 0 &&
                            (r.captureStatus == 0 || r.captureStatus == vl::kVLStatusSourceChanged) &&
                            goneOrOK(r.stopStatus) && goneOrOK(r.destroyStatus) && goneOrOK(r.listenerStatus))
                               ? 1
                               : 0;
    r.attemptedMask = ctx.attemptedMask;
    r.historicalAttemptedMask = ctx.historicalAttemptedMask;
    return r;
}

void fill(VLHardwareTeardown* out, const VLHardwareCapture& ctx) {
    if (out != nullptr) *out = teardownRecord(ctx);
}

void setIfZero(std::int32_t& field, std::int32_t status) {
    if (field == 0) field = status;
}

// The attempted mask restarts with each teardown call, and the historical one keeps the steps of
// the whole life.
void attempt(VLHardwareCapture& ctx, std::uint32_t step) {
    ctx.attemptedMask |= step;
    ctx.historicalAttemptedMask |= step;
}

// One pass over the registrations: stop, IOProc destroy and, when asked, listener
// removal. Each confirmed step is cleared; a failed one stays for the next pass.
std::int32_t stopRegistration(VLHardwareCapture& ctx, bool removeListeners) {
    if ((ctx.flags & kFlagIdentityConflict) != 0) return vl::kVLStatusRegistrationRetained;
    if ((ctx.flags & kFlagQuarantined) != 0) return vl::kVLStatusCaptureDrain;
    // Only the figures of the latest pass restart here. The first and firstUnexpected values and
    // the historical mask survive retries.
    ctx.attemptedMask = 0;
    ctx.listenerStatus = 0;
    ctx.stopStatus = 0;
    ctx.destroyStatus = 0;
    std::int32_t result = 0;

    if (ctx.started != 0) {
        attempt(ctx, kStepStop);
        const OSStatus st = vl::hw::stopDevice(ctx.deviceID, ctx.ioProc);
        ctx.stopStatus = st;
        if (st != 0) setIfZero(ctx.firstStopStatus, st);
        if (st == 0) {
            ctx.started = 0;
        } else if (st == kDev) {
            result = st;
        } else {
            ctx.flags |= kFlagStopFailed | kFlagUnexpected;
            setIfZero(ctx.firstUnexpectedStopStatus, st);
            result = st;
        }
    }
    if (ctx.ioProc != nullptr) {
        attempt(ctx, kStepDestroy);
        const OSStatus st = vl::hw::destroyIOProc(ctx.deviceID, ctx.ioProc);
        ctx.destroyStatus = st;
        if (st != 0) setIfZero(ctx.firstDestroyStatus, st);
        if (st == 0) {
            ctx.ioProc = nullptr;
            // Without an IOProc there is nothing left to stop, so a stop that failed above is not
            // retried. Example: stop returns kDev and destroy returns 0, so this pass reports
            // kDev; the next pass skips both steps and can return 0.
            ctx.started = 0;
            ctx.flags &= ~kFlagNoIOProc;
        } else {
            if (st != kDev) {
                ctx.flags |= kFlagDestroyFailed | kFlagUnexpected;
                setIfZero(ctx.firstUnexpectedDestroyStatus, st);
            }
            setIfZero(result, st);
        }
    }
    if (removeListeners) {
        for (std::uint32_t i = 0; i < kMaxListeners; ++i) {
            if (ctx.listenerRegistered[i] == 0) continue;
            attempt(ctx, kStepListeners);
            // Removal repeats the object, address, function and ticket of the add, which together
            // identify the listener.
            const OSStatus st = vl::hw::removeListener(ctx.listenerObjects[i], ctx.listenerAddresses[i],
                                                       captureChanged, ctx.ticket);
            if (st == 0) {
                ctx.listenerRegistered[i] = 0;
                // An entry marked by a failed add was not counted. With three good adds and one
                // failed, four removals would otherwise wrap the count below zero.
                if (ctx.listenerCount > 0) --ctx.listenerCount;
                continue;
            }
            setIfZero(ctx.firstListenerStatus, st);
            setIfZero(ctx.listenerStatus, st);
            setIfZero(result, st);
            if (st != kDev) {
                ctx.flags |= kFlagUnexpected;
                setIfZero(ctx.firstUnexpectedListenerStatus, st);
            }
            // kObj still sets kFlagUnexpected, which denies sourceLossEligible, but it leaves bit
            // 2 of the evidence's rejectedMask clear.
            if (st != kDev && st != kObj) ctx.flags |= kFlagListenerFailed;
        }
    }
    // Even when all attempted calls succeeded, an IOProc that was never confirmed keeps the caller
    // from freeing the slot.
    if (result == 0 && (ctx.flags & kFlagNoIOProc) != 0) return kNope;
    return result;
}

// The sample rates are compared exactly, with no tolerance.
bool sameFormat(const VLHardwareFormat& a, const VLHardwareFormat& b) {
    return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount && a.bufferCount == b.bufferCount &&
           a.streamCount == b.streamCount && a.layoutFingerprint == b.layoutFingerprint;
}

// Reads the timing afresh on each call, so create can run it before and after registering and
// notice a change between the two.
std::int32_t checkTiming(std::uint32_t deviceID, double sampleRate, std::uint32_t transportFrames) {
    vl::hw::RawTiming timing{};
    std::int32_t status = vl::hw::readTiming(deviceID, &timing);
    if (status != 0) return status;
    std::uint32_t latency = 0;
    status = vl::hw::combinedLatency(timing, &latency);
    if (status != 0) return status;
    return vl_hardware_capture_validate_timing(timing.bufferFrames, latency, timing.safetyFrames, transportFrames,
                                               sampleRate);
}

// Takes the lowest free slot and a ticket, and opens a new generation of the slot.
std::int32_t claim(VLHardwareCapture** out) {
    std::uint64_t bits = gPool.slots.load(std::memory_order_acquire);
    std::uint32_t slot = 0;
    for (;;) {
        // This must come before the bit scan, which is undefined for zero.
        if (bits == ~0ull) return vl::kVLStatusCapturePool;
        // Example: with slots 0, 1 and 3 taken, bits is 0b1011 and the lowest zero bit gives slot
        // 2.
        slot = static_cast<std::uint32_t>(__builtin_ctzll(~bits));
        if (gPool.slots.compare_exchange_weak(bits, bits | (1ull << slot), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            break;
        }
    }
    // kTickets stands for "none taken". The index keeps it when the tickets are used up or when 64
    // exchanges have failed.
    std::uint32_t ticketIndex = kTickets;
    std::uint32_t t = gPool.ticketCounter.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < 64 && t < kTickets; ++attempt) {
        if (gPool.ticketCounter.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel,
                                                        std::memory_order_acquire)) {
            ticketIndex = t;
            break;
        }
    }
    if (ticketIndex == kTickets) {
        // The context has not been touched yet, so the slot can go straight back.
        gPool.slots.fetch_and(~(1ull << slot), std::memory_order_acq_rel);
        return vl::kVLStatusCapturePool;
    }

    VLHardwareCapture& ctx = gPool.contexts[slot];
    std::uint64_t s = ctx.state.load(std::memory_order_acquire);
    // One more generation would wrap to 0 and could make old tickets match again, so a slot that
    // has used them all is retired for the rest of the process.
    if (generationOf(s) >= kMaxGeneration) return vl::kVLStatusCapturePool;  // the slot stays taken
    const std::uint64_t deadline = vl::platform::monotonicTicks() + kDrainTicks;
    for (;;) {
        // Wait for late callbacks of the slot's previous life to leave.
        if ((s & kCountMask) == 0) {
            // The generation moves on only from a count of zero, so no callback is inside at the
            // switch. The first life of a slot goes from 0 to 0x0001C00000000000.
            const std::uint64_t next = ((generationOf(s) + 1) << kGenerationShift) | kBlocked | kNotStarted;
            if (ctx.state.compare_exchange_strong(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                break;
            }
            continue;
        }
        if (vl::platform::monotonicTicks() >= deadline) return vl::kVLStatusCapturePool;  // the slot stays taken
        sleepOneMillisecond();
        s = ctx.state.load(std::memory_order_acquire);
    }

    HardwareTicket& ticket = gPool.tickets[ticketIndex];
    // Plain writes are enough here: no callback receives this ticket until create passes it to the
    // device layer.
    ticket.slot = static_cast<std::uint16_t>(slot);
    ticket.generation = static_cast<std::uint16_t>(generationOf(ctx.state.load(std::memory_order_acquire)));
    ticket.status.store(0, std::memory_order_release);
    ctx.ticket = &ticket;
    ctx.slotIndex = slot;
    *out = &ctx;
    return 0;
}

// The slot is freed only when the drain and all releases are confirmed. On any other result the
// context stays valid and the call can be repeated.
std::int32_t destroyObserved(VLHardwareCapture& ctx, VLHardwareTeardown* out) {
    ctx.attemptedMask = 0;
    if (!blockAndDrain(ctx)) {
        fill(out, ctx);
        return vl::kVLStatusCaptureDrain;
    }
    if ((ctx.flags & kFlagIdentityConflict) != 0) {
        fill(out, ctx);
        return vl::kVLStatusRegistrationRetained;
    }
    const std::int32_t status = stopRegistration(ctx, true);
    if (status != 0) {
        fill(out, ctx);
        return status;
    }
    // Blocked callbacks are still counted, so some may have entered during the releases. Freeing
    // the slot has to wait for them too.
    if (!waitForNoCallbacks(ctx)) {
        fill(out, ctx);
        return vl::kVLStatusCaptureDrain;
    }
    // The record is taken before the slot is freed, since a new claim may overwrite the context
    // afterwards.
    fill(out, ctx);
    freeSlot(ctx);
    return 0;
}

// Closes the capture without any call to the device layer and does not return 0 on any path. The
// flag is not cleared within this life, and stop, destroy and retire all refuse because of it, so
// the slot stays taken.
std::int32_t identityClose(VLHardwareCapture* ctx, VLHardwareTeardown* out) {
    if (ctx == nullptr) {
        if (out != nullptr) *out = noContextRecord();
        return vl::kVLStatusRegistrationRetained;
    }
    ctx->attemptedMask = 0;
    ctx->flags |= kFlagIdentityConflict | kFlagClosed;
    if (!blockAndDrain(*ctx)) {
        fill(out, *ctx);
        return vl::kVLStatusCaptureDrain;
    }
    fill(out, *ctx);
    return vl::kVLStatusRegistrationRetained;
}

// Closes the capture while leaving its registrations alone. From then on stopRegistration refuses,
// so destroy cannot complete and retire is the way to let go of the ring.
std::int32_t quarantine(VLHardwareCapture& ctx, VLHardwareTeardown* out) {
    ctx.attemptedMask = 0;
    if ((ctx.flags & kFlagIdentityConflict) != 0) return identityClose(&ctx, out);
    ctx.flags |= kFlagQuarantined | kFlagClosed;
    if (!blockAndDrain(ctx)) {
        fill(out, ctx);
        return vl::kVLStatusCaptureDrain;
    }
    fill(out, ctx);
    // The caller must supply a record. Without one the function reports a drain failure and does
    // not set kFlagSourceLost, which retire requires.
    if (out != nullptr && out->callbacksDrained == 1) {
        ctx.flags |= kFlagSourceLost;
        return 0;
    }
    return vl::kVLStatusCaptureDrain;
}

// Lets go of a capture whose source loss has been recorded. A result of 0 means the ring is no
// longer referenced, not that the slot is free.
std::int32_t retire(VLHardwareCapture* ctx, VLHardwareTeardown* out, bool observed) {
    if (observed && out == nullptr) return kNope;
    if (ctx == nullptr) {
        if (out != nullptr) *out = noContextRecord();
        return 0;
    }
    if ((ctx->flags & kFlagIdentityConflict) != 0) {
        fill(out, *ctx);
        return vl::kVLStatusRegistrationRetained;
    }
    if ((ctx->flags & kFlagSourceLost) == 0) {
        fill(out, *ctx);
        return vl::kVLStatusCaptureDrain;
    }
    if (!blockAndDrain(*ctx)) {
        fill(out, *ctx);
        return vl::kVLStatusCaptureDrain;
    }
    fill(out, *ctx);
    // The observed form judges a fresh record and refuses while the ring is still attached, so the
    // caller can inspect the failure first.
    if (observed && (out->callbackStatus != 0 ||
                     (out->captureStatus != 0 && out->captureStatus != vl::kVLStatusSourceChanged))) {
        return vl::kVLStatusCaptureDrain;
    }
    ctx->ring.store(nullptr, std::memory_order_release);
    // With a registration left, the slot stays taken for good measure of late callbacks: they find
    // a blocked context and a null ring they do not touch.
    if (!registrationRetained(*ctx)) freeSlot(*ctx);
    return 0;
}

}  // namespace

// Checks all buffers before it pushes any, so a rejected input leaves the ring unchanged.
// Interleaved and separate channels both work: for a two-channel ring, one stereo buffer of 4096
// bytes and two mono buffers of 2048 bytes each give 512 frames.
std::int32_t vl_hardware_capture_copy(VLCaptureRing* ring, const AudioBufferList* input,
                                      const AudioTimeStamp* time) noexcept {
    if (input == nullptr || input->mNumberBuffers < 1 || input->mNumberBuffers > 8) return vl::kVLStatusCaptureLayout;
    const std::uint32_t ringChannels = vl_capture_ring_channels(ring);
    if (ringChannels < 1 || ringChannels > 8) return vl::kVLStatusCaptureLayout;
    const float* data[8] = {};
    std::uint32_t channels[8] = {};
    std::uint32_t total = 0;
    std::uint32_t frames = 0;
    for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
        const vl::platform::AudioBuffer& buffer = input->mBuffers[b];
        const std::uint32_t ch = buffer.mNumberChannels;
        // The zero test comes first because ch is a divisor further on. A frame takes ch * 4
        // bytes, one float for each channel.
        if (ch == 0 || ch > 8 || buffer.mData == nullptr || buffer.mDataByteSize % (ch * 4) != 0) {
            return vl::kVLStatusCaptureLayout;
        }
        const std::uint32_t n = buffer.mDataByteSize / (ch * 4);
        if (b == 0) {
            frames = n;
        } else if (n != frames) {
            return vl::kVLStatusCaptureLayout;
        }
        data[b] = static_cast<const float*>(buffer.mData);
        channels[b] = ch;
        total += ch;
    }
    if (total != ringChannels) return vl::kVLStatusCaptureLayout;
    // Empty input succeeds before the timestamp is looked at, so it needs no valid host time.
    if (frames == 0) return 0;
    if (time == nullptr || (time->mFlags & vl::platform::kAudioTimeStampHostTimeValid) == 0 || time->mHostTime == 0) {
        return vl::kVLStatusCaptureHostTime;
    }
    vl_capture_ring_push_buffers(ring, data, channels, input->mNumberBuffers, frames, time->mHostTime);
    return 0;
}

// Measures the device itself and passes the result on as the expected format; the owned variant
// then measures again. With no owner pointer, a failed undo leaves the caller without a handle.
VLHardwareCapture* vl_hardware_capture_create(std::uint32_t deviceID, VLCaptureRing* ring,
                                              std::uint32_t transportFrames, std::int32_t* status,
                                              double expectedSampleRate) noexcept {
    vl::platform::requireControlThread(__func__);
    VLHardwareFormat measured{};
    std::int32_t st = vl_hardware_capture_format(deviceID, &measured);
    if (st == 0 && measured.sampleRate != expectedSampleRate) st = kDat;
    if (st != 0) {
        if (status != nullptr) *status = st;
        return nullptr;
    }
    return vl_hardware_capture_create_format_owned(deviceID, ring, &measured, transportFrames, status, nullptr);
}

VLHardwareCapture* vl_hardware_capture_create_format(std::uint32_t deviceID, VLCaptureRing* ring,
                                                     const VLHardwareFormat* expected,
                                                     std::uint32_t transportFrames, std::int32_t* status) noexcept {
    vl::platform::requireControlThread(__func__);
    return vl_hardware_capture_create_format_owned(deviceID, ring, expected, transportFrames, status, nullptr);
}

// Returns a capture that is registered but not started. If it returns null with *owner set, the
// undo could not be confirmed and the caller holds the context for further teardown calls. *status
// then gives the original failure, not that of the undo.
VLHardwareCapture* vl_hardware_capture_create_format_owned(std::uint32_t deviceID, VLCaptureRing* ring,
                                                           const VLHardwareFormat* expected,
                                                           std::uint32_t transportFrames, std::int32_t* status,
                                                           VLHardwareCapture** owner) noexcept {
    vl::platform::requireControlThread(__func__);
    if (owner != nullptr) *owner = nullptr;
    const auto fail = [status](std::int32_t st) -> VLHardwareCapture* {
        if (status != nullptr) *status = st;
        return nullptr;
    };
    // 1-2: the device must still look as measured, with a transport size its timing allows.
    VLHardwareFormat measured{};
    std::int32_t st = vl::hw::measureFormat(deviceID, &measured);
    if (st != 0) return fail(st);
    // A refusal up to this point costs neither a slot nor a ticket.
    if (ring == nullptr || expected == nullptr || !sameFormat(measured, *expected) ||
        measured.channelCount != vl_capture_ring_channels(ring)) {
        return fail(kDat);
    }
    st = checkTiming(deviceID, expected->sampleRate, transportFrames);
    if (st != 0) return fail(st);

    // 3-6: a slot, a ticket and a fresh generation.
    VLHardwareCapture* claimed = nullptr;
    st = claim(&claimed);
    if (st != 0) return fail(st);
    VLHardwareCapture& ctx = *claimed;
    // Plain writes are allowed because claim has emptied the context and changed its generation,
    // and nobody has been given the new ticket yet.
    ctx.deviceID = deviceID;
    ctx.ioProc = nullptr;
    ctx.ring.store(ring, std::memory_order_release);
    ctx.captureStatus.store(0, std::memory_order_release);
    ctx.started = 0;
    ctx.listenerCount = 0;
    for (std::uint32_t i = 0; i < kMaxListeners; ++i) {
        ctx.listenerAddresses[i] = {};
        ctx.listenerObjects[i] = 0;
        ctx.listenerRegistered[i] = 0;
    }
    ctx.expected = *expected;
    ctx.stopStatus = ctx.destroyStatus = ctx.listenerStatus = 0;
    ctx.firstStopStatus = ctx.firstDestroyStatus = ctx.firstListenerStatus = 0;
    ctx.createStatus = ctx.startStatus = 0;
    ctx.firstUnexpectedStopStatus = ctx.firstUnexpectedDestroyStatus = ctx.firstUnexpectedListenerStatus = 0;
    // Set before the call, so any failure to obtain a handle leaves it in place and the slot is
    // kept.
    ctx.flags = kFlagNoIOProc;
    ctx.attemptedMask = ctx.historicalAttemptedMask = 0;

    // 7: the IOProc.
    st = vl::hw::createIOProc(deviceID, captureIO, ctx.ticket, &ctx.ioProc);
    // Success without a handle cannot be undone by a destroy call, so it is treated as a failure.
    if (st == 0 && ctx.ioProc == nullptr) st = kNope;
    if (st == 0) ctx.flags &= ~kFlagNoIOProc;

    // 8: listeners on the device and on each input stream.
    if (st == 0) {
        using namespace vl::hw;
        const Address deviceAddresses[8] = {
            {kSelNominalRate, kScopeGlobal, 0}, {kSelAlive, kScopeGlobal, 0},
            {kSelStreamFormat, kScopeInput, 0}, {kSelBufferFrames, kScopeGlobal, 0},
            {kSelLatency, kScopeInput, 0},      {kSelSafetyOffset, kScopeInput, 0},
            {kSelStreams, kScopeInput, 0},      {kSelStreamConfiguration, kScopeInput, 0},
        };
        std::uint32_t count = 0;
        for (const Address& a : deviceAddresses) {
            ctx.listenerAddresses[count] = a;
            ctx.listenerObjects[count] = deviceID;
            ++count;
        }
        AudioObjectID streams[8] = {};
        std::uint32_t streamCount = 0;
        // The streams are read before the first add, so a failure here leaves only the IOProc to
        // undo. Two streams give 8 + 2 * 2 = 12 entries.
        st = readInputStreams(deviceID, streams, &streamCount);
        if (st == 0) {
            for (std::uint32_t k = 0; k < streamCount; ++k) {
                ctx.listenerAddresses[count] = {kSelLatency, kScopeGlobal, 0};
                ctx.listenerObjects[count] = streams[k];
                ++count;
                ctx.listenerAddresses[count] = {kSelStreamFormat, kScopeGlobal, 0};
                ctx.listenerObjects[count] = streams[k];
                ++count;
            }
            for (std::uint32_t i = 0; i < count && st == 0; ++i) {
                // Marked before the call: a failed add may still have registered.
                ctx.listenerRegistered[i] = 1;
                st = addListener(ctx.listenerObjects[i], ctx.listenerAddresses[i], captureChanged, ctx.ticket);
                if (st == 0) ++ctx.listenerCount;
            }
        }
    }

    // 9: nothing may have changed while the registrations were made.
    if (st == 0) {
        // Measuring after the listeners are in place closes the gap: an earlier change shows up
        // here, and a later one is latched by captureChanged and makes start refuse.
        VLHardwareFormat again{};
        st = vl::hw::measureFormat(deviceID, &again);
        if (st == 0 && !sameFormat(again, *expected)) st = kDat;
    }
    if (st == 0) st = checkTiming(deviceID, expected->sampleRate, transportFrames);
    if (st == 0) {
        if (status != nullptr) *status = 0;
        return &ctx;
    }

    // 11: undo; a release that cannot be confirmed keeps the slot.
    setIfZero(ctx.createStatus, st);
    VLHardwareTeardown record{};
    // A nonzero result means the slot is still taken. The context then goes to the caller through
    // owner, or, with no owner, merely drops its ring.
    if (destroyObserved(ctx, &record) != 0) {
        if (owner != nullptr) {
            *owner = &ctx;
        } else {
            ctx.ring.store(nullptr, std::memory_order_release);
        }
    }
    return fail(st);
}

// A capture that was stopped, or whose start failed, is closed and cannot be started again; the
// caller has to create a new one.
std::int32_t vl_hardware_capture_start(VLHardwareCapture* capture) noexcept {
    vl::platform::requireControlThread(__func__);
    VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    if ((ctx->flags & kFlagClosed) != 0) {
        ctx->flags |= kFlagStartRefused;
        return kNope;
    }
    const std::int32_t changed = ctx->captureStatus.load(std::memory_order_acquire);
    if (changed != 0) {
        ctx->flags |= kFlagStartRefused;
        return changed;
    }
    // The gate opens before the device starts, because the first callback may run before
    // startDevice returns and would find its buffer dropped.
    ctx->state.fetch_and(~(kBlocked | kNotStarted), std::memory_order_acq_rel);
    ctx->started = 1;
    const OSStatus st = vl::hw::startDevice(ctx->deviceID, ctx->ioProc);
    ctx->startStatus = st;
    if (st == 0) {
        ctx->flags |= kFlagStarted;
        return 0;
    }
    ctx->flags |= kFlagStartRefused | kFlagClosed;
    // The drain result is not returned, since the start error matters more here. Later teardown
    // calls wait again in any case.
    blockAndDrain(*ctx);
    return st;
}

// Reads only atomics besides the ticket pointer and does not demand the control thread. A callback
// error takes precedence over a source change.
std::int32_t vl_hardware_capture_status(const VLHardwareCapture* capture) noexcept {
    const VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    const std::int32_t callback = ctx->ticket->status.load(std::memory_order_acquire);
    return callback != 0 ? callback : ctx->captureStatus.load(std::memory_order_acquire);
}

// Stops the device and destroys the IOProc but leaves the listeners and the slot, so destroy must
// still follow. A null capture counts as already stopped.
std::int32_t vl_hardware_capture_stop(VLHardwareCapture* capture) noexcept {
    vl::platform::requireControlThread(__func__);
    if (capture == nullptr) return 0;
    VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    ctx->attemptedMask = 0;
    if (!blockAndDrain(*ctx)) return vl::kVLStatusCaptureDrain;
    if ((ctx->flags & kFlagIdentityConflict) != 0) return vl::kVLStatusRegistrationRetained;
    return stopRegistration(*ctx, false);
}

std::int32_t vl_hardware_capture_destroy(VLHardwareCapture* capture) noexcept {
    vl::platform::requireControlThread(__func__);
    VLHardwareTeardown record{};
    return vl_hardware_capture_destroy_observed(capture, &record);
}

// After a result of 0 for a real capture the handle is dead. After a drain or release failure it
// remains valid for another attempt.
std::int32_t vl_hardware_capture_destroy_observed(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (out == nullptr) return kNope;
    if (capture == nullptr) {
        *out = noContextRecord();
        return 0;
    }
    VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    return destroyObserved(*ctx, out);
}

// A handle that is not live yields the same record as null, so callbacksDrained is 1 there too.
void vl_hardware_capture_teardown_state(const VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (out == nullptr) return;
    const VLHardwareCapture* ctx = live(capture);
    *out = ctx == nullptr ? noContextRecord() : teardownRecord(*ctx);
}

// Success depends on the callbacks having left, not on the release calls, whose errors go only
// into the record. As in quarantine, a record is needed for kFlagSourceLost to be set.
std::int32_t vl_hardware_capture_stop_for_source_loss(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (capture == nullptr) {
        if (out != nullptr) *out = noContextRecord();
        return 0;
    }
    VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    ctx->attemptedMask = 0;
    if ((ctx->flags & kFlagIdentityConflict) != 0) return identityClose(ctx, out);
    // A quarantined capture must not reach the device layer again, so this only repeats the drain.
    if ((ctx->flags & kFlagQuarantined) != 0) return quarantine(*ctx, out);
    if (!blockAndDrain(*ctx)) {
        fill(out, *ctx);
        return vl::kVLStatusCaptureDrain;
    }
    (void)stopRegistration(*ctx, true);
    fill(out, *ctx);
    if (out != nullptr && out->callbacksDrained == 1) {
        ctx->flags |= kFlagSourceLost;
        return 0;
    }
    return vl::kVLStatusCaptureDrain;
}

std::int32_t vl_hardware_capture_quarantine_absent(VLHardwareCapture* capture, VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (capture == nullptr) {
        if (out != nullptr) *out = noContextRecord();
        return 0;
    }
    VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    return quarantine(*ctx, out);
}

std::int32_t vl_hardware_capture_close_for_identity_conflict(VLHardwareCapture* capture,
                                                             VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    // live() returns null for both a null and an invalid handle. This test separates them, because
    // identityClose answers a null capture with its own record and status.
    if (capture != nullptr && live(capture) == nullptr) return kNope;
    return identityClose(live(capture), out);
}

// Needs only the recorded source loss and a successful drain; callback errors do not hold it back
// as they do in the observed form.
std::int32_t vl_hardware_capture_retire_source_loss(VLHardwareCapture* capture) noexcept {
    vl::platform::requireControlThread(__func__);
    if (capture != nullptr && live(capture) == nullptr) return kNope;
    return retire(live(capture), nullptr, false);
}

std::int32_t vl_hardware_capture_retire_source_loss_observed(VLHardwareCapture* capture,
                                                             VLHardwareTeardown* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (capture != nullptr && live(capture) == nullptr) return kNope;
    return retire(live(capture), out, true);
}

// Accepts a larger size than the structure and writes only the structure itself. On an error *out
// is left untouched. Each bit of rejectedMask names one reason against a plain source loss.
std::int32_t vl_hardware_capture_source_loss_evidence_v1(const VLHardwareCapture* capture,
                                                         VLSourceLossEvidenceV1* out, std::uint32_t size) noexcept {
    vl::platform::requireControlThread(__func__);
    if (out == nullptr || size < sizeof(VLSourceLossEvidenceV1)) return vl::kVLStatusTransport;
    const VLHardwareCapture* ctx = live(capture);
    if (ctx == nullptr) return kNope;
    const VLHardwareTeardown r = teardownRecord(*ctx);
    const std::uint32_t f = ctx->flags;
    std::uint32_t rejected = 0;
    if ((f & kFlagStopFailed) != 0) rejected |= 1u << 0;
    if ((f & kFlagDestroyFailed) != 0) rejected |= 1u << 1;
    if ((f & kFlagListenerFailed) != 0) rejected |= 1u << 2;
    if (r.createStatus != 0) rejected |= 1u << 3;
    // The bit stays clear only for a capture that started and had no start refused. Flags of 0x400
    // pass, while 0x600 and 0 both set it.
    if ((f & (kFlagStartRefused | kFlagStarted)) != kFlagStarted) rejected |= 1u << 4;
    if (r.callbackStatus != 0) rejected |= 1u << 5;
    if (r.identityConflict != 0) rejected |= 1u << 6;
    if (r.captureStatus != 0 && r.captureStatus != vl::kVLStatusSourceChanged) rejected |= 1u << 7;
    VLSourceLossEvidenceV1 e{};
    e.version = 1;
    e.historicalAttemptedMask = r.historicalAttemptedMask;
    e.rejectedMask = rejected;
    e.callbacksDrained = r.callbacksDrained;
    e.registrationRetained = r.registrationRetained;
    // Holds only when the gate is closed, nobody is inside and no rejection bit is set.
    e.possibleLateAdmissionFault = (r.callbacksDrained == 1 && rejected == 0) ? 1 : 0;
    *out = e;
    return 0;
}

// Includes slots that stay taken because a release could not be confirmed, so it can exceed the
// number of captures in use.
std::uint32_t vl_hardware_capture_lifetime_count() noexcept {
    return static_cast<std::uint32_t>(__builtin_popcountll(gPool.slots.load(std::memory_order_acquire)));
}

// Counts the tickets used so far, including those of creates that failed after the claim. It does
// not fall when captures are destroyed.
std::uint32_t vl_hardware_capture_ticket_count() noexcept {
    return gPool.ticketCounter.load(std::memory_order_acquire);
}

std::uint32_t vl_hardware_capture_context_bytes() noexcept { return sizeof(VLHardwareCapture); }

std::uint32_t vl_hardware_capture_pool_bytes() noexcept { return sizeof(CapturePool); }
