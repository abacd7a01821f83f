#pragma once
// Simulated input devices on the simulated HAL. Each device is a HAL object with its
// input streams, answers the properties a capturing client reads (device list,
// default input (settable) and the device of a UID ('uidd') on the system object;
// UID, name, transport type, alive, streams, stream formats and configuration,
// nominal rate, buffer frame size, latencies, safety offset; per stream its format,
// physical format, starting channel and latency), and runs its started IOProcs from
// its own I/O thread every buffer
// period. The buffer lists are shaped as the streams (an interleaved stream gives one
// buffer of all its channels, a non-interleaved one a buffer per channel); time
// stamps carry sample time and host time, advancing with the host clock from the
// moment the device started. The signal is a sine per channel (sineSample) or a
// supplied interleaved buffer, looped.
//
// Scripting, from tests:
//   auto& sim = SimDevices::instance();
//   AudioObjectID dev = sim.add({.uid = "mic", .sampleRate = 48000, .streams = {{.channels = 2}}});
//   sim.setSampleRate(dev, 44100);                 // listeners of the rate and formats fire
//   sim.stall(dev, true);                           // no callbacks until stall(dev, false)
//   sim.failCall(dev, SimCall::Stop, '!dev'-status, 1);
//   sim.vanish(dev);                                // every later call answers '!dev'
//   sim.add({.uid = "out-only", .streams = {}});     // a device without input streams
// Property reads can also be made to fail or answer odd data through SimHAL
// (failProperty, setStaticValue on the device or stream ids).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/sim/sim_hal.h"

namespace vl::platform {

constexpr std::uint32_t kSimDeviceListSelector = fourCC("dev#");
constexpr std::uint32_t kSimDefaultInputSelector = fourCC("dIn ");

struct SimStreamConfig {
    std::uint32_t channels = 2;
    bool interleaved = true;
    std::uint32_t latencyFrames = 0;
    // Reported in place of the format built from the fields above (to offer formats a
    // client must refuse). Its channel count and non-interleaved flag shape the buffers.
    std::optional<AudioStreamBasicDescription> format;
};

struct SimDeviceConfig {
    std::string uid = "org.velmora.sim.input";
    std::string name = "Simulated Input";
    double sampleRate = 48000.0;
    std::vector<SimStreamConfig> streams{SimStreamConfig{}};
    std::uint32_t bufferFrames = 512;
    std::uint32_t deviceLatencyFrames = 0;
    std::uint32_t safetyFrames = 0;
    std::uint32_t transportType = static_cast<std::uint32_t>(fourCC("bltn"));
    // Paced devices call their IOProcs every buffer period of the monotonic clock;
    // manual ones only when a test asks with step().
    bool manualClock = false;
    // Interleaved over all input channels and looped; empty selects the sines.
    std::vector<float> signal;
};

// The calls a script can make fail.
enum class SimCall { CreateIOProc, DestroyIOProc, Start, Stop };

// Damage to the buffer lists of the next callbacks.
enum class SimBufferFault {
    None,
    ExtraBuffer,   // one buffer more than the streams give
    UnevenFrames,  // the second buffer holds one frame more than the first
    NoHostTime,    // host time 0 and not flagged valid
};

// Devices described in text, for processes that take no test flags: the environment
// setting VL_SIM_INPUTS holds devices separated by ';', each a ','-separated list of
// key=value: uid, name, rate, buffer, latency, safety, manual (0/1), signal (sine, the
// default, or speech: platform/sim/sim_speech.h) and streams, the streams as channel
// counts with 'i' (interleaved) or 'n' (non-interleaved) joined by '+'. Example: "uid=mic-a,name=Mic A,rate=48000,buffer=512,streams=2i;uid=mic-b,streams=1n+1i".
// Returns nullopt for text it cannot read. Devices in VL_SIM_INPUTS are added when the
// simulated devices are first used.
std::optional<std::vector<SimDeviceConfig>> simDeviceConfigsFromText(const std::string& text);
constexpr const char* kSimInputsEnvironment = "VL_SIM_INPUTS";

// The stream format a config describes.
AudioStreamBasicDescription simStreamFormat(double sampleRate, std::uint32_t channels, bool interleaved);

class SimDevices {
public:
    static SimDevices& instance();

