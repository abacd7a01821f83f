// The PipeWire audio system's table of operations (platform/audio_system_ops.h): its
// devices are PipeWire's source nodes (pw_devices.h), its IOProcs capture streams
// (pw_capture.h), and its driver lookup launches the PipeWire driver program.
#include <cstdio>

#include "platform/audio_system_ops.h"
#include "platform/pipewire/pw_devices.h"
#include "platform/pipewire/pw_driver_path.h"
#include "platform/sim/sim_hal.h"
#include "platform/sim/sim_scenario.h"

namespace vl::platform {
namespace {

void start() {
    // The object store's own ids (streams, the driver plug-in) stay clear of node serials.
    SimHAL::instance().reserveIDsBelow(pw::kFirstStoreObjectID);
    pw::PwDevices& devices = pw::PwDevices::instance();
    devices.installSystemProperties();
    // A graph that cannot be reached leaves a system without devices; audioSystemProblem says why.
    pw::PwGraph::instance().start(&devices);
    SimScenarioHost host;
    host.simulatedDevices = false;
    host.driverExecutable = pwDriverExecutablePath();
    host.alwaysStart = true;
    simScenarioStart(host);
}

std::optional<std::string> problem() { return pw::PwGraph::instance().problem(); }

OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* outID) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->create(proc, client, outID) : kAudioBadDeviceError;
}

OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->destroy(id) : kAudioBadDeviceError;
}

OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    const auto target = pw::PwDevices::instance().target(device);
    if (!capture || !target) return kAudioBadDeviceError;
    return capture->start(id, *target);
}

OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->stop(id) : kAudioBadDeviceError;
}

}  // namespace

const AudioSystemOps& pipewireAudioSystem() {
    static const AudioSystemOps ops{"pipewire", start, problem, createIOProc, destroyIOProc, startDevice, stopDevice};
    return ops;
}

}  // namespace vl::platform
