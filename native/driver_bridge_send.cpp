// The send path (the worker's real-time thread: no locks, no allocation), heartbeat,
// counters, output volume and the retained observation.
#include <cmath>
#include <cstring>

#include "native/driver_bridge_internal.h"
#include "native/status.h"
#include "platform/host_clock.h"

using namespace vlbridge;

namespace {

// The caller must hold a session with a mapped region, as neither pointer is checked here.
void fillDriverStats(const VLOutputContext* ctx, const std::uint8_t* b, VLDriverStats& s) noexcept {
    const Session* ses = ctx->session;
    s.underrunFrames = load<std::uint64_t>(b, kOffUnderrunFrames);
    s.latePackets = load<std::uint64_t>(b, kOffLatePackets);
    const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
    bool ready = load<std::uint64_t>(b, kOffDriverAttached) != 0 && load<std::uint64_t>(b, kOffReaderState) != 0 &&
                 load<std::uint64_t>(b, kOffActive) != 0 && life == 0;
    // A silent region is ready once the driver side is up. Otherwise audio must also be flowing:
    // the reader is feeding, a send has completed and the written range is not empty.
    if (ready && load<std::uint32_t>(b, kOffSilent) != 1) {
        const std::int64_t start = load<std::int64_t>(b, kOffWriteStart);
        ready = load<std::uint64_t>(b, kOffReaderFeeding) != 0 && load<std::uint64_t>(b, kOffLastSend) != 0 &&
                start != -1 && load<std::int64_t>(b, kOffWriteEnd) >= start;
    }
    s.ready = ready ? 1 : 0;
    s.transportFrames = ses->transportFrames;
    s.deviceLatencyFrames = ses->transportFrames + vl::TimelineWriter::kDelay;
    s.channelCount = ses->channelCount;
    s.integrityFaults = life == vl::kVLStatusIntegrity ? 1 : 0;
}

std::int32_t faultStatus(const std::uint8_t* b) noexcept {
    // Only an integrity error keeps its own status; any other cause, including a plain detach,
    // reads as driver not ready.
    return load<std::int32_t>(b, kOffLifecycleError) == vl::kVLStatusIntegrity ? vl::kVLStatusIntegrity
                                                                               : vl::kVLStatusDriverNotReady;
}

void latchIntegrity(std::uint8_t* b) noexcept {
    // The exchange succeeds only while the error word is 0, so the first error recorded stays and
    // a later fault cannot replace it.
    std::int32_t expected = 0;
    __atomic_compare_exchange_n(reinterpret_cast<std::int32_t*>(b + kOffLifecycleError), &expected,
                                vl::kVLStatusIntegrity, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" {

// Checks the region and the block, pushes the samples through the timeline writer, then publishes
// the written range and the times. The checks repeat after the push because time has passed and
// the driver may have changed state.
std::int32_t vl_output_send(VLOutputContext* ctx, const float* samples, std::uint32_t frames,
                            std::uint32_t sampleCount, std::uint64_t captureHostTime) noexcept {
    if (ctx == nullptr) return vl::kVLStatusTransport;
    const SendPathScope inside(ctx);
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    Session* s = ctx->session;
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0 ||
        load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    // Returns before the fail helper exists, so a send to a silent region leaves the active word
    // set.
    if (load<std::uint32_t>(b, kOffSilent) == 1) return vl::kVLStatusDiscontinuity;
    // Each refusal from here on clears the active word, so later sends answer not ready until
    // something sets it again.
    auto fail = [b](std::int32_t st) {
        exchange<std::uint64_t>(b, kOffActive, 0);
        return st;
    };
    // The product is taken in 64 bits because a 32-bit one could wrap and match by accident:
    // 0x80000000 frames of 2 channels would give 0. For 480 frames of 2 channels, sampleCount must
    // be 960.
    if (samples == nullptr || static_cast<std::uint64_t>(frames) * s->channelCount != sampleCount || frames < 1 ||
        frames > 2048 || s->channelCount < 1 || s->channelCount > 8 ||
        s->channelCount != load<std::uint32_t>(b, kOffChannelCount) || captureHostTime < s->attachHostTime)
        return fail(vl::kVLStatusDiscontinuity);
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + i, 4);
        // With the sign masked off, 0x7F800000 is infinity and anything above it is NaN. The whole
        // block is scanned before the push, so no part of a bad block reaches the writer.
        if ((bits & 0x7FFFFFFFu) >= 0x7F800000u) {
            latchIntegrity(b);
            return fail(vl::kVLStatusIntegrity);
        }
    }
    const double hps = s->hostTicksPerSecond;
    const std::uint64_t now = hal::hostTicksNow();
    // A capture time may lie up to a tenth of a second ahead of the clock. Comparing first keeps
    // the unsigned subtraction from wrapping.
    if (captureHostTime > now && captureHostTime - now > static_cast<std::uint64_t>(hps / 10.0))
        return fail(vl::kVLStatusDiscontinuity);
    // The transport length in host ticks. 1280 frames at a billion ticks per second are about 26.7
    // million ticks, or 26.7 ms.
    const double lateTicks = static_cast<double>(s->transportFrames) * hps / 48000.0;
    auto late = [&](std::uint64_t t) {
        // A capture time still in the future is not late; without the first test the unsigned
        // difference would wrap to a huge age.
        return t > captureHostTime && static_cast<double>(t - captureHostTime) >= lateTicks;
    };
    if (late(now)) {
        __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
        return fail(vl::kVLStatusLate);
    }
    // Position in 48 kHz frames since the attach, with its fraction kept: a capture half a second
    // after it gives 24000. The earlier check against attachHostTime keeps the difference from
    // wrapping.
    const double position = static_cast<double>(captureHostTime - s->attachHostTime) / hps * 48000.0;
    vl::TimelineWriter& w = *s->writer;
    if (!w.push(samples, frames, position)) {
        switch (w.status) {
            case vl::kVLStatusIntegrity:
                latchIntegrity(b);
                return fail(vl::kVLStatusIntegrity);
            // The push was refused without a status. Passing 0 on would tell the caller that the
            // send succeeded.
            case 0:
                return fail(vl::kVLStatusDiscontinuity);
            case vl::kVLStatusLate:
                __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
                return fail(vl::kVLStatusLate);
            default:
                return fail(w.status);
        }
    }
    // The push itself takes time, so the age is measured again before anything is published.
    const std::uint64_t now2 = hal::hostTicksNow();
    if (late(now2)) {
        __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
        return fail(vl::kVLStatusLate);
    }
    // The driver may have detached, or the output been deactivated, during the push; the new range
    // is then not published.
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0)
        return fail(vl::kVLStatusDriverNotReady);
    // While the writer has written nothing the shared range keeps its old values, but the two
    // times below still advance.
    if (w.firstWritten != -1) {
        exchange<std::int64_t>(b, kOffWriteStart, w.firstWritten);
        exchange<std::int64_t>(b, kOffWriteEnd, w.lastWritten);
    }
    // Both words take the same reading, so after a send the last send and the heartbeat agree.
    exchange<std::uint64_t>(b, kOffLastSend, now2);
    exchange<std::uint64_t>(b, kOffHeartbeat, now2);
    return 0;
}

