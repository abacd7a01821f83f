/*
 * Captures a source's audio through a PipeWire stream into memory sized before the stream exists,
 * then answers questions about what was captured. The constructor opens the client and connects
 * the stream. From then on the process callback appends samples, notes each cycle's first frame,
 * time and graph position, and publishes the counts last. The accessors load a count first and
 * read only entries below it, which is why they need no lock. Stopping destroys the stream but
 * leaves the shared state, so samples and times can still be read.
 */
#include "tests/support/pw_recorder.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "platform/pipewire/graph_cycle_count.h"
#include "platform/pipewire/pw_library.h"
#include "tests/support/pw_test_client.h"

namespace vltest {

namespace {
// 262,144 cycles: at 1024 frames a cycle and 48000 Hz that is about 5592 s. Later cycles add no
// entry, and lookups then count on from the last one kept.
constexpr std::size_t kMaxCycles = 1 << 18;
}

// The stream's callbacks hold a raw pointer to this, so it must keep its address until the stream
// is destroyed. The vectors are not atomic: they are sized once in the constructor and never grow,
// and a reader may touch only what frames and cycles have published.
struct PwRecorder::State {
    Options options;
    std::string error;
    PwTestClient client;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_io_position* position = nullptr;
    std::vector<float> samples;  // interleaved, reserved up front
    std::uint64_t capacity = 0;  // frames
    // Three parallel arrays with one entry per cycle. cycleFrame never decreases, which the binary
    // search in cycleOf relies on.
    std::vector<std::uint64_t> cycleFrame, cycleNanos, cyclePosition;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::size_t> cycles{0};
    std::atomic<bool> streaming{false}, failed{false}, everStreamed{false};
    vl::pw::GraphCycleCount graph;
    std::atomic<std::uint64_t> noBuffer{0};
};

namespace {

void onProcess(void* data) {
    auto* s = static_cast<PwRecorder::State*>(data);
    // Observed before the dequeue, so a cycle that finds no buffer still reaches the graph counter
    // and is counted apart in noBuffer.
    if (s->position != nullptr) s->graph.observe(s->position->clock.position, s->position->clock.duration);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (b == nullptr) {
        s->noBuffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const spa_data& d = b->buffer->datas[0];
    const std::uint32_t stride = sizeof(float) * s->options.channels;
    if (d.data != nullptr && d.chunk != nullptr) {
        // Clamping the offset first keeps the unsigned maxsize - offset from wrapping. With
        // maxsize 8192, offset 8000, size 1024 and two channels, 192 bytes remain, which is 24
        // whole frames.
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const std::uint32_t n = std::min(d.chunk->size, d.maxsize - offset) / stride;
        const std::uint64_t at = s->frames.load(std::memory_order_relaxed);
        const std::size_t cycle = s->cycles.load(std::memory_order_relaxed);
        if (cycle < kMaxCycles && s->position != nullptr) {
            s->cycleFrame[cycle] = at;
            s->cycleNanos[cycle] = s->position->clock.nsec;
            s->cyclePosition[cycle] = s->position->clock.position;
            // The release store comes after the three writes, so a reader that sees the new count
            // also sees the complete entry.
            s->cycles.store(cycle + 1, std::memory_order_release);
        }
        // With capacity 1000, 900 frames already counted and 256 arriving, 100 are copied and the
        // count still becomes 1156.
        const std::uint64_t keep = at < s->capacity ? std::min<std::uint64_t>(n, s->capacity - at) : 0;
        if (keep > 0)
            std::memcpy(s->samples.data() + at * s->options.channels,
                        static_cast<const std::uint8_t*>(d.data) + offset, keep * stride);
        // Advances by n, not keep, so frame numbers stay in step with the cycle entries once
        // storage is full. The release publishes the samples copied above.
        s->frames.store(at + n, std::memory_order_release);
    }
    pw_stream_queue_buffer(s->stream, b);
}

void onIOChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* s = static_cast<PwRecorder::State*>(data);
    // An area too small for the struct counts as no position. onProcess then still keeps samples
    // but adds no cycle entry.
    if (id == SPA_IO_Position) s->position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<PwRecorder::State*>(data);
    s->streaming.store(state == PW_STREAM_STATE_STREAMING);
    if (state == PW_STREAM_STATE_STREAMING) s->everStreamed.store(true);
    // A stream is also unconnected before its first connection, so that state is a failure only
    // after streaming. The flag is never cleared. stop() removes the listener before destroying
    // the stream, so a deliberate stop does not set it.
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && s->everStreamed.load()))
        s->failed.store(true);
}

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.io_changed = onIOChanged;
    e.process = onProcess;
    return e;
}();

}  // namespace

