/*
 * Runs a device's IOProcs from one PipeWire capture stream: the first started IOProc opens the
 * stream, and stopping or destroying the last started one closes it. The data thread dequeues the
 * waiting buffers, has the repackager cut them into 256-frame pieces with time stamps, and hands
 * each piece to the started slots. The IOProc calls take the control lock and then the graph's
 * loop lock; the data thread takes neither and meets them through atomics. When a stream ends, its
 * counts are added to process totals that outlive it.
 */
#include "platform/pipewire/pw_capture.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <thread>

#include "platform/pipewire/pw_graph.h"

namespace vl::pw {
namespace {

constexpr std::uint32_t kMaxWaitingBuffers = 16;
constexpr auto kCallbackDrain = std::chrono::milliseconds(250);
constexpr auto kStartWait = std::chrono::seconds(2);

struct CountTotals {
    std::atomic<std::uint64_t> graphMissedFrames{0}, graphGaps{0}, received{0}, warmUp{0}, delivered{0}, dropped{0}, filled{0};
};
CountTotals gTotals;

// The handle is the slot's number in a pointer type: id 1 becomes address 1. It is compared here,
// never dereferenced.
AudioDeviceIOProcID handleOf(std::uint64_t id) { return reinterpret_cast<AudioDeviceIOProcID>(id); }

// Gives channel i its speaker position: stereo is FL, FR, and six channels add FC, LFE, RL, RR.
// The index must stay under 8, which start ensures by refusing more channels.
spa_audio_channel positionOf(std::uint32_t channels, std::uint32_t i) {
    if (channels == 1) return SPA_AUDIO_CHANNEL_MONO;
    static const spa_audio_channel kOrder[] = {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                                               SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR,
                                               SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR};
    return kOrder[i];
}

}  // namespace

struct PwCapture::Hook {
    spa_hook listener{};
};

PwCapture::PwCapture(AudioObjectID device) : device_(device), hook_(std::make_unique<Hook>()) {}

PwCapture::~PwCapture() {
    std::lock_guard<std::mutex> g(control_);
    destroyStream();
}

// The totals are loaded one by one, so a reading taken while a stream is publishing can hold some
// of its counts and not others. A running stream is not in them yet; its figures are in its own
// counts().
CaptureCounts captureCounts() {
    CaptureCounts c;
    c.graphMissedFrames = gTotals.graphMissedFrames.load();
    c.graphGaps = gTotals.graphGaps.load();
    c.received = gTotals.received.load();
    c.warmUp = gTotals.warmUp.load();
    c.delivered = gTotals.delivered.load();
    c.dropped = gTotals.dropped.load();
    c.filled = gTotals.filled.load();
    return c;
}

CaptureCounts PwCapture::counts() const {
    CaptureCounts c;
    c.graphMissedFrames = graph_.missedFrames();
    c.graphGaps = graph_.gaps();
    c.received = received_.load(std::memory_order_relaxed);
    c.warmUp = warmUp_.load(std::memory_order_relaxed);
    c.delivered = delivered_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    c.filled = filled_.load(std::memory_order_relaxed);
    return c;
}

// Adds an ended stream's counts to the process's and says them on the log, where a
// session's figures are read.
void PwCapture::publishCounts() {
    const CaptureCounts c = counts();
    char gaps[400];
    formatGapPositions(graph_, gaps, sizeof gaps);
    gTotals.graphMissedFrames += c.graphMissedFrames;
    gTotals.graphGaps += c.graphGaps;
    gTotals.received += c.received;
    gTotals.warmUp += c.warmUp;
    gTotals.delivered += c.delivered;
    gTotals.dropped += c.dropped;
    gTotals.filled += c.filled;
    std::fprintf(stderr,
                 "vl-capture: stream ended: %llu frames received, %llu warm-up, %llu delivered, %llu dropped; "
                 "the graph ran %llu frames in %llu gaps without it, %llu frames in all; %llu calls found more than "
                 "one buffer; %llu late readings, %llu cycles followed, %llu resyncs; %llu frames of silence filled for "
                 "the cycles the graph ran without it; gaps at %s; first cycle at %llu\n",
                 static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.warmUp),
                 static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.dropped),
                 static_cast<unsigned long long>(c.graphMissedFrames), static_cast<unsigned long long>(c.graphGaps),
                 static_cast<unsigned long long>(graph_.elapsedFrames()),
                 static_cast<unsigned long long>(multi_.load()), static_cast<unsigned long long>(repackager_.lateReadings()),
                 static_cast<unsigned long long>(repackager_.followedCycles()),
                 static_cast<unsigned long long>(repackager_.resyncs()),
                 static_cast<unsigned long long>(c.filled), gaps,
                 static_cast<unsigned long long>(graph_.firstPosition()));
}

