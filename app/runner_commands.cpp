/*
 * Turns one line of text into a RunnerCommand, or into a sentence saying why it cannot be used.
 * The line is split at whitespace, an optional "at T" is taken off the front, and the first word
 * left picks a branch that checks the word count before it reads its arguments. Numbers go through
 * one strict reader and are then held to the limits below. Node references, parameter keys and
 * filter kinds pass through unchecked, since no chain is known here. Nothing is kept between
 * calls.
 */
#include "app/runner_commands.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace vl::app {

namespace {

// A day in seconds: "at 86400 stop" parses, "at 86401 stop" is refused. The three limits after it
// are also spelled out in the refusal sentences further down, so a changed number must be changed
// there too.
constexpr double kMaximumAt = 24 * 3600;
constexpr double kMaximumDragSeconds = 60;
constexpr double kMaximumNoiseSeconds = 30;
constexpr double kMaximumTakeSeconds = 60;

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The whole text must be a number: "3x" stops early and fails, and "+3" fails because from_chars
// takes no leading plus. "inf" and "nan" do parse, which is why isfinite is asked as well. A false
// return can still leave a value in *out.
bool readNumber(const std::string& text, double* out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end && std::isfinite(*out);
}

}  // namespace

bool isRunnerCommentLine(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos || line[first] == '#';
}

const char* runnerCommandsHelp() {
    return "Commands (one a line, from standard input or --commands FILE; \"at T\" in front runs it\n"
           "T seconds after ready, else right after the command before):\n"
           "  param NODE KEY VALUE            set a filter parameter\n"
           "  drag NODE KEY FROM TO SECONDS   move a parameter in steps, as a pointer would\n"
           "  volume X                        the output volume, 0 to 1\n"
           "  select NODE | select none       watch a node: a spectrum line and its 3 s peak each second\n"
           "  noise learn SECONDS             learn the noise of the first denoiser\n"
           "  noise status                    the first denoiser's learning state\n"
           "  take SECONDS                    record a paired take and read it back\n"
           "  stop                            end the session\n"
           "  lib select NAME                 (with --library) select a pipeline to edit\n"
           "  lib filter-add KIND             add a filter to the selected pipeline\n"
           "  lib param NODE KEY VALUE        set a parameter in the selected pipeline\n"
           "  lib save                        write the library back to its file\n"
           "NODE: a position in the chain (1, 2, ...), a filter kind (compressor, gain, ...) or a node id.\n";
}

