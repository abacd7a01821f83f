/*
 * Runs one real-time thread per worker that pops captured packets from a ring, converts them to 48
 * kHz, runs the DSP pipeline, applies the volume and sends each block before its deadline. Control
 * calls set atomic flags and wake the thread; it answers through atomics, a sequence-locked
 * statistics copy and one failure record. The first fault outside a stop deactivates the output
 * and ends the loop. The order of calls is create, optional test hooks, start, the hardware start
 * time, stop, then destroy, which refuses while a created thread is not joined.
 */
#include "native/audio_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "native/audio_worker_internal.h"
#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "native/pair_writer.h"
#include "native/realtime_converter.h"
#include "native/signal_meter.h"
#include "native/spectrum_analyzer.h"
#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/thread_policy.h"
#include "platform/thread_role.h"

using vl::platform::hostTicksNow;
using W = VLAudioProcessingWorker;

namespace {

// Counts workers from the reservation in create until freeWorker. A failure between the two has to
// give the slot back, or the limit would shrink for good.
std::atomic<std::int32_t> gLiveWorkers{0};

// 250 ms, the longest that start and stop each wait for the thread to report.
constexpr std::uint64_t kReportWaitNanos = 250'000'000ull;
// 10 ms. The loop runs at least about this often without a wake, so deadlines and stalls are
// noticed when no input arrives.
constexpr std::uint64_t kLoopWaitNanos = 10'000'000ull;

// Takes an unsigned tick difference, so callers compare the two times before subtracting. At
// 24,000,000 ticks per second, 240,000 ticks give 10 ms.
double ms(const W* w, std::uint64_t ticks) { return static_cast<double>(ticks) / w->ticksPerSecond * 1000.0; }

// Host ticks of `seconds`, clamped into the uint32 range (a negative or NaN value gives 0).
std::uint32_t ticks32(double seconds, double ticksPerSecond) {
    const double t = seconds * ticksPerSecond;
    if (!(t > 0)) return 0;
    // The limit is tested before the cast, because converting a double outside the target range is
    // undefined.
    if (t >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(t);
}

// Looks at the exponent bits instead of calling a classification function, and has no early exit,
// so the work depends only on the count. A count of 0 is finite.
bool allFinite(const float* samples, std::size_t count) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        // Infinity and NaN have all exponent bits set. 1.0f is 0x3f800000, which differs from the
        // mask, while infinity is 0x7f800000 and matches.
        bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

// ---------------------------------------------------------------- outside calls

std::int32_t hardwareStatus(W* w) {
    // Here and in the five functions below, a test hook that is set replaces the real call
    // entirely.
    if (w->hooks.hardwareStatus != nullptr) return w->hooks.hardwareStatus(w->hooks.context);
    return vl_hardware_capture_status(w->config.hardware);
}

// The count passed on is in samples: 512 stereo frames make 1024. After the hook, the output
// context takes precedence over the legacy driver.
std::int32_t sendBlock(W* w, const float* samples, std::uint32_t frames, std::uint64_t captureTime) {
    const std::uint32_t count = frames * w->config.channelCount;
    if (w->hooks.send != nullptr) return w->hooks.send(w->hooks.context, samples, frames, count, captureTime);
    if (w->config.output != nullptr) return vl_output_send(w->config.output, samples, frames, count, captureTime);
    return vl_driver_send(w->config.legacyDriver, samples, frames, count, captureTime);
}

std::int32_t readVolume(W* w, VLOutputVolumeSnapshot* out) {
    if (w->hooks.getVolume != nullptr) return w->hooks.getVolume(w->hooks.context, out);
    if (w->config.output != nullptr) return vl_output_get_volume(w->config.output, out);
    return vl_driver_get_volume(w->config.legacyDriver, out);
}

void ackVolume(W* w, std::uint64_t word) {
    if (w->hooks.ackVolume != nullptr) return w->hooks.ackVolume(w->hooks.context, word);
    if (w->config.output != nullptr) return vl_output_ack_volume(w->config.output, word);
    vl_driver_ack_volume(w->config.legacyDriver, word);
}

// The result is written even when the status is not 0, so the caller must look at the status
// first.
std::int32_t readDriverStats(W* w, VLDriverStats* out) {
    if (w->hooks.getStats != nullptr) return w->hooks.getStats(w->hooks.context, out);
    if (w->config.output != nullptr) {
        VLOutputStats full{};
        const std::int32_t st = vl_output_get_stats(w->config.output, &full);
        *out = full.stats;
        return st;
    }
    return vl_driver_get_stats(w->config.legacyDriver, out);
}

void deactivate(W* w) {
    if (w->hooks.deactivate != nullptr) return w->hooks.deactivate(w->hooks.context);
    if (w->config.output != nullptr) return vl_output_deactivate(w->config.output);
    vl_driver_deactivate(w->config.legacyDriver);
}

// ---------------------------------------------------------------- statistics

void publish(W* w) {
    VLAudioWorkerStats s{};
    s.capturedFrames = vl::get(w->capturedFrames);
    s.deliveredFrames = vl::get(w->deliveredFrames);
    s.packets = vl::get(w->packets);
    s.ringDroppedFrames = vl_capture_ring_dropped(w->config.ring);
    s.ringDiscontinuities = vl_capture_ring_discontinuities(w->config.ring);
    s.driverLatePackets = vl::get(w->driverLatePackets);
    s.driverUnderrunFrames = vl::get(w->driverUnderrunFrames);
    s.startupExcludedFrames = vl::get(w->startupExcludedFrames);
    s.startupFreshWaitMS = vl::get(w->startupFreshWaitMS);
    s.maxWorkerGapMS = vl::get(w->maxWorkerGapMS);
    s.driverReaderReady = w->readerReady.load() != 0 ? 1u : 0u;
    s.failed = w->failed.load() != 0 ? 1u : 0u;
    s.running = w->running.load();
    s.realtimePolicy = static_cast<std::uint32_t>(w->realtimePolicy.load());
    s.workgroupJoined = static_cast<std::uint32_t>(w->workgroupJoined.load());
    s.lastSendHostTime = vl::get(w->lastSendHostTime);
    s.integrityFaults = vl::get(w->integrityFaults);
    // The struct travels as 64-bit atomic words, so a reader that overlaps a write sees mixed
    // words but causes no data race; the lock's token then makes it try again.
    std::uint64_t words[vl::worker::kStatsWords] = {};
    std::memcpy(words, &s, sizeof s);
    // The lock needs a single writer. Only the worker thread calls this function, so no further
    // locking is used.
    w->statsLock.beginWrite();
    for (std::size_t i = 0; i < vl::worker::kStatsWords; ++i) w->statsWords[i].exchange(words[i], std::memory_order_relaxed);
    w->statsLock.endWrite();
}

// ---------------------------------------------------------------- one block cycle

// The work-interval cycle of one block: finish it once on every exit.
struct Cycle {
    // There is no destructor, so an exit that skips finish() would leave the interval started.
    // `open` is set only after a successful start, and a repeated finish() does nothing and
    // returns true.
    W* w;
    bool open = false;
    bool finish() {
        if (!open) return true;
        open = false;
        return w->interval.finish() == 0;
    }
};

// The plain totals belong to the worker thread and the atomics are copies for publishing. Late
// packets are counted here too, before their fault is latched, so the failure record includes
// them.
void publishCaptured(W* w, std::uint32_t frames) {
    w->captured += frames;
    ++w->packetCount;
    w->capturedFrames.exchange(w->captured);
    w->packets.exchange(w->packetCount);
}

// Two limits apply: 5 seconds from start, and a grace time from the hardware start. For 1280
// transport frames the sum is 0.047 s, so the 0.1 s minimum holds; for 8192 frames it is about
// 0.191 s. The order tests before each subtraction prevent unsigned wraparound.
bool startupDeadlineMissed(W* w, std::uint64_t now) {
    if (now >= w->startTime && now - w->startTime >= static_cast<std::uint64_t>(5.0 * w->ticksPerSecond)) return true;
    const std::uint64_t hw = w->hardwareStartTime.load();
    if (hw != 0 && hw <= now) {
        const double grace = std::max(0.1, static_cast<double>(w->config.transportFrames) / 48000.0 + 0.02);
        if (static_cast<double>(now - hw) >= grace * w->ticksPerSecond) return true;
    }
    return false;
}

// Polls every 20 ms until the reader is ready and every 500 ms afterwards. The stall test and the
// wake below run on each call, whether or not a poll was due.
void pollDriver(W* w, std::uint64_t now) {
    const VLAudioWorkerConfig& c = w->config;
    if (now >= w->nextStatsPoll) {
        const double next = w->readerReady.load() != 0 ? 0.5 : 0.02;
        w->nextStatsPoll = now + static_cast<std::uint64_t>(next * w->ticksPerSecond);
        VLDriverStats observed{};
        const std::int32_t st = readDriverStats(w, &observed);
        if (st == vl::kVLStatusIntegrity) {
            w->integrityFaults.fetch_add(1);
            return vl::worker::latch(w, st, 22);
        }
        if (st != 0) return vl::worker::latch(w, st, 10);
        // Counters are reported relative to the baseline: 13 observed over a baseline of 10 gives
        // 3. An observed value below the baseline gives 0 instead of a huge wrapped number.
        const VLDriverStats& base = c.baselineStats;
        w->driverLatePackets.exchange(observed.latePackets > base.latePackets ? observed.latePackets - base.latePackets : 0);
        w->driverUnderrunFrames.exchange(
            observed.underrunFrames > base.underrunFrames ? observed.underrunFrames - base.underrunFrames : 0);
        // One underrun frame beyond the baseline is enough to fail. The observation is filled in
        // before the latch, so it is complete when the failure becomes visible.
        if (observed.underrunFrames > base.underrunFrames) {
            VLReaderUnderrunObservationV1& o = w->observation;
            o.version = 1;
            o.source = 1;
            o.statsStatus = 0;
            o.countersMonotonic = (observed.latePackets >= base.latePackets &&
                                   observed.integrityFaults >= base.integrityFaults) ? 1u : 0u;
            o.epochStable = w->epochStable ? 1u : 0u;
            o.epoch = w->firstEpoch;
            o.baseline = base;
            o.observed = observed;
            return vl::worker::latch(w, vl::kVLStatusReaderUnderrun, 8);
        }
        if (observed.ready != 0) w->readerReady.store(1);
    }
    if (now >= w->lastInputTime && static_cast<double>(now - w->lastInputTime) > 2.0 * w->ticksPerSecond)
        return vl::worker::latch(w, vl::kVLStatusInputStall, 8);
    // A batch stops after four processed pops, so packets left in the ring wake the loop at once
    // instead of waiting for the 10 ms timeout.
    if (vl_capture_ring_available(c.ring) > 0) vl::worker::wake(w);
}

// One pass of the loop. Each fault latches and returns immediately, and the loop in threadMain
// then ends because `failed` is set.
void batch(W* w) {
    const VLAudioWorkerConfig& c = w->config;
    const std::uint32_t ch = c.channelCount;
    auto fault = [w](std::int32_t code, std::int32_t stage) { vl::worker::latch(w, code, stage); };

    // 1. Gap between batch starts.
    std::uint64_t now = hostTicksNow();
    // The gap runs from one batch start to the next. It enters the maximum only once fresh audio
    // flows, so waiting during startup does not distort that figure.
    if (w->lastBatchTime != 0 && w->lastBatchTime <= now) {
        w->currentWorkerGapMS = ms(w, now - w->lastBatchTime);
        if (w->freshStarted) {
            w->maxWorkerGap = std::max(w->maxWorkerGap, w->currentWorkerGapMS);
            w->maxWorkerGapMS.exchange(w->maxWorkerGap);
        }
    }
    w->lastBatchTime = now;

    // 2. Status of the capture and the ring.
    if (const std::int32_t st = hardwareStatus(w); st != 0) return fault(st, 8);
    // Both ring counters must stay at 0 for the whole run. A single discontinuity or dropped frame
    // is a fault and not something the worker catches up from.
    if (vl_capture_ring_discontinuities(c.ring) != 0) return fault(vl::kVLStatusDiscontinuity, 8);
    if (vl_capture_ring_dropped(c.ring) != 0) return fault(vl::kVLStatusRingDropped, w->freshStarted ? 8 : 18);

    // 3. Startup deadlines.
    if (!w->freshStarted && startupDeadlineMissed(w, now)) return fault(vl::kVLStatusStartupDeadline, 18);

    // 4. Pops.
    const std::uint64_t transportTicks =
        static_cast<std::uint64_t>(w->ticksPerSecond * static_cast<double>(c.transportFrames) / 48000.0);
    std::uint32_t pops = 0;
    // The limit is read again on each round: up to 64 pops to discard old startup packets, but 4
    // once fresh audio has begun. If ten packets are discarded and the eleventh is fresh, it is
    // processed and the batch then ends.
    while (pops < (w->freshStarted ? 4u : 64u)) {
        std::uint64_t host = 0, arrival = 0;
        const std::uint32_t frames =
            vl_capture_ring_pop_timed(c.ring, w->input, kVLAudioWorkerInputFrames, &host, &arrival);
        if (frames == 0) break;
        ++pops;
        const std::uint64_t t2 = hostTicksNow();
        // With a zero or future arrival time, the two arrival figures keep the values of an
        // earlier packet, and this flag tells a reader of the failure record not to use them.
        w->arrivalTimesValid = arrival != 0 && arrival <= t2;
        if (w->arrivalTimesValid) {
            w->queueWaitMS = ms(w, t2 - arrival);
            // Both times are converted before the subtraction because the result can be negative,
            // which unsigned ticks could not hold.
            w->sourceAgeAtArrivalMS =
                (static_cast<double>(arrival) - static_cast<double>(host)) / w->ticksPerSecond * 1000.0;
        }
        w->lastInputTime = t2;

        const std::uint64_t hw = w->hardwareStartTime.load();
        // Packets are thrown away while the hardware start time is unknown, or when they were
        // captured before it. Once fresh audio has started, an older timestamp no longer excludes
        // a packet.
        if (hw == 0 || (host < hw && !w->freshStarted)) {
            w->excluded += frames;
            w->startupExcludedFrames.exchange(w->excluded);
            continue;
        }
        if (!w->freshStarted) {
            // Checked again with the newer time, because discarding packets takes time and the
            // first fresh one may come too late.
            if (startupDeadlineMissed(w, t2)) return fault(vl::kVLStatusStartupDeadline, 18);
            w->freshStarted = true;
            w->startupFreshWaitMS.exchange(t2 >= hw ? ms(w, t2 - hw) : 0.0);
        }

        // Capture time of the next 48 kHz frame: the converter's delay rides in the stamp.
        const double offset = (static_cast<double>(w->convertedTotal) / 48000.0 -
                               static_cast<double>(w->captured) / c.sampleRate) * w->ticksPerSecond;
        // Both totals still exclude this packet. With 44,100 frames captured at 44.1 kHz and
        // 47,900 converted, the offset is 47,900 / 48,000 - 1 seconds, so the stamp lies about
        // 2.08 ms before the host time.
        const double stamp = static_cast<double>(host) + offset;
        // The clamp to 1 keeps the stamp from being 0 and keeps a negative double out of the
        // unsigned cast.
        const std::uint64_t T = stamp < 1.0 ? 1 : static_cast<std::uint64_t>(stamp);

        const std::uint64_t t3 = hostTicksNow();
        w->packetAgeMS = T < t3 ? ms(w, t3 - T) : 0.0;
        w->sendMS = w->dspMS = w->bridgeMS = 0;
        // The deadline is the capture time plus the transport length: 1280 frames at 48 kHz allow
        // about 26.7 ms.
        const std::uint64_t D = T + transportTicks;
        // A block already at its deadline is not processed. The packet is still counted first, so
        // the failure record includes it.
        if (t3 >= D) {
            publishCaptured(w, frames);
            return fault(vl::kVLStatusLate, 9);
        }

        Cycle cycle{w};
        // From here on, each exit has to close the cycle, whether the block succeeds or fails.
        if (w->interval.start(t3, D) != 0) return fault(vl::kVLStatusWorkerState, 19);
        cycle.open = true;

        VLOutputVolumeSnapshot volume{};
        // The volume is read once per block. The same word supplies the gain and is acknowledged
        // after the send, so a change made meanwhile waits for the next block.
        if (const std::int32_t st = readVolume(w, &volume); st != 0) {
            cycle.finish();
            return fault(st, 9);
        }
        // The first non-zero epoch is remembered. A zero or different one clears epochStable, and
        // nothing in this loop sets it again: epochs 7, 7, 8, 7 end as unstable. The underrun
        // observation depends on this.
        if (volume.epoch == 0) {
            w->epochStable = false;
        } else if (w->firstEpoch == 0) {
            w->firstEpoch = volume.epoch;
        } else if (volume.epoch != w->firstEpoch) {
            w->epochStable = false;
        }
        float gain;
        // The narrowing cast keeps the low 32 bits of the word, which are the bit pattern of the
        // gain.
        const auto gainBits = static_cast<std::uint32_t>(volume.volumeWord);
        std::memcpy(&gain, &gainBits, 4);

        publishCaptured(w, frames);

        // Input is checked before conversion, so a NaN is caught before it can enter the
        // converter's internal state.
        if (!allFinite(w->input, static_cast<std::size_t>(frames) * ch)) {
            w->integrityFaults.fetch_add(1);
            cycle.finish();
            return fault(vl::kVLStatusIntegrity, 22);
        }

        std::uint32_t n = 0;
        if (const std::int32_t st = vl_realtime_converter_process(w->converter, w->input, frames, w->converted,
                                                                  kVLAudioWorkerOutputFrames, &n);
            st != 0) {
            cycle.finish();
            return fault(st, 8);
        }
        w->convertedTotal += n;
        // The converter may take input without giving output yet. That is no fault: the packet
        // counts as captured, nothing is sent, and the next pop continues.
        if (n == 0) {
            if (!cycle.finish()) return fault(vl::kVLStatusWorkerState, 19);
            continue;
        }
        const std::size_t samples = static_cast<std::size_t>(n) * ch;
        if (!allFinite(w->converted, samples)) {
            w->integrityFaults.fetch_add(1);
            cycle.finish();
            return fault(vl::kVLStatusIntegrity, 22);
        }

        // Plane 0 of the taps is the signal before the first block, and plane k + 1 is the signal
        // after block k. The meters and the selected spectrum below rely on this layout.
        VLDSPProcessProbed(c.pipeline, w->converted, w->output, n, w->taps, kVLAudioWorkerOutputFrames);
        if (VLDSPIntegrityFailures(c.pipeline) != 0) {
            w->integrityFaults.fetch_add(1);
            cycle.finish();
            return fault(vl::kVLStatusIntegrity, 22);
        }

        // Zero gain writes plain zeros, since multiplying would turn negative samples into
        // negative zeros. A gain of exactly 1 needs no work.
        if (gain == 0.0f) {
            std::memset(w->output, 0, samples * sizeof(float));
        } else if (gain != 1.0f) {
            for (std::size_t i = 0; i < samples; ++i) w->output[i] *= gain;
        }
        // Needed after the gain as well, since a NaN gain or an overflowing product would spoil
        // samples that were finite before.
        if (!allFinite(w->output, samples)) {
            w->integrityFaults.fetch_add(1);
            cycle.finish();
            return fault(vl::kVLStatusIntegrity, 22);
        }

        // The last point at which a block can be held back. A stop-before-send request that
        // arrives during the DSP work discards this block; one that arrives later does not recall
        // it.
        if (w->noMoreSends.load() != 0) {
            if (!cycle.finish()) return fault(vl::kVLStatusWorkerState, 19);
            return;
        }

        const std::uint64_t t4 = hostTicksNow();
        const std::int32_t sent = sendBlock(w, w->output, n, T);
        const std::uint64_t t5 = hostTicksNow();
        // The three times share their end points. If the DSP part takes 3 ms and the send call 1
        // ms, then dspMS is 3, bridgeMS is 1 and sendMS is 4.
        w->bridgeMS = t5 >= t4 ? ms(w, t5 - t4) : 0.0;
        w->sendMS = t5 >= t3 ? ms(w, t5 - t3) : 0.0;
        w->dspMS = t4 >= t3 ? ms(w, t4 - t3) : 0.0;
        if (sent != 0) {
            cycle.finish();
            return fault(sent, 9);
        }

        // Acknowledged only after a successful send, so an acknowledged word has been applied to a
        // block that went out.
        ackVolume(w, volume.volumeWord);
        w->deliveredFrames.fetch_add(n);
        w->lastSendHostTime.exchange(t5);
        // Recording, meters and spectra come after the send, so their cost cannot delay this
        // block.
        if (w->attachedWriter != nullptr) vl_pair_push(w->attachedWriter, w->converted, w->output, n);
        if (c.graphMeter != nullptr)
            vl_signal_meter_process_channels(c.graphMeter, w->input, frames, w->output, n, ch, t5);
        if (c.outputSpectrum != nullptr) vl_spectrum_push(c.outputSpectrum, w->converted, w->output, n, t5);
        // Planes have a fixed stride of the maximum block size, even when n is smaller. With two
        // blocks there are three planes, and block 1 is measured between planes 1 and 2.
        const std::size_t plane = static_cast<std::size_t>(kVLAudioWorkerOutputFrames) * ch;
        for (std::uint32_t k = 0; k < c.blockCount; ++k) {
            if (c.blockMeters[k] != nullptr)
                vl_signal_meter_process_channels(c.blockMeters[k], w->taps + k * plane, n, w->taps + (k + 1) * plane, n,
                                                 ch, t5);
        }
        // Loaded once, so the range test and the indexing use the same value even if the selection
        // changes meanwhile. A negative or too large number selects no block.
        const std::int32_t selected = w->selectedBlock.load(std::memory_order_relaxed);
        if (selected >= 0 && static_cast<std::uint32_t>(selected) < c.blockCount && c.selectedSpectrum != nullptr) {
            vl_spectrum_push(c.selectedSpectrum, w->taps + static_cast<std::size_t>(selected) * plane,
                             w->taps + static_cast<std::size_t>(selected + 1) * plane, n, t5);
        }

        if (!cycle.finish()) return fault(vl::kVLStatusWorkerState, 19);
        // pops also counts discarded startup packets, so the batch in which audio starts may end
        // after its first output block.
        if (pops >= 4) break;
    }

    // 5. Driver statistics and input stall, once started.
    if (!w->freshStarted || w->failed.load() != 0) return;
    pollDriver(w, hostTicksNow());
}

// ---------------------------------------------------------------- thread

bool applyPolicy(W* w) {
    // The constraint is the packet period, limited to 4 ms, and the computation is half of that.
    // 128 frames at 48 kHz give about 2.67 ms and 1.33 ms; 512 frames have a period of 10.67 ms
    // but a constraint of 4 ms and a computation of 2 ms.
    const VLAudioWorkerConfig& c = w->config;
    const double period = static_cast<double>(c.periodFrames) / c.sampleRate;
    const double constraint = std::min(period, 0.004);
    vl::platform::TimeConstraintPolicy want{};
    want.period = ticks32(period, w->ticksPerSecond);
    want.computation = ticks32(0.5 * constraint, w->ticksPerSecond);
    want.constraint = ticks32(constraint, w->ticksPerSecond);
    want.preemptible = 1;
    vl::platform::ThreadPolicyEngine& engine = vl::platform::threadPolicy();
    if (engine.set(want) != 0) return false;
    // The policy is read back and compared, so success means that the requested values are in
    // force and not that the call merely returned 0.
    vl::platform::TimeConstraintPolicy got{};
    std::uint32_t count = vl::platform::kTimeConstraintPolicyCount;
    int getDefault = 0;
    if (engine.get(&got, &count, &getDefault) != 0) return false;
    return getDefault == 0 && count == vl::platform::kTimeConstraintPolicyCount && got.period == want.period &&
           got.computation == want.computation && got.constraint == want.constraint;
}

// Both the time policy and the workgroup join must succeed before the loop may run. A failed setup
// still posts both reports, so the control side does not have to wait for its timeouts.
void* threadMain(void* arg) {
    W* w = static_cast<W*>(arg);
    const vl::platform::ScopedThreadKind realtime(vl::platform::ThreadKind::realtimeWorker);
    pthread_setname_np(pthread_self(), "Velmora audio");

    std::uint64_t joinToken = 0;
    if (applyPolicy(w)) {
        w->realtimePolicy.store(1);
        if (w->interval.join(&joinToken) == 0) {
            w->workgroupJoined.store(1);
            w->running.store(1);
        }
    }
    // Stored before the start report is posted, because start reads it as soon as its wait
    // returns.
    if (w->running.load() == 0) w->startStatus.store(vl::kVLStatusWorkerState);
    publish(w);
    if (w->hooks.threadStarted != nullptr) w->hooks.threadStarted(w->hooks.context);
    w->startReport.post();

    if (w->running.load() != 0) {
        while (w->stopRequested.load() == 0 && w->failed.load() == 0) {
            w->wakeSignal.waitFor(kLoopWaitNanos);
            // Cleared before the work and not after it. A wake that arrives during the batch then
            // posts again; clearing later would lose it until the timeout.
            w->wakePending.store(0);
            if (w->hooks.beforeCommand != nullptr) w->hooks.beforeCommand(w->hooks.context);
            // Commands run between batches on this same thread, so they cannot interfere with a
            // block in progress. The flags are tested again because a stop or fault may have come
            // up meanwhile.
            vl::worker::executeCommand(w);
            if (w->stopRequested.load() != 0 || w->failed.load() != 0) break;
            batch(w);
            publish(w);
        }
        // Reached only when the join succeeded, since `running` is set to 1 after it, so the token
        // is valid.
        w->interval.leave(joinToken);
    }
    // The order matters: the final statistics are published before `exited` is set, and `exited`
    // is set before the report that stop waits for.
    w->running.store(0);
    publish(w);
    w->exited.store(1);
    w->exitReport.post();
    return nullptr;
}

// Also used for a partly built worker. Deleting a null buffer does nothing, but the converter
// needs its own null test.
void freeWorker(W* w) {
    if (w->converter != nullptr) vl_realtime_converter_destroy(w->converter);
    delete[] w->input;
    delete[] w->converted;
    delete[] w->output;
    delete[] w->taps;
    delete w;
    gLiveWorkers.fetch_sub(1);
}

}  // namespace

namespace vl::worker {

// Joins several wakes into one post. Only the caller that changes the flag from 0 to 1 posts,
// until the loop clears it.
void wake(W* w) noexcept {
    if (w->wakePending.exchange(1) == 0) w->wakeSignal.post();
}

// Faults are counted in two groups, before and during a stop, and each group keeps its first code
// and stage. The counts stay at UINT32_MAX instead of wrapping to 0, which would make a later
// fault look like the first.
void latch(W* w, std::int32_t code, std::int32_t stage) noexcept {
    const bool stopping = w->stopRequested.load() != 0;
    std::uint32_t& count = stopping ? w->shutdownOverlapCount : w->preStopCount;
    if (count != UINT32_MAX) {
        if (count == 0) {
            (stopping ? w->firstOverlapCode : w->firstPreStopCode) = code;
            (stopping ? w->firstOverlapStage : w->firstPreStopStage) = stage;
        }
        ++count;
    }
    // The failure record belongs to the first fault. Later faults, and those raised while
    // stopping, are only counted; they neither overwrite the record nor deactivate the output.
    if (w->failed.load() != 0 || stopping) return;

    const VLAudioWorkerConfig& c = w->config;
    const std::uint64_t now = hostTicksNow();
    VLAudioWorkerFailure& f = w->failure;
    // Timings come from the worker's latest values, so a fault raised before a pop in this batch
    // describes the previous packet.
    f = VLAudioWorkerFailure{};
    f.code = code;
    f.stage = stage;
    f.packetOrdinal = w->packetCount;
    f.capturedFrames = w->captured;
    f.acceptedFrames = w->deliveredFrames.load();
    f.droppedFrames = vl_capture_ring_dropped(c.ring);
    f.discontinuities = vl_capture_ring_discontinuities(c.ring);
    f.startupExcludedFrames = w->startupExcludedFrames.load();
    f.packetAgeMS = w->packetAgeMS;
    f.sendMS = w->sendMS;
    f.dspMS = w->dspMS;
    f.bridgeMS = w->bridgeMS;
    f.sendStartMS = now >= w->startTime ? ms(w, now - w->startTime) : 0.0;
    const std::uint64_t hw = w->hardwareStartTime.load();
    // Stays 0 when the hardware start time is unknown or not after the worker's own start.
    f.startDurationMS = hw != 0 && hw > w->startTime ? ms(w, hw - w->startTime) : 0.0;
    f.sampleRate = c.sampleRate;
    f.startupFreshWaitMS = w->startupFreshWaitMS.load();
    f.currentWorkerGapMS = w->currentWorkerGapMS;
    f.maxWorkerGapMS = w->maxWorkerGapMS.load();
    f.transportFrames = c.transportFrames;
    f.queueWaitMS = w->queueWaitMS;
    const std::uint64_t newest = vl_capture_ring_latest_arrival(c.ring);
    f.newestArrivalAgeMS = newest != 0 && newest <= now ? ms(w, now - newest) : 0.0;
    f.sourceAgeAtArrivalMS = w->sourceAgeAtArrivalMS;
    f.arrivalTimesValid = w->arrivalTimesValid ? 1u : 0u;
    f.integrityFaults = w->integrityFaults.load();

    // Output, meters and spectra are shut down before `failed` is set, so a caller that sees the
    // failure finds no live readings left behind.
    deactivate(w);
    if (c.graphMeter != nullptr) vl_signal_meter_reset(c.graphMeter);
    for (std::uint32_t k = 0; k < c.blockCount; ++k)
        if (c.blockMeters[k] != nullptr) vl_signal_meter_reset(c.blockMeters[k]);
    if (c.outputSpectrum != nullptr) vl_spectrum_invalidate(c.outputSpectrum);
    if (c.selectedSpectrum != nullptr) vl_spectrum_invalidate(c.selectedSpectrum);
    // The release store pairs with the acquire load in vl_audio_worker_failure. Whoever reads 1
    // there also sees the complete record.
    w->failed.store(1, std::memory_order_release);
}

}  // namespace vl::worker

// ---------------------------------------------------------------- public functions

VLAudioProcessingWorker* vl_audio_worker_create(const VLAudioWorkerConfig* config, std::int32_t* status) noexcept {
    vl::platform::requireControlThread(__func__);
    std::int32_t scratch = 0;
    std::int32_t& st = status != nullptr ? *status : scratch;
    // Set to an error in advance, so each early return below reports one without setting it again.
    st = vl::kVLStatusWorkerState;
    if (config == nullptr) return nullptr;
    const VLAudioWorkerConfig& c = *config;
    if (c.ring == nullptr || c.hardware == nullptr || c.pipeline == nullptr) return nullptr;
    // Accepts multiples of 128 from 1280 to 8192, so 1408 passes and 1300 does not.
    if (c.transportFrames % 128 != 0 || c.transportFrames < 1280 || c.transportFrames > 8192) return nullptr;
    if (c.periodFrames == 0 || c.blockCount > kVLAudioWorkerMaxBlocks) return nullptr;
    if (c.channelCount < 1 || c.channelCount > 8 || c.channelCount != vl_capture_ring_channels(c.ring) ||
        c.channelCount != VLDSPChannels(c.pipeline))
        return nullptr;
    // The taps buffer holds blockCount + 1 planes and probed processing writes one
    // plane per pipeline slot plus one: the counts must agree.
    if (VLDSPBlockCount(c.pipeline) != c.blockCount) return nullptr;
    if (!std::isfinite(c.sampleRate) || c.sampleRate < 44100.0 || c.sampleRate > 192000.0) return nullptr;

    // fetch_add returns the count before the addition. When that already equals the maximum, the
    // reservation is undone and creation fails.
    if (gLiveWorkers.fetch_add(1) >= static_cast<std::int32_t>(kVLAudioWorkerMaxWorkers)) {
        gLiveWorkers.fetch_sub(1);
        return nullptr;
    }
    W* w = new (std::nothrow) W;
    if (w == nullptr) {
        gLiveWorkers.fetch_sub(1);
        return nullptr;
    }
    w->config = c;
    const std::size_t ch = c.channelCount;
    w->input = new (std::nothrow) float[ch * kVLAudioWorkerInputFrames]();
    w->converted = new (std::nothrow) float[ch * kVLAudioWorkerOutputFrames]();
    w->output = new (std::nothrow) float[ch * kVLAudioWorkerOutputFrames]();
    // One plane more than there are blocks: two channels and three blocks need 2 * 4 planes' worth
    // of frames.
    w->taps = new (std::nothrow) float[ch * (c.blockCount + 1) * kVLAudioWorkerOutputFrames]();
    const vl::platform::HostTimebase tb = vl::platform::hostTimebase();
    // numer / denom is the length of a tick in nanoseconds, so the rate is the inverse. A timebase
    // of 125/3 gives 24,000,000 ticks per second.
    w->ticksPerSecond = 1e9 * static_cast<double>(tb.denom) / static_cast<double>(tb.numer);
    // Buffers and signals are tested together, since freeWorker copes with whichever of them are
    // missing.
    if (w->input == nullptr || w->converted == nullptr || w->output == nullptr || w->taps == nullptr ||
        !w->wakeSignal.valid() || !w->startReport.valid() || !w->exitReport.valid() || !w->commandDone.valid()) {
        freeWorker(w);
        return nullptr;
    }
    std::int32_t converterStatus = 0;
    w->converter = vl_realtime_converter_create_channels(c.channelCount, &converterStatus, c.sampleRate);
    if (w->converter == nullptr) {
        freeWorker(w);
        // A converter that fails with status 0 must not make a null result look like success.
        st = converterStatus != 0 ? converterStatus : vl::kVLStatusWorkerState;
        return nullptr;
    }
    st = 0;
    return w;
}

// Works once per worker; a second call is refused, even after the thread has ended.
std::int32_t vl_audio_worker_start(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || w->threadCreated.load() != 0) return vl::kVLStatusWorkerState;
    // Both times must be set before the thread exists, because it reads them as plain fields from
    // its first batch.
    w->startTime = hostTicksNow();
    w->lastInputTime = w->startTime;
    if (pthread_create(&w->thread, nullptr, threadMain, w) != 0) return vl::kVLStatusWorkerState;
    w->threadCreated.store(1);
    // A timeout or a failed setup leaves the thread created, so stop has to succeed before destroy
    // will accept the worker.
    if (w->startReport.waitFor(kReportWaitNanos) != 0) return vl::kVLStatusWorkerState;
    return w->startStatus.load();
}

