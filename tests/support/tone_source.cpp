/*
 * Plays a sine, the same on each channel, from a PipeWire node of its own, and can change its
 * level at a zero crossing and tell when that happened. The constructor listens to the registry,
 * connects the stream and waits until the node's serial has been announced. The process callback
 * then generates the samples, while the test's thread exchanges values with it through atomics:
 * markAmplitude posts a level and markHostTime returns the time at which it took effect. Teardown
 * goes from stream to registry to connection.
 */
#include "tests/support/tone_source.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "platform/pipewire/graph_cycle_count.h"
#include "platform/pipewire/pw_library.h"
#include "tests/support/pw_test_client.h"

namespace vltest {

// Callbacks on two threads hold a pointer to this: registry events store the serial from the loop
// thread, and processing owns the phase and the amplitude. What the test's thread reads or posts
// while they run goes through the atomics.
struct ToneSource::State {
    Options options;
    std::string error;
    PwTestClient client;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    double phase = 0.0;  // only the stream's process callback touches it
    float amplitude = 0.0f;  // likewise
    spa_io_position* position = nullptr;
    // A negative value means nothing is pending, so 0 remains usable as a marker that silences the
    // tone.
    std::atomic<float> pendingAmplitude{-1.0f};
    std::atomic<std::uint64_t> markNanos{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> serial{0};
    vl::pw::GraphCycleCount graph;
    std::atomic<std::uint64_t> noBuffer{0};
};

namespace {

void onProcess(void* data) {
    auto* s = static_cast<ToneSource::State*>(data);
    // Comes before the dequeue, so a cycle without a buffer is still observed and shows up in
    // noBuffer.
    if (s->position != nullptr) s->graph.observe(s->position->clock.position, s->position->clock.duration);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (b == nullptr) {
        s->noBuffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (out == nullptr) {
        // A buffer without mapped memory is handed back unwritten, otherwise the stream would have
        // one fewer to use.
        pw_stream_queue_buffer(s->stream, b);
        return;
    }
    const std::uint32_t channels = s->options.channels;
    const std::uint32_t stride = sizeof(float) * channels;
    std::uint32_t n = d.maxsize / stride;
    // A request of 0 means no size was suggested, so the buffer is filled. With 8192 bytes and two
    // channels that is 1024 frames; a request for 256 lowers it to 256.
    if (b->requested != 0 && b->requested < n) n = static_cast<std::uint32_t>(b->requested);
    const double step = 2.0 * std::numbers::pi * s->options.frequency / s->options.rate;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = s->amplitude * static_cast<float>(std::sin(s->phase));
        for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        s->phase += step;
        if (s->phase >= 2.0 * std::numbers::pi) {
            // Subtracting a turn instead of resetting to zero keeps the fraction past the
            // crossing, so the sine has no step and the marker can be timed between frames.
            s->phase -= 2.0 * std::numbers::pi;
            // An upward zero crossing lies between this frame and the next: a pending
            // marker takes effect there.
            if (const float a = s->pendingAmplitude.load(std::memory_order_relaxed); a >= 0 && s->position != nullptr) {
                // The new level applies from frame i + 1, close to zero, so the change makes no
                // large jump. Without a position the marker stays pending, because its host time
                // could not be told.
                s->amplitude = a;
                s->pendingAmplitude.store(-1.0f, std::memory_order_relaxed);
                // phase / step is how far the next frame lies past the crossing. With i = 99 and a
                // phase of a quarter step, the crossing is at frame 99.75, which at 48000 Hz is
                // 2,078,125 ns after the cycle's start.
                const double frame = static_cast<double>(i + 1) - s->phase / step;
                s->markNanos.store(s->position->clock.nsec + static_cast<std::uint64_t>(frame * 1e9 / s->options.rate));
            }
        }
    }
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    // Tells the consumer how many bytes are valid, since n may be less than the buffer holds.
    d.chunk->size = n * stride;
    pw_stream_queue_buffer(s->stream, b);
    s->frames.fetch_add(n, std::memory_order_relaxed);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = onProcess;
    e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t size) {
        auto* s = static_cast<ToneSource::State*>(data);
        if (id == SPA_IO_Position) s->position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
    };
    return e;
}();

void onGlobal(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* s = static_cast<ToneSource::State*>(data);
    // The registry announces objects of other kinds and other programs' nodes too, so type and
    // name must both match before the serial is taken.
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    if (name == nullptr || serial == nullptr || s->options.name != name) return;
    s->serial.store(std::strtoull(serial, nullptr, 10));
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    return e;
}();

spa_audio_channel positionOf(std::uint32_t channels, std::uint32_t i) {
    if (channels == 1) return SPA_AUDIO_CHANNEL_MONO;
    static const spa_audio_channel kOrder[] = {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,
                                               SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,
                                               SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR};
    // i must be below 8. The constructor's channel check ensures this, and it runs before any
    // format is built.
    return kOrder[i];
}

}  // namespace

ToneSource::ToneSource(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    // Set before the stream exists. After that only the process callback may change it, through a
    // marker.
    s.amplitude = s.options.amplitude;
    if (s.options.channels == 0 || s.options.channels > 8) {
        s.error = "a tone source has 1 to 8 channels";
        return;
    }
    s.error = s.client.open("vl-tone", "the tone source");
    if (!s.error.empty()) return;
    pw_thread_loop_lock(s.client.loop);
    s.registry = pw_core_get_registry(s.client.core, PW_VERSION_REGISTRY, 0);
    // Listening starts before the stream connects, so the node's announcement cannot be missed.
    pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_CLASS, s.options.mediaClass.c_str(), PW_KEY_NODE_NAME,
                                             s.options.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             s.options.description.c_str(), nullptr);
    // Applied after the fixed properties, so an option with the same key replaces the value given
    // above.
    for (const auto& [k, v] : s.options.properties) pw_properties_set(props, k.c_str(), v.c_str());
    s.stream = pw_stream_new(s.client.core, s.options.name.c_str(), props);
    if (s.stream == nullptr) {
        // The early return must release the loop too, or its thread could not run again.
        pw_thread_loop_unlock(s.client.loop);
        s.error = "cannot make the tone source's stream";
        return;
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = s.options.rate;
    info.channels = s.options.channels;
    for (std::uint32_t i = 0; i < info.channels; ++i) info.position[i] = positionOf(info.channels, i);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // There is no autoconnect flag: the node waits for others to link to it, as a recorder that
    // names it as target does.
    const int rc = pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                     params, 1);
    pw_thread_loop_unlock(s.client.loop);
    if (rc < 0) {
        s.error = std::string("cannot connect the tone source's stream: ") + std::strerror(-rc);
        return;
    }
    // The node exists for others once the registry has announced it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop is unlocked here, which lets its thread run onGlobal and store the serial. Polling
    // every 2 ms ends with an error after 5 s.
    while (s.serial.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            s.error = "the tone source's node " + s.options.name + " was not announced within 5 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ToneSource::~ToneSource() {
    State& s = *state_;
    remove();
    // The registry proxy belongs to the core, so it is destroyed under the lock before the core
    // disconnects. It is null when construction failed before reaching it.
    s.client.close([&s] {
        if (s.registry == nullptr) return;
        spa_hook_remove(&s.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
        s.registry = nullptr;
    });
}

// Takes the node out of the graph while the connection stays open. Counters, serial and marker
// time remain readable, and a second call does nothing.
void ToneSource::remove() {
    State& s = *state_;
    s.client.destroyStream(s.stream, s.streamListener);
}

bool ToneSource::ok() const { return state_->error.empty(); }
const std::string& ToneSource::error() const { return state_->error; }
std::uint64_t ToneSource::framesWritten() const { return state_->frames.load(std::memory_order_relaxed); }
std::uint64_t ToneSource::serial() const { return state_->serial.load(); }
// Takes effect at the next upward zero crossing. A second call before then replaces the first, and
// a negative value leaves nothing pending.
void ToneSource::markAmplitude(float amplitude) { state_->pendingAmplitude.store(amplitude); }
// 0 until a marker has taken effect, then the time of the latest one. To wait for a further
// marker, compare with the earlier value.
std::uint64_t ToneSource::markHostTime() const { return state_->markNanos.load(); }
GraphMisses ToneSource::graphMisses() const {
    GraphMisses m{state_->graph.missedFrames(), state_->graph.gaps(), state_->noBuffer.load(), {}};
    for (std::uint64_t i = 0; i < std::min(m.gaps, vl::pw::GraphCycleCount::kKeptGaps); ++i)
        m.at.push_back(state_->graph.gapAt(i));
    return m;
}

}  // namespace vltest