// `why` must not be null; it is written on a refusal and left alone on success. Comment lines need
// isRunnerCommentLine first, as "# note" would come back from here as an unknown command "#".
std::optional<RunnerCommand> parseRunnerCommand(std::string_view line, std::string* why) {
    auto fail = [&](const std::string& sentence) -> std::optional<RunnerCommand> {
        *why = sentence;
        return std::nullopt;
    };
    std::vector<std::string> w = words(line);
    if (w.empty()) return fail("An empty line is no command.");
    RunnerCommand c;
    if (w[0] == "at") {
        double at = 0;
        // At least three words, so that one remains as w[0] once "at T" is erased. The size is
        // tested first because w[1] may not exist.
        if (w.size() < 3 || !readNumber(w[1], &at) || at < 0 || at > kMaximumAt)
            return fail("\"at\" needs a time in seconds from 0 and a command after it.");
        c.at = at;
        w.erase(w.begin(), w.begin() + 2);
    }
    // Joined from the split words, so runs of blanks shrink to one: "at 2  volume   0.5" gives
    // "volume 0.5".
    for (std::size_t i = 0; i < w.size(); ++i) c.text += (i ? " " : "") + w[i];
    const std::string& verb = w[0];
    const std::size_t n = w.size();
    // Reads w[i] without a bounds test, so a branch must check n before it calls this.
    auto number = [&](std::size_t i, double* out, const char* what) {
        if (!readNumber(w[i], out)) {
            *why = std::string(what) + " must be a number, not \"" + w[i] + "\".";
            return false;
        }
        return true;
    };
    if (verb == "param") {
        if (n != 4) return fail("param needs NODE KEY VALUE.");
        c.kind = RunnerCommandKind::param;
        c.node = w[1];
        c.key = w[2];
        if (!number(3, &c.value, "The value")) return std::nullopt;
    } else if (verb == "drag") {
        if (n != 6) return fail("drag needs NODE KEY FROM TO SECONDS.");
        c.kind = RunnerCommandKind::drag;
        c.node = w[1];
        c.key = w[2];
        // The || stops at the first bad number, so the sentence names the leftmost one.
        if (!number(3, &c.value, "FROM") || !number(4, &c.to, "TO") || !number(5, &c.seconds, "SECONDS"))
            return std::nullopt;
        if (c.seconds <= 0 || c.seconds > kMaximumDragSeconds) return fail("A drag lasts more than 0 and at most 60 seconds.");
    } else if (verb == "volume") {
        if (n != 2) return fail("volume needs a value from 0 to 1.");
        c.kind = RunnerCommandKind::volume;
        if (!number(1, &c.value, "The volume")) return std::nullopt;
        if (c.value < 0 || c.value > 1) return fail("The volume must be from 0 to 1.");
    } else if (verb == "select") {
        if (n != 2) return fail("select needs a node or \"none\".");
        c.kind = RunnerCommandKind::select;
        // An empty node stands for watching nothing, which makes "none" unusable as a node
        // reference here.
        c.node = w[1] == "none" ? std::string() : w[1];
    } else if (verb == "noise") {
        if (n == 3 && w[1] == "learn") {
            c.kind = RunnerCommandKind::noiseLearn;
            if (!number(2, &c.seconds, "SECONDS")) return std::nullopt;
            if (c.seconds <= 0 || c.seconds > kMaximumNoiseSeconds)
                return fail("Noise learning lasts more than 0 and at most 30 seconds.");
        } else if (n == 2 && w[1] == "status") {
            c.kind = RunnerCommandKind::noiseStatus;
        } else {
            return fail("noise is \"noise learn SECONDS\" or \"noise status\".");
        }
    } else if (verb == "take") {
        if (n != 2) return fail("take needs its length in seconds.");
        c.kind = RunnerCommandKind::take;
        if (!number(1, &c.seconds, "SECONDS")) return std::nullopt;
        if (c.seconds <= 0 || c.seconds > kMaximumTakeSeconds) return fail("A take lasts more than 0 and at most 60 seconds.");
    } else if (verb == "stop") {
        if (n != 1) return fail("stop takes nothing after it.");
        c.kind = RunnerCommandKind::stop;
    } else if (verb == "lib") {
        // From three words up, the name is the remaining words with single spaces between them:
        // "lib select My  Mic" selects "My Mic", so a name holding a double space cannot be typed.
        if (n >= 3 && w[1] == "select") {
            c.kind = RunnerCommandKind::libSelect;
            // A pipeline's name may hold spaces: the rest of the line.
            for (std::size_t i = 2; i < n; ++i) c.name += (i > 2 ? " " : "") + w[i];
        } else if (n == 3 && w[1] == "filter-add") {
            c.kind = RunnerCommandKind::libFilterAdd;
            c.name = w[2];
        } else if (n == 5 && w[1] == "param") {
            c.kind = RunnerCommandKind::libParam;
            c.node = w[2];
            c.key = w[3];
            if (!number(4, &c.value, "The value")) return std::nullopt;
        } else if (n == 2 && w[1] == "save") {
            c.kind = RunnerCommandKind::libSave;
        } else {
            return fail("lib is \"lib select NAME\", \"lib filter-add KIND\", \"lib param NODE KEY VALUE\" or \"lib save\".");
        }
    } else {
        return fail("Unknown command \"" + verb + "\".");
    }
    return c;
}

}  // namespace vl::app