// Until a non-zero time arrives here, batch discards the packets it pops. The wake lets the thread
// act on the new time at once.
void vl_audio_worker_started(VLAudioProcessingWorker* w, std::uint64_t hardwareStartHostTime) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr) return;
    w->hardwareStartTime.store(hardwareStartHostTime);
    vl::worker::wake(w);
}

// Takes an untyped pointer and ignores null. It may be called away from the control thread, but
// not from the worker itself.
void vl_audio_worker_wake(void* worker) noexcept {
    vl::platform::requireNotRealtimeWorker(__func__);
    if (worker != nullptr) vl::worker::wake(static_cast<W*>(worker));
}

// Only asks and does not wait. A block already in progress may still be sent; vl_audio_worker_stop
// does the joining.
void vl_audio_worker_request_stop(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr) return;
    w->stopRequested.store(1);
    vl::worker::wake(w);
}

// noMoreSends is set first, so the thread cannot see this stop while it is still allowed to send.
void vl_audio_worker_request_stop_before_send(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr) return;
    w->noMoreSends.store(1);
    w->stopRequested.store(1);
    vl::worker::wake(w);
}

// Returns 0 for a worker that never started or is already joined. After a timeout it returns an
// error and can be called again, since the thread stays unjoined.
std::int32_t vl_audio_worker_stop(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || w->threadCreated.load() == 0 || w->threadJoined.load() != 0) return 0;
    w->stopRequested.store(1);
    vl::worker::wake(w);
    // `exited` is tested first, so a retry does not wait for a thread that has already finished.
    if (w->exited.load() == 0 && w->exitReport.waitFor(kReportWaitNanos) != 0) return vl::kVLStatusWorkerState;
    if (w->exited.load() == 0) return vl::kVLStatusWorkerState;
    if (pthread_join(w->thread, nullptr) != 0) return vl::kVLStatusWorkerState;
    w->threadJoined.store(1);
    // A joined worker pushes nothing any more: the take writers it held go now, not at
    // destroy, which a teardown that keeps the worker (a vanished device) never reaches.
    vl::worker::releaseMailboxWriters(w);
    return 0;
}

