#pragma once
// The PipeWire driver's sink: one PipeWire source node per attached output, which any
// program records from as a microphone (media.class Audio/Source, node.name = the
// output's UID, node.description = its configured name, 48 kHz float, the output's
// channel count). node.always-process keeps the graph pulling it with nobody recording,
// so the output is read, and its underruns counted, from the moment it attaches.
//
// Threads: connect(), start(), stop(), report() and the destructor on the driver's main
// thread. PipeWire's thread loop runs the nodes' events; each node's process callback
// runs on the graph's data thread (real-time where the client configuration permits)
// and only reads the region, fills the buffer and counts (platform/pipewire/region_reader.h).
#include <atomic>
#include <memory>
#include <string>

#include "platform/sim/driver_peer.h"

namespace vl::platform {

class PwSourceNodes final : public DriverOutputSink {
public:
    PwSourceNodes();
    ~PwSourceNodes() override;
    PwSourceNodes(const PwSourceNodes&) = delete;
    PwSourceNodes& operator=(const PwSourceNodes&) = delete;

    // Connects to the PipeWire instance the environment names.
    bool open(std::string* error) override;
    void* start(const DriverOutputView& output) override;
    void stop(void* handle) override;
    // "nodes" (source nodes this driver holds); for the current output "nodePresent"
    // (1 once the graph has the node), "nodeID", "framesDelivered", "underrunFrames",
    // "cycles", "resyncs", "readLagFrames", "resampleStep", "callbackAllocations",
    // "callbackLocks".
    void report(void* handle, Dictionary& into) override;

    // False once the connection to PipeWire broke.
    bool connected() const { return !broken_.load(); }

    struct Node;

    // For tests: called on the data thread on entering and on leaving each node's
    // process callback (nullptr: nothing).
    struct CallbackProbe {
        void (*enter)() = nullptr;
        void (*leave)() = nullptr;
    };
    static void setCallbackProbe(CallbackProbe probe);

    struct Connection;

private:
    std::unique_ptr<Connection> c_;
    std::atomic<bool> broken_{false};
    int nodes_ = 0;
};

}  // namespace vl::platform
