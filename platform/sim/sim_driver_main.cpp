// The simulated virtual microphone driver: a separate program that answers the plug-in
// properties forwarded over its private socket, connects to the helper's rendezvous,
// maps the shared region it receives, attaches, and reads frames like the driver does.
// Misbehaviour for tests is scripted through the private socket (see platform/sim/sim_driver.h).
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_volume.h"
#include "platform/host_clock.h"
#include "platform/sim/driver_peer.h"
#include "platform/sim/driver_region.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_driver_counters.h"
#include "platform/sim/sim_hal.h"
#include "platform/sim/sim_realtime.h"

using namespace vl::platform;
using namespace vl::platform::driver_region;

namespace {

constexpr std::int64_t kReadBatchFrames = 1024;  // frames kept in one step
// The "keepAudio" behaviour: frames a channel the driver keeps for tests (at most).
constexpr std::int64_t kKeepAudioLimit = 20'000'000;
constexpr std::uint64_t kKeepCountMask = (std::uint64_t{1} << 40) - 1;

// The clock reader's default distance behind now, on top of the output's transport
// frames. A frame is due at attach + n / 48 kHz; the worker stamps it from its capture
// time and must have it in the ring within the transport frames of that time (which
// already hold the device's buffer, its latencies and 8 ms; later it faults itself
// as late), plus the resampler's 65-frame delay. The margin covers what remains (the
// clock fit before it locks, the reader's own wake-up) with room to spare: a lag
// costs only latency, while a frame the reader misses ends the session as an
// underrun. With the usual 1,280 transport frames the lag is 4,800 frames (100 ms),
// which ran 8 sessions side by side without an underrun; with the largest (8,192) it
// stays far inside the 32,768-frame ring.
constexpr std::int64_t kReadMarginFrames = 3520;
// How long the clock reader sleeps between reads: 960 frames, a few I/O cycles of a
// device and far inside the lag. A wake-up costs more than the reading itself (on a
// loaded virtual machine about 0.2 ms of CPU each), so the reader wakes rarely.
constexpr useconds_t kClockReadInterval = 20000;

std::mutex gBehaviourLock;
Dictionary gBehaviour;
std::atomic<std::int64_t> gReaderMode{kSimReaderClock};
// Frames the reader stays behind real time; unset: transport frames + kReadMarginFrames.
// A negative lag reads ahead of what the helper can have written (a forced underrun).
constexpr std::int64_t kReadLagUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> gReadLag{kReadLagUnset};

std::int64_t behaviour(const char* key, std::int64_t fallback = 0) {
    std::lock_guard<std::mutex> g(gBehaviourLock);
    return gBehaviour.number(key).value_or(fallback);
}

// What reads the attached outputs besides the simulated reader (nullptr: that reader).
DriverOutputSink* gSink = nullptr;

struct Output {
    std::string uid;
    std::uint8_t* base = nullptr;
    std::size_t length = 0;
    std::uint64_t epoch = 0;
    std::uint32_t channels = 1;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::thread storm;
    // The audio kept for tests: planar, keepCapacity frames a channel, reserved and
    // touched before the reader starts. The reader publishes what it wrote through
    // keepWord (generation << 40 | frames kept); a clear starts a new generation with
    // none, and a reader batch that met a clear is written again from its start.
    std::unique_ptr<float[]> kept;
    std::int64_t keepCapacity = 0;
    std::atomic<std::uint64_t> keepWord{0};
    std::atomic<std::int64_t> firstFrame{-1}, keepDropped{0};
    std::atomic<std::int64_t> framesReceived{0}, torn{0}, retries{0}, overruns{0}, underruns{0}, volumeChanges{0};
    std::atomic<bool> stormDone{true};
    void* sinkOutput = nullptr;  // the sink's handle, when a sink reads this output