// An unjoined thread would still use the memory, hence the refusal. A fault from the test hook
// also leaves the worker whole, so the call can be repeated.
std::int32_t vl_audio_worker_destroy(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr) return 0;
    if (w->threadCreated.load() != 0 && w->threadJoined.load() == 0) return vl::kVLStatusWorkerState;
    if (w->hooks.destroyFault != nullptr)
        if (const std::int32_t st = w->hooks.destroyFault(w->hooks.context); st != 0) return st;
    vl::worker::releaseMailboxWriters(w);
    freeWorker(w);
    return 0;
}

void vl_audio_worker_stats(VLAudioProcessingWorker* w, VLAudioWorkerStats* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || out == nullptr) return;
    std::uint64_t words[vl::worker::kStatsWords];
    // The number of attempts is bounded, so a busy writer cannot hold up the caller. When all
    // fail, the last complete copy is returned: older figures, but from one moment.
    for (int attempt = 0; attempt < vl::SeqLock::kReadAttempts; ++attempt) {
        std::uint64_t token = 0;
        if (!w->statsLock.beginRead(token)) continue;
        for (std::size_t i = 0; i < vl::worker::kStatsWords; ++i) words[i] = vl::get(w->statsWords[i]);
        if (!w->statsLock.endRead(token)) continue;
        for (std::size_t i = 0; i < vl::worker::kStatsWords; ++i) vl::put(w->lastGoodWords[i], words[i]);
        std::memcpy(out, words, sizeof *out);
        return;
    }
    for (std::size_t i = 0; i < vl::worker::kStatsWords; ++i) words[i] = vl::get(w->lastGoodWords[i]);
    std::memcpy(out, words, sizeof *out);
}

