#pragma once
// The table of operations each audio system behind platform/ provides (one folder per
// system: platform/sim/, platform/pipewire/). The object model's calls
// (platform/audio_hal.h) are answered by the object store both systems build their
// objects in; the IOProc calls and the start are the system's own.
//
// Threads: start runs once, before the first call is answered; the IOProc operations
// follow the rules of platform/audio_device.h.
#include <optional>
#include <string>

#include "platform/audio_device.h"

namespace vl::platform {

struct AudioSystemOps {
    const char* name;
    void (*start)();
    std::optional<std::string> (*problem)();
    OSStatus (*createIOProc)(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*);
    OSStatus (*destroyIOProc)(AudioObjectID, AudioDeviceIOProcID);
    OSStatus (*startDevice)(AudioObjectID, AudioDeviceIOProcID);
    OSStatus (*stopDevice)(AudioObjectID, AudioDeviceIOProcID);
};

const AudioSystemOps& simAudioSystem();
const AudioSystemOps& pipewireAudioSystem();

}  // namespace vl::platform
