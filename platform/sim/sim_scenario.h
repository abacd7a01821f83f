#pragma once
// The scenario of the simulated audio system in a process that takes no test flags
// (the helper executable): read from the environment setting VL_SIM_SCENARIO when the
// process loads, or at the latest when the audio-system interface is first used
// (platform/audio_system.h). With the PipeWire system it sets the permission, the driver
// and the scripting channel the same way; its devices are then PipeWire's. Its
// input devices come from VL_SIM_INPUTS (platform/sim/sim_devices.h). Without
// VL_SIM_SCENARIO nothing starts by itself (tests build their own simulation).
//
// The scenario is a ';'-separated list of key=value (every key optional):
//   microphone=authorized|denied|restricted|notDetermined   the permission (authorized)
//   driver=present|absent     present: the simulated driver program starts at the first
//                             lookup of "org.velmora.driver"; absent: the lookup finds none
//   driver.KEY=VALUE          a behaviour key of the driver (platform/sim/sim_driver.h),
//                             set before the lookup answers; whole numbers are numbers
//   script=FD                 an inherited stream socket carrying scripting commands
// Example: "microphone=denied;driver.refuse=1852797029;script=199".
// An unreadable scenario ends the process with kSimScenarioUnreadableExit and a line on
// standard error.
//
// Scripting commands, one per line; each gets one answer line, "ok ..." or "error ...":
//   add DEVICE               a device in the VL_SIM_INPUTS form ("add uid=mic2,streams=1i")
//   device UID               the device's object ID: "ok ID"
//   vanish UID               the device disappears (callbacks end, calls answer '!dev')
//   stall UID 1|0            callbacks stop or resume
//   rate UID HZ              the device's nominal rate changes (listeners fire)
//   volume OUTPUT-UID VALUE  the driver changes the output volume from its side
//   counters                 the driver's counters: "ok key=value key=value ..."
//   received CHANNEL         what the driver received: "ok frames=N rms=X peak=X"
//   behaviour KEY=VALUE,...  more driver behaviour keys
//   lookup                   the engine's driver lookup: "ok plugin=ID pid=PID" (0 0: none)
//   authorization            the permission's raw value: "ok 3"
// Devices are named by UID; the driver commands answer an error until it was launched.
//
// Threads: the scripting channel is served by a thread of its own.
#include <optional>
#include <string>

#include "platform/microphone_authorization.h"
#include "platform/sim/sim_hal.h"

namespace vl::platform {

constexpr const char* kSimScenarioEnvironment = "VL_SIM_SCENARIO";
constexpr int kSimScenarioUnreadableExit = 70;

struct SimScenario {
    MicrophoneAuthorizationStatus microphone = MicrophoneAuthorizationStatus::authorized;
    bool driverAbsent = false;
    Dictionary driverBehaviour;
    int scriptFD = -1;
};

// nullopt for text it cannot read.
std::optional<SimScenario> simScenarioFromText(const std::string& text);

// What the audio system that runs the scenario provides: the simulated one its devices
// (VL_SIM_INPUTS) and the simulated driver; PipeWire its own devices and its driver program.
struct SimScenarioHost {
    bool simulatedDevices = true;
    std::string driverExecutable;  // empty: the simulated driver
    // Installs the driver lookup even without VL_SIM_SCENARIO (a system whose devices
    // are real has its driver lookup in every process).
    bool alwaysStart = false;
};

// Starts the scenario (platform/audio_system.cpp calls it once, from the chosen system's
// start), if VL_SIM_SCENARIO is set or the host always starts.
void simScenarioStart(const SimScenarioHost& host);

// The permission answered from now on (in-process tests; the scenario sets it otherwise).
void simSetMicrophoneAuthorization(MicrophoneAuthorizationStatus status);

// Serves one scripting command (what the scripting channel's thread runs per line).
std::string simScenarioScript(const std::string& command);

}  // namespace vl::platform
