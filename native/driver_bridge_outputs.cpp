// Output contexts: at most 8, each named by its output UID; configuring one (a fresh
// region handed over the rendezvous, the driver's answer checked against it),
// disconnecting and destroying it, and its diagnostics.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "native/driver_bridge_internal.h"
#include "native/status.h"
#include "platform/host_clock.h"

using namespace vlbridge;

namespace {

// Guards the slots of the table, not the contents of a context; create and destroy are the places
// that take it.
std::mutex contextsLock;
VLOutputContext* contexts[8] = {};

// Decodes each sequence to its code point and then checks the value. For example C3 A9 gives 0x03
// shifted left by 6, or 0x29, which is 0xE9 and valid.
bool validUTF8(const char* s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned char c = *p;
        int n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= n; ++i) {
            // The terminating zero is not a continuation byte, so a sequence cut short by the end
            // of the string fails here before anything past the end is read.
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates (ED A0 80 gives
        // 0xD800) and values past the Unicode limit (F5 80 80 80 gives 0x140000).
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

// Accepts only the 8-4-4-4-12 hex form and folds it to lower case, so two spellings of one UUID
// give the same UID and the duplicate check in create can compare plain strings. The result is 70
// characters, well within the buffer.
bool makeUID(const char* uuid, char out[128]) noexcept {
    if (uuid == nullptr || std::strlen(uuid) != 36) return false;
    char lower[37];
    for (int i = 0; i < 36; ++i) {
        const char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            lower[i] = c;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            lower[i] = c;
        } else if (c >= 'A' && c <= 'F') {
            lower[i] = static_cast<char>(c - 'A' + 'a');
        } else {
            return false;
        }
    }
    lower[36] = 0;
    std::snprintf(out, 128, "org.velmora.virtual-microphone.v2.%s", lower);
    return true;
}

}  // namespace

extern "C" {

std::int32_t vl_output_copy_uid(const char* uuid, char* out, std::uint32_t size) noexcept {
    char uid[128];
    if (out == nullptr || size < 128 || !makeUID(uuid, uid)) return vl::kVLStatusOutputIdentifier;
    std::memcpy(out, uid, 128);
    return 0;
}

VLOutputContext* vl_output_create(std::uint32_t driverObjectID, const char* uuid, std::int32_t* status) noexcept {
    auto answer = [&](std::int32_t st) -> VLOutputContext* {
        if (status != nullptr) *status = st;
        return nullptr;
    };
    char uid[128];
    if (!makeUID(uuid, uid)) return answer(vl::kVLStatusOutputIdentifier);
    std::uint32_t pid = 0, duid = 0;
    // The driver is asked before the lock is taken, so a slow answer does not hold up other
    // outputs being created or destroyed.
    if (driverObjectID == 0 || !capabilities(driverObjectID, pid, duid, nullptr, nullptr))
        return answer(vl::kVLStatusTransport);
    std::lock_guard<std::mutex> g(contextsLock);
    int free = -1;
    // The scan goes on past the first free slot because a duplicate may sit later: with slot 0
    // free and the same UID in slot 3, the call must be refused.
    for (int i = 0; i < 8; ++i) {
        if (contexts[i] != nullptr && std::strcmp(contexts[i]->outputUID, uid) == 0)
            return answer(vl::kVLStatusOutputIdentifier);
        if (contexts[i] == nullptr && free < 0) free = i;
    }
    if (free < 0) return answer(vl::kVLStatusOutputsExhausted);
    auto* ctx = new (std::nothrow) VLOutputContext;
    if (ctx == nullptr) return answer(vl::kVLStatusTransport);
    ctx->driverObjectID = driverObjectID;
    std::memcpy(ctx->outputUID, uid, 128);
    contexts[free] = ctx;
    if (status != nullptr) *status = 0;
    return ctx;
}

std::int32_t vl_output_configure(VLOutputContext* ctx, const char* name, std::int32_t present, std::int32_t match,
                                 std::int32_t active, std::uint32_t transportFrames, double initialVolume,
                                 std::uint32_t channelCount, std::uint32_t seedVolume) noexcept {
    if (ctx == nullptr) return vl::kVLStatusTransport;
    assertWorkerStopped(ctx);
    // Cleared before the first argument check, so even a refused call leaves no diagnostics from
    // an earlier attempt.
    ctx->diagnostic = VLTransportDiagnostic{};
    ctx->evidence = VLConfigPropertyEvidenceV1{};
    ctx->evidence.version = 1;
    if (channelCount < 1 || channelCount > 8) return vl::kVLStatusChannelCount;
    // The frame count must be a multiple of 128 from 1280 to 8192, so 1408 passes and 1300 does
    // not. NaN would slip through both volume comparisons, hence the separate finite test. The
    // name limit counts bytes, not characters, and the null test must come before strlen.
    if (ctx->driverObjectID == 0 || name == nullptr || std::strlen(name) > 200 || transportFrames % 128 != 0 ||
        transportFrames < 1280 || transportFrames > 8192 || !std::isfinite(initialVolume) || initialVolume < 0.0 ||
        initialVolume > 1.0 || seedVolume > 1 || !validUTF8(name))
        return hal::kAudioIllegalOperationError;

    // Step 3: a session on this driver stops delivering and stays until the end.
    Session* prior = nullptr;
    if (ctx->session != nullptr) {
        if (ctx->session->driverObjectID == ctx->driverObjectID) {
            if (ctx->session->mapping != nullptr) exchange<std::uint64_t>(ctx->session->mapping->base, kOffActive, 0);
            // ctx->session keeps pointing at the prior session until the outcome is known, so the
            // early returns below leave it owned by the context, though inactive.
            prior = ctx->session;
        } else {
            const std::int32_t st = vl_output_disconnect(ctx);
            if (st != 0) return st;
        }
    }

    std::uint32_t dpid = 0, duid = 0;
    // A pinned pid of 0 means no pin; otherwise both pid and uid must match, so another process
    // answering for the same object is refused.
    if (!capabilities(ctx->driverObjectID, dpid, duid, &ctx->diagnostic, nullptr) ||
        (ctx->pinnedPID != 0 && (dpid != ctx->pinnedPID || duid != ctx->pinnedUID))) {
        ctx->diagnostic.stage = 15;
        return vl::kVLStatusTransport;
    }

    std::uint64_t epoch = 0;
    if (!randomBytes(&epoch, sizeof epoch)) {
        ctx->diagnostic.stage = 15;
        ctx->diagnostic.error = errno;
        return vl::kVLStatusTransport;
    }
    // Clearing the top bit lets the epoch travel as a positive signed 64-bit number. Zero is
    // reserved: releaseProperty reads it as the current session and priorEpoch as no prior one. A
    // draw of 0x8000000000000000 is masked to 0 and becomes 1.
    epoch &= 0x7FFFFFFFFFFFFFFFull;
    if (epoch == 0) epoch = 1;

    auto* fresh = new (std::nothrow) Session;
    if (fresh == nullptr) return vl::kVLStatusTransport;
    const bool silent = active != 0 && present == 0 && match == 0;
    diagnosticStage = 0;
    fresh->mapping = create(dpid, duid, epoch, transportFrames, channelCount, ctx->outputUID, silent);
    if (fresh->mapping == nullptr) {
        ctx->diagnostic.stage = diagnosticStage;
        // errno is saved before the delete, whose cleanup calls could overwrite it.
        ctx->diagnostic.error = errno;
        delete fresh;
        return vl::kVLStatusTransport;
    }
    fresh->driverObjectID = ctx->driverObjectID;
    fresh->epoch = epoch;
    fresh->driverPID = dpid;
    fresh->driverUID = duid;
    std::uint8_t* b = fresh->mapping->base;
    // Set before the rendezvous hands the region over, so the starting volume is in place when the
    // driver attaches.
    exchange<std::uint64_t>(b, kOffVolumeWord, volumeWord(1, static_cast<float>(initialVolume)));

    fresh->writer = new (std::nothrow) vl::TimelineWriter(b + kOffFrames, channelCount);
    if (fresh->writer == nullptr) {
        delete fresh;
        return vl::kVLStatusTransport;
    }

    std::int32_t propertyStatus = 0;
    bool served = false;
    {
        Rendezvous rv;
        if (!rv.open(duid, epoch)) {
            ctx->diagnostic.stage = diagnosticStage;
            ctx->diagnostic.error = errno;
            delete fresh;
            return vl::kVLStatusTransport;
        }
        hal::Dictionary dict;
        bool built = false;
        // Building the dictionary can throw; caught here, it becomes a failed attempt that still
        // passes through the common cleanup below.
        try {
            dict.set("name", std::string(name));
            dict.set("present", present != 0);
            dict.set("match", match != 0);
            dict.set("active", active != 0);
            dict.set("version", std::int64_t{6});
            dict.set("epoch", static_cast<std::int64_t>(epoch));
            dict.set("uid", static_cast<std::int64_t>(::geteuid()));
            dict.set("transportFrames", static_cast<std::int64_t>(transportFrames));
            dict.set("outputUID", std::string(ctx->outputUID));
            dict.set("priorEpoch", static_cast<std::int64_t>(prior != nullptr ? prior->epoch : 0));
            dict.set("initialVolume", initialVolume);
            dict.set("seedVolume", seedVolume != 0);
            dict.set("channelCount", static_cast<std::int64_t>(channelCount));
            // One count for the thirteen keys above: a key added or removed there needs this
            // number changed too, or the property is never sent.
            built = dict.size() == 13;
        } catch (...) {
            built = false;
        }
        ctx->evidence.localFieldsPresent = built ? 1 : 0;

        // The rendezvous listens before the driver is asked.
        bool serveResult = false;
        std::int32_t serveStage = 0, serveErrno = 0;
        std::thread server;
        bool started = false;
        try {
            // Serving needs its own thread because this one is inside sendProperty while the
            // driver collects the region. The lambda works on locals by reference, which is sound
            // only because the join below comes before they go out of scope.
            server = std::thread([&] {
                serveResult = rv.serve(*fresh->mapping, dpid, duid, epoch);
                if (!serveResult) {
                    // errno belongs to the thread that set it, so it has to be copied here; after
                    // the join the calling thread would read its own value.
                    serveErrno = errno;
                    serveStage = diagnosticStage;
                }
            });
            started = true;
        } catch (...) {
            // With no server thread the driver is not asked at all; propertyStatus stays 0 and
            // served false, so the call ends in the cleanup path with a transport error.
            ctx->diagnostic.stage = 11;
            ctx->diagnostic.error = EAGAIN;
        }
        if (started) {
            if (built) {
                ctx->evidence.propertyAttempted = 1;
                propertyStatus = sendProperty(ctx->driverObjectID, kSelConfigure, dict);
            } else {
                propertyStatus = hal::kAudioUnspecifiedError;
            }
            ctx->evidence.propertyStatus = propertyStatus;
            // The join also makes the server thread's results visible here; reading them earlier
            // would be a data race.
            server.join();
            served = serveResult;
            if (served) {
                // Ownership of the process handle moves to the session; resetting the source
                // leaves it with a single owner.
                fresh->driverProcess = rv.peerProcess;
                rv.peerProcess = -1;
            }
            if (!served) {
                ctx->diagnostic.stage = serveStage;
                ctx->diagnostic.error = serveErrno;
            }
        }
        ctx->evidence.served = served ? 1 : 0;
    }  // rendezvous destroyed: socket closed, socket file and directory removed
    ::close(fresh->mapping->fd);
    // The mapping stays valid without its descriptor. The number may be reused by the system, so
    // it must not be kept as if it were still open.
    fresh->mapping->fd = -1;

    if (propertyStatus != 0) {
        std::uint32_t p2 = 0, u2 = 0;
        // Asked again with this output's UID only to pick up the driver's stage and errno for the
        // failed configure; the result and ids are ignored.
        capabilities(ctx->driverObjectID, p2, u2, &ctx->diagnostic, ctx->outputUID);
    }
    // Read apart from the property status: the driver may have attached and then reported an
    // error, and in that case the new epoch has to be released.
    const bool attached = load<std::uint64_t>(b, kOffDriverAttached) != 0;
    ctx->evidence.attachedAtReturn = attached ? 1 : 0;

    bool checks = false;
    // Both halves must succeed: the driver accepted the property, and the rendezvous served the
    // region.
    if (propertyStatus == 0 && served) {
        const std::uint64_t now = hal::hostTicksNow();
        const std::uint64_t attachTime = load<std::uint64_t>(b, kOffAttachHostTime);
        const double hps = loadDouble(b, kOffHostTicksPerSecond);
        const hal::HostTimebase tb = hal::hostTimebase();
        // Ticks per second from the clock's ratio: numer 125 and denom 3 give 1e9 * 3 / 125 =
        // 24000000. The comparison below is exact, so the driver must arrive at the very same
        // double.
        const double expectedHps = 1e9 * static_cast<double>(tb.denom) / static_cast<double>(tb.numer);
        char regionUID[128];
        std::memcpy(regionUID, b + kOffOutputUID, 128);
        // The UID is compared from a local copy with a forced terminator, so strcmp stays in
        // bounds whatever the shared region holds.
        regionUID[127] = 0;
        const std::uint32_t silentWord = load<std::uint32_t>(b, kOffSilent);
        checks = attachTime != 0 && attachTime <= now && hps == expectedHps && std::isfinite(hps) && hps > 0 &&
                 std::strcmp(regionUID, ctx->outputUID) == 0 && load<std::uint64_t>(b, kOffEpoch) == epoch &&
                 load<std::uint64_t>(b, kOffDriverAttached) == 1 &&
                 load<std::uint32_t>(b, kOffTransportFrames) == transportFrames &&
                 load<std::uint32_t>(b, kOffChannelCount) == channelCount &&
                 load<std::uint32_t>(b, kOffMappedBytes) == fresh->mapping->length && silentWord <= 1 &&
                 volumeWordValid(load<std::uint64_t>(b, kOffVolumeWord)) && load<std::uint64_t>(b, kOffVolumeAck) == 0;
        if (checks) {
            fresh->authenticated = true;
            fresh->transportFrames = transportFrames;
            fresh->channelCount = channelCount;
            fresh->attachHostTime = attachTime;
            fresh->hostTicksPerSecond = hps;
            // The heartbeat goes in before the active flag, so a driver that sees the output
            // active also finds a current heartbeat.
            exchange<std::uint64_t>(b, kOffHeartbeat, hal::hostTicksNow());
            exchange<std::uint64_t>(b, kOffActive, active != 0 ? 1 : 0);
            ctx->keptStatsStatus = 0;
            ctx->session = fresh;
            // The prior session is freed only now, after the new one has passed all checks and
            // taken its place.
            delete prior;
            return 0;
        }
    }

    exchange<std::uint64_t>(b, kOffActive, 0);
    if (attached || prior != nullptr) {
        ctx->evidence.cleanupAttempted = 1;
        // If the driver attached, the new epoch is released, otherwise the prior one; the
        // enclosing condition guarantees prior is not null in that second case.
        const std::int32_t rs = releaseProperty(ctx, attached ? epoch : prior->epoch);
        ctx->diagnostic.releaseStatus = rs;
        ctx->evidence.cleanupStatus = rs;
        // A successful release leaves nothing to hold. If it fails, the session whose epoch the
        // driver may still hold is kept, inactive, so that a later disconnect can try the release
        // again; the other one is freed.
        if (rs == 0) {
            delete fresh;
            delete prior;
            ctx->session = nullptr;
        } else if (attached) {
            ctx->session = fresh;
            delete prior;
        } else {
            delete fresh;
            ctx->session = prior;
        }
    } else {
        delete fresh;
        ctx->session = nullptr;
    }
    // The driver's own error wins; a failure found only in the rendezvous or the region checks is
    // reported as a transport error.
    return propertyStatus != 0 ? propertyStatus : vl::kVLStatusTransport;
}

std::int32_t vl_output_disconnect(VLOutputContext* ctx) noexcept {
    if (ctx == nullptr) return vl::kVLStatusTransport;
    assertWorkerStopped(ctx);
    Session* s = ctx->session;
    if (s == nullptr) return 0;
    if (s->mapping != nullptr) exchange<std::uint64_t>(s->mapping->base, kOffActive, 0);
    if (!driverDead(*s)) {
        const std::int32_t rs = releaseProperty(ctx, 0);
        // The driver may end while the release is under way, so it is tested again. Only a living
        // driver's refusal stops the disconnect, and the session then stays for another try.
        if (rs != 0 && !driverDead(*s)) return rs;
    }
    ctx->keptStats = VLOutputStats{};
    // Must run while the session is still attached to the context and its region mapped; the kept
    // copies answer for the output afterwards, with ready forced to 0.
    ctx->keptStatsStatus = vl_output_get_stats(ctx, &ctx->keptStats);
    ctx->keptStats.stats.ready = 0;
    if (s->mapping != nullptr)
        ctx->keptVolume = {s->epoch, load<std::uint64_t>(s->mapping->base, kOffVolumeWord),
                           load<std::uint64_t>(s->mapping->base, kOffVolumeAck)};
    ctx->session = nullptr;
    delete s;
    return 0;
}

std::int32_t vl_output_destroy(VLOutputContext* ctx) noexcept {
    if (ctx == nullptr) return 0;
    assertWorkerStopped(ctx);
    const std::int32_t st = vl_output_disconnect(ctx);
    // On failure the context stays in the table and remains valid, so the caller can call destroy
    // again.
    if (st != 0) return st;
    {
        std::lock_guard<std::mutex> g(contextsLock);
        int slot = -1;
        for (int i = 0; i < 8; ++i)
            if (contexts[i] == ctx) slot = i;
        if (slot < 0) return vl::kVLStatusOutputIdentifier;
        // The slot is emptied under the lock before the context is freed, because create compares
        // the UIDs of all contexts in the table.
        contexts[slot] = nullptr;
    }
    delete ctx->session;
    delete ctx;
    return 0;
}

VLTransportDiagnostic vl_output_diagnostic(VLOutputContext* ctx) noexcept {
    return ctx != nullptr ? ctx->diagnostic : VLTransportDiagnostic{};
}

std::int32_t vl_output_config_property_evidence_v1(VLOutputContext* ctx, VLConfigPropertyEvidenceV1* out,
                                                   std::uint32_t size) noexcept {
    // A larger buffer is accepted and only the version 1 struct is written; a smaller one is
    // refused untouched.
    if (ctx == nullptr || out == nullptr || size < sizeof(VLConfigPropertyEvidenceV1)) return vl::kVLStatusTransport;
    *out = ctx->evidence;
    return 0;
}

// Two regions, because reconfiguring keeps the prior session's region mapped until the new one has
// been accepted.
std::uint64_t vl_output_transport_local_peak_bytes() noexcept { return 2 * pageRoundedLength(); }

}  // extern "C"
