// The runner's commands: what a line means or why it is refused, and (with the real
// helper) a command script that drags a parameter, sets one out of range, watches a
// node and carries a malformed line. A live graph that misses a delivery deadline on
// a loaded machine refuses live control, and such a run is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/runner_commands.h"
#include "app/runner_monitor.h"
#include "tests/support/live_fault.h"

namespace {

using vl::app::parseRunnerCommand;
using vl::app::RunnerCommandKind;

TEST(RunnerCommands, LinesAndTheirMeaning) {
    const struct {
        const char* line;
        RunnerCommandKind kind;
        std::optional<double> at;
        const char* node;
        const char* key;
        double value, to, seconds;
    } cases[] = {
        {"param compressor thresholdDB -30", RunnerCommandKind::param, {}, "compressor", "thresholdDB", -30, 0, 0},
        {"at 1.5 drag 3 thresholdDB -18 -50 2", RunnerCommandKind::drag, 1.5, "3", "thresholdDB", -18, -50, 2},
        {"  volume 0.25 ", RunnerCommandKind::volume, {}, "", "", 0.25, 0, 0},
        {"select none", RunnerCommandKind::select, {}, "", "", 0, 0, 0},
        {"at 0 select gain", RunnerCommandKind::select, 0.0, "gain", "", 0, 0, 0},
        {"noise learn 3", RunnerCommandKind::noiseLearn, {}, "", "", 0, 0, 3},
        {"noise status", RunnerCommandKind::noiseStatus, {}, "", "", 0, 0, 0},
        {"take 2", RunnerCommandKind::take, {}, "", "", 0, 0, 2},
        {"stop", RunnerCommandKind::stop, {}, "", "", 0, 0, 0},
        {"lib param 1 frequencyHz 150", RunnerCommandKind::libParam, {}, "1", "frequencyHz", 150, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string why;
        const auto parsed = parseRunnerCommand(c.line, &why);
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->at, c.at);
        EXPECT_EQ(parsed->node, c.node);
        EXPECT_EQ(parsed->key, c.key);
        EXPECT_EQ(parsed->value, c.value);
        EXPECT_EQ(parsed->to, c.to);
        EXPECT_EQ(parsed->seconds, c.seconds);
    }
    std::string why;
    const auto named = parseRunnerCommand("lib select Voice two", &why);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "Voice two");
    EXPECT_TRUE(vl::app::isRunnerCommentLine("  # a comment"));
    EXPECT_TRUE(vl::app::isRunnerCommentLine(" \t"));
}

