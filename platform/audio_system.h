#pragma once
// Which audio system answers the calls of platform/audio_hal.h and
// platform/audio_device.h in this process: the simulated one (the default) or PipeWire,
// chosen once per process by the environment setting VL_AUDIO_SYSTEM ("sim" or
// "pipewire"), read when the process loads if it is set then, else at the first
// audio-system call. A program that starts another (the session runner starting the
// helper) sets it for both. An unknown name ends the process with
// kAudioSystemUnknownExit and a line on standard error.
//
//   setenv(kAudioSystemEnvironment, "pipewire", 1);   // before the first audio-system call
//   if (auto why = audioSystemProblem()) ...          // "PipeWire cannot be reached: ..."
//
// Threads: any thread but the real-time ones.
#include <optional>
#include <string>

namespace vl::platform {

constexpr const char* kAudioSystemEnvironment = "VL_AUDIO_SYSTEM";
constexpr int kAudioSystemUnknownExit = 70;

// Starts the chosen audio system once (every audio-system call makes sure of it).
void audioSystemEnsureStarted();
// "sim" or "pipewire".
std::string audioSystemName();
// A sentence when the chosen audio system could not start (it then answers as a system
// without devices); nullopt when it runs.
std::optional<std::string> audioSystemProblem();

}  // namespace vl::platform