// Returns 1 for a failure and 0 for none, not a status code. A null `out` just asks the question.
std::int32_t vl_audio_worker_failure(VLAudioProcessingWorker* w, VLAudioWorkerFailure* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || w->failed.load(std::memory_order_acquire) == 0) return 0;
    if (out != nullptr) *out = w->failure;
    return 1;
}

// The counts are plain fields written by the worker thread, so they are handed out only after the
// join, when it can no longer change them.
std::int32_t vl_audio_worker_stop_fault_evidence_v1(VLAudioProcessingWorker* w,
                                                   VLAudioWorkerStopFaultEvidenceV1* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || out == nullptr || w->threadCreated.load() == 0 || w->threadJoined.load() == 0) return 0;
    if (w->hooks.withholdStopEvidence != nullptr && w->hooks.withholdStopEvidence(w->hooks.context) != 0) return 0;
    *out = VLAudioWorkerStopFaultEvidenceV1{w->preStopCount,    w->shutdownOverlapCount, w->firstPreStopCode,
                                            w->firstPreStopStage, w->firstOverlapCode,   w->firstOverlapStage};
    return 1;
}

std::int32_t vl_audio_worker_reader_underrun_observation_v1(VLAudioProcessingWorker* w, VLOutputContext* output,
                                                           std::uint64_t epoch, void* destination,
                                                           std::uint32_t destinationSize) noexcept {
    vl::platform::requireControlThread(__func__);
    if (destination == nullptr || destinationSize < sizeof(VLReaderUnderrunObservationV1)) return 0;
    // Cleared before the remaining tests, so a refusal leaves zeros in the destination and not old
    // data.
    std::memset(destination, 0, sizeof(VLReaderUnderrunObservationV1));
    if (w == nullptr || w->threadCreated.load() == 0 || w->threadJoined.load() == 0) return 0;
    const VLAudioWorkerConfig& c = w->config;
    const VLReaderUnderrunObservationV1& o = w->observation;
    // Holds only when the reader underrun was the single fault: nothing else was latched before or
    // during the stop, the epoch never changed, late packets and integrity faults equal the
    // baseline, and the transport and channel counts match the configuration.
    const bool ok = output != nullptr && output == c.output && epoch != 0 && w->failed.load() != 0 &&
                    w->failure.code == vl::kVLStatusReaderUnderrun && w->failure.stage == 8 &&
                    w->preStopCount == 1 && w->firstPreStopCode == vl::kVLStatusReaderUnderrun &&
                    w->firstPreStopStage == 8 && w->shutdownOverlapCount == 0 && o.version == 1 && o.source == 1 &&
                    o.statsStatus == 0 && o.countersMonotonic == 1 && o.epochStable == 1 && w->epochStable &&
                    o.epoch == epoch && w->firstEpoch == epoch &&
                    o.observed.underrunFrames > o.baseline.underrunFrames &&
                    o.observed.latePackets == o.baseline.latePackets &&
                    o.observed.integrityFaults == o.baseline.integrityFaults &&
                    o.baseline.transportFrames == c.transportFrames && o.observed.transportFrames == c.transportFrames &&
                    o.baseline.channelCount == c.channelCount && o.observed.channelCount == c.channelCount;
    if (!ok) return 0;
    std::memcpy(destination, &o, sizeof o);
    return 1;
}

