// The app side of a session against the real helper executable: spawning with a
// scenario, exchanging frames, exit codes in words.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "app/app_session.h"
#include "helper/helper_engine_process.h"
#include "helper/helper_entry.h"
#include "helper_test_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;

// The helper's path comes from the VL_STENVO_HELPER_PATH macro and the identity from helpertest,
// so a test changes just the field it is about, as the missing-program test does with executable.
AppSessionOptions options(std::string scenario = {}, std::string inputs = {}) {
    AppSessionOptions o;
    o.executable = VL_STENVO_HELPER_PATH;
    o.scenario = std::move(scenario);
    o.inputs = std::move(inputs);
    o.identity = helpertest::identity();
    return o;
}

TEST(SessionApp, SpawnsTheHelperAndExchangesFrames) {
    std::string why;
    auto app = AppSession::spawn(options(), &why);
    ASSERT_TRUE(app) << why;
    // The returned request number is kept because the final must carry the same one; zero counts
    // as a failed send.
    const std::uint64_t stop = app->send(HelperOperation::stop);
    ASSERT_NE(stop, 0u);
    auto final = app->next(10s);
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->operation, HelperOperation::final);
    EXPECT_EQ(final->requestID, stop);
    EXPECT_EQ(final->identity, app->identity());
    // Acknowledge before waiting: the exit code expected below is the one for an acknowledged
    // final.
    ASSERT_NE(app->send(HelperOperation::finalAck), 0u);
    auto status = app->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vl::helper::helperExitCode(*status), vl::helper::kExitFinalAcknowledged);
    EXPECT_EQ(vl::helper::describeHelperExit(*status), "exit 0 (finished)");
}

TEST(SessionApp, ExitsAreNamedAndKillsCountAs128PlusTheSignal) {
    auto app = AppSession::spawn(options());
    ASSERT_TRUE(app);
    app->signal(SIGKILL);
    auto status = app->wait(10s);
    ASSERT_TRUE(status.has_value());
    // The wait status holds a signal here, not an exit code, so SIGKILL (9) maps to 128 + 9 = 137.
    EXPECT_EQ(vl::helper::helperExitCode(*status), 128 + SIGKILL);
    EXPECT_EQ(vl::helper::describeHelperExit(*status), "killed by signal 9 (SIGKILL), code 137");
    // Names are looked up from the bare code, so these two need no helper that really exits that
    // way.
    EXPECT_EQ(vl::helper::helperExitName(77), "control link closed");
    EXPECT_EQ(vl::helper::helperExitName(76), "stop watchdog");
}

TEST(SessionApp, AMissingProgramIsASentenceAndNoProcess) {
    auto o = options();
    o.executable = "/nonexistent/stenvo-helper";
    std::string why;
    EXPECT_FALSE(AppSession::spawn(o, &why));
    // Only the path is matched, which leaves the rest of the sentence free to change.
    EXPECT_NE(why.find("/nonexistent/stenvo-helper"), std::string::npos);
}

}  // namespace
