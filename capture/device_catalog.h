#pragma once
// The physical input devices a microphone can capture from, as the audio system
// lists them at one moment, with how complete that reading was.
//
//   DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();   // the helper's only entry
//   for (const InputDevice& d : s.inputs) ...                         // sorted by name
//   DeviceCatalog::setDefaultInput("mic-uid");                        // throws platform::Error
//
// A snapshot reads the device list twice and at most five facts per device; it
// leaves out the product's own virtual microphones, aggregate and virtual devices,
// dead devices and devices without input streams. An unusable device list gives
// the empty snapshot with both completeness flags false; nothing is thrown.
//
// Threads: snapshots, deviceID and setDefaultInput are synchronous audio-system
// calls on the caller's thread. A catalog instance (app side) is made and released
// on the main thread; its `changed` callback runs on the main queue after a change
// of the device list, never after the instance is released.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vl::capture {

struct InputDevice {
    std::uint32_t id = 0;
    std::string uid;   // never empty; at most 1,024 UTF-16 units and UTF-8 bytes
    std::string name;  // at most 4,096 UTF-16 units and UTF-8 bytes; may be empty
    bool isBuiltIn = false;
};

class DeviceCatalog {
public:
    static constexpr std::uint32_t kMaxListBytes = 4096;
    static constexpr std::uint32_t kMaxDevices = kMaxListBytes / 4;
    static constexpr std::size_t kUIDLimit = 1024;
    static constexpr std::size_t kNameLimit = 4096;
    static constexpr const char* kOwnV1UID = "org.velmora.virtual-microphone.v1";
    static constexpr const char* kOwnV2UIDPrefix = "org.velmora.virtual-microphone.v2.";

    // One raw reading of the device list.
    struct IDQuery {
        std::int32_t sizeStatus = 0;
        std::uint32_t declaredBytes = 0;
        std::int32_t dataStatus = -1;  // -1: no data query was made
        std::uint32_t returnedBytes = 0;
        std::vector<std::uint32_t> ids;
    };

    // What could be read of one device; an absent fact was not read or unreadable.
    struct ObjectQuery {
        std::optional<std::string> uid;
        std::optional<bool> alive;
        std::optional<std::uint32_t> inputStreamBytes;
        std::optional<std::uint32_t> transport;
        std::optional<std::string> name;
    };

    struct Snapshot {
        std::vector<InputDevice> inputs;            // usable inputs, sorted by name
        std::vector<std::uint32_t> objectIDs;       // the first reading, in listed order
        std::map<std::uint32_t, std::string> uidByID;
        std::map<std::uint32_t, bool> aliveByID;
        std::set<std::uint32_t> projectionKnownIDs;  // inputs and definite exclusions
        bool idsComplete = false;
        bool complete = false;
    };

    using IDReader = std::function<IDQuery()>;
    using ObjectReader = std::function<ObjectQuery(std::uint32_t id)>;

    // Registers the device-list listener (its result is not checked).
    DeviceCatalog();
    ~DeviceCatalog();
    DeviceCatalog(const DeviceCatalog&) = delete;
    DeviceCatalog& operator=(const DeviceCatalog&) = delete;

    // Called on the main queue after the device list changed (main thread only).
    void setChanged(std::function<void()> changed);
    const std::function<void()>& changed() const;

    // The inputs of a fresh snapshot.
    std::vector<InputDevice> devices() const;

    static Snapshot currentSnapshot();
    static Snapshot buildSnapshot(const IDReader& readIDs, const ObjectReader& readObject);

    // The id of the live device with that UID (the snapshot's exclusions do not
    // apply), or none.
    static std::optional<std::uint32_t> deviceID(const std::string& uid);
    // Makes the device the system's default input and reads the result back.
    // Throws platform::Error: 1 no such device; the audio-system status when the
    // write fails; 2 when the read-back does not confirm it.
    static void setDefaultInput(const std::string& uid);

    // The live readers.
    static IDQuery queryIDs();
    static ObjectQuery queryObject(std::uint32_t id);
    // Each reader is called only when the facts read before it allow.
    static ObjectQuery queryObjectFacts(const std::function<std::optional<std::string>()>& uid,
                                        const std::function<std::optional<std::uint32_t>()>& inputStreamBytes,
                                        const std::function<std::optional<bool>()>& alive,
                                        const std::function<std::optional<std::uint32_t>()>& transport,
                                        const std::function<std::optional<std::string>()>& name);

    // The product's own virtual microphones.
    static bool isOwnVirtualMicrophone(const std::string& uid);

    struct Shared;
    struct Registration;

private:
    static std::optional<std::vector<std::uint32_t>> validated(const IDQuery& query);

    std::shared_ptr<Shared> shared_;
    Registration* registration_ = nullptr;  // the listener's client; null when none was made
};

}  // namespace vl::capture