std::int32_t vl_output_heartbeat(VLOutputContext* ctx) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    // The active word is not tested, so a deactivated or silent output can still show that this
    // side is alive.
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    exchange<std::uint64_t>(b, kOffHeartbeat, hal::hostTicksNow());
    return 0;
}

std::int32_t vl_output_get_stats(VLOutputContext* ctx, VLOutputStats* out) noexcept {
    if (out == nullptr || ctx == nullptr) return vl::kVLStatusTransport;
    const std::uint8_t* b = regionOf(ctx);
    if (b != nullptr) {
        *out = VLOutputStats{};
        // The statistics are filled in before the state is judged, so the caller has them even
        // when the status returned is an error.
        fillDriverStats(ctx, b, out->stats);
        out->silent = load<std::uint32_t>(b, kOffSilent) == 1 ? 1 : 0;
        out->readerFeedingLow = static_cast<std::uint32_t>(load<std::uint64_t>(b, kOffReaderFeeding));
        out->readerStateLow = static_cast<std::uint32_t>(load<std::uint64_t>(b, kOffReaderState));
        const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
        // Tested before the attach word, so an integrity fault is still reported after the driver
        // has detached.
        if (life == vl::kVLStatusIntegrity) return vl::kVLStatusIntegrity;
        if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || life != 0) return vl::kVLStatusDriverNotReady;
        return 0;
    }
    // Once the session is gone, statistics remain readable only if it ended with an integrity
    // fault.
    if (ctx->session == nullptr && ctx->keptStatsStatus == vl::kVLStatusIntegrity) {
        *out = ctx->keptStats;
        return vl::kVLStatusIntegrity;
    }
    return vl::kVLStatusTransport;
}

