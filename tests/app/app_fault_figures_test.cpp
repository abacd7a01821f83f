// A missed deadline's figures as the runner and multi_session print them, and which
// side was late by the worker's own deadline: the packet's age on arrival against the
// transport's length.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/fault_figures.h"
#include "model/signal_values.h"
#include "protocol/wire_json.h"

namespace {

using namespace vl;

HelperFailureBody lateFault(double packetAge, std::optional<double> queueWait, std::optional<double> sourceAge,
                            double gap, std::int32_t code = -70001) {
    CaptureFailureSnapshot s;
    s.code = code;
    s.stage = 9;
    s.sampleRate = 44100;
    s.transportFrames = 1280;  // 26.7 ms
    s.packetAgeMS = packetAge;
    s.currentWorkerGapMS = gap;
    s.maxWorkerGapMS = gap + 1;
    s.queueWaitMS = queueWait;
    s.sourceAgeAtArrivalMS = sourceAge;
    s.newestArrivalAgeMS = 0.5;
    HelperFailureBody f;
    f.code = code;
    f.stage = 9;
    f.snapshot = *encodeRecord(s);
    return f;
}

TEST(FaultFigures, TheLateSideFollowsThePacketsAgeOnArrival) {
    const struct {
        const char* what;
        HelperFailureBody fault;
        bool workerLate;
    } cases[] = {
        // On time into the ring (11.7 + 2.7 ms converter delay), then 13 ms waiting.
        {"a long queue wait", lateFault(27.4, 13.0, 11.7, 14.0), true},
        // Somewhat late into the ring (18 ms old), yet 8.7 ms were left for the worker.
        {"a wait shorter than the source age", lateFault(27.0, 9.0, 15.3, 14.0), true},
        // Already 26 ms old on arrival: less than the 1 ms a wake-up may take was left.
        {"a packet that came late", lateFault(26.9, 0.9, 24.0, 11.0), false},
        {"a packet past its deadline on arrival", lateFault(31.0, 0.2, 28.1, 11.0), false},
        // No arrival stamps: the worker's gap against the packet's age.
        {"no stamps, a long gap", lateFault(27.0, std::nullopt, std::nullopt, 20.0), true},
        {"no stamps, a short gap", lateFault(27.0, std::nullopt, std::nullopt, 11.6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = app::lateFaultFigures(c.fault);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->workerLate, c.workerLate);
        const std::string text = app::describeLateFault(*f);
        EXPECT_EQ(text.rfind(c.workerLate ? "the worker was late: " : "the buffer arrived late: ", 0), 0u) << text;
    }
    const auto f = app::lateFaultFigures(lateFault(27.4, 13.0, 11.7, 14.0));
    EXPECT_EQ(app::describeLateFault(*f),
              "the worker was late: packet age 27.4 ms (transport 26.7 ms), worker gap 14.0 ms (largest 15.0 ms), "
              "queue wait 13.0 ms, newest arrival 0.5 ms ago, source age at arrival 11.7 ms");
    EXPECT_NE(app::describeLateFault(*app::lateFaultFigures(lateFault(27.0, std::nullopt, std::nullopt, 20.0)))
                  .find("queue wait unknown"),
              std::string::npos);
}

TEST(FaultFigures, OnlyAMissedDeadlineWithAReadableSnapshotHasFigures) {
    EXPECT_FALSE(app::lateFaultFigures(lateFault(27.4, 13.0, 11.7, 14.0, -70113)));
    HelperFailureBody unreadable = lateFault(27.4, 13.0, 11.7, 14.0);
    unreadable.snapshot = Bytes{'{'};
    EXPECT_FALSE(app::lateFaultFigures(unreadable));
    unreadable.snapshot.reset();
    EXPECT_FALSE(app::lateFaultFigures(unreadable));
}

}  // namespace
