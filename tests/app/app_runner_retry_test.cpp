// The session runner's --retry: after a fault that offers Retry and a final report that
// confirms the shutdown, a new session starts with the chain, parameters and output
// volume as they stood, and the commands keep their times from the first ready.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/session_runner.h"
#include "tests/app/runner_process.h"
#include "tests/support/live_fault.h"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;

// The child of `parent` running `name`, from /proc; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 4, "%d", &ppid) != 1) continue;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name) found = pid;
    }
    ::closedir(proc);
    return found;
}

pid_t helperPID(const std::string& output, std::size_t from = 0) {
    const std::size_t at = output.find("helper pid ", from);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(output.c_str() + at + 11));
}

// A live graph may miss a deadline of its own in the seconds this test runs: a fault
// after `from` other than the one the test provoked ends the test by the live-fault rule.
std::optional<vltest::LiveFault> faultAfter(const std::string& output, std::size_t from) {
    return from == std::string::npos ? std::nullopt : vltest::runnerFault(output.substr(from));
}

// The simulated driver killed while the microphone delivers gives the delivery
// watchdog's -70113, whose sentence offers Retry: the new session carries the
// parameter and volume set before the fault, the driver of the new session reports
// that volume, the time without audio is printed, and a command that fell due while
// no session was ready runs once the new one is. The run lasts its seconds from the
// first ready: a command timed from the new ready instead would come after its end.
TEST(SessionRunnerRetry, AKilledDriverIsRetriedWithTheChainAndVolumeAsTheyStood) {
    // Killed 4 s after ready, the retry is ready about 5 s after the first ready (3 s
    // before the run's end, room for a slow machine); the command due then would come
    // about 9 s after it, past the end, if timed from the new ready.
    constexpr auto kKillAfter = std::chrono::seconds(4);
    RunnerProcess runner({"--seconds", "8", "--take", "0", "--retry", "1"}, /*withInput=*/true);
    if (!runner.waitFor("Ready after ")) {
        VL_END_ON_LIVE_FAULT(vltest::runnerFault(runner.output()));
        FAIL() << "the session was never ready\n" << runner.output();
    }
    const auto ready = Clock::now();
    ASSERT_TRUE(runner.send("param 1 frequencyHz 150"));
    ASSERT_TRUE(runner.send("volume 0.5"));
    if (!runner.waitFor("volume 0.5: accepted")) {
        VL_END_ON_LIVE_FAULT(vltest::runnerFault(runner.output()));
        FAIL() << runner.output();
    }
    VL_END_ON_LIVE_FAULT(vltest::runnerFault(runner.output()));
    const pid_t helper = helperPID(runner.output());
    ASSERT_GT(helper, 0) << runner.output();
    const pid_t driver = childNamed(helper, "vl_sim_driver");
    ASSERT_GT(driver, 0) << "no simulated driver under the helper " << helper;
    std::this_thread::sleep_until(ready + kKillAfter);
    // A session that faulted on its own meanwhile has no driver left to kill: its
    // fault comes first and ends the test by the live-fault rule.
    const bool killed = ::kill(driver, SIGKILL) == 0;
    ASSERT_TRUE(runner.waitFor("Retry 1 of 1 once the helper confirms the shutdown.")) << runner.output();
    VL_END_ON_LIVE_FAULT(vltest::runnerFault(runner.output()), [](const vltest::LiveFault& f) {
        return f.code == -70113 && f.stage == 21;
    });
    ASSERT_TRUE(killed);
    // Due a little after now: while the faulted session stops and the next one starts.
    const double dueAt = std::chrono::duration<double>(Clock::now() - ready).count() + 0.05;
    ASSERT_TRUE(runner.send("at " + std::to_string(dueAt) + " param 1 frequencyHz 170"));

    const bool back = runner.waitFor("Audio is back: ");
    const std::size_t retried = runner.output().find("Retry 1 of 1: ");
    if (!back) {
        VL_END_ON_LIVE_FAULT(faultAfter(runner.output(), retried));
        FAIL() << "no new session became ready\n" << runner.output();
    }
    const bool ran = runner.waitFor("param 1 frequencyHz 170: accepted");
    const std::size_t backAt = runner.output().find("Audio is back: ");
    if (!ran) {
        VL_END_ON_LIVE_FAULT(faultAfter(runner.output(), backAt));
    }
    ASSERT_TRUE(ran) << runner.output();
    runner.closeInput();
    const int exit = runner.exitCode();
    const std::string& out = runner.output();
    VL_END_ON_LIVE_FAULT(faultAfter(out, backAt));
    EXPECT_EQ(exit, 0) << out;

    // The new session's configuration, as sent: the applied parameter and volume.
    ASSERT_NE(retried, std::string::npos) << out;
    const std::string retryLine = out.substr(retried, out.find('\n', retried) - retried);
    EXPECT_NE(retryLine.find("chain 1 highPass (frequencyHz 150), 2 noiseGate ("), std::string::npos) << retryLine;
    EXPECT_NE(retryLine.find("4 peakCeiling (ceilingDB -1); output volume 0.5."), std::string::npos) << retryLine;
    // A new helper, whose driver starts at that volume.
    const pid_t second = helperPID(out, retried);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, helper);
    const std::size_t volume = out.find("Output volume reported by the driver: 0.5.", retried);
    EXPECT_LT(volume, backAt) << out;
    // The time without audio, from the fault event to the new ready.
    long long gapMS = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + backAt, "Audio is back: %lld ms without audio", &gapMS), 1) << out;
    EXPECT_GT(gapMS, 0);
    // The command due in the gap ran after the new ready, not before.
    EXPECT_GT(out.find("param 1 frequencyHz 170: "), backAt) << out;
    EXPECT_EQ(out.find("param 1 frequencyHz 170: not run"), std::string::npos) << out;
    // Both sessions ended with a confirmed shutdown.
    std::size_t finals = 0;
    for (std::size_t at = 0; (at = out.find("Shutdown confirmed", at)) != std::string::npos; ++at) ++finals;
    EXPECT_EQ(finals, 2u) << out;
}

// A fault that does not offer Retry, or a final report that does not confirm the
// shutdown, ends the run: no new session.
TEST(SessionRunnerRetry, OnlyARetryFaultWithAConfirmedShutdownIsRetried) {
    auto fault = [](std::int32_t code, std::int32_t stage) {
        HelperFailureBody f;
        f.code = code;
        f.stage = stage;
        return std::optional<HelperFailureBody>(f);
    };
    auto final = [](bool confirmed) {
        HelperFinalBody f;
        f.shutdownConfirmed = confirmed;
        return std::optional<HelperFinalBody>(f);
    };
    const struct {
        std::optional<HelperFailureBody> fault;
        std::optional<HelperFinalBody> final;
        bool retried;
    } cases[] = {
        {fault(-70001, 9), final(true), true},
        {fault(-70113, 21), final(true), true},
        {fault(-70001, 9), final(false), false},
        {fault(-70113, 21), std::nullopt, false},
        {fault(-70101, 8), final(true), false},   // the source is unavailable
        {fault(-70002, 8), final(true), false},   // a discontinuity
        {fault(-70013, 22), final(true), false},  // invalid samples: Retry after checking, not at once
        {std::nullopt, final(true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault->code : 0);
        const auto refusal = vl::helper::retryRefusal(c.fault, c.final);
        EXPECT_EQ(!refusal.has_value(), c.retried) << refusal.value_or("");
    }
}

}  // namespace
