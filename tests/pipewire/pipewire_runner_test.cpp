// The session runner with PipeWire, as a user tries it: the input list, the choice of
// an input (an ambiguous name refused with its candidates), the simulated input's
// options refused, and a PipeWire that cannot be reached said at once, with no helper.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/private_pipewire.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_source.h"

namespace {

using namespace vltest;

// Runs the session runner as a separate program through the shell and judges it by exit code,
// printed text and elapsed time. Each test passes an argument string to runRunner, which sends
// both output streams to temporary files and returns their contents in a RunResult. Where a test
// looks for "helper pid" on standard output, its absence stands for no helper having started. Only
// the last test brings up a PipeWire of its own; the others must be turned away without one.
struct RunResult {
    int exit = -1;
    std::string out, err;
    double seconds = 0;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both strings go into a shell command unquoted, so callers quote values with spaces themselves,
// and the environment part may be a whole prefix such as "env -u NAME X=y". The call blocks until
// the runner exits.
RunResult runRunner(const std::string& args, const std::string& environment = "") {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    // Standard input comes from /dev/null so the runner can neither wait for typing nor consume
    // the test's own input.
    const std::string command =
        environment + " " + VL_STENVO_SESSION_PATH + " " + args + " >" + out + " 2>" + err + " </dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    RunResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // std::system returns a wait status, not an exit code: an exit with 2 has to be unpacked to
    // give 2. If the shell was ended by a signal or could not be started, the result is -1, which
    // matches no expected code.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The files must be read before returning, because they live in the TempDir local to this
    // call.
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

constexpr int kRefused = 2, kFailed = 1;

TEST(PipeWireRunner, CommandLinesMixingTheSystemsAreRefusedBeforeAnythingStarts) {
    struct Case {
        const char* args;
        const char* says;
    };
    // Three kinds of refusal: simulated-input options given with PipeWire, device options given
    // without it, and an unknown system or a missing value.
    const Case cases[] = {
        {"--audio pipewire --rate 48000", "--rate is for the simulated input"},
        {"--audio pipewire --channels 1", "--channels is for the simulated input"},
        {"--audio pipewire --signal sine", "--signal is for the simulated input"},
        {"--device mic", "--list-devices and --device need --audio pipewire"},
        {"--list-devices", "--list-devices and --device need --audio pipewire"},
        {"--audio alsa", "--audio is sim or pipewire"},
        {"--audio pipewire --device", "--device needs a device name or UID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runRunner(c.args);
        EXPECT_EQ(r.exit, kRefused);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("helper pid"), std::string::npos) << r.out;
    }
}

TEST(PipeWireRunner, APipeWireThatCannotBeReachedIsSaidWithinTwoSecondsAndNoHelperStarts) {
    TempDir empty;
    for (const char* args : {"--audio pipewire --list-devices", "--audio pipewire --seconds 1"}) {
        SCOPED_TRACE(args);
        // Dropping PIPEWIRE_REMOTE and pointing at an empty directory hides any PipeWire the
        // machine is already running, so the connection has to fail.
        const RunResult r = runRunner(args, "env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR=" + empty.path());
        EXPECT_EQ(r.exit, kFailed);
        EXPECT_NE(r.err.find("PipeWire cannot be reached"), std::string::npos) << r.err;
        // The measured time includes starting the shell and the runner, not just the connection
        // attempt.
        EXPECT_LT(r.seconds, 2.0);
        EXPECT_EQ(r.out.find("helper pid"), std::string::npos) << r.out;
    }
}

TEST(PipeWireRunner, ListsTheInputsAndRefusesAnAmbiguousNameWithItsCandidates) {
    std::unique_ptr<PrivatePipeWire> pw;
    VL_START_PRIVATE_PIPEWIRE(pw);
    ToneSource mono({.name = "vl-runner-mono", .description = "Desk Mic", .channels = 1});
    // The twins share a description but not a node name, which makes "Twin Mic" ambiguous while
    // each UID stays unique.
    ToneSource twinA({.name = "vl-runner-twin-a", .description = "Twin Mic"});
    ToneSource twinB({.name = "vl-runner-twin-b", .description = "Twin Mic"});
    ASSERT_TRUE(mono.ok() && twinA.ok() && twinB.ok()) << mono.error() << twinA.error() << twinB.error();
    ASSERT_EQ(pw->runTool("pw-metadata", {"-n", "default", "0", "default.configured.audio.source",
                                          "{\"name\":\"vl-runner-mono\"}", "Spa:String:JSON"})
                  .first,
              0);

    RunResult r;
    // The session manager takes the configured default on its own time.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Every attempt is a full run of the runner. With 100 ms pauses, 50 attempts wait at least
        // 5 s before the checks below report the last output.
        r = runRunner("--audio pipewire --list-devices");
        if (r.out.find("* Desk Mic") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.exit, 0) << r.err;
    // The asterisk marks the default input and two spaces mark the others. Ending on the newline
    // also pins the singular, since "1 channels" would not match.
    EXPECT_NE(r.out.find("* Desk Mic (vl-runner-mono): 48000 Hz, 1 channel\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Twin Mic (vl-runner-twin-a): 48000 Hz, 2 channels\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Twin Mic (vl-runner-twin-b): 48000 Hz, 2 channels\n"), std::string::npos) << r.out;

    r = runRunner("--audio pipewire --device 'Twin Mic' --seconds 1");
    EXPECT_EQ(r.exit, kRefused);
    EXPECT_NE(r.err.find("More than one PipeWire input is named \"Twin Mic\""), std::string::npos) << r.err;
    // The newline and indent in the pattern require each candidate on a line of its own, listed by
    // the UID that tells the twins apart.
    EXPECT_NE(r.err.find("\n  vl-runner-twin-a"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  vl-runner-twin-b"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("helper pid"), std::string::npos) << r.out;

    // An unknown name is a refused choice (2), not a failure (1), because PipeWire itself was
    // reachable.
    r = runRunner("--audio pipewire --device 'No Such Mic' --seconds 1");
    EXPECT_EQ(r.exit, kRefused);
    EXPECT_NE(r.err.find("No PipeWire input is named or has the UID \"No Such Mic\""), std::string::npos) << r.err;
}

}  // namespace