    ~Output() {
        if (sinkOutput != nullptr) gSink->stop(sinkOutput);
        stop = true;
        if (reader.joinable()) reader.join();
        if (storm.joinable()) storm.join();
        if (base != nullptr) ::munmap(base, length);
    }
};

std::map<std::string, std::unique_ptr<Output>> gOutputs;
Output* gCurrent = nullptr;
// The volume the driver holds for each output it has served. It outlives the output's
// region: a configuration with the seed flag sets it to the initial volume, one
// without keeps it. Only a volume the rule allows is ever held (platform/driver_volume.h).
std::map<std::string, float> gHeldVolumes;
std::int64_t gConfigures = 0, gReleases = 0, gLastReleaseEpoch = 0, gLastConfigureEpoch = 0, gLastConfigureUID = -1;
// When the last configuration request arrived, on the monotonic clock every process shares.
std::int64_t gLastConfigureTicks = 0;
std::string gAclDirectory, gAclSocket;

// Takes `count` frames from frame `first` on (interleaved by the output's channels):
// counts them and keeps what the reserved storage has room for. Runs on the reader
// thread: no allocation, no lock.
void keep(Output* o, std::int64_t first, const float* frames, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        // Channels carry the same signal in the race tests: any difference is a torn frame.
        const float* f = frames + i * o->channels;
        for (std::uint32_t c = 1; c < o->channels; ++c)
            if (std::memcmp(&f[c], &f[0], 4) != 0) {
                ++o->torn;
                break;
            }
    }
    o->framesReceived.fetch_add(count);
    std::uint64_t word = o->keepWord.load(std::memory_order_acquire);
    for (;;) {
        std::int64_t unset = -1;
        o->firstFrame.compare_exchange_strong(unset, first);
        const auto at = static_cast<std::int64_t>(word & kKeepCountMask);
        const std::int64_t n = std::min(count, o->keepCapacity - at);
        for (std::uint32_t c = 0; c < o->channels; ++c) {
            float* to = o->kept.get() + c * o->keepCapacity + at;
            for (std::int64_t i = 0; i < n; ++i) to[i] = frames[i * o->channels + c];
        }
        if (o->keepWord.compare_exchange_weak(word, word + static_cast<std::uint64_t>(n), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            if (n < count && o->keepCapacity > 0) o->keepDropped.fetch_add(count - n);
            return;
        }
    }
}

struct ReaderState {
    std::int64_t cursor = -1;
    bool feeding = false;
    float frames[kReadBatchFrames * 8];  // frames taken in a row, before they are kept
};

void startFeeding(Output* o, ReaderState& r) {
    if (r.feeding) return;
    r.feeding = true;
    st<std::uint64_t>(o->base, kOffReaderFeeding, 1);
}

// Follow mode: takes each frame as soon as it is published; true when it took any.
bool readFollowing(Output* o, ReaderState& r) {
    std::uint8_t* b = o->base;
    if (r.cursor < 0) {
        const std::int64_t ws = ld<std::int64_t>(b, kOffWriteStart);
        if (ws < 0) return false;
        r.cursor = ws;
    }
    bool progress = false;
    for (int k = 0; k < 4096; ++k) {
        std::int64_t seen = 0;
        const Take t = takeFrame(b, r.cursor, o->channels, r.frames, &seen);
        if (t == Take::ok) {
            startFeeding(o, r);
            keep(o, r.cursor, r.frames, 1);
            ++r.cursor;
            progress = true;
        } else if (t == Take::raced) {
            ++o->retries;
        } else if (t == Take::overwritten) {
            ++o->overruns;
            r.cursor = seen;
        } else {
            break;
        }
    }
    return progress;
}

// Clock mode: frame n is due at attach + n / 48 kHz and read `lag` frames after that.
// A frame missing while the output is active and the reader feeds is an underrun; an
// inactive or silent output is not read, and its next frame starts feeding afresh.
void readOnClock(Output* o, ReaderState& r) {
    std::uint8_t* b = o->base;
    const std::uint64_t attach = ld<std::uint64_t>(b, kOffAttach);
    const std::uint64_t now = monotonicTicks();
    if (now <= attach) return;
    const std::int64_t set = gReadLag.load();
    const std::int64_t lag = set != kReadLagUnset
                                 ? set
                                 : static_cast<std::int64_t>(ld<std::uint32_t>(b, kOffTransportFrames)) + kReadMarginFrames;
    const std::int64_t target = static_cast<std::int64_t>(static_cast<double>(now - attach) * 48000.0 / 1e9) - lag;
    if (ld<std::uint64_t>(b, kOffActive) == 0 || ld<std::uint32_t>(b, kOffSilent) == 1) {
        r.feeding = false;
        r.cursor = target + 1;
        return;
    }
    if (r.cursor < 0) r.cursor = target;
    std::int64_t first = r.cursor;
    std::int64_t held = 0;
    auto flush = [&] {
        if (held > 0) keep(o, first, r.frames, held);
        held = 0;
    };
    for (; r.cursor <= target; ++r.cursor) {
        std::int64_t seen = 0;
        if (held == kReadBatchFrames) flush();
        if (held == 0) first = r.cursor;
        const Take t = takeFrame(b, r.cursor, o->channels, r.frames + held * o->channels, &seen);
        if (t == Take::ok) {
            startFeeding(o, r);
            ++held;
            continue;
        }
        flush();
        if (r.feeding) {
            ++o->underruns;
            st<std::uint64_t>(b, kOffUnderrun, static_cast<std::uint64_t>(o->underruns.load()));
            if (t == Take::raced) ++o->retries;
        }
    }
    flush();
}

// The follow mode polls without a pause, so it stays on the ordinary scheduler; the
// clock reader sleeps between reads and runs at real-time priority where permitted.
void setReaderPriority(bool realtime) {
    if (realtime) {
        raiseSimThreadToRealtime();
        return;
    }
    sched_param p{};
    ::sched_setscheduler(0, SCHED_OTHER, &p);
}

void readerLoop(Output* o) {
    auto r = std::make_unique<ReaderState>();
    const SimDriverThreadCount counted;
    std::int64_t applied = -1;
    while (!o->stop.load()) {
        const std::int64_t mode = gReaderMode.load();
        if (mode != applied) {
            setReaderPriority(mode == kSimReaderClock);
            applied = mode;
        }
        if (mode == kSimReaderOff) {
            ::usleep(1000);
        } else if (mode == kSimReaderFollow) {
            if (!readFollowing(o, *r)) std::this_thread::yield();
        } else {
            readOnClock(o, *r);
            ::usleep(kClockReadInterval);
        }
    }
}

// Stores a volume the rule allows with the next generation.
bool changeVolume(std::uint8_t* b, float value) {
    auto* word = reinterpret_cast<std::uint64_t*>(b + kOffVolume);
    std::uint64_t cur = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (;;) {
        const std::uint32_t gen = static_cast<std::uint32_t>(cur >> 32);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        const std::uint64_t next = (static_cast<std::uint64_t>(gen + 1) << 32) | bits;
        if (__atomic_compare_exchange_n(word, &cur, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    }
}

float regionVolume(const std::uint8_t* b) {
    const auto bits = static_cast<std::uint32_t>(__atomic_load_n(reinterpret_cast<const std::uint64_t*>(b + kOffVolume),
                                                                 __ATOMIC_SEQ_CST));
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Holds `value` for the output when the rule allows it; else the volume held before
// (seeded, or the last valid one) stays.
void holdVolume(const std::string& uid, float value) {
    if (const auto held = heldVolume(value)) gHeldVolumes[uid] = *held;
}

// The output's region is about to go: the driver keeps the volume it held.
void keepVolume(const Output& o) {
    if (o.base != nullptr) holdVolume(o.uid, regionVolume(o.base));
}

std::string aclText(const std::string& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return "error:" + std::to_string(errno);
    char* t = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string s = t != nullptr ? t : "";
    if (t != nullptr) ::acl_free(t);
    ::acl_free(acl);
    return s;
}

// Connect, send the epoch, receive 'M' with the descriptor. Returns the socket or -1.
int exchange(const std::string& path, std::uint64_t epoch, int* fdOut) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    std::uint8_t e[8];
    for (int i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
    if (::send(s, e, 8, MSG_NOSIGNAL) != 8) {
        ::close(s);
        return -1;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
    *fdOut = -1;
    if (n == 1 && byte == 'M') {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(fdOut, CMSG_DATA(c), sizeof(int));
    }
    if (*fdOut < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

OSStatus configure(const Dictionary& d) {
    gLastConfigureTicks = static_cast<std::int64_t>(monotonicTicks());
    ++gConfigures;
    gLastConfigureEpoch = d.number("epoch").value_or(0);
    gLastConfigureUID = d.number("uid").value_or(-1);
    if (behaviour("dieOnConfigure") != 0) ::_exit(3);
    if (const auto refuse = behaviour("refuse"); refuse != 0) return static_cast<OSStatus>(refuse);
    const auto uid = d.number("uid");
    const auto epoch = d.number("epoch");
    const auto outputUID = d.string("outputUID");
    const auto channels = d.number("channelCount");
    if (d.size() != 13 || !uid || !epoch || !outputUID || !channels || *channels < 1 || *channels > 8)
        return kAudioIllegalOperationError;
    if (behaviour("skipConnect") != 0) return kAudioNoError;
    char dir[128];
    std::snprintf(dir, sizeof dir, "/tmp/vl-shared-%u-%016llx", static_cast<unsigned>(*uid),
                  static_cast<unsigned long long>(*epoch));
    const std::string sockPath = std::string(dir) + "/control";
    gAclDirectory = aclText(dir);
    gAclSocket = aclText(sockPath);
    const std::uint64_t sendEpoch = static_cast<std::uint64_t>(*epoch) + (behaviour("wrongEpoch") != 0 ? 1 : 0);

    const int mode = static_cast<int>(behaviour("connectMode"));
    if (mode != 0) {
        // Another process (optionally another user) makes the connection.
        const pid_t child = ::fork();
        if (child == 0) {
            if (mode == 2 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            int fd = -1;
            const int s = exchange(sockPath, sendEpoch, &fd);
            if (s >= 0) {
                const char a = 'A';
                ::send(s, &a, 1, MSG_NOSIGNAL);
            }
            ::_exit(s >= 0 ? 0 : 1);
        }
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        return kAudioNoError;
    }

    int fd = -1;
    const int s = exchange(sockPath, sendEpoch, &fd);
    if (s < 0) return fourCC("rdvz");
    struct stat sb {};
    std::uint8_t* b = nullptr;
    std::size_t length = 0;
    if (::fstat(fd, &sb) == 0 && sb.st_size >= static_cast<off_t>(kRegionBytes)) {
        length = static_cast<std::size_t>(sb.st_size);
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) b = static_cast<std::uint8_t*>(p);
    }
    ::close(fd);
    char regionUID[128] = {};
    if (b != nullptr) std::memcpy(regionUID, b + kOffOutputUID, 127);
    if (b == nullptr || ld<std::uint64_t>(b, 0) != kMagic || ld<std::uint32_t>(b, kOffVersion) != 6 ||
        ld<std::uint32_t>(b, kOffSize) != kRegionBytes || ld<std::uint64_t>(b, kOffEpoch) != static_cast<std::uint64_t>(*epoch) ||
        *outputUID != regionUID) {
        if (b != nullptr) ::munmap(b, length);
        ::close(s);
        return fourCC("rgn?");
    }
    if (behaviour("closeBeforeAck") != 0) {
        ::munmap(b, length);
        ::close(s);
        return kAudioNoError;
    }
    // A configuration without the seed flag leaves the output at the volume the driver
    // already holds for it.
    if (const auto kept = gOutputs.find(*outputUID); kept != gOutputs.end()) keepVolume(*kept->second);
    if (d.boolean("seedVolume").value_or(false)) {
        holdVolume(*outputUID, regionVolume(b));
    } else if (const auto held = gHeldVolumes.find(*outputUID); held != gHeldVolumes.end()) {
        // Compared bit for bit: a NaN or a negative zero in the region is replaced too.
        const float current = regionVolume(b);
        if (std::memcmp(&held->second, &current, sizeof current) != 0) changeVolume(b, held->second);
    }
    const double ticks = behaviour("badTicks") != 0 ? 1e9 + 1 : 1e9;
    std::uint64_t tickBits;
    std::memcpy(&tickBits, &ticks, 8);
    st<std::uint64_t>(b, kOffAttach, monotonicTicks());
    st<std::uint64_t>(b, kOffTicks, tickBits);
    st<std::uint64_t>(b, kOffReaderState, 1);
    st<std::uint64_t>(b, kOffDriverAttached, 1);
    const char ack = behaviour("badAck") != 0 ? 'N' : 'A';
    ::send(s, &ack, 1, MSG_NOSIGNAL);
    ::close(s);

    auto o = std::make_unique<Output>();
    o->uid = *outputUID;
    o->base = b;
    o->length = length;
    o->epoch = static_cast<std::uint64_t>(*epoch);
    o->channels = static_cast<std::uint32_t>(ld<std::uint32_t>(b, kOffChannels));
    if (o->channels < 1 || o->channels > 8) o->channels = static_cast<std::uint32_t>(*channels);
    o->keepCapacity = behaviour("keepAudio");
    // Value-initialised: every page is touched before the reader runs.
    if (o->keepCapacity > 0) o->kept.reset(new float[static_cast<std::size_t>(o->keepCapacity) * o->channels]());
    Output* raw = o.get();
    if (gSink != nullptr) {
        o->sinkOutput = gSink->start({*outputUID, d.string("name").value_or(*outputUID), b, o->channels});
    } else {
        o->reader = std::thread([raw] { readerLoop(raw); });
    }
    if (gCurrent != nullptr && gCurrent->uid == *outputUID) gCurrent = nullptr;
    gOutputs[*outputUID] = std::move(o);
    gCurrent = raw;
    return kAudioNoError;
}

OSStatus release(const Dictionary& d) {
    ++gReleases;
    gLastReleaseEpoch = d.number("epoch").value_or(-1);
    if (const auto rs = behaviour("releaseStatus"); rs != 0) {
        // "releaseFailures" limits the failing answers to that many releases.
        std::lock_guard<std::mutex> g(gBehaviourLock);
        const std::optional<std::int64_t> left = gBehaviour.number("releaseFailures");
        if (!left || *left > 0) {
            if (left) gBehaviour.set("releaseFailures", *left - 1);
            return static_cast<OSStatus>(rs);
        }
    }
    const auto uid = d.string("outputUID");
    if (!uid) return kAudioIllegalOperationError;
    auto it = gOutputs.find(*uid);
    if (it != gOutputs.end() && it->second->epoch == static_cast<std::uint64_t>(gLastReleaseEpoch)) {
        if (gCurrent == it->second.get()) gCurrent = nullptr;
        keepVolume(*it->second);
        gOutputs.erase(it);
    }
    return kAudioNoError;
}

Dictionary capabilities() {
    std::lock_guard<std::mutex> g(gBehaviourLock);
    Dictionary d;
    d.set("version", gBehaviour.number("version").value_or(6));
    d.set("pid", gBehaviour.number("reportPID").value_or(static_cast<std::int64_t>(::getpid())));
    d.set("uid", gBehaviour.number("reportUID").value_or(static_cast<std::int64_t>(::geteuid())));
    d.set("maxOutputs", gBehaviour.number("maxOutputs").value_or(8));
    d.set("flags", gBehaviour.number("flags").value_or(7));
    d.set("maxChannels", gBehaviour.number("maxChannels").value_or(8));
    if (auto s = gBehaviour.number("stage")) d.set("stage", *s);
    if (auto e = gBehaviour.number("errno")) d.set("errno", *e);
    return d;
}

Dictionary query() {
    Dictionary d;
    Output* o = gCurrent;
    d.set("attached", std::int64_t{o != nullptr ? 1 : 0});
    d.set("configures", gConfigures);
    d.set("releases", gReleases);
    d.set("lastReleaseEpoch", gLastReleaseEpoch);
    d.set("lastConfigureEpoch", gLastConfigureEpoch);
    d.set("lastConfigureUID", gLastConfigureUID);
    d.set("lastConfigureTicks", gLastConfigureTicks);
    d.set("aclDirectory", gAclDirectory);
    d.set("aclSocket", gAclSocket);
    d.set("uid", static_cast<std::int64_t>(::geteuid()));
    d.set("readerAllocations", static_cast<std::int64_t>(simDriverCountedAllocations()));
    if (const std::int64_t locks = simDriverCountedLocks(); locks >= 0) d.set("readerLocks", locks);
    if (o != nullptr) {
        d.set("epoch", static_cast<std::int64_t>(o->epoch));
        d.set("keptFrames", static_cast<std::int64_t>(o->keepWord.load() & kKeepCountMask));
        d.set("keepDropped", o->keepDropped.load());
        d.set("attachHostTime", static_cast<std::int64_t>(ld<std::uint64_t>(o->base, kOffAttach)));
        d.set("firstFrame", o->firstFrame.load());
        d.set("framesReceived", o->framesReceived.load());
        d.set("tornFrames", o->torn.load());
        d.set("retries", o->retries.load());
        d.set("overruns", o->overruns.load());
        d.set("underrunFrames", o->underruns.load());
        d.set("volumeChanges", o->volumeChanges.load());
        d.set("volume", static_cast<double>(regionVolume(o->base)));
        d.set("stormDone", o->stormDone.load());
        d.set("heartbeat", static_cast<std::int64_t>(ld<std::uint64_t>(o->base, kOffHeartbeatWord)));
    }
    if (gSink != nullptr) gSink->report(o != nullptr ? o->sinkOutput : nullptr, d);
    return d;
}

std::uint32_t getU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

bool readUIDArg(const std::vector<std::uint8_t>& p, std::size_t& at, std::string& uid) {
    if (p.size() < at + 4) return false;
    const std::uint32_t n = getU32(p.data() + at);
    at += 4;
    if (p.size() < at + n) return false;
    uid.assign(reinterpret_cast<const char*>(p.data() + at), n);
    at += n;
    return true;
}

}  // namespace

int vl::platform::runDriverPeer(int argc, char** argv, DriverOutputSink* sink) {
    gSink = sink;
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fd=", 5) == 0) fd = std::atoi(argv[i] + 5);
        if (std::strncmp(argv[i], "--uid=", 6) == 0 && argv[i][6] != 0) {
            const auto uid = static_cast<uid_t>(std::strtoul(argv[i] + 6, nullptr, 10));
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
        }
    }
    if (fd < 0) return 2;
    if (std::string why; gSink != nullptr && !gSink->open(&why)) {
        std::fprintf(stderr, "driver: %s\n", why.c_str());
        return kDriverPeerSinkFailed;
    }
    std::vector<std::uint8_t> buf(1 << 18);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 4) break;
        const std::uint32_t op = getU32(buf.data());
        const std::vector<std::uint8_t> payload(buf.begin() + 4, buf.begin() + n);
        OSStatus status = kAudioNoError;
        std::vector<std::uint8_t> answer;
        bool quit = false;
        switch (op) {
            case kSimOpCapabilities:
                answer = capabilities().encode();
                break;
            case kSimOpConfigure:
            case kSimOpRelease: {
                auto d = Dictionary::decode(payload.data(), payload.size());
                status = !d ? kAudioUnsupportedFormatError : (op == kSimOpConfigure ? configure(*d) : release(*d));
                break;
            }
            case kSimOpBehaviour: {
                auto d = Dictionary::decode(payload.data(), payload.size());
                if (!d) {
                    status = kAudioUnsupportedFormatError;
                    break;
                }
                if (const auto keepAudio = d->number("keepAudio"); d->has("keepAudio") &&
                                                                   (!keepAudio || *keepAudio < 0 || *keepAudio > kKeepAudioLimit)) {
                    status = kAudioIllegalOperationError;
                    break;
                }
                std::lock_guard<std::mutex> g(gBehaviourLock);
                for (const auto& [k, v] : d->entries()) gBehaviour.set(k, v);
                gReaderMode = gBehaviour.number("readerMode").value_or(kSimReaderClock);
                gReadLag = gBehaviour.number("readLag").value_or(kReadLagUnset);
                // One-shot actions on the current output's region.
                if (Output* o = gCurrent; o != nullptr && o->base != nullptr) {
                    if (d->number("detach").value_or(0) == 1) {
                        st<std::uint64_t>(o->base, kOffDriverAttached, 0);
                        st<std::uint64_t>(o->base, kOffReaderState, 0);
                        st<std::uint64_t>(o->base, kOffReaderFeeding, 0);
                    }
                    if (d->number("readerStop").value_or(0) == 1) st<std::uint64_t>(o->base, kOffReaderState, 0);
                    if (const auto e = d->number("lifecycleError")) {
                        st<std::int32_t>(o->base, kOffLifecycleError, static_cast<std::int32_t>(*e));
                    }
                }
                break;
            }
            case kSimOpQuery:
                answer = query().encode();
                break;
            case kSimOpFetch: {
                // Nothing kept: the current output reserved no room, or, with none, no
                // room is asked for the next one.
                if (payload.size() != 8 || gCurrent == nullptr) {
                    status = payload.size() != 8             ? kAudioIllegalOperationError
                             : behaviour("keepAudio") == 0 ? kSimNoKeptAudio
                                                           : kAudioNoError;
                    break;
                }
                const std::uint32_t ch = getU32(payload.data());
                const std::uint32_t from = getU32(payload.data() + 4);
                if (ch >= gCurrent->channels) {
                    status = kAudioIllegalOperationError;
                    break;
                }
                if (gCurrent->keepCapacity == 0) {
                    status = kSimNoKeptAudio;
                    break;
                }
                const auto kept = static_cast<std::uint32_t>(gCurrent->keepWord.load(std::memory_order_acquire) & kKeepCountMask);
                if (from < kept) {
                    const std::size_t count = std::min<std::size_t>(kept - from, 16384);
                    answer.resize(count * 4);
                    std::memcpy(answer.data(), gCurrent->kept.get() + ch * gCurrent->keepCapacity + from, count * 4);
                }
                break;
            }
            case kSimOpClearReceived:
                if (gCurrent != nullptr) {
                    gCurrent->firstFrame.store(-1);
                    std::uint64_t word = gCurrent->keepWord.load();
                    while (!gCurrent->keepWord.compare_exchange_weak(word, ((word >> 40) + 1) << 40)) {
                    }
                }
                break;
            case kSimOpSetVolume:
            case kSimOpStoreVolumeWord:
            case kSimOpVolumeStorm: {
                std::size_t at = 0;
                std::string uid;
                auto it = readUIDArg(payload, at, uid) ? gOutputs.find(uid) : gOutputs.end();
                if (it == gOutputs.end()) {
                    status = kAudioBadObjectError;
                    break;
                }
                Output* o = it->second.get();
                if (op == kSimOpStoreVolumeWord) {
                    if (payload.size() != at + 8) {
                        status = kAudioIllegalOperationError;
                        break;
                    }
                    std::uint64_t w;
                    std::memcpy(&w, payload.data() + at, 8);
                    st<std::uint64_t>(o->base, kOffVolume, w);
                } else if (op == kSimOpSetVolume) {
                    if (payload.size() != at + 8) {
                        status = kAudioIllegalOperationError;
                        break;
                    }
                    double v;
                    std::memcpy(&v, payload.data() + at, 8);
                    // A value the rule refuses is an error and leaves the word as it was.
                    const std::optional<float> next = changedVolume(v);
                    if (!next) {
                        status = kAudioIllegalOperationError;
                        break;
                    }
                    changeVolume(o->base, *next);
                    ++o->volumeChanges;
                } else {
                    if (payload.size() != at + 4) {
                        status = kAudioIllegalOperationError;
                        break;
                    }
                    const std::uint32_t count = getU32(payload.data() + at);
                    if (o->storm.joinable()) o->storm.join();
                    o->stormDone = false;
                    o->storm = std::thread([o, count] {
                        for (std::uint32_t i = 0; i < count && !o->stop.load(); ++i) {
                            changeVolume(o->base, (i & 1) ? 0.75f : 0.5f);
                            ++o->volumeChanges;
                            if ((i & 7) == 0) std::this_thread::yield();
                        }
                        o->stormDone = true;
                    });
                }
                break;
            }
            case kSimOpQuit:
                quit = true;
                break;
            default:
                status = kAudioIllegalOperationError;
        }
        std::vector<std::uint8_t> msg(4);
        std::memcpy(msg.data(), &status, 4);
        msg.insert(msg.end(), answer.begin(), answer.end());
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        if (quit) break;
    }
    gCurrent = nullptr;
    gOutputs.clear();
    return 0;
}

// The simulated driver program; the PipeWire driver program builds this file with
// VL_DRIVER_PEER_NO_MAIN and runs the peer with its own sink.
#ifndef VL_DRIVER_PEER_NO_MAIN
int main(int argc, char** argv) { return runDriverPeer(argc, argv, nullptr); }
#endif