std::int32_t vl_output_get_volume(VLOutputContext* ctx, VLOutputVolumeSnapshot* out) noexcept {
    if (ctx == nullptr || out == nullptr) return vl::kVLStatusDriverNotReady;
    const std::uint8_t* b = regionOf(ctx);
    if (b != nullptr) {
        if (load<std::uint64_t>(b, kOffDriverAttached) == 0) return vl::kVLStatusDriverNotReady;
        const std::uint64_t word = load<std::uint64_t>(b, kOffVolumeWord);
        // The word lies in memory shared with another process, so it is checked on each read
        // before being passed on.
        if (!volumeWordValid(word)) return vl::kVLStatusVolumeInvalid;
        *out = {ctx->session->epoch, word, load<std::uint64_t>(b, kOffVolumeAck)};
        return 0;
    }
    // A kept word that was never filled has generation 0 and fails this check, which leads to the
    // not-ready answer below.
    if (volumeWordValid(ctx->keptVolume.volumeWord)) {
        *out = ctx->keptVolume;
        return 0;
    }
    return vl::kVLStatusDriverNotReady;
}

std::int32_t vl_output_set_volume(VLOutputContext* ctx, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0 ||
        load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) return vl::kVLStatusVolumeInvalid;
    float value = static_cast<float>(volume);
    // Applies the floor of volumeWord before the comparison below. Otherwise a tiny volume would
    // never equal the stored 0, and each repeat would use up a generation.
    if (!(static_cast<double>(value) > kVolumeFloorD)) value = 0.0f;
    auto* word = reinterpret_cast<std::uint64_t*>(b + kOffVolumeWord);
    std::uint64_t current = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    bool done = false;
    // A failed exchange reloads current, so each of the up to 8 attempts checks the newest word
    // again, including the caller's expectation.
    for (int attempt = 0; attempt < 8 && !done; ++attempt) {
        if (!volumeWordValid(current)) return vl::kVLStatusVolumeInvalid;
        // An expected word of 0 means set unconditionally; no valid word is 0, so the value is
        // free for this use.
        if (expectedWord != 0 && expectedWord != current) return vl::kVLStatusVolumeMismatch;
        float now;
        const std::uint32_t bits = static_cast<std::uint32_t>(current);
        std::memcpy(&now, &bits, 4);
        // An unchanged volume counts as success and keeps its generation, so readers see no
        // change.
        if (now == value) {
            done = true;
            break;
        }
        const std::uint32_t gen = static_cast<std::uint32_t>(current >> 32);
        // One more step would wrap the generation to 0, which volumeWordValid refuses, so the
        // change is rejected.
        if (gen == 0xFFFFFFFFu) return vl::kVLStatusVolumeGeneration;
        // Muting 0x000000013F800000, generation 1 at 1.0, stores 0x0000000200000000. Changing both
        // halves in one exchange keeps a reader from seeing a new value with an old generation.
        if (__atomic_compare_exchange_n(word, &current, volumeWord(gen + 1, value), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            done = true;
    }
    if (!done) return vl::kVLStatusVolumeContention;
    // The word is read again, so a change made by someone else just after this one shows up in the
    // snapshot.
    if (out != nullptr) *out = {ctx->session->epoch, __atomic_load_n(word, __ATOMIC_SEQ_CST), load<std::uint64_t>(b, kOffVolumeAck)};
    return 0;
}

void vl_output_ack_volume(VLOutputContext* ctx, std::uint64_t volumeWordValue) noexcept {
    if (ctx == nullptr) return;
    const SendPathScope inside(ctx);
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr || !volumeWordValid(volumeWordValue)) return;
    // The relaxed store keeps the word whole but orders nothing else; a reader must not conclude
    // from the acknowledgement that other region writes are visible.
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(b + kOffVolumeAck), volumeWordValue, __ATOMIC_RELAXED);
}

