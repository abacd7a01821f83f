#pragma once
// The session runner's commands, one a line, each optionally at a time after the
// microphone is ready ("at 3.0 param compressor thresholdDB -30"):
//
//   param NODE KEY VALUE              set a filter parameter
//   drag NODE KEY FROM TO SECONDS     move it in small steps, as a pointer would
//   volume X                          the output volume, 0 to 1
//   select NODE | select none         watch a node's spectrum, or nothing
//   noise learn SECONDS | noise status
//   take SECONDS                      record a paired take and read it back
//   stop                              end the session
//   lib select NAME | lib filter-add KIND | lib param NODE KEY VALUE | lib save
//
// NODE is a position in the chain (1, 2, ...), a filter kind ("compressor": its
// first node of that kind) or a node id. Blank lines and lines starting with '#'
// are no commands.
//
//   std::string why;
//   auto c = parseRunnerCommand("at 2 volume 0.5", &why);   // nullopt: why says what is wrong
//
// Threads: plain functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vl::app {

enum class RunnerCommandKind {
    param, drag, volume, select, noiseLearn, noiseStatus, take, stop,
    libSelect, libFilterAdd, libParam, libSave,
};

struct RunnerCommand {
    RunnerCommandKind kind = RunnerCommandKind::stop;
    std::optional<double> at;      // seconds after ready; none: right after the one before
    std::string node;              // param, drag, select (empty: none), lib param
    std::string key;               // param, drag, lib param
    std::string name;              // lib select (pipeline name), lib filter-add (filter kind)
    double value = 0;              // param, volume, lib param; drag: its first value
    double to = 0;                 // drag: its last value
    double seconds = 0;            // drag, noise learn, take
    std::string text;              // the line as written, without "at T"
};

// True for a line that holds no command (blank or a comment).
bool isRunnerCommentLine(std::string_view line);
// The command of a line; nullopt and a sentence in `why` for a line it cannot use.
std::optional<RunnerCommand> parseRunnerCommand(std::string_view line, std::string* why);
// The commands in words, for --help and the README.
const char* runnerCommandsHelp();

}  // namespace vl::app
