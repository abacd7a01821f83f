/*
 * Turns a runner's audio arguments into a chosen input device. consumeRunnerAudioOption is called
 * argument by argument, and refusedWithRunnerAudio judges the combination once they are all read.
 * useRunnerPipeWire selects the audio system through the environment, which belongs before
 * runnerInputs queries it for devices. The list that comes back feeds both the printed lines and
 * chooseRunnerInput.
 */
#include "app/runner_audio.h"

#include <cstdlib>

#include "platform/audio_device.h"
#include "platform/audio_hal.h"
#include "platform/audio_system.h"

namespace vl::app {
namespace {

using platform::AudioObjectID;
using platform::fourCC;
using platform::PropertyAddress;

PropertyAddress global(std::uint32_t selector) {
    return {selector, platform::kScopeGlobal, platform::kElementMain};
}

// A property that cannot be read and one that is not a string both count as absent.
std::optional<std::string> text(AudioObjectID object, std::uint32_t selector) {
    platform::PropertyValue v;
    if (platform::halGetPropertyValue(object, global(selector), {}, v) != 0 || !v.isString()) return std::nullopt;
    return *v.asString();
}

// The cast drops any fraction: 44100.5 reads "44100".
std::string rateText(double rate) { return std::to_string(static_cast<long long>(rate)); }

}  // namespace

// Returns 1 when the argument was used, 0 when it is not an audio option and -1 with a message
// when its value is unusable. i is left on the last word used, so the caller's own step moves past
// it: for "--device mic" it goes from the option to "mic". error must not be null.
int consumeRunnerAudioOption(const std::vector<std::string>& args, std::size_t& i, RunnerAudioOptions& audio,
                             std::string* error) {
    const std::string& a = args[i];
    if (a == "--audio") {
        if (i + 1 >= args.size() || (args[i + 1] != "sim" && args[i + 1] != "pipewire")) {
            *error = "--audio is sim or pipewire.";
            return -1;
        }
        audio.pipewire = args[++i] == "pipewire";
        return 1;
    }
    if (a == "--list-devices") {
        audio.listDevices = true;
        return 1;
    }
    if (a == "--device") {
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = "--device needs a device name or UID.";
            return -1;
        }
        audio.device = args[++i];
        return 1;
    }
    return 0;
}

// An empty result means no objection. It needs the finished options, because --device may stand
// before --audio pipewire on the command line.
std::string refusedWithRunnerAudio(const std::vector<std::string>& args, const RunnerAudioOptions& audio) {
    if (!audio.pipewire) {
        if (audio.listDevices || audio.device) return "--list-devices and --device need --audio pipewire.";
        return {};
    }
    for (const char* simulated : {"--rate", "--channels", "--signal"}) {
        for (const std::string& a : args)
            if (a == simulated)
                return std::string(simulated) + " is for the simulated input; with PipeWire the device's own format is captured.";
    }
    return {};
}

// Replaces any value the variable already had, and only then asks the audio system whether there
// is a problem.
std::optional<std::string> useRunnerPipeWire() {
    ::setenv(platform::kAudioSystemEnvironment, "pipewire", 1);
    return platform::audioSystemProblem();
}

std::vector<RunnerInput> runnerInputs() {
    AudioObjectID ids[256] = {};
    // Goes in as the room in bytes and comes back as the bytes filled, from which the loop below
    // derives the number of devices.
    std::uint32_t size = sizeof ids;
    if (platform::halGetPropertyData(platform::kSystemObject, global(fourCC("dev#")), {}, &size, ids) != 0) return {};
    // Stays unknown if the default input cannot be read; the devices are then still listed, just
    // without a default among them.
    AudioObjectID chosen = platform::kObjectUnknown;
    std::uint32_t chosenSize = sizeof chosen;
    platform::halGetPropertyData(platform::kSystemObject, global(fourCC("dIn ")), {}, &chosenSize, &chosen);
    std::vector<RunnerInput> inputs;
    for (std::uint32_t k = 0; k < size / sizeof(AudioObjectID); ++k) {
        RunnerInput in;
        const auto uid = text(ids[k], fourCC("uid "));
        // A device without a UID is left out, since the UID is what identifies an input when names
        // repeat.
        if (!uid) continue;
        in.uid = *uid;
        in.name = text(ids[k], fourCC("lnam")).value_or(*uid);
        // A failed read of the rate or format does not drop the device; the failed format leaves
        // the channel count at its initial value.
        std::uint32_t rateSize = sizeof in.rate;
        platform::halGetPropertyData(ids[k], global(fourCC("nsrt")), {}, &rateSize, &in.rate);
        platform::AudioStreamBasicDescription f{};
        std::uint32_t formatSize = sizeof f;
        if (platform::halGetPropertyData(ids[k], {fourCC("sfmt"), platform::kScopeInput, platform::kElementMain}, {},
                                         &formatSize, &f) == 0)
            in.channels = f.mChannelsPerFrame;
        in.isDefault = ids[k] == chosen;
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// A default input might read "* Desk (mic): 48000 Hz, 1 channel"; others start with two spaces so
// that the names line up.
std::vector<std::string> runnerInputLines(const std::vector<RunnerInput>& inputs) {
    std::vector<std::string> lines;
    for (const RunnerInput& in : inputs)
        lines.push_back(std::string(in.isDefault ? "* " : "  ") + in.name + " (" + in.uid + "): " + rateText(in.rate) +
                        " Hz, " + std::to_string(in.channels) + (in.channels == 1 ? " channel" : " channels"));
    return lines;
}

// Without a device name the default input is taken. Otherwise a UID match wins over any name:
// "mic" picks the input with that UID even if another is named "mic".
std::optional<RunnerInput> chooseRunnerInput(const std::vector<RunnerInput>& inputs,
                                             const std::optional<std::string>& device, std::string* error) {
    if (!device) {
        for (const RunnerInput& in : inputs)
            if (in.isDefault) return in;
        *error = "PipeWire has no default source; name one with --device.";
        return std::nullopt;
    }
    for (const RunnerInput& in : inputs)
        if (in.uid == *device) return in;
    // Names need not be unique, so every match is gathered and only a single one is accepted. The
    // pointers refer into inputs, which stays unchanged here.
    std::vector<const RunnerInput*> named;
    for (const RunnerInput& in : inputs)
        if (in.name == *device) named.push_back(&in);
    if (named.size() == 1) return *named.front();
    if (named.empty()) {
        *error = "No PipeWire input is named or has the UID \"" + *device + "\".";
    } else {
        *error = "More than one PipeWire input is named \"" + *device + "\"; choose one by its UID:";
        for (const RunnerInput* in : named) *error += "\n  " + in->uid;
    }
    return std::nullopt;
}

}  // namespace vl::app
