#pragma once
// The session runner's choice of audio system and input device: `--audio sim|pipewire`
// (the simulated system by default), `--list-devices` and `--device NAME-or-UID` with
// PipeWire. With PipeWire the runner captures a real source at its own format, so the
// simulated device's options (--rate, --channels, --signal) are refused; the helper it
// starts inherits the choice through the environment (platform/audio_system.h).
//
//   RunnerAudioOptions audio;
//   int r = consumeRunnerAudioOption(args, i, audio, &why);   // 1 taken, 0 not ours, -1 refused
//   std::string why2 = refusedWithRunnerAudio(args, audio);  // empty: the command line fits
//   auto input = chooseRunnerInput(audio, &why3);           // after choosing the system
//   listRunnerInputs() -> lines of the list
//
// Threads: the runner's main thread, before the helper starts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::app {

struct RunnerInput {
    std::string uid;
    std::string name;
    double rate = 0;
    std::uint32_t channels = 0;
    bool isDefault = false;
};

struct RunnerAudioOptions {
    bool pipewire = false;
    bool listDevices = false;
    std::optional<std::string> device;
    // The chosen PipeWire input, once known.
    std::optional<RunnerInput> input;
};

inline constexpr const char* kRunnerAudioUsage =
    "                      [--audio sim|pipewire] [--list-devices] [--device NAME-or-UID]\n";

int consumeRunnerAudioOption(const std::vector<std::string>& args, std::size_t& i, RunnerAudioOptions& audio,
                             std::string* error);
// A sentence for a command line that mixes the two systems' options; empty when it fits.
std::string refusedWithRunnerAudio(const std::vector<std::string>& args, const RunnerAudioOptions& audio);

// Chooses PipeWire for this process and the helpers it starts; a sentence when PipeWire
// cannot be reached (said within 2 s).
std::optional<std::string> useRunnerPipeWire();
// The input devices of the chosen system, the default marked.
std::vector<RunnerInput> runnerInputs();
// "* Name (UID): 48000 Hz, 2 channels" per input, the default starred.
std::vector<std::string> runnerInputLines(const std::vector<RunnerInput>& inputs);
// The --device choice (a UID, else a unique name), else the default input; nullopt and
// a sentence (naming the candidates of an ambiguous name) otherwise.
std::optional<RunnerInput> chooseRunnerInput(const std::vector<RunnerInput>& inputs,
                                             const std::optional<std::string>& device, std::string* error);

}  // namespace vl::app
