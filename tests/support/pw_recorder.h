#pragma once
// A recording client for tests on a private PipeWire (tests/support/private_pipewire.h):
// a capture stream on one source node, as any program recording a microphone is.
//
// Thread note: make, query and destroy the object on one non-real-time thread. The
// stream's process callback (PipeWire's data thread) only copies into storage reserved
// up front and publishes the count; the accessors read what it published.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tone_source.h"

namespace vltest {

class PwRecorder {
public:
    struct Options {
        std::string target{};  // the source's node.name
        std::uint32_t channels = 2;
        std::uint32_t rate = 48000;
        double seconds = 30.0;  // storage reserved up front; later frames are counted, not kept
    };
    // Connects and links to the target (never moved to another source). On failure
    // ok() is false and error() says why.
    explicit PwRecorder(Options options);
    ~PwRecorder();
    PwRecorder(const PwRecorder&) = delete;
    PwRecorder& operator=(const PwRecorder&) = delete;

    bool ok() const;
    const std::string& error() const;
    // True while the stream streams (linked to its target and running).
    bool streaming() const;
    // True once the stream has been in error or unconnected after it streamed.
    bool failed() const;
    std::uint64_t frames() const;
    // The graph's cycles this recorder was not run in.
    GraphMisses graphMisses() const;
    // One channel of what was kept so far.
    std::vector<float> channel(std::uint32_t c) const;
    // The host time (monotonic ns) at which recorded frame `frame` was captured: its
    // cycle's start plus its place in the cycle. 0 when unknown.
    std::uint64_t hostTimeOf(std::uint64_t frame) const;
    // The graph position of recorded frame `frame` (its cycle's position plus its place
    // in the cycle); 0 when unknown.
    std::uint64_t positionOf(std::uint64_t frame) const;
    // Stops recording now (as destroying the object does), keeping what was recorded.
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vltest