// Slot ids start at 1 and 0 marks a free slot, so the test for 0 keeps a null handle from matching
// a free one. The caller holds the control lock.
PwCapture::Slot* PwCapture::find(AudioDeviceIOProcID id) {
    for (Slot& s : slots_)
        if (s.id != 0 && handleOf(s.id) == id) return &s;
    return nullptr;
}

bool PwCapture::anyStarted() const {
    for (const Slot& s : slots_)
        if (s.id != 0 && s.started.load()) return true;
    return false;
}

// A callback that saw a proc started before its stop may still be calling it: wait
// until the callback has left (it clears the flag at its end).
void PwCapture::waitOutsideCallback() const {
    const auto deadline = std::chrono::steady_clock::now() + kCallbackDrain;
    while (inCallback_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Takes the first free slot of sixteen and answers an unspecified error when none is left. Ids
// count up and are not reused, so the handle of a destroyed IOProc does not match a later one in
// the same slot. No stream is opened until start.
OSStatus PwCapture::create(AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* outID) {
    if (proc == nullptr || outID == nullptr) return platform::kAudioIllegalOperationError;
    std::lock_guard<std::mutex> g(control_);
    if (vanished_.load()) return platform::kAudioBadDeviceError;
    for (Slot& s : slots_) {
        if (s.id != 0) continue;
        s.id = nextID_++;
        s.client.store(client);
        s.fn.store(proc);
        s.started.store(false);
        *outID = handleOf(s.id);
        return platform::kAudioNoError;
    }
    return platform::kAudioUnspecifiedError;
}

OSStatus PwCapture::destroy(AudioDeviceIOProcID id) {
    std::lock_guard<std::mutex> g(control_);
    Slot* s = find(id);
    if (s == nullptr) return vanished_.load() ? platform::kAudioBadDeviceError : platform::kAudioIllegalOperationError;
    // Clearing started first and then waiting keeps the callback from using the slot while its
    // function and client are taken away. Once the id is 0 the slot is free for the next create.
    s->started.store(false);
    waitOutsideCallback();
    s->fn.store(nullptr);
    s->client.store(nullptr);
    s->id = 0;
    if (!anyStarted()) destroyStream();
    return vanished_.load() ? platform::kAudioBadDeviceError : platform::kAudioNoError;
}

// Unlike destroy, it leaves the slot registered, so the same handle can be started again. Other
// started IOProcs keep the stream running.
OSStatus PwCapture::stop(AudioDeviceIOProcID id) {
    std::lock_guard<std::mutex> g(control_);
    Slot* s = find(id);
    if (s == nullptr) return vanished_.load() ? platform::kAudioBadDeviceError : platform::kAudioIllegalOperationError;
    s->started.store(false);
    waitOutsideCallback();
    if (!anyStarted()) destroyStream();
    return vanished_.load() ? platform::kAudioBadDeviceError : platform::kAudioNoError;
}

OSStatus PwCapture::start(AudioDeviceIOProcID id, const Target& target) {
    std::lock_guard<std::mutex> g(control_);
    if (vanished_.load()) return platform::kAudioBadDeviceError;
    Slot* s = find(id);
    if (s == nullptr) return platform::kAudioIllegalOperationError;
    // One stream serves all IOProcs of the device, so a further start only raises its flag and
    // returns without waiting; its target is not looked at.
    if (stream_ != nullptr) {
        s->started.store(true);
        return platform::kAudioNoError;
    }
    // The comparison is written so that a NaN rate is refused too. Eight is the number of
    // positions positionOf knows.
    if (target.channels < 1 || target.channels > 8 || !(target.rate > 0)) return platform::kAudioUnsupportedFormatError;
    // No stream exists yet, so the data thread cannot be inside the repackager or the counters
    // while they are reset.
    repackager_.configure(target.channels, kCaptureBufferFrames, target.rate);
    needed_.store(0);
    graph_.reset();
    for (auto* a : {&received_, &delivered_, &dropped_, &warmUp_, &multi_, &filled_}) a->store(0);
    position_.store(nullptr);
    delivering_.store(false);

    PwGraph& graph = PwGraph::instance();
    char latency[64];
    // Asks for the quantum as frames over rate, such as "256/48000". A fractional rate is cut to
    // whole hertz.
    std::snprintf(latency, sizeof latency, "%u/%u", kCaptureBufferFrames, static_cast<unsigned>(target.rate));
    graph.lock();
    if (graph.core() == nullptr) {
        graph.unlock();
        return platform::kAudioBadDeviceError;
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
        PW_KEY_NODE_NAME, "vl-capture", PW_KEY_TARGET_OBJECT, target.nodeName.c_str(), PW_KEY_NODE_LATENCY, latency,
        PW_KEY_NODE_DONT_RECONNECT, "true", "node.passive", "false", nullptr);
    stream_ = pw_stream_new(graph.core(), "vl-capture", props);
    if (stream_ == nullptr) {
        graph.unlock();
        return platform::kAudioUnspecifiedError;
    }
    // PipeWire keeps a pointer to this table, not a copy, so it has to outlive every stream.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = PwCapture::onProcess;
        e.io_changed = PwCapture::onIoChanged;
        return e;
    }();
    pw_stream_add_listener(stream_, &hook_->listener, &events, this);
    // The built format lives in this stack array, which must last until the connect has read it.
    // Just one format is offered, 32-bit float at the target's rate, so the stream converts what
    // the source gives.
    std::uint8_t pod[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(target.rate);
    info.channels = target.channels;
    for (std::uint32_t c = 0; c < target.channels; ++c) info.position[c] = positionOf(target.channels, c);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // Raised before the connect, so that the first buffer already reaches this IOProc.
    s->started.store(true);
    const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                                  PW_STREAM_FLAG_RT_PROCESS),
                                     params, 1);
    // The loop has to run to link the stream, so its lock is released before the wait below.
    graph.unlock();
    if (rc < 0) {
        s->started.store(false);
        destroyStream();
        return platform::kAudioUnspecifiedError;
    }
    // Running means delivering, as a device's start returns once it runs: the graph links
    // the stream and the time stamps settle (about 0.2 s) before the first buffer.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!delivering_.load() && !vanished_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!delivering_.load()) {
        s->started.store(false);
        waitOutsideCallback();
        destroyStream();
        return vanished_.load() ? platform::kAudioBadDeviceError : platform::kAudioUnspecifiedError;
    }
    return platform::kAudioNoError;
}