    AudioObjectID add(const SimDeviceConfig& config);
    std::vector<AudioObjectID> streams(AudioObjectID device) const;
    // Whether the object is one of these simulated devices (not another system's).
    bool contains(AudioObjectID device) const;
    // Stops its I/O thread and destroys the device and its streams.
    void remove(AudioObjectID device);
    // Removes every simulated device.
    void reset();
    // Publishes the system object's device properties (the device list, the default
    // input) even while there is no device, as a real system with no input has them.
    void publishSystemProperties();

    // The built-in signal: channel c (counted across streams) at sample time n.
    static float sineSample(std::uint32_t channel, std::uint64_t frame, double sampleRate);
    // What the device delivers on a channel at a sample time.
    float signalSample(AudioObjectID device, std::uint32_t channel, std::uint64_t frame) const;

    // Changes; each fires the listeners of the properties it changes.
    void setSampleRate(AudioObjectID device, double rate);  // every stream
    void setStreamFormat(AudioObjectID device, std::uint32_t stream, const AudioStreamBasicDescription& format);
    void setBufferFrames(AudioObjectID device, std::uint32_t frames);
    void setLatency(AudioObjectID device, std::uint32_t deviceLatencyFrames, std::uint32_t safetyFrames);
    void setStreamLatency(AudioObjectID device, std::uint32_t stream, std::uint32_t frames);
    // The stream's physical format ('pft '); none reports its format ('sfmt').
    void setStreamPhysicalFormat(AudioObjectID device, std::uint32_t stream,
                                 std::optional<AudioStreamBasicDescription> format);
    // A device that stays listed while its alive state ('livn') reads 0.
    void setAlive(AudioObjectID device, bool alive);
    // Writes of the default input ('dIn ') succeed without changing it.
    void setDefaultInputWritesIgnored(bool ignored);

    // Faults.
    // The device disappears: alive becomes 0 (its listeners and the device list's
    // fire), callbacks end, and every later property or IOProc call answers '!dev'
    // (its streams answer '!obj'). Listener removal keeps working.
    void vanish(AudioObjectID device);
    void stall(AudioObjectID device, bool stalled);
    // The next `count` calls (-1: all) of a kind answer `status` without effect.
    void failCall(AudioObjectID device, SimCall call, OSStatus status, int count = -1);
    // AudioDeviceStop and AudioDeviceDestroyIOProcID return at once, even while a
    // callback is still running (a real device's stop from another thread may).
    void setStopReturnsEarly(AudioObjectID device, bool early);
    void setBufferFault(AudioObjectID device, SimBufferFault fault, int count = -1);
    // Late callback: the next cycle takes its IOProcs and client data, then waits
    // before calling them until releaseHeldCallback; by then they may have been
    // stopped, destroyed or replaced. waitUntilHeld returns false after 5 s.
    void holdNextCallback(AudioObjectID device);
    bool waitUntilHeld(AudioObjectID device);
    // Lets the held cycle call its IOProcs and waits until it has finished.
    void releaseHeldCallback(AudioObjectID device);

    // Manual clock: runs `cycles` callbacks and waits for them (false when the device
    // stopped, stalled or vanished first). stepAsync does not wait.
    bool step(AudioObjectID device, std::uint32_t cycles = 1);
    void stepAsync(AudioObjectID device, std::uint32_t cycles = 1);
    // Waits until at least `cycles` callback cycles have run in total (false after 5 s).
    bool waitForCycles(AudioObjectID device, std::uint64_t cycles);

    std::uint64_t cycles(AudioObjectID device) const;        // callback cycles run
    bool running(AudioObjectID device) const;                // any IOProc started
    std::uint32_t ioProcCount(AudioObjectID device) const;   // registered IOProcs
    pid_t ioThreadID(AudioObjectID device) const;            // kernel id of the I/O thread, 0 when none

    ~SimDevices();
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;

    struct Impl;

private:
    SimDevices();
    std::unique_ptr<Impl> impl_;
    friend Impl& simDevicesImpl();
};

// The fields of a scenario text between separators, empty ones included.
std::vector<std::string> splitFields(const std::string& text, char separator);

}  // namespace vl::platform