void vl_output_deactivate(VLOutputContext* ctx) noexcept {
    std::uint8_t* b = regionOf(ctx);
    // Later sends then answer not ready. The attach and error words are untouched, so heartbeats
    // go on.
    if (b != nullptr) exchange<std::uint64_t>(b, kOffActive, 0);
}

std::int32_t vl_output_retained_observation_v1(VLOutputContext* ctx, std::uint64_t epoch,
                                               VLOutputRetainedObservationV1* out, std::uint32_t size) noexcept {
    // The size must match exactly, unlike the peer descriptor calls, which accept a larger buffer.
    if (out == nullptr || size != sizeof(VLOutputRetainedObservationV1)) return vl::kVLStatusTransport;
    *out = VLOutputRetainedObservationV1{};
    if (ctx == nullptr || epoch == 0) return vl::kVLStatusTransport;
    const Session* s = ctx->session;
    const std::uint8_t* b = regionOf(ctx);
    if (s == nullptr || !s->authenticated || b == nullptr) return vl::kVLStatusTransport;
    // The region's header and shape must still agree with the session's own copies, because the
    // other process can write to the region.
    if (s->epoch != epoch || load<std::uint64_t>(b, kOffEpoch) != epoch || s->driverObjectID != ctx->driverObjectID ||
        load<std::uint64_t>(b, kOffMagic) != kMagic || load<std::uint32_t>(b, kOffVersion) != kVersion ||
        load<std::uint32_t>(b, kOffSize) != kRegionBytes ||
        load<std::uint32_t>(b, kOffChannelCount) != s->channelCount ||
        load<std::uint32_t>(b, kOffTransportFrames) != s->transportFrames ||
        load<std::uint32_t>(b, kOffMappedBytes) != s->mapping->length)
        return vl::kVLStatusTransport;
    const std::uint64_t attached = load<std::uint64_t>(b, kOffDriverAttached);
    const std::uint64_t activeWord = load<std::uint64_t>(b, kOffActive);
    // Both words are narrowed to 32 bits below; a value such as 0x100000000 would then read as 0.
    if (attached > 1 || activeWord > 1) return vl::kVLStatusTransport;
    const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
    VLOutputStats stats{};
    const std::int32_t st = vl_output_get_stats(ctx, &stats);
    // Reads the state again after the statistics were gathered. If anything moved in between, the
    // call refuses rather than return fields from two different moments.
    if (ctx->session != s || regionOf(ctx) != b || load<std::uint64_t>(b, kOffDriverAttached) != attached ||
        load<std::uint64_t>(b, kOffActive) != activeWord || load<std::int32_t>(b, kOffLifecycleError) != life ||
        s->epoch != epoch || load<std::uint64_t>(b, kOffEpoch) != epoch)
        return vl::kVLStatusTransport;
    out->version = 1;
    out->source = 1;
    out->epoch = epoch;
    out->attached = static_cast<std::uint32_t>(attached);
    out->active = static_cast<std::uint32_t>(activeWord);
    out->lifecycleError = life;
    // The call returns 0 even when the statistics carried an error, so callers must look at this
    // status as well.
    out->statsStatus = st;
    out->stats = stats.stats;
    return 0;
}

}  // extern "C"