PwRecorder::PwRecorder(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    if (s.options.channels == 0 || s.options.channels > 8) {
        s.error = "a recorder has 1 to 8 channels";
        return;
    }
    // The defaults give 30 * 48000 = 1,440,000 frames, or 2,880,000 floats for two channels.
    // Everything is filled here so that the process callback never allocates.
    s.capacity = static_cast<std::uint64_t>(s.options.seconds * s.options.rate);
    s.samples.assign(s.capacity * s.options.channels, 0.0f);
    s.cycleFrame.assign(kMaxCycles, 0);
    s.cycleNanos.assign(kMaxCycles, 0);
    s.cyclePosition.assign(kMaxCycles, 0);
    s.error = s.client.open("vl-recorder", "the recorder");
    if (!s.error.empty()) return;
    // Listener and connection are set up under one lock, so the loop thread cannot deliver a state
    // change in between.
    pw_thread_loop_lock(s.client.loop);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_NODE_NAME, "vl-test-recorder", PW_KEY_TARGET_OBJECT,
                                             s.options.target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    s.stream = pw_stream_new(s.client.core, "vl-test-recorder", props);
    // Stays negative when no stream could be made, so that case reaches the same error path as a
    // failed connect.
    int rc = -1;
    if (s.stream != nullptr) {
        pw_stream_add_listener(s.stream, &s.listener, &kEvents, &s);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = s.options.rate;
        info.channels = s.options.channels;
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else {
            // The first two AUX positions are then overwritten: four channels become FL, FR, AUX2,
            // AUX3.
            for (std::uint32_t c = 0; c < info.channels; ++c) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        }
        // The built format lies in the stack buffer, which must therefore live until the connect
        // call returns.
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        // Success means only that the request was accepted. Linking happens later on the loop, so
        // callers watch streaming() before they expect frames.
        rc = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                            PW_STREAM_FLAG_RT_PROCESS),
                               params, 1);
    }
    pw_thread_loop_unlock(s.client.loop);
    if (rc < 0) s.error = std::string("cannot connect the recorder's stream: ") + std::strerror(-rc);
}

// The stream goes before the core it was made on. Both calls do nothing when construction ended
// before there was a stream or a loop.
PwRecorder::~PwRecorder() {
    stop();
    state_->client.close();
}

void PwRecorder::stop() {
    State& s = *state_;
    if (s.stream == nullptr) return;
    s.client.destroyStream(s.stream, s.listener);
    // Set by hand because the listener is gone and no further state event will arrive.
    s.streaming.store(false);
}

bool PwRecorder::ok() const { return state_->error.empty(); }
const std::string& PwRecorder::error() const { return state_->error; }
bool PwRecorder::streaming() const { return state_->streaming.load(); }
bool PwRecorder::failed() const { return state_->failed.load(); }
std::uint64_t PwRecorder::frames() const { return state_->frames.load(std::memory_order_acquire); }

GraphMisses PwRecorder::graphMisses() const {
    GraphMisses m{state_->graph.missedFrames(), state_->graph.gaps(), state_->noBuffer.load(), {}};
    // gaps is the full count, but only the first kKeptGaps places can be asked for, so the list
    // may be shorter than the count.
    for (std::uint64_t i = 0; i < std::min(m.gaps, vl::pw::GraphCycleCount::kKeptGaps); ++i)
        m.at.push_back(state_->graph.gapAt(i));
    return m;
}

std::vector<float> PwRecorder::channel(std::uint32_t c) const {
    const State& s = *state_;
    // frames() can exceed what was stored, hence the limit. With two channels, frame 3 of channel
    // 1 is sample 3 * 2 + 1 = 7.
    const std::uint64_t n = std::min(frames(), s.capacity);
    std::vector<float> out;
    if (c >= s.options.channels) return out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(s.samples[i * s.options.channels + c]);
    return out;
}

namespace {

// The last recorded cycle that began at or before `frame`, if any.
std::optional<std::size_t> cycleOf(const PwRecorder::State& s, std::uint64_t frame) {
    const std::size_t cycles = s.cycles.load(std::memory_order_acquire);
    const auto end = s.cycleFrame.begin() + static_cast<std::ptrdiff_t>(cycles);
    // Finds the first cycle starting after the frame and steps back one. With starts 0, 1024 and
    // 2048, frame 1500 stops at 2048 and gives index 1.
    const auto it = std::upper_bound(s.cycleFrame.begin(), end, frame);
    if (it == s.cycleFrame.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - s.cycleFrame.begin()) - 1;
}

}  // namespace

std::uint64_t PwRecorder::positionOf(std::uint64_t frame) const {
    const State& s = *state_;
    const std::optional<std::size_t> i = cycleOf(s, frame);
    if (!i) return 0;
    // If the cycle began at frame 1024 with position 50000, frame 1500 is at 50476. The frame is
    // not checked against frames(), so one not yet recorded gets an extrapolated value.
    return s.cyclePosition[*i] + (frame - s.cycleFrame[*i]);
}

std::uint64_t PwRecorder::hostTimeOf(std::uint64_t frame) const {
    const State& s = *state_;
    const std::optional<std::size_t> i = cycleOf(s, frame);
    if (!i) return 0;
    // Multiplying before dividing keeps the nanoseconds: 476 frames into a cycle at 48000 Hz adds
    // 9,916,666 ns.
    return s.cycleNanos[*i] + (frame - s.cycleFrame[*i]) * 1'000'000'000ull / s.options.rate;
}

}  // namespace vltest