TEST(RunnerCommands, MalformedLinesAreRefusedWithTheirReason) {
    const struct {
        const char* line;
        const char* sentence;
    } cases[] = {
        {"frobnicate", "Unknown command \"frobnicate\"."},
        {"param compressor thresholdDB", "param needs NODE KEY VALUE."},
        {"param compressor thresholdDB loud", "The value must be a number, not \"loud\"."},
        {"param compressor thresholdDB nan", "The value must be a number, not \"nan\"."},
        {"drag compressor thresholdDB 0 -10 0", "A drag lasts more than 0 and at most 60 seconds."},
        {"volume 1.5", "The volume must be from 0 to 1."},
        {"at -1 stop", "\"at\" needs a time in seconds from 0 and a command after it."},
        {"at 2", "\"at\" needs a time in seconds from 0 and a command after it."},
        {"noise forget", "noise is \"noise learn SECONDS\" or \"noise status\"."},
        {"take 0", "A take lasts more than 0 and at most 60 seconds."},
        {"stop now", "stop takes nothing after it."},
        {"lib frobnicate", "lib is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string why;
        EXPECT_FALSE(parseRunnerCommand(c.line, &why));
        EXPECT_NE(why.find(c.sentence), std::string::npos) << why;
    }
}

TEST(RunnerMonitor, SpectrumBarsScaleFromTheFloorToFullScale) {
    // 64 bins in 32 bars: each bar is the higher of its two bins.
    std::vector<float> bins(64, -130.0f);
    bins[0] = 0.0f;
    bins[3] = -60.0f;
    bins[62] = -119.0f;
    const std::string bars = vl::app::spectrumBars(bins);
    EXPECT_EQ(bars.rfind("\u2588\u2585 ", 0), 0u) << bars;  // full, half way, below the floor
    EXPECT_EQ(bars.substr(bars.size() - 3), "\u2581") << bars;
    EXPECT_EQ(vl::app::spectrumBars({}), "");
}

struct RunResult {
    int exit = -1;
    std::string out;
};

std::string tempPath(const std::string& name) {
    return "/tmp/vl_app_commands_" + std::to_string(::getpid()) + "_" + name;
}

RunResult runScript(const std::string& script, const std::string& args) {
    const std::string commands = tempPath("commands"), out = tempPath("out");
    std::ofstream(commands) << script;
    const std::string command = std::string(VL_STENVO_SESSION_PATH) + " --commands " + commands + " " + args + " >" +
                                out + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    RunResult r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    r.out = s.str();
    std::remove(commands.c_str());
    std::remove(out.c_str());
    return r;
}

// The input and output levels of the status lines in text[from, to) that show levels.
std::vector<std::pair<double, double>> levels(const std::string& text, std::size_t from, std::size_t to) {
    std::vector<std::pair<double, double>> out;
    const std::regex status(R"(\| in +(-?[0-9.]+) dBFS[^|]*\| out +(-?[0-9.]+) dBFS)");
    const std::string part = text.substr(from, to - from);
    for (std::sregex_iterator i(part.begin(), part.end(), status), end; i != end; ++i)
        out.emplace_back(std::stod((*i)[1]), std::stod((*i)[2]));
    return out;
}

// The script is short, so that a loaded machine's live graph more often lasts it.
TEST(RunnerCommandsProcess, ADragIsCoalescedAndMovesTheOutputLevelARefusalIsToldAndASelectionShowsItsSpectrum) {
    const RunResult r = runScript(
        "at 2.5 drag compressor thresholdDB 0 -50 0.5\n"
        "param compressor thresholdDB 5\n"
        "param compressor thresholdDB\n"
        "select compressor\n"
        "at 4.6 stop\n",
        "--signal sine --seconds 15");
    VL_END_ON_LIVE_FAULT(vltest::runnerFault(r.out)) << "\n" << r.out;
    EXPECT_EQ(r.exit, 0) << r.out;
    // The malformed line is refused as the file is read, and nothing runs for it.
    EXPECT_NE(r.out.find(":3): param needs NODE KEY VALUE. Nothing was changed."), std::string::npos) << r.out;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex(R"(drag compressor thresholdDB 0 -50 0.5: ([0-9]+) steps offered, ([0-9]+) requests sent; last value applied -50\.)")))
        << r.out;
    const int offered = std::stoi(m[1]), sent = std::stoi(m[2]);
    EXPECT_EQ(offered, 30);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, offered);
    EXPECT_NE(r.out.find("param compressor thresholdDB 5: rejected: the engine refused it"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("select compressor: accepted; its spectrum follows once a second."), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Spectrum \\|[^|]*(\u2581|\u2582|\u2583|\u2584|\u2585|\u2586|\u2587|\u2588)[^|]*\\| 3 s peak -?[0-9]+\\.[0-9] dBFS")))
        << r.out;

    // At the compressor's default threshold (-18 dBFS) the sine loses a few dB; at -50
    // it loses far more: the first status line with levels (printed at most 2 s after
    // ready, before the drag) against the last before the stop.
    const std::size_t ready = r.out.find("Ready after "), stop = r.out.find("stop: stopping the session.");
    ASSERT_NE(ready, std::string::npos) << r.out;
    ASSERT_NE(stop, std::string::npos) << r.out;
    const auto shown = levels(r.out, ready, stop);
    ASSERT_GE(shown.size(), 2u) << r.out;
    const double reductionBefore = shown.front().first - shown.front().second;
    const double reductionAfter = shown.back().first - shown.back().second;
    EXPECT_GT(reductionAfter, reductionBefore + 15) << r.out;
}

}  // namespace
