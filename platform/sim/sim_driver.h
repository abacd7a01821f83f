#pragma once
// The simulated virtual microphone driver, seen from the helper's process.
//
// launch() starts the driver program (a separate process, platform/sim/sim_driver_main.cpp)
// and registers its plug-in object in the simulated HAL: 'bidp' on the system object
// finds it by "org.velmora.driver"; 'vltr' (get), 'vlcf' and 'vlrl' (set) are forwarded
// to the process over a private socket and answered by it. The driver connects to the
// rendezvous socket, receives and maps the shared region, attaches and reads frames
// like the real driver. Tests script its misbehaviour with setBehaviour() keys:
//   "refuse" (status for 'vlcf'), "releaseStatus" (status for 'vlrl'), "releaseFailures"
//   (N: only the next N releases answer "releaseStatus"),
//   "skipConnect" (1: answer 'vlcf' without connecting), "wrongEpoch" (1),
//   "badAck" (1: answer 'N'), "closeBeforeAck" (1), "connectMode" (0 self, 1 child of
//   the same user, 2 child switched to uid 65534), "reportUID", "reportPID",
//   "version", "maxOutputs", "flags", "maxChannels" (override the 'vltr' reply),
//   "stage", "errno" (added to the reply), "dieOnConfigure" (1), "badTicks" (1),
//   "readerMode" (1 clock, the default: take frames on a 48 kHz clock behind the attach
//   time, sleeping between reads, as the real driver does; 0 follow: take each frame as
//   soon as it is published, polling; 2 off), "readLag" (clock mode: frames behind now;
//   by default the output's transport frames + 3,520); one-shot
//   actions on the current output: "detach" (1: its attach and reader words clear),
//   "readerStop" (1: its reader state word clears; the driver stays attached),
//   "lifecycleError" (latched into the region's fault word).
// query() reports: "attached", "epoch", "attachHostTime", "framesReceived", "firstFrame", "tornFrames",
//   "retries", "overruns", "underrunFrames", "volumeChanges", "volume" (the output volume the
//   driver holds: seeded by a configure with the seed flag, kept by one without), "stormDone",
//   "aclDirectory", "aclSocket", "configures", "releases", "lastReleaseEpoch",
//   "lastConfigureEpoch", "lastConfigureUID", "heartbeat" (the region's heartbeat word).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_hal.h"

namespace vl::platform {

// Private-socket operations (shared with the driver program).
enum SimDriverOp : std::uint32_t {
    kSimOpCapabilities = 1,
    kSimOpConfigure = 2,
    kSimOpRelease = 3,
    kSimOpBehaviour = 4,
    kSimOpQuery = 5,
    kSimOpFetch = 6,
    kSimOpSetVolume = 7,
    kSimOpVolumeStorm = 8,
    kSimOpClearReceived = 9,
    kSimOpQuit = 10,
    kSimOpStoreVolumeWord = 11,
};

constexpr const char* kSimDriverBundleID = "org.velmora.driver";

// The reader's modes (the "readerMode" behaviour key).
enum SimReaderMode : std::int64_t {
    kSimReaderFollow = 0,  // takes each frame as soon as it is published (writers on a test clock)
    kSimReaderClock = 1,   // the default: reads on the driver's own 48 kHz clock
    kSimReaderOff = 2,     // reads nothing
};

struct SimDriverOptions {
    std::string executable;            // empty: simDriverExecutablePath()
    std::optional<std::uint32_t> runAsUID;  // the driver switches to this user at start
};

// VL_SIM_DRIVER if set, else the path the build recorded.
std::string simDriverExecutablePath();

class SimDriver {
public:
    static std::unique_ptr<SimDriver> launch(const SimDriverOptions& options = {}, std::string* error = nullptr);
    ~SimDriver();
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    AudioObjectID pluginID() const { return plugin_; }
    pid_t pid() const { return pid_; }

    bool setBehaviour(const Dictionary& d);
    std::optional<Dictionary> query();
    // The audio the driver received on one channel, in driver-frame order from "firstFrame".
    std::vector<float> received(std::uint32_t channel);
    bool clearReceived();
    // The driver changes the output volume word itself (compare-and-swap, generation + 1),
    // by the driver's volume rule (platform/driver_volume.h): false for a negative, above-1
    // or non-finite value, which leaves the word as it was; 0 at or below -96 dB.
    bool driverSetVolume(const std::string& outputUID, double value);
    // Stores a raw volume word (for words a well-behaved writer never produces).
    bool driverStoreVolumeWord(const std::string& outputUID, std::uint64_t word);
    // Starts `count` volume changes from the driver's side on its own thread.
    bool startVolumeStorm(const std::string& outputUID, std::uint32_t count);
    // Kills the driver process (it dies without releasing anything) and waits until it
    // has been reaped.
    void kill();

    // One request/answer over the private socket; status 'what' when the driver is gone.
    OSStatus request(std::uint32_t op, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>* answer);

private:
    SimDriver() = default;
    int sock_ = -1;
    pid_t pid_ = -1;
    // The driver's process handle, and whether the detached thread that reaps the
    // driver as soon as it exits (however it ends, no zombie stays behind) has done so.
    // Detached, so that a driver killed from outside leaves no thread to join in a
    // process that keeps its driver until it exits.
    int process_ = -1;
    struct Reaped;
    std::shared_ptr<Reaped> reaped_;
    void awaitReaped();
    AudioObjectID plugin_ = 0;
    struct Lock;
    static OSStatus requestOn(Lock& lock, std::uint32_t op, const std::vector<std::uint8_t>& payload,
                              std::vector<std::uint8_t>* answer);
    std::shared_ptr<Lock> lock_;
};

}  // namespace vl::platform
