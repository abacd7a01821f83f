#pragma once
// The driver peer program's shared part: the private-socket service (capabilities,
// configure with its rendezvous and attach, release, scripted behaviours, query) that
// every driver program of the product runs, and the table of hooks through which it
// hands each attached output to what reads it: the simulated reader thread, or a
// PipeWire source node (platform/pipewire/).
//
// Threads: runDriverPeer runs on the program's main thread and returns when the helper
// closes its socket or asks it to quit. The sink's start, stop and report are called
// on that thread only, never concurrently; what the sink runs on its own threads must
// stop before stop() returns (the output's region is unmapped right after).
#include <cstdint>
#include <string>

#include "platform/audio_hal.h"

namespace vl::platform {

// One attached output, as a sink sees it. The region stays mapped and attached until
// the sink's stop() for it has returned.
struct DriverOutputView {
    std::string uid;   // the output's UID
    std::string name;  // the configured name
    std::uint8_t* region = nullptr;
    std::uint32_t channels = 1;
};

class DriverOutputSink {
public:
    virtual ~DriverOutputSink() = default;
    // Called once, after the program has taken its user and before it serves the
    // socket; false (with the reason) ends the program with kDriverPeerSinkFailed.
    virtual bool open(std::string* error) = 0;
    // Starts reading the attached output; returns its handle, or nullptr when it could
    // not (the output stays attached and nothing reads it).
    virtual void* start(const DriverOutputView& output) = 0;
    // Stops reading (handle from start(), never nullptr).
    virtual void stop(void* handle) = 0;
    // Adds the sink's counters for the current output (handle may be nullptr) to a query.
    virtual void report(void* handle, Dictionary& into) = 0;
};

constexpr int kDriverPeerSinkFailed = 3;

// Serves the private socket given as --fd=N (and switches to --uid=N first, when
// given). `sink` nullptr: the simulated reader thread reads each output. Returns the
// program's exit status.
int runDriverPeer(int argc, char** argv, DriverOutputSink* sink);

}  // namespace vl::platform