std::uint64_t vl_audio_worker_last_successful_send_host(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    return w == nullptr ? 0 : w->lastSendHostTime.load();
}

double vl_audio_worker_converter_latency_frames(VLAudioProcessingWorker* w) noexcept {
    vl::platform::requireControlThread(__func__);
    return w == nullptr ? 0.0 : vl_realtime_converter_latency_frames(w->converter);
}

// Refused unless the worker is running without a fault or a pending stop. The expected word is
// passed through for the output or driver to judge; the test hooks are not consulted here.
std::int32_t vl_audio_worker_output_volume(VLAudioProcessingWorker* w, double volume, std::uint64_t expectedWord,
                                           VLOutputVolumeSnapshot* out) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || w->running.load() == 0 || w->failed.load() != 0 || w->stopRequested.load() != 0)
        return vl::kVLStatusMailbox;
    if (w->config.output != nullptr) return vl_output_set_volume(w->config.output, volume, expectedWord, out);
    return vl_driver_set_volume(w->config.legacyDriver, volume, expectedWord, out);
}

// Allowed only before start, because the thread reads the hooks without synchronisation. The
// structure is copied, but the context it points to must outlive the worker's use of it.
std::int32_t vl_audio_worker_set_test_hooks(VLAudioProcessingWorker* w, const VLAudioWorkerTestHooks* hooks) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || hooks == nullptr || w->threadCreated.load() != 0) return vl::kVLStatusWorkerState;
    w->hooks = *hooks;
    return 0;
}

std::int32_t vl_audio_worker_live_count() noexcept { return gLiveWorkers.load(); }