// Called on the graph loop's thread, so it takes no control lock (a start holding it may
// be waiting for the loop): the callback stops calling, and the stream goes with the
// IOProcs' stop or destroy.
void PwCapture::markVanished() { vanished_.store(true); }

// Takes no control lock: at exit the thread that holds it may never let go.
void PwCapture::abandon() {
    vanished_.store(true);
    destroyStream();
}

// Under the graph's loop lock, which also serialises it with an abandon at exit.
void PwCapture::destroyStream() {
    if (stream_ == nullptr) return;
    PwGraph& graph = PwGraph::instance();
    graph.lock();
    // Asked again under the lock: an abandon at exit may have destroyed the stream while this
    // thread waited for it.
    if (stream_ == nullptr) {
        graph.unlock();
        return;
    }
    spa_hook_remove(&hook_->listener);
    pw_stream_destroy(stream_);  // waits until the data thread has left the callback
    stream_ = nullptr;
    graph.unlock();
    publishCounts();
}

void PwCapture::onProcess(void* data) { static_cast<PwCapture*>(data)->process(); }

// The graph's position (its clock: the cycle's time, position, delay) is what every
// cycle's stamps come from.
void PwCapture::onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    if (id != SPA_IO_Position) return;
    auto* self = static_cast<PwCapture*>(data);
    // PipeWire passes null when it takes the area back, and the stored pointer must go with it; an
    // area too small for the structure counts as none.
    self->position_.store(area != nullptr && size >= sizeof(spa_io_position) ? area : nullptr);
}

// On PipeWire's data thread: dequeue, repackage, call, queue, for every buffer waiting
// (a callback that ran late finds more than one; only the newest matches the time read).
void PwCapture::process() {
    // Observed once per call, before the buffers, so that a cycle that brings no buffer still
    // counts as run and two waiting buffers do not count it twice.
    if (const auto* p = static_cast<const spa_io_position*>(position_.load(std::memory_order_relaxed)))
        graph_.observe(p->clock.position, p->clock.duration);
    pw_buffer* waiting[kMaxWaitingBuffers];
    std::uint32_t n = 0;
    while (n < kMaxWaitingBuffers && (waiting[n] = pw_stream_dequeue_buffer(stream_)) != nullptr) ++n;
    if (n > 1) multi_.fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < n; ++i) processBuffer(waiting[i], i + 1 == n);
}

