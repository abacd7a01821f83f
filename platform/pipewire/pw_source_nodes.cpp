/*
 * Publishes each attached output as a PipeWire source stream and fills it from the output's
 * region. open() builds the loop, context and core connection; start() makes one stream per output
 * and returns its Node as an opaque handle, which report() reads and stop() destroys. Once the
 * loop runs, the main thread holds its lock around stream calls. onProcess runs on the data thread
 * and shares state with the main thread through atomics in Node. Stop each handle before
 * destroying the object, because the destructor tears down only the connection.
 */
#include "platform/pipewire/pw_source_nodes.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host_clock.h"
#include "platform/pipewire/graph_cycle_count.h"
#include "platform/pipewire/pw_library.h"
#include "platform/pipewire/region_reader.h"

namespace vl::platform {

namespace {

constexpr std::uint32_t kNodeRate = 48000;

// Channel positions for 1 to 8 channels: mono, stereo, then the usual surround layouts.
void fillPositions(std::uint32_t channels, std::uint32_t* position) {
    // Row channels - 1 holds the layout, so 3 channels read row 2: FL, FR, FC. The unused tail of
    // a row is zero and is not copied.
    static constexpr std::uint32_t kLayouts[8][8] = {
        {SPA_AUDIO_CHANNEL_MONO},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
         SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RC,
         SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
         SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
    };
    // The table ends at 8 channels; start() clamps the count before calling.
    for (std::uint32_t c = 0; c < channels; ++c) position[c] = kLayouts[channels - 1][c];
}

}  // namespace

// open() fills these in order, so after a failure the later pointers are still null and the
// destructor tests each one.
struct PwSourceNodes::Connection {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook listener{};
    // Points at the owner's broken_ flag, so the core listener can set it without access to the
    // private member.
    std::atomic<bool>* broken = nullptr;
};

// Passed as the user data of the stream's callbacks, so it must stay at one address and outlive
// the stream.
struct PwSourceNodes::Node {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::uint32_t channels = 1;
    RegionReader reader;
    std::atomic<spa_io_position*> position{nullptr};  // the graph's clock, set before the stream runs
    std::atomic<bool> present{false};
    // Invalid until the node is first present; afterwards it keeps the last ID, even when present
    // goes false.
    std::atomic<std::uint32_t> nodeID{SPA_ID_INVALID};
    vl::pw::GraphCycleCount graph;                 // cycles the graph ran without this node
    std::atomic<std::int64_t> noBuffer{0};         // calls that found no buffer to fill

    // The reader gets the same channel count that fill() uses for its stride, so both agree on the
    // frame layout.
    Node(std::uint8_t* region, std::uint32_t ch) : channels(ch), reader(region, ch) {}
};

namespace {

// Process-wide: one pair of probes serves the nodes of every PwSourceNodes.
std::atomic<void (*)()> gProbeEnter{nullptr}, gProbeLeave{nullptr};

// Paused counts as present, since the graph has the node before it streams. The ID is stored ahead
// of the flag, and report() loads them in the opposite order, so a reader that sees present also
// finds an ID.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* node = static_cast<PwSourceNodes::Node*>(data);
    if (state == PW_STREAM_STATE_ERROR) std::fprintf(stderr, "vl_pw_driver: source node error: %s\n", error ? error : "");
    const bool present = state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
    if (present) node->nodeID.store(pw_stream_get_node_id(node->stream));
    node->present.store(present);
}

// PipeWire passes a null area when it withdraws the clock. That, or an area too small for the
// struct, clears the pointer and fill() falls back to the host clock.
void onIOChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* node = static_cast<PwSourceNodes::Node*>(data);
    if (id == SPA_IO_Position)
        node->position.store(area != nullptr && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                                                : nullptr);
}

// Kept apart from onProcess so that its early returns still reach the leave probe.
void fill(PwSourceNodes::Node* node);

// The graph's data thread: dequeue, fill from the region by host time, queue, count.
void onProcess(void* data) {
    if (auto enter = gProbeEnter.load(std::memory_order_acquire)) enter();
    fill(static_cast<PwSourceNodes::Node*>(data));
    if (auto leave = gProbeLeave.load(std::memory_order_acquire)) leave();
}

