// The simulated audio system as the helper executable meets it: the scenario setting,
// the scripting channel, the driver launched on the first lookup (absent, with
// behaviour keys, inheriting nothing of the helper), the permission and the
// speech-like signal.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "app/app_session.h"
#include "helper_test_support.h"
#include "platform/sim/sim_scenario.h"
#include "platform/sim/sim_speech.h"

namespace {

using namespace std::chrono_literals;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;
namespace plat = vl::platform;

// Talks to the helper over its scripting channel without starting a session: spawn() launches it
// with a scenario and optional inputs, answer() exchanges one command for one line, and field()
// picks a number out of that line. The state lives in the helper process, so the order of commands
// within a test counts; above all, driver commands are refused until a lookup has launched the
// driver. The parser for scenario texts and the speech signal are called directly, with no
// process. spawn() records a failure but still returns the null pointer, so callers assert the
// result before using it.
std::unique_ptr<AppSession> spawn(std::string scenario, std::string inputs = {}) {
    AppSessionOptions o;
    o.executable = VL_STENVO_HELPER_PATH;
    o.scenario = std::move(scenario);
    o.inputs = std::move(inputs);
    o.identity = helpertest::identity();
    std::string why;
    auto app = AppSession::spawn(o, &why);
    EXPECT_TRUE(app) << why;
    return app;
}

std::string answer(AppSession& app, const std::string& command) { return app.script(command).value_or("<none>"); }

// The value of key=N in an answer line.
long long field(const std::string& line, const std::string& key) {
    // Searching with the blank and the equals sign matches whole keys. In "ok plugin=7 pid=4321"
    // the key "pid" is found at its blank, and its length plus 2 leads to 4321. A missing key
    // gives -1, which real values here do not use.
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + key.size() + 2);
}

// Lists the open descriptors of another process. If its directory cannot be opened the set is
// empty, which the caller's expected size then rejects.
std::set<int> descriptorsOf(pid_t pid) {
    std::set<int> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    return fds;
}

TEST(SessionScenario, ScenarioTextIsReadStrictly) {
    auto s = plat::simScenarioFromText("microphone=denied;driver.refuse=1852797029;driver.reportUID=abc;script=199");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->microphone, plat::MicrophoneAuthorizationStatus::denied);
    EXPECT_FALSE(s->driverAbsent);
    // The part behind "driver." becomes a key of the driver's own settings: "driver.refuse=..." is
    // read back as "refuse".
    EXPECT_EQ(s->driverBehaviour.number("refuse"), 1852797029);
    EXPECT_EQ(s->driverBehaviour.string("reportUID"), "abc");
    EXPECT_EQ(s->scriptFD, 199);
    // An empty text is a valid scenario and means the defaults, among them an authorized
    // microphone.
    ASSERT_TRUE(plat::simScenarioFromText(""));
    EXPECT_EQ(plat::simScenarioFromText("")->microphone, plat::MicrophoneAuthorizationStatus::authorized);
    EXPECT_TRUE(plat::simScenarioFromText("driver=absent")->driverAbsent);
    // Unknown values, an unknown key, an entry without "=" and an empty driver key are all
    // refused, as is a script descriptor of 2, although it is a number.
    for (const char* bad : {"microphone=maybe", "driver=gone", "script=2", "script=x", "volume=1", "nokey", "driver.=1"})
        EXPECT_FALSE(plat::simScenarioFromText(bad)) << bad;
}

TEST(SessionScenario, UnreadableScenarioEndsTheHelperWithASentence) {
    AppSessionOptions o;
    o.executable = VL_STENVO_HELPER_PATH;
    o.scenario = "microphone=maybe";
    o.scriptChannel = false;
    o.quietOutput = true;
    auto app = AppSession::spawn(o);
    ASSERT_TRUE(app);
    // No start and no stop is sent: the helper has to end by itself over its scenario, with the
    // exit code reserved for that.
    auto status = app->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vl::helper::helperExitCode(*status), plat::kSimScenarioUnreadableExit);
}

TEST(SessionScenario, ScriptingChannelChangesDevicesWhileTheHelperRuns) {
    auto app = spawn("", "uid=mic,rate=48000,streams=2i");
    ASSERT_TRUE(app);
    EXPECT_EQ(answer(*app, "authorization"), "ok 3");
    // Only the beginning is compared where the answer goes on with a value, here the new device's
    // ID. The device added here is the one removed at the end of this sequence.
    EXPECT_EQ(answer(*app, "add uid=mic2,rate=44100,streams=1i,signal=speech").rfind("ok ", 0), 0u);
    EXPECT_EQ(answer(*app, "rate mic 96000"), "ok");
    EXPECT_EQ(answer(*app, "stall mic 1"), "ok");
    EXPECT_EQ(answer(*app, "stall mic 0"), "ok");
    EXPECT_EQ(answer(*app, "vanish mic2"), "ok");
    // Compared by their beginnings, as the sentences may go on. The two "not been launched" rows
    // hold because nothing in this test has looked the driver up; a lookup added above them would
    // change their answers.
    const struct {
        const char* command;
        const char* answerStart;
    } refusals[] = {
        {"vanish nosuch", "error no device nosuch"},
        {"rate mic fast", "error unreadable rate"},
        {"stall mic 2", "error stall takes"},
        {"add uid=x,streams=0i", "error unreadable device"},
        {"counters", "error the driver has not been launched"},
        {"volume out 0.5", "error the driver has not been launched"},
        {"frobnicate", "error unknown command"},
    };
    for (const auto& r : refusals) EXPECT_EQ(answer(*app, r.command).rfind(r.answerStart, 0), 0u) << r.command;
}