// A dequeued buffer goes back to the stream at the end even when its data is skipped, or the
// stream would run out of buffers.
void PwCapture::processBuffer(pw_buffer* b, bool newest) {
    if (b == nullptr) return;
    // Raised before any started flag is read: a stop that clears a flag either sees this callback
    // and waits, or is seen by it.
    inCallback_.store(true);
    const spa_data& d = b->buffer->datas[0];
    const std::uint32_t channels = repackager_.channels();
    const std::uint32_t stride = channels * static_cast<std::uint32_t>(sizeof(float));
    if (!vanished_.load() && d.data != nullptr && d.chunk != nullptr && stride != 0) {
        // The chunk's figures are clamped to the mapped size, so no read goes past it. With
        // maxsize 4096, offset 1024 and size 4096, the size becomes 3072, which is 384 stereo
        // frames.
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const std::uint32_t frames = size / stride;
        const auto* position = static_cast<const spa_io_position*>(position_.load());
        // The time read belongs to the newest buffer only.
        const bool timed = newest && position != nullptr;
        CaptureRepackager::Clock clock;
        if (timed) {
            clock.nsec = static_cast<std::int64_t>(position->clock.nsec);
            clock.delay = position->clock.delay > 0 ? position->clock.delay : 0;
            clock.rateDiff = position->clock.rate_diff;
            // The clock's rate is a fraction of a second per tick: 1/48000 gives 48000. A zero in
            // it leaves the position unset.
            if (position->clock.rate.num != 0 && position->clock.rate.denom != 0) {
                clock.position = static_cast<std::int64_t>(position->clock.position);
                clock.positionRate = static_cast<double>(position->clock.rate.denom) / position->clock.rate.num;
            }
        }
        // The graph's times are CLOCK_MONOTONIC, as the host clock is.
        timespec ts{};
        if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
            clock.now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        const std::int64_t delay = clock.delay;
        // The figures cover the graph's delay and a quantum of up to 256 frames.
        const std::int64_t beyond = frames > kCaptureBufferFrames ? frames - kCaptureBufferFrames : 0;
        // A delay of 512 with a quantum of 1024 needs 512 + 768 = 1280 frames.
        const auto need = static_cast<std::uint32_t>(std::min<std::int64_t>(delay + beyond, UINT32_MAX));
        // Keeps the highest need since the stream began. A load and then a store is enough, as
        // only the data thread raises it.
        if (need > needed_.load(std::memory_order_relaxed)) needed_.store(need, std::memory_order_relaxed);
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
        received_.fetch_add(frames, std::memory_order_relaxed);
        const std::uint64_t droppedBefore = repackager_.droppedFrames();
        // Read before the push, whose first delivered buffer sets the flag.
        const bool warming = !delivering_.load(std::memory_order_relaxed);
        // Runs once for each full 256-frame buffer, so a push may call it not at all or several
        // times; leftover frames wait for a later push.
        repackager_.push(samples, frames, clock, [&](const float* buffer, double sampleTime, std::uint64_t host) {
            delivering_.store(true, std::memory_order_relaxed);
            delivered_.fetch_add(kCaptureBufferFrames, std::memory_order_relaxed);
            list_.mNumberBuffers = 1;
            list_.mBuffers[0] = {channels, kCaptureBufferFrames * stride, const_cast<float*>(buffer)};
            platform::AudioTimeStamp stamp{};
            stamp.mSampleTime = sampleTime;
            stamp.mHostTime = host;
            stamp.mRateScalar = repackager_.rateScalar();
            stamp.mFlags = platform::kAudioTimeStampSampleTimeValid | platform::kAudioTimeStampHostTimeValid;
            for (Slot& s : slots_) {
                // Asked anew for each buffer, so a stop takes effect even within a long quantum.
                if (!s.started.load()) continue;
                const AudioDeviceIOProc fn = s.fn.load();
                if (fn != nullptr) fn(device_, &stamp, list_.list(), &stamp, nullptr, &stamp, s.client.load());
            }
        });
        dropped_.fetch_add(repackager_.droppedFrames() - droppedBefore, std::memory_order_relaxed);
        filled_.store(static_cast<std::uint64_t>(repackager_.filledFrames()), std::memory_order_relaxed);
        // The frames before the first delivered one (the stamps settling) are no loss.
        if (warming) warmUp_.store(received_.load(std::memory_order_relaxed) - repackager_.framesSinceOrigin(),
                                   std::memory_order_relaxed);
        cycles_.fetch_add(1, std::memory_order_relaxed);
    }
    inCallback_.store(false);
    pw_stream_queue_buffer(stream_, b);
}

}  // namespace vl::pw
