// The PipeWire audio system's table of operations (platform/audio_system_ops.h): its
// devices are PipeWire's source nodes (pw_devices.h), its IOProcs capture streams
// (pw_capture.h), and its driver lookup launches the PipeWire driver program.
#include "platform/audio_system_ops.h"
#include "platform/pipewire/pw_devices.h"
#include "platform/pipewire/pw_driver_path.h"
#include "platform/sim/sim_hal.h"
#include "platform/sim/sim_scenario.h"

namespace vl::platform {
namespace {

void pwStart() {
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

std::optional<std::string> pwProblem() { return pw::PwGraph::instance().problem(); }

OSStatus pwCreateIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* outID) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->create(proc, client, outID) : kAudioBadDeviceError;
}

OSStatus pwDestroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->destroy(id) : kAudioBadDeviceError;
}

OSStatus pwStartDevice(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    const auto target = pw::PwDevices::instance().target(device);
    if (!capture || !target) return kAudioBadDeviceError;
    return capture->start(id, *target);
}

OSStatus pwStopDevice(AudioObjectID device, AudioDeviceIOProcID id) {
    const auto capture = pw::PwDevices::instance().capture(device);
    return capture ? capture->stop(id) : kAudioBadDeviceError;
}

}  // namespace

const AudioSystemOps& pipewireAudioSystem() {
    static const AudioSystemOps ops{"pipewire", pwStart, pwProblem, pwCreateIOProc, pwDestroyIOProc, pwStartDevice, pwStopDevice};
    return ops;
}

}  // namespace vl::platform
