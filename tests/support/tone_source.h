#pragma once
// A tone source for tests on a private PipeWire (tests/support/private_pipewire.h).
//
// Thread note: the stream runs on the source's own PipeWire thread loop; make, query and
// destroy the object from one non-real-time thread. framesWritten() and serial() may be
// read from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vltest {

// What a test client saw of the graph: the frames of the cycles it was not run in (the
// graph's own missed real-time deadline for it), the places where that happened, and
// the calls that found no buffer.
struct GraphMisses {
    std::uint64_t frames = 0;
    std::uint64_t gaps = 0;
    std::uint64_t callsWithoutBuffer = 0;
    std::vector<std::uint64_t> at{};  // the graph positions of the first gaps
};

// A stereo (or N-channel) sine source: a `media.class=Audio/Source` stream node with
// the given node.name and node.description, float samples at `rate`, made on real-time
// client threads (client-rt.conf) where the machine permits. Other programs record it;
// it runs only while something records it. Destroying it removes the node.
class ToneSource {
public:
    struct Options {
        std::string name{};                // node.name
        std::string description{};         // node.description
        double frequency = 440.0;
        float amplitude = 0.5f;
        std::uint32_t rate = 48000;
        std::uint32_t channels = 2;
        std::string mediaClass = "Audio/Source";
        // Extra node properties ("device.bus", "usb"), appended as given.
        std::vector<std::pair<std::string, std::string>> properties{};
    };
    // Connects to the instance named by this process's environment. On failure ok() is
    // false and error() says why.
    explicit ToneSource(Options options);
    ~ToneSource();
    ToneSource(const ToneSource&) = delete;
    ToneSource& operator=(const ToneSource&) = delete;

    bool ok() const;
    const std::string& error() const;
    // Frames written so far (read on any thread).
    std::uint64_t framesWritten() const;
    // The node's object.serial once PipeWire has announced it, else 0.
    std::uint64_t serial() const;
    // Removes the node now (as destroying the object does), keeping the object.
    void remove();
    // A marker for delay measurements: from the tone's next upward zero crossing on, its
    // amplitude is `amplitude` (the waveform stays continuous). markHostTime() is then
    // the host time (monotonic ns) of that crossing, 0 until it has passed.
    void markAmplitude(float amplitude);
    std::uint64_t markHostTime() const;
    // The graph's cycles this source was not run in (any thread).
    GraphMisses graphMisses() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vltest
