// A stop that finishes the session's recording take: when the finish cannot release
// the take (its writer still has another reference), the stop's final confirms
// nothing and the session keeps the take; with the take released the same stop is
// confirmed. The session and the take run in a forked child, as the helper does.
#include <gtest/gtest.h>

#include "capture/capture_engine.h"
#include "protocol/helper_final_evidence.h"
#include "tests/helper/session_emission_fixture.h"
#include "tests/recording/paired_take_support.h"

namespace {

using namespace sessiontest;

TEST(SessionStopTake, AFinishThatCannotReleaseTheTakeLeavesTheStopUnconfirmed) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the writer still referenced" : "the writer released");
        vltest::AppTake app(2);
        EXPECT_EQ(vltest::runHelper(app, [held](vltest::HelperSide& side) {
                      CHILD_CHECK(side.prepare());
                      CHILD_CHECK(side.commit() == 0);
                      VLPairWriter* writer = side.take->writerForTesting();
                      // A reference the finish does not own keeps the writer open.
                      if (held) CHILD_CHECK(vl_pair_retain(writer) == 1);
                      SessionFixture s;
                      auto& p = *s.process;
                      p.engine = std::make_shared<vl::capture::CaptureEngine>();
                      p.pairedTake = side.take;
                      p.pairedPrepareReported = true;
                      p.stop(envelope(Op::stop, 20));
                      std::optional<HelperEnvelope> final;
                      CHILD_CHECK(vl::platform::runUntil(
                          [&] { return (final = s.next(std::chrono::milliseconds(1))).has_value(); },
                          std::chrono::seconds(10)));
                      CHILD_CHECK(final->operation == Op::final && final->requestID == 20);
                      const auto body = bodyOf<vl::HelperFinalBody>(*final);
                      CHILD_CHECK(body.shutdownConfirmed == !held);
                      CHILD_CHECK(!body.sourceLossAccepted && !body.sourceLossDriverRetained);
                      CHILD_CHECK(p.pairedShutdownComplete == !held);
                      CHILD_CHECK((p.pairedTake == nullptr) == !held);
                      CHILD_CHECK(!held || vl_pair_state(writer) == kVLPairStateStopped);
                      if (held) vl_pair_release(writer);
                  }),
                  0);
    }
}

}  // namespace
