#pragma once
// The IOProcs of one PipeWire input device and the capture stream that runs them: a
// pw_stream on the device's node (target.object = its node.name, never moved to another
// source), asking a quantum of 256 frames, on the graph's real-time data thread. Its
// process callback cuts whatever quantum the graph runs into buffers of exactly 256
// frames (CaptureRepackager) and calls every started IOProc with a buffer list of one
// interleaved buffer, as the device's one stream is shaped.
//
// The latency the device reports covers the graph's delay plus the quantum beyond 256
// frames; when a cycle needs more, the callback records it and the device's owner
// publishes it from the loop's timer (neededLatency).
//
// Threads: create/destroy/start/stop from any thread but the graph loop's and the
// real-time ones (they lock the graph's loop); a start waits (at most 2 s) until the
// first buffer went out, a stop until a running callback has left. The process callback runs on PipeWire's data thread: no allocation, lock or
// blocking call. neededLatency, counts, captureCounts and markVanished from any thread;
// a stream that ends writes its counts to standard error (the session's log).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_device.h"
#include "platform/pipewire/capture_repackager.h"
#include "platform/pipewire/graph_cycle_count.h"

struct pw_buffer;
struct pw_stream;

namespace vl::pw {

using platform::AudioDeviceIOProc;
using platform::AudioDeviceIOProcID;
using platform::AudioObjectID;
using platform::OSStatus;

constexpr std::uint32_t kCaptureBufferFrames = 256;

// Where the frames of this process's capture streams went, summed over every stream
// since the process started: what the graph ran without a stream (its missed cycles),
// what the streams received, what went to the IOProcs and what was dropped on the way.
// received + filled = warm-up + delivered + dropped + the open buffer, so a loss of ours
// shows as dropped, and one of the graph's as graphMissedFrames (and the silence filled
// in its place).
struct CaptureCounts {
    std::uint64_t graphMissedFrames = 0;  // graph frames of cycles a stream was not run in
    std::uint64_t graphGaps = 0;          // places where a stream missed one or more cycles
    std::uint64_t received = 0;           // frames dequeued from the graph
    std::uint64_t warmUp = 0;             // frames received before the first delivered one
    std::uint64_t delivered = 0;          // frames handed to the IOProcs, in whole buffers
    std::uint64_t dropped = 0;            // frames received and never delivered (ours)
    std::uint64_t filled = 0;             // frames of silence delivered for the graph's missed cycles
};
// Any thread; the figures are atomics the capture callbacks add to.
CaptureCounts captureCounts();

class PwCapture {
public:
    explicit PwCapture(AudioObjectID device);
    ~PwCapture();
    PwCapture(const PwCapture&) = delete;
    PwCapture& operator=(const PwCapture&) = delete;

    struct Target {
        std::string nodeName;
        std::uint32_t channels = 0;
        double rate = 0;
    };

    OSStatus create(AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* outID);
    OSStatus destroy(AudioDeviceIOProcID id);
    OSStatus start(AudioDeviceIOProcID id, const Target& target);
    OSStatus stop(AudioDeviceIOProcID id);
    // The device went away: the callback calls no IOProc any more; the IOProcs can
    // still be stopped and destroyed (answering '!dev'), which ends the stream.
    void markVanished();
    // The graph is going away (at exit, with its loop locked): the callback calls no
    // IOProc and the stream goes now; later calls answer '!dev'.
    void abandon();

    // The latency (frames) the last cycles needed; 0 before the first.
    std::uint32_t neededLatency() const { return needed_.load(std::memory_order_relaxed); }
    // This stream's counts, as captureCounts() sums them.
    CaptureCounts counts() const;
    // Cycles that called the IOProcs (tests and figures).
    std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

    struct Slot {
        std::atomic<AudioDeviceIOProc> fn{nullptr};
        std::atomic<void*> client{nullptr};
        std::atomic<bool> started{false};
        std::uint64_t id = 0;  // 0: free (under the control lock)
    };

private:
    static void onProcess(void* data);
    static void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size);
    void process();
    void processBuffer(pw_buffer* b, bool newest);
    bool anyStarted() const;
    void waitOutsideCallback() const;
    void destroyStream();
    void publishCounts();
    Slot* find(AudioDeviceIOProcID id);

    const AudioObjectID device_;
    std::mutex control_;  // serialises the IOProc calls; never taken by PipeWire's threads
    std::array<Slot, 16> slots_{};
    std::uint64_t nextID_ = 1;
    pw_stream* stream_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
    CaptureRepackager repackager_;
    std::atomic<void*> position_{nullptr};  // the graph's spa_io_position
    std::atomic<bool> inCallback_{false};
    std::atomic<bool> vanished_{false};
    std::atomic<bool> delivering_{false};  // the first buffer went out
    std::atomic<std::uint32_t> needed_{0};
    std::atomic<std::uint64_t> cycles_{0};
    GraphCycleCount graph_;  // reset with each new stream
    std::atomic<std::uint64_t> received_{0}, delivered_{0}, dropped_{0}, warmUp_{0}, multi_{0}, filled_{0};
    platform::AudioBufferList8 list_{};
};

}  // namespace vl::pw
