#pragma once
// PipeWire's source nodes as input devices of the object model (built in the object
// store of platform/sim/sim_hal.h, beside what the scenario adds). Each source node is a
// device whose object id is its object.serial, with one interleaved input stream:
//   UID 'uid ' = node.name, name 'lnam' = node.description, transport 'tran' built-in for
//   an internal card, USB for a USB device, else unknown; alive 'livn' while the node
//   exists; rate 'nsrt' and stream formats = the graph's rate, float, the node's channels
//   (up to 8); buffer frame size 'fsiz' 256; latency 'ltnc' the graph's delay plus the
//   quantum beyond 256 frames; safety offset 'saft' 0.
// The system object answers the device list ('dev#'), the default input ('dIn ', the
// default source; settable) and the device of a UID ('uidd'). Listeners are told from
// the notification thread of the object store, never on PipeWire's thread.
//
// A node removed is the device going away, as a vanished simulated device: alive reads
// 0 to its listeners' notification, the device list and default input change, and every
// later property or IOProc call answers '!dev' (its stream '!obj').
//
// Threads: the observer calls come on the graph loop's thread; the property handlers
// and IOProc calls on any thread but the real-time ones.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_hal.h"
#include "platform/pipewire/pw_capture.h"
#include "platform/pipewire/pw_graph.h"

namespace vl::pw {

// Ids the object store hands out itself start here; serials below it are PipeWire's.
constexpr AudioObjectID kFirstStoreObjectID = 0x40000000;

class PwDevices final : public PwGraphObserver {
public:
    static PwDevices& instance();

    // Publishes the system object's properties (before the graph is started).
    void installSystemProperties();

    std::shared_ptr<PwCapture> capture(AudioObjectID device);
    std::optional<PwCapture::Target> target(AudioObjectID device);

    void sourceUpdated(const SourceNode& node) override;
    void sourceRemoved(std::uint64_t serial) override;
    void defaultSourceChanged(const std::string& nodeName) override;
    void graphRateChanged(double rate) override;
    void tick() override;
    void disconnected(const std::string& why) override;
    void graphStopping() override;

    struct Device {
        AudioObjectID id = 0;
        AudioObjectID stream = 0;
        std::string uid, name;
        std::uint32_t transport = 0;
        std::uint32_t channels = 0;
        std::uint32_t latency = 0;
        bool vanished = false;
        std::shared_ptr<PwCapture> capture;
    };

private:
    PwDevices() = default;
    void installDeviceProperties(const std::shared_ptr<Device>& d);
    AudioObjectID defaultLocked() const;
    void vanish(AudioObjectID id);

    mutable std::mutex m_;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
    std::string defaultName_;
    double rate_ = 48000;
};

}  // namespace vl::pw