TEST(SessionScenario, PermissionComesFromTheScenario) {
    auto denied = spawn("microphone=denied");
    // Two helpers run side by side, each with its own scenario, so the permission cannot be shared
    // between them.
    auto restricted = spawn("microphone=restricted");
    ASSERT_TRUE(denied && restricted);
    EXPECT_EQ(answer(*denied, "authorization"), "ok 2");
    EXPECT_EQ(answer(*restricted, "authorization"), "ok 1");
}

TEST(SessionScenario, AbsentDriverIsNotFound) {
    auto app = spawn("driver=absent");
    ASSERT_TRUE(app);
    // The lookup itself succeeds and reports zeros. It leaves no launched driver behind, as the
    // next answer shows.
    EXPECT_EQ(answer(*app, "lookup"), "ok plugin=0 pid=0");
    EXPECT_EQ(answer(*app, "counters"), "error the driver has not been launched");
}

TEST(SessionScenario, DriverStartsAtTheFirstLookupWithItsBehaviourAndOnlyItsOwnDescriptor) {
    auto app = spawn("driver.refuse=1852797029");
    ASSERT_TRUE(app);
    // Asked before the lookup, to show that starting the helper does not yet start the driver.
    EXPECT_EQ(answer(*app, "counters"), "error the driver has not been launched");
    const std::string first = answer(*app, "lookup");
    ASSERT_EQ(first.rfind("ok plugin=", 0), 0u) << first;
    const long long plugin = field(first, "plugin"), pid = field(first, "pid");
    EXPECT_GT(plugin, 0);
    ASSERT_GT(pid, 0);
    // The whole line is compared, so a second launch would show in a new pid.
    EXPECT_EQ(answer(*app, "lookup"), first);  // launched once

    // Standard input, output and error, and the driver's own socket: nothing of the
    // helper's (control socket 198, inherited pipe 197, scripting channel 199).
    const std::set<int> fds = descriptorsOf(static_cast<pid_t>(pid));
    EXPECT_EQ(fds.size(), 4u);
    for (int fd : {197, 198, vl::helper::kScriptChannelFD}) EXPECT_EQ(fds.count(fd), 0u) << fd;
    for (int fd : fds) {
        // With 0, 1 and 2 open, a set of four leaves one descriptor, and that one has to be a
        // socket.
        if (fd <= 2) continue;
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        // readlink() adds no terminator; the zeroed buffer and the byte held back supply it.
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << target;
    }

    const std::string counters = answer(*app, "counters");
    EXPECT_EQ(counters.rfind("ok ", 0), 0u) << counters;
    // A looked-up driver is running but has not been configured yet.
    EXPECT_EQ(field(counters, "configures"), 0);
    EXPECT_EQ(answer(*app, "behaviour readerMode=2"), "ok");
    // The driver keeps audio only when asked, and says so to a script that forgot.
    EXPECT_NE(answer(*app, "received 0").find("keeps no audio"), std::string::npos);
    EXPECT_EQ(answer(*app, "behaviour keepAudio=20000001").rfind("error ", 0), 0u);
    EXPECT_EQ(answer(*app, "behaviour keepAudio=48000"), "ok");
    // Keeping is now on and nothing has been delivered, so the answer is zeros instead of the
    // refusal above.
    EXPECT_EQ(answer(*app, "received 0"), "ok frames=0 rms=0 peak=0");
}

TEST(SessionScenario, SpeechSignalHasSyllablesPausesAndANoiseFloor) {
    constexpr double kRate = 44100;
    const std::vector<float> a = plat::simSpeechSignal(kRate, 2);
    EXPECT_EQ(a, plat::simSpeechSignal(kRate, 2));  // deterministic
    // The samples are interleaved: frames times two channels.
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kRate * plat::kSimSpeechLoopSeconds) * 2);
    // Level per 10 ms block of channel 0.
    const std::size_t block = static_cast<std::size_t>(kRate / 100);
    std::vector<double> rms;
    // Counts in frames, hence half the sample count. A block is 441 frames at this rate, and a
    // last part shorter than that is left out.
    for (std::size_t at = 0; at + block <= a.size() / 2; at += block) {
        double sum = 0;
        // Sample 2n is channel 0 of frame n.
        for (std::size_t n = at; n < at + block; ++n) sum += static_cast<double>(a[2 * n]) * a[2 * n];
        rms.push_back(std::sqrt(sum / block));
    }
    float peak = 0;
    for (float x : a) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, plat::kSimSpeechPeak, 0.01);
    // Bursts: rises above -30 dBFS after a block below -50 dBFS.
    int bursts = 0;
    // Two thresholds keep one burst from counting twice: after passing 0.03 the level has to fall
    // below 0.003 before another can count. A dip to 0.01 in between changes nothing. Starting as
    // quiet lets a signal that opens loudly count its first burst.
    bool quiet = true;
    for (double r : rms) {
        if (quiet && r > 0.03) {
            ++bursts;
            quiet = false;
        } else if (r < 0.003) {
            quiet = true;
        }
    }
    EXPECT_GE(bursts, 10);  // about four a second over the phrase
    EXPECT_LE(bursts, 14);
    // The pause at the end holds only the noise floor, which is never silence.
    for (std::size_t i = rms.size() - 60; i < rms.size(); ++i) {
        EXPECT_LT(rms[i], 0.002);
        EXPECT_GT(rms[i], 0.0002);
    }
    // The channels share the voice but not the noise.
    EXPECT_NE(a[2 * (a.size() / 2 - 1)], a[2 * (a.size() / 2 - 1) + 1]);
}

}  // namespace
