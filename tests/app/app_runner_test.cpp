// The session runner (stenvo-session) tried as a new user would: its command line, a
// library it refuses, and (with the helper's sessions) a short default session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/helper_endpoint.h"
#include "app/session_runner.h"
#include "model/filter_catalog.h"
#include "model/pipeline_library.h"
#include "tests/app/runner_process.h"
#include "tests/support/live_fault.h"

namespace {

using namespace vl;

struct RunResult {
    int exit = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tempPath(const std::string& name) {
    return "/tmp/vl_session_runner_" + std::to_string(::getpid()) + "_" + name;
}

RunResult runRunner(const std::string& args) {
    const std::string out = tempPath("out"), err = tempPath("err");
    const std::string command = std::string(VL_STENVO_SESSION_PATH) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    const int status = std::system(command.c_str());
    RunResult r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// A library with one input and one pipeline "Voice" (high pass at `cutoff` Hz).
PipelineLibrary library(double cutoff) {
    PipelineLibrary lib;
    lib.inputs = {{Uuid::random(), "usb-mic", "USB Mic"}};
    PipelineDocument d;
    d.id = Uuid::random();
    d.name = "Voice";
    d.inputIDs = {lib.inputs[0].id};
    FilterNode hp = FilterCatalogAdapter::makeNode(2);
    hp.parameters["frequencyHz"] = cutoff;
    d.filters = {hp};
    d.output = PipelineOutput{.id = Uuid::random(), .name = "Voice mic", .matchSource = true, .volume = 1.0};
    d.connectOrderedPath();
    lib.pipelines = {d};
    lib.selectedPipelineID = d.id;
    return lib;
}

std::string writeLibrary(const std::string& name, const std::string& text) {
    const std::string path = tempPath(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string encodedText(const PipelineLibrary& lib) {
    const auto bytes = lib.encoded();
    return std::string(bytes.begin(), bytes.end());
}

TEST(SessionRunner, RefusedLibrariesAndCommandLinesExit2WithTheirSentencesAndNoOutput) {
    const std::string garbage = writeLibrary("garbage.json", "{\"version\":99,\"inputs\":[]}");
    const std::string badFilter = writeLibrary("badfilter.json", encodedText(library(5)));
    const std::string good = writeLibrary("good.json", encodedText(library(120)));
    const struct {
        std::string args;
        std::string sentence;
    } cases[] = {
        {"--library " + garbage, ""},
        {"--library " + badFilter, "Cutoff must be between 20.0 and 10000.0"},
        {"--library " + good + " --pipeline Music", "The library has no pipeline named \"Music\"."},
        {"--library /nonexistent/library.json", "The library file /nonexistent/library.json could not be read."},
        {"--seconds 0", "--seconds needs a number of seconds above 0."},
        {"--channels 9", "--channels needs a channel count from 1 to 8."},
        {"--take -1", "--take needs a number of seconds from 0 to 60."},
        {"--retry 1.5", "--retry needs a number of new sessions from 0 to 1000."},
        {"--pipeline Voice", "--pipeline needs --library."},
        {"--frobnicate", "Unknown option --frobnicate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runRunner(c.args);
        EXPECT_EQ(r.exit, vl::helper::kRunnerRefusedExit);
        EXPECT_EQ(r.out, "");  // no session line: no helper was started
        EXPECT_FALSE(r.err.empty());
        if (!c.sentence.empty()) {
            EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
        }
    }
    for (const auto& p : {garbage, badFilter, good}) std::remove(p.c_str());
}

// What holds whatever the machine's speed: the live graph of a slow or loaded machine
// may miss its delivery deadline before or after ready (a fault line then takes the
// place of the ready line), but the session is measured and granted, levels are
// printed, and it ends with its final report and exit 0. Without a fault its take
// records, finishes and is read back; a fault leaves the take to the session's stop.
TEST(SessionRunner, ShortDefaultSessionPrintsReadyLevelsAndTheFinalReport) {
    const RunResult r = runRunner("--seconds 2");
    const std::optional<vltest::LiveFault> fault = vltest::runnerFault(r.out);
    // The helper ends the session (77) over a fault that comes in the few milliseconds
    // of the take's hand-off; that race is the helper's, not the runner's.
    if (r.exit == vl::helper::kExitLinkLost && fault &&
        r.out.find("The session ended before the take was answered.") != std::string::npos) {
        VL_END_ON_LIVE_FAULT(fault);
    }
    // A missed deadline is a path this test covers; any other fault fails it.
    VL_END_ON_LIVE_FAULT(fault, vltest::isMissedDeadline);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    for (const char* text : {"Session: default chain on Simulated Speech Input, 44100 Hz, 2 channels, speech-like",
                             "Measured: ", "; granted.", "| in ", " dBFS [", "| out ", "Stopping.",
                             "Final report:", "Shutdown confirmed", "Teardown: ", "Helper exit 0 (finished)."})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    const bool ready = r.out.find("Ready after ") != std::string::npos;
    EXPECT_TRUE(ready || fault) << r.out;
    if (ready && !fault) {
        for (const char* text : {"Take: recording 2.0 s of 2 channels into ", "Take recording.", "Take finished: ",
                                 "Read back: ", " of 2 channels at 48000 Hz; before the chain "})
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // Output not on a terminal: one status line per second, no cursor movement.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST(SessionRunner, SourcelessSessionRunsSilentOutput) {
    const RunResult r = runRunner("--absent --seconds 1");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    for (const char* text : {"no source (sourceless)", "Ready after ", "(silence, no source).",
                             "The microphone ran without a source.", "Helper exit 0 (finished)."})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// Sourceless sessions: their silent output has no real-time deadline to miss, so
// ready comes whatever the machine's speed.
TEST(SessionRunner, InterruptStopsTheSessionAndASecondOneKillsTheHelper) {
    {
        RunnerProcess runner({"--absent", "--seconds", "60"});
        ASSERT_TRUE(runner.waitFor("Ready after ")) << runner.output();
        runner.signal(SIGINT);
        EXPECT_EQ(runner.exitCode(), 0) << runner.output();
        EXPECT_NE(runner.output().find("Final report:"), std::string::npos) << runner.output();
    }
    {
        // A helper that cannot answer (stopped): the first interrupt's stop gets no
        // final, the second interrupt kills the helper and the runner ends with 128 + 9.
        RunnerProcess runner({"--absent", "--seconds", "60"});
        ASSERT_TRUE(runner.waitFor("Ready after ")) << runner.output();
        const std::size_t at = runner.output().find("helper pid ");
        ASSERT_NE(at, std::string::npos);
        const pid_t helper = static_cast<pid_t>(std::atoi(runner.output().c_str() + at + 11));
        ASSERT_GT(helper, 0);
        ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        runner.signal(SIGINT);
        ASSERT_TRUE(runner.waitFor("Stopping.")) << runner.output();
        runner.signal(SIGINT);
        EXPECT_EQ(runner.exitCode(), 128 + SIGKILL) << runner.output();
        EXPECT_NE(runner.output().find("Second interrupt: killing the helper."), std::string::npos) << runner.output();
        EXPECT_NE(runner.output().find("Helper killed by signal 9 (SIGKILL), code 137."), std::string::npos)
            << runner.output();
    }
}

// A helper held still while its take records misses its delivery deadline. The runner
// then leaves the take to the session's stop (the helper would end the session over a
// takeStop after a fault): the session still ends with its final report, the take read
// back (or found empty), and exit 0. A machine on which the stall brings no fault while the take
// records says nothing here.
TEST(SessionRunner, AFaultDuringTheTakeLeavesItToTheSessionStop) {
    RunnerProcess runner({"--seconds", "3", "--take", "3"});
    if (!runner.waitFor("Take recording.")) {
        VL_END_ON_LIVE_FAULT(vltest::runnerFault(runner.output()));
        FAIL() << "no take recorded and no fault\n" << runner.output();
    }
    const std::size_t at = runner.output().find("helper pid ");
    ASSERT_NE(at, std::string::npos);
    const pid_t helper = static_cast<pid_t>(std::atoi(runner.output().c_str() + at + 11));
    ASSERT_GT(helper, 0);
    constexpr auto kStall = std::chrono::milliseconds(400);  // far beyond the delivery deadline
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    std::this_thread::sleep_for(kStall);
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    const int exit = runner.exitCode();
    const std::string& out = runner.output();
    const std::size_t fault = out.find("Fault: ");
    ASSERT_FALSE(fault == std::string::npos || out.find("Take finished: ") < fault)
        << "a 400 ms stall brought no fault while the take recorded\n" << out;
    // The stall's own fault is what the test asked for; any other fails it.
    VL_END_ON_LIVE_FAULT(vltest::runnerFault(out), vltest::isStallFault);
    EXPECT_EQ(exit, 0) << out;
    for (const char* text : {"The take is left to the session's stop.", "Stopping.",
                             "The session's stop finished the take.", "Final report:", "Helper exit 0 (finished)."})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // A stall right at activation leaves the file without audio.
    EXPECT_TRUE(out.find("Read back: ") != std::string::npos ||
                out.find("The take file holds no frames.") != std::string::npos)
        << out;
}

TEST(SessionRunner, PlanFollowsTheLibraryPipelineAndItsInput) {
    const std::string path = writeLibrary("plan.json", encodedText(library(120)));
    vl::helper::SessionRunnerOptions o;
    o.libraryPath = path;
    o.rate = 48000;
    o.channels = 1;
    std::string why;
    const auto plan = vl::helper::planSession(o, &why);
    std::remove(path.c_str());
    ASSERT_TRUE(plan.has_value()) << why;
    EXPECT_EQ(plan->pipelineName, "Voice");
    EXPECT_EQ(plan->deviceUID, "usb-mic");
    EXPECT_EQ(plan->deviceName, "USB Mic");
    EXPECT_EQ(plan->identity.sourceUID, "usb-mic");
    EXPECT_EQ(plan->configuration.inputUID, "usb-mic");
    ASSERT_TRUE(plan->configuration.outputID.has_value());
    EXPECT_EQ(plan->identity.outputID, *plan->configuration.outputID);
    EXPECT_EQ(plan->inputs, "uid=usb-mic,name=USB Mic,rate=48000,streams=1i,signal=speech");
    EXPECT_EQ(plan->configurationDigest.size(), 32u);
}

TEST(SessionRunner, DefaultChainAndLevelText) {
    const auto chain = vl::helper::defaultRunnerChain();
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(chain[0].typeID, 2);
    EXPECT_EQ(chain[0].parameters.at("frequencyHz"), 100);
    EXPECT_EQ(chain[1].typeID, 9);
    EXPECT_EQ(chain[2].typeID, 8);
    EXPECT_EQ(chain[3].typeID, 5);
    EXPECT_EQ(chain[3].parameters.at("ceilingDB"), -1);
    for (const auto& n : chain) EXPECT_NO_THROW(FilterCatalogAdapter::validate(n));
    EXPECT_EQ(vl::helper::levelText(-30.0), " -30.0 dBFS [############------------]");
    EXPECT_EQ(vl::helper::levelText(std::nullopt), "  -inf dBFS [------------------------]");
    EXPECT_EQ(vl::helper::levelText(3.0), "   3.0 dBFS [########################]");
}

// As the app: a fault at the running stage other than a discontinuity says the source
// may be missing, and the stop then carries a source-loss body the helper accepts.
TEST(SessionRunner, AFaultThatSaysTheSourceMayBeMissingIsStoppedAsASourceLoss) {
    struct Case {
        std::int32_t code, stage;
        bool missing;
    };
    for (const Case& c : {Case{-70101, 8, true}, Case{-70013, 8, true}, Case{-70002, 8, false},
                          Case{-70113, 21, false}, Case{-70004, 12, false}, Case{-70101, 1, false}}) {
        HelperFailureBody fault;
        fault.code = c.code;
        fault.stage = c.stage;
        EXPECT_EQ(vl::helper::faultSaysSourceMayBeMissing(fault), c.missing) << c.code << " at stage " << c.stage;
    }
    HelperIdentity identity;
    identity.sourceObjectID = 41;
    identity.generation = 3;
    const HelperSourceLossStop body = vl::helper::sourceLossStopBody(identity);
    EXPECT_TRUE(body.isValid(identity));
    EXPECT_EQ(body.oldObjectID, 41u);
    EXPECT_FALSE(body.newObjectID);
    EXPECT_FALSE(body.identityConflict);
}

}  // namespace