void fill(PwSourceNodes::Node* node) {
    std::uint64_t skipped = 0;
    if (const spa_io_position* p = node->position.load(std::memory_order_acquire)) {
        // missedFrames() is a running total, so the difference across observe() is what this cycle
        // newly found missing.
        const std::uint64_t before = node->graph.missedFrames();
        node->graph.observe(p->clock.position, p->clock.duration);
        skipped = node->graph.missedFrames() - before;
        // The clock's rate is a fraction of a second per frame. With 1/44100, 441 skipped graph
        // frames become 441 * 48000 / 44100 = 480 region frames.
        if (skipped != 0 && p->clock.rate.denom != 0)
            skipped = skipped * kNodeRate * p->clock.rate.num / p->clock.rate.denom;
    }
    pw_buffer* b = pw_stream_dequeue_buffer(node->stream);
    if (b == nullptr) {
        node->noBuffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) {
        // A dequeued buffer has to be queued again even when it cannot be filled, or the stream
        // would run short of buffers.
        pw_stream_queue_buffer(node->stream, b);
        return;
    }
    const std::uint32_t stride = sizeof(float) * node->channels;
    // Whole frames that fit: with 2 channels the stride is 8 bytes, so 8192 bytes hold 1024
    // frames.
    const std::uint32_t room = d.maxsize / stride;
    GraphCycle cycle;
    std::uint32_t frames = room;
    if (const spa_io_position* p = node->position.load(std::memory_order_acquire); p != nullptr && p->clock.rate.denom != 0) {
        cycle.hostNanos = p->clock.nsec;
        // Multiplies before dividing to keep precision; the result is rounded down. A 1024-frame
        // quantum at 1/44100 gives 1114 frames at 48 kHz.
        cycle.quantumFrames = static_cast<std::uint32_t>(p->clock.duration * kNodeRate * p->clock.rate.num /
                                                         p->clock.rate.denom);
        cycle.rateDiff = p->clock.rate_diff;
        frames = std::min(frames, cycle.quantumFrames);
    } else {
        // Without a graph clock the cycle is taken to start now, and rateDiff stays at 1.
        cycle.hostNanos = monotonicTicks();
    }
    // A request replaces the quantum-based count instead of lowering it, so it may exceed the
    // quantum but not the buffer's room.
    if (b->requested != 0) frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, b->requested));
    // The reader adds the largest quantum seen to its lag, so a cycle without a clock passes its
    // own frame count in place of zero.
    if (cycle.quantumFrames == 0) cycle.quantumFrames = frames;
    cycle.skippedFrames = skipped;
    // read() writes all the frames, with silence for missing ones, so the chunk can be declared
    // full below.
    node->reader.read(cycle, static_cast<float*>(d.data), frames);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(node->stream, b);
}

pw_stream_events makeEvents() {
    // Zeroed first, so events not assigned here stay null and PipeWire skips them.
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.io_changed = onIOChanged;
    e.process = onProcess;
    return e;
}
// Listeners keep a pointer to this table, so it has to outlive the streams.
const pw_stream_events kNodeEvents = makeEvents();

pw_core_events makeCoreEvents(void (*error)(void*, std::uint32_t, int, int, const char*)) {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = error;
    return e;
}

}  // namespace

// The two stores are separate, so a callback running meanwhile may see one new probe and one old.
// Set them while no node is processing if calls must pair up.
void PwSourceNodes::setCallbackProbe(CallbackProbe probe) {
    gProbeEnter.store(probe.enter, std::memory_order_release);
    gProbeLeave.store(probe.leave, std::memory_order_release);
}

namespace {
// Only a broken pipe on the core itself marks the connection lost; other errors are just logged.
void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* c = static_cast<PwSourceNodes::Connection*>(data);
    std::fprintf(stderr, "vl_pw_driver: PipeWire error on %u: %s (%d)\n", id, message ? message : "", res);
    if (id == PW_ID_CORE && res == -EPIPE) c->broken->store(true);
}
}  // namespace

