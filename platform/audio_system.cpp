#include "platform/audio_system.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio_system_ops.h"

namespace vl::platform {
namespace {

const AudioSystemOps& chooseAudioSystem() {
    const char* name = std::getenv(kAudioSystemEnvironment);
    if (name == nullptr || *name == 0 || std::strcmp(name, "sim") == 0) return simAudioSystem();
    if (std::strcmp(name, "pipewire") == 0) return pipewireAudioSystem();
    std::fprintf(stderr, "unknown audio system %s=\"%s\" (sim or pipewire)\n", kAudioSystemEnvironment, name);
    std::fflush(stderr);
    ::_exit(kAudioSystemUnknownExit);
}

const AudioSystemOps& chosenAudioSystem() {
    static const AudioSystemOps& ops = chooseAudioSystem();
    return ops;
}

std::once_flag gAudioSystemStarted;

// A process given a scenario or an audio system starts it when it loads (the simulated
// scripting channel must answer before the first audio call); any other starts at its
// first audio-system call, so a program may still choose before that.
[[maybe_unused]] const bool kAudioSystemStartedAtLoad = [] {
    const char* scenario = std::getenv("VL_SIM_SCENARIO");
    const char* system = std::getenv(kAudioSystemEnvironment);
    if (scenario != nullptr || (system != nullptr && *system != 0)) audioSystemEnsureStarted();
    return true;
}();

}  // namespace

// Referenced by the link of every program (platform/CMakeLists.txt), so the start at
// load is linked even in a program that has not used the audio system yet.
extern "C" const bool vl_audio_system_anchor = kAudioSystemStartedAtLoad;

void audioSystemEnsureStarted() {
    std::call_once(gAudioSystemStarted, [] { chosenAudioSystem().start(); });
}

std::string audioSystemName() { return chosenAudioSystem().name; }

std::optional<std::string> audioSystemProblem() {
    audioSystemEnsureStarted();
    return chosenAudioSystem().problem();
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID) {
    audioSystemEnsureStarted();
    return chosenAudioSystem().createIOProc(device, proc, clientData, outID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    audioSystemEnsureStarted();
    return chosenAudioSystem().destroyIOProc(device, id);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    audioSystemEnsureStarted();
    return chosenAudioSystem().startDevice(device, id);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    audioSystemEnsureStarted();
    return chosenAudioSystem().stopDevice(device, id);
}

}  // namespace vl::platform
