#pragma once
// The process's one connection to PipeWire for the audio system: a thread loop, a
// context on real-time client threads (client-rt.conf), the core and its registry. It
// follows every source node (media.class Audio/Source or Audio/Source/Virtual) with
// the facts a device needs, the `default` metadata's default source and the `settings`
// metadata's graph rate, and tells an observer.
//
//   PwGraph& g = PwGraph::instance();
//   if (auto why = g.start(&observer)) ...        // connects and waits for the first list
//   g.lock(); pw_stream_new(g.core(), ...); g.unlock();
//
// Threads: start, lock/unlock, setDefaultSource and problem from any thread but the
// loop's and the real-time ones. The observer is called on the loop's thread, with the
// loop locked: it must not wait for another thread that locks the loop.
#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vl::pw {

// What a source node tells about itself.
struct SourceNode {
    std::uint32_t registryID = 0;
    std::uint64_t serial = 0;       // object.serial
    std::string name;               // node.name
    std::string description;        // node.description (node.nick, else node.name)
    std::string bus;                // device.bus of the node or its device ("usb", "pci", ...)
    std::string formFactor;         // device.form-factor of the node or its device ("internal", ...)
    std::uint32_t channels = 0;     // from its EnumFormat; 0 until known
};

class PwGraphObserver {
public:
    virtual ~PwGraphObserver() = default;
    // A source node appeared or its facts changed (called once its channels are known).
    virtual void sourceUpdated(const SourceNode& node) = 0;
    virtual void sourceRemoved(std::uint64_t serial) = 0;
    // The default source's node.name (empty: none).
    virtual void defaultSourceChanged(const std::string& nodeName) = 0;
    // The graph's rate (clock.force-rate when set, else clock.rate).
    virtual void graphRateChanged(double rate) = 0;
    // Every few milliseconds while connected: work handed over by real-time threads.
    virtual void tick() = 0;
    // The connection to PipeWire broke.
    virtual void disconnected(const std::string& why) = 0;
    // The graph is about to disconnect (at exit): every stream made on it must go now.
    virtual void graphStopping() = 0;
};

class PwGraph {
public:
    static PwGraph& instance();

    // Connects and waits (at most 1.5 s) until the first list of sources, their channels
    // and the two metadata are known. A sentence when PipeWire cannot be reached.
    std::optional<std::string> start(PwGraphObserver* observer);
    std::optional<std::string> problem() const;
    double graphRate() const;

    void lock();
    void unlock();
    pw_core* core();  // with the loop locked
    pw_loop* loop();

    // Asks the session manager to make a node the default source.
    void setDefaultSource(const std::string& nodeName);

    // Disconnects and stops the loop (at exit).
    void stop();

    ~PwGraph();
    PwGraph(const PwGraph&) = delete;
    PwGraph& operator=(const PwGraph&) = delete;

    struct Impl;

private:
    PwGraph();
    std::unique_ptr<Impl> impl_;
};

}  // namespace vl::pw
