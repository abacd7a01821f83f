// The engine reporting ready a second time: the session has one recording gate and
// one ready per start, so nothing more is sent and the reader binding stays valid.
#include <gtest/gtest.h>

#include "tests/helper/session_fixture.h"

using namespace sessiontest;

namespace {

constexpr std::uint64_t kStop = 1001;
constexpr const char* kLate =
    "Audio delivery missed its deadline. This microphone is unavailable. Choose Retry to restart.";

TEST_F(SessionTest, TheEngineReportingReadyTwiceSendsOneReady) {
    launchDriver();
    addDevice(48000, 2);
    sendStart(startBody(config, true));
    ASSERT_TRUE(serveUntil([&] { return count(Op::ready) == 1 || count(Op::fault) > 0; })) << received();
    if (count(Op::fault) > 0) {
        const auto fault = faultBody(*first(Op::fault));
        if (fault.message == kLate) GTEST_SKIP() << "the live graph missed a real-time deadline";
        FAIL() << received();
    }
    const auto ingress = [this] {
        std::lock_guard<std::mutex> guard(process->conditionLock);
        return process->recordingIngress;
    };
    const auto gate = ingress();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(process->engine && process->engine->ready);
    process->engine->ready();
    vl::platform::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(count(Op::ready), 1u) << received();
    EXPECT_EQ(ingress(), gate) << "the start's one recording gate";
    EXPECT_FALSE(process->readerReadyBindingInvalid);
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final) << received();
}

}  // namespace
