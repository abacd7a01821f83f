// The legacy single output: the vl_driver_* calls address one output by the driver
// object id and forward to the output calls.
#include "native/driver_bridge_internal.h"
#include "native/status.h"

using namespace vlbridge;

namespace {

// Passes the same UUID check as any other output, so the legacy output takes one of the eight
// context slots, and creating another output with this UUID is refused while it exists.
constexpr const char* kLegacyUUID = "00000000-0000-0000-0000-000000000001";

// Created by the first configure and null again only after a disconnect has fully succeeded; a
// failed configure leaves it in place for the next attempt.
VLOutputContext* legacy = nullptr;
// What the last disconnect left behind, so that stats and volume can still be answered for that
// driver id after the context has been freed.
std::uint32_t legacyStoppedPlugin = 0;
VLOutputVolumeSnapshot legacyStoppedVolume{};
std::int32_t legacyStoppedStatus = 0;
VLDriverStats legacyStoppedStats{};

// Gives null for a foreign id as well as for no output, so the calls below never act on an output
// that belongs to another driver object.
VLOutputContext* legacyFor(std::uint32_t id) noexcept {
    return legacy != nullptr && legacy->driverObjectID == id ? legacy : nullptr;
}

}  // namespace

extern "C" {

std::int32_t vl_driver_configure(std::uint32_t driverObjectID, const char* name, std::int32_t present,
                                 std::int32_t match, std::int32_t active, std::uint32_t transportFrames,
                                 double initialVolume, std::uint32_t channelCount, std::uint32_t seedVolume) noexcept {
    if (legacy == nullptr) {
        std::int32_t st = 0;
        VLOutputContext* ctx = vl_output_create(driverObjectID, kLegacyUUID, &st);
        if (ctx == nullptr) return st;
        legacy = ctx;
    }
    return vl_output_configure(legacy, name, present, match, active, transportFrames, initialVolume, channelCount,
                               seedVolume);
}

std::int32_t vl_driver_send(std::uint32_t id, const float* samples, std::uint32_t frames, std::uint32_t sampleCount,
                            std::uint64_t captureHostTime) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_send(c, samples, frames, sampleCount, captureHostTime) : vl::kVLStatusDriverNotReady;
}

std::int32_t vl_driver_heartbeat(std::uint32_t id) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_heartbeat(c) : vl::kVLStatusDriverNotReady;
}

void vl_driver_deactivate(std::uint32_t id) noexcept {
    if (VLOutputContext* c = legacyFor(id)) vl_output_deactivate(c);
}

std::int32_t vl_driver_get_stats(std::uint32_t id, VLDriverStats* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    if (VLOutputContext* c = legacyFor(id)) {
        VLOutputStats full{};
        // The stats are copied out whatever the status, so a caller can look at the counters that
        // go with an error.
        const std::int32_t st = vl_output_get_stats(c, &full);
        *out = full.stats;
        return st;
    }
    // After a disconnect only an integrity failure is still reported, with its stats; other final
    // states read as a plain transport error and leave out untouched.
    if (legacy == nullptr && id == legacyStoppedPlugin && legacyStoppedStatus == vl::kVLStatusIntegrity) {
        *out = legacyStoppedStats;
        return vl::kVLStatusIntegrity;
    }
    return vl::kVLStatusTransport;
}

std::int32_t vl_driver_get_volume(std::uint32_t id, VLOutputVolumeSnapshot* out) noexcept {
    if (VLOutputContext* c = legacyFor(id)) return vl_output_get_volume(c, out);
    // The stopped id starts at 0, so without the id != 0 test a call with id 0 would match before
    // any disconnect had happened.
    if (id != 0 && id == legacyStoppedPlugin && out != nullptr && volumeWordValid(legacyStoppedVolume.volumeWord)) {
        *out = legacyStoppedVolume;
        return 0;
    }
    return vl::kVLStatusDriverNotReady;
}

std::int32_t vl_driver_set_volume(std::uint32_t id, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_set_volume(c, volume, expectedWord, out) : vl::kVLStatusDriverNotReady;
}

void vl_driver_ack_volume(std::uint32_t id, std::uint64_t word) noexcept {
    if (VLOutputContext* c = legacyFor(id)) vl_output_ack_volume(c, word);
}

std::int32_t vl_driver_peer_dead(std::uint32_t id) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_peer_dead(c) : 0;
}

std::int32_t vl_driver_disconnect(std::uint32_t id) noexcept {
    if (legacy == nullptr) return 0;
    if (legacy->driverObjectID != id) return vl::kVLStatusTransport;
    // A failure here keeps the context and its session, so the caller can call disconnect again
    // with the same id.
    std::int32_t st = vl_output_disconnect(legacy);
    if (st != 0) return st;
    VLOutputStats full{};
    // Stats and volume must be copied before the destroy below frees the context they are read
    // from.
    legacyStoppedStatus = vl_output_get_stats(legacy, &full);
    legacyStoppedStats = full.stats;
    if (volumeWordValid(legacy->keptVolume.volumeWord)) legacyStoppedVolume = legacy->keptVolume;
    legacyStoppedPlugin = id;
    // Destroy runs disconnect once more, which returns 0 at once because the session is already
    // gone. The pointer is cleared only on success, so a context that still exists is not lost.
    st = vl_output_destroy(legacy);
    if (st == 0) legacy = nullptr;
    return st;
}

VLTransportDiagnostic vl_driver_transport_diagnostic() noexcept {
    return legacy != nullptr ? legacy->diagnostic : VLTransportDiagnostic{};
}

}  // extern "C"