// A failure leaves the parts already made in c_ for the destructor. The core is then still null,
// so start() returns null.
bool PwSourceNodes::open(std::string* error) {
    auto fail = [&](const char* why) {
        if (error != nullptr) *error = why;
        return false;
    };
    vl::pw::ensurePipeWireLibrary();
    c_ = std::make_unique<Connection>();
    Connection* s = c_.get();
    s->broken = &broken_;
    s->loop = pw_thread_loop_new("vl-pw-driver", nullptr);
    if (s->loop == nullptr) return fail("cannot create the PipeWire loop");
    // Real-time data threads where the process may have them.
    s->context = pw_context_new(pw_thread_loop_get_loop(s->loop),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (s->context == nullptr) return fail("cannot create the PipeWire context");
    if (pw_thread_loop_start(s->loop) != 0) return fail("cannot start the PipeWire loop");
    // The loop thread is already running. Holding the lock until the listener is attached keeps it
    // from dispatching a core error that nobody would hear.
    pw_thread_loop_lock(s->loop);
    s->core = pw_context_connect(s->context, nullptr, 0);
    if (s->core != nullptr) {
        static const pw_core_events kCoreEvents = makeCoreEvents(&onCoreError);
        pw_core_add_listener(s->core, &s->listener, &kCoreEvents, s);
    }
    pw_thread_loop_unlock(s->loop);
    // Tested after unlocking, so the failure path does not return with the loop locked.
    if (s->core == nullptr) return fail("cannot connect to PipeWire");
    return true;
}

PwSourceNodes::PwSourceNodes() = default;

PwSourceNodes::~PwSourceNodes() {
    if (!c_) return;
    // Stopping joins the loop thread, so the rest needs no lock. Core, context and loop then go in
    // reverse order of creation, as each depends on the next.
    if (c_->loop != nullptr) pw_thread_loop_stop(c_->loop);
    if (c_->core != nullptr) {
        spa_hook_remove(&c_->listener);
        pw_core_disconnect(c_->core);
    }
    if (c_->context != nullptr) pw_context_destroy(c_->context);
    if (c_->loop != nullptr) pw_thread_loop_destroy(c_->loop);
}

// Returns a Node that the caller owns until stop(), or null when unconnected or when the stream
// cannot be made.
void* PwSourceNodes::start(const DriverOutputView& output) {
    if (!c_ || c_->core == nullptr) return nullptr;
    const std::uint32_t channels = std::clamp<std::uint32_t>(output.channels, 1, 8);
    auto node = std::make_unique<Node>(output.region, channels);
    // pw_stream_new() takes ownership of these properties, so no path here frees them.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_MEDIA_CLASS, "Audio/Source",
                                             PW_KEY_NODE_NAME, output.uid.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             output.name.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
    // Backs the format pod that params points to, so it must live until pw_stream_connect()
    // returns.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kNodeRate;
    info.channels = channels;
    fillPositions(channels, info.position);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    pw_thread_loop_lock(c_->loop);
    node->stream = pw_stream_new(c_->core, output.uid.c_str(), props);
    // Reported as the error when pw_stream_new() itself fails.
    int rc = -EINVAL;
    if (node->stream != nullptr) {
        pw_stream_add_listener(node->stream, &node->listener, &kNodeEvents, node.get());
        // MAP_BUFFERS gives fill() a mapped data pointer; RT_PROCESS runs onProcess directly on
        // the data thread.
        rc = pw_stream_connect(node->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                               params, 1);
        if (rc != 0) {
            spa_hook_remove(&node->listener);
            pw_stream_destroy(node->stream);
            // Null marks the failure for the test after the unlock; the unique_ptr then frees the
            // Node.
            node->stream = nullptr;
        }
    }
    pw_thread_loop_unlock(c_->loop);
    if (node->stream == nullptr) {
        std::fprintf(stderr, "vl_pw_driver: cannot publish the source node %s (%d)\n", output.uid.c_str(), rc);
        return nullptr;
    }
    ++nodes_;
    return node.release();
}

// Needs a non-null handle from start(), which is invalid afterwards. The log is written while the
// stream still runs, so it can miss the last cycles.
void PwSourceNodes::stop(void* handle) {
    auto* node = static_cast<Node*>(handle);
    char gaps[400];
    vl::pw::formatGapPositions(node->graph, gaps, sizeof gaps);
    // What the node did, for the log of a session that ends.
    std::fprintf(stderr,
                 "vl_pw_driver: source node %u removed: %lld cycles, %lld frames delivered, %lld underrun frames, "
                 "%lld resyncs, lag %lld frames, step %.6f, %.1f frames stretched, largest error %.1f frames; %lld calls without a buffer; the graph ran %llu frames "
                 "in %llu gaps without it; gaps at %s; first cycle at %llu\n",
                 node->nodeID.load(), static_cast<long long>(node->reader.cycles()),
                 static_cast<long long>(node->reader.deliveredFrames()),
                 static_cast<long long>(node->reader.underrunFrames()), static_cast<long long>(node->reader.resyncs()),
                 static_cast<long long>(node->reader.lagFrames()), node->reader.step(), node->reader.stretchedFrames(),
                 node->reader.largestError(),
                 static_cast<long long>(node->noBuffer.load()), static_cast<unsigned long long>(node->graph.missedFrames()),
                 static_cast<unsigned long long>(node->graph.gaps()), gaps,
                 static_cast<unsigned long long>(node->graph.firstPosition()));
    // Destroying the stream removes the node from the graph and waits until the data
    // thread has left its process callback, so the region may go right after.
    pw_thread_loop_lock(c_->loop);
    // Removed first, so the state changes caused by destroying the stream do not reach
    // onStateChanged.
    spa_hook_remove(&node->listener);
    pw_stream_destroy(node->stream);
    pw_thread_loop_unlock(c_->loop);
    --nodes_;
    delete node;
}

// A null handle yields just the two connection-wide entries. The counters are loaded one by one
// while the data thread runs, so they may come from different cycles.
void PwSourceNodes::report(void* handle, Dictionary& into) {
    into.set("nodes", static_cast<std::int64_t>(nodes_));
    into.set("pipewireConnected", connected());
    const auto* node = static_cast<const Node*>(handle);
    if (node == nullptr) return;
    into.set("nodePresent", node->present.load());
    into.set("nodeID", static_cast<std::int64_t>(node->nodeID.load()));
    into.set("framesDelivered", node->reader.deliveredFrames());
    into.set("underrunFrames", node->reader.underrunFrames());
    into.set("cycles", node->reader.cycles());
    into.set("resyncs", node->reader.resyncs());
    into.set("readLagFrames", node->reader.lagFrames());
    into.set("resampleStep", node->reader.step());
    into.set("graphMissedFrames", static_cast<std::int64_t>(node->graph.missedFrames()));
    into.set("graphGaps", static_cast<std::int64_t>(node->graph.gaps()));
    into.set("callsWithoutBuffer", node->noBuffer.load());
}

}  // namespace vl::platform
