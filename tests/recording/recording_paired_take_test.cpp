// The paired-take controller between two real processes: this test is the app,
// a forked child is the helper (the hand-off checks that its peer is the parent).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native/pair_playback.h"
#include "tests/recording/paired_take_support.h"

namespace {

using namespace vltest;
using vl::HelperPairedTake;
using Result = HelperPairedTake::FinishResult;

#ifdef VL_HAVE_SNDFILE
// A producer thread plays the worker at 48 kHz pace; progress arrives while
// recording; the file reads back bit-identical.
TEST(PairedTake, RoundTripBetweenTwoProcesses) {
    // Each channel count gets its own directory and its own child, and the trace names the count
    // in any failure.
    for (std::uint32_t channels : {1u, 2u, 8u}) {
        SCOPED_TRACE(channels);
        AppTake app(channels);
        // At the 48 kHz pace this is half a second of audio.
        constexpr std::uint64_t kFrames = 24000;
        // The body runs in the forked child, so whatever it writes to captured variables stays in
        // the child's copy of memory. The parent learns the outcome from the exit code and from
        // the files left on disk.
        const int code = runHelper(app, [&](HelperSide& side) {
            const std::size_t fdsBefore = side.fdsBefore;
            CHILD_CHECK(side.prepare());
            std::vector<std::pair<std::uint64_t, std::uint32_t>> progress;
            // Reports are delivered while this thread runs its loop inside runUntil, so the vector
            // is filled and read on one thread and needs no lock.
            CHILD_CHECK(side.commit([&](std::uint64_t f, std::uint32_t s) { progress.emplace_back(f, s); }) == 0);
            VLPairWriter* w = side.take->writerForTesting();
            CHILD_CHECK(vl_pair_state(w) == kVLPairStateRecording);
            // Set by the producer thread and read by the wait below, so unlike the vector it has
            // to be atomic.
            std::atomic<bool> produced{false};
            std::thread producer([&] {
                pushPaced(w, kFrames, channels);
                produced = true;
            });
            // Counts, not periods: wait for a report that has seen every frame.
            CHILD_CHECK(vl::platform::runUntil(
                [&] { return produced && !progress.empty() && progress.back().first == kFrames; }, 30s));
            // Had the wait above timed out, CHILD_CHECK would have left through std::_Exit, which
            // runs no destructors, so the unjoined thread could not bring up std::terminate.
            producer.join();
            // A nonzero second value would mean the writer had left the recording state, as it
            // does at its frame limit.
            for (const auto& p : progress) CHILD_CHECK(p.second == 0);
            side.admitStop();
            const Result r = side.finish();
            // The fields follow the finish callback's order: frames, state, code, and a flag that
            // is false in the busy answer tested further down.
            CHILD_CHECK(r == (Result{kFrames, static_cast<std::uint32_t>(kVLPairStateStopped), 0, true}));
            CHILD_CHECK(side.take->released());
            CHILD_CHECK(side.gate->publication() == nullptr);
            side.take.reset();  // its queue and timer go with it
            // Teardown does not have to be complete when reset() returns, so the count is polled.
            // A leaked descriptor would keep it above the baseline until the 10 seconds run out.
            CHILD_CHECK(vl::platform::runUntil([&] { return openDescriptorCount() == fdsBefore; }, 10s));
        });
        EXPECT_EQ(code, 0);
        // Read by the parent after the child has ended, so the finished file does not depend on a
        // live helper.
        EXPECT_EQ(readCurrentTake(app.dir, channels, true), static_cast<long long>(kFrames));
        EXPECT_NE(::access(app.dir.pending().c_str(), F_OK), 0);
    }
}
#endif

// Two cases over the same 300-frame current take. Without confirmation, prepare refuses and the
// old bytes stay; with it, prepare succeeds, but the old bytes stay until commit.
TEST(PairedTake, ExistingCurrentTakeNeedsConfirmation) {
    {
        AppTake app(2, false);
        // Written before the fork, so the child finds it at prepare. Without this file the first
        // case would have nothing to refuse.
        ASSERT_EQ(writeTake(app.dir.fd(), 2, 300), 0);
        const auto before = readBytes(app.dir.current());
        EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                      CHILD_CHECK(!side.prepare());
                      // A failed prepare finishes as (0, 4, 0) and closes the descriptor.
                      CHILD_CHECK(side.finish() == (Result{0, 4, 0, true}));
                      side.take.reset();
                      CHILD_CHECK(vl::platform::runUntil(
                          [&] { return openDescriptorCount() == side.fdsBefore; }, 10s));
                  }),
                  0);
        EXPECT_EQ(readBytes(app.dir.current()), before);
        // The refusal must not leave a pending file behind either.
        EXPECT_NE(::access(app.dir.pending().c_str(), F_OK), 0);
    }
    {
        AppTake app(2, true);
        ASSERT_EQ(writeTake(app.dir.fd(), 2, 300), 0);
        const auto before = readBytes(app.dir.current());
        // A leftover pending file from an earlier helper.
        int err = 0;
        // The parent keeps this writer open for the whole life of the child, so prepare has to
        // cope with a pending file that already exists.
        VLPairWriter* leftover = vl_pair_create_channels_at(app.dir.fd(), 100, 2, &err);
        ASSERT_NE(leftover, nullptr);
        // Compared again after runHelper, to show that the checks there run in the parent and not
        // in a child that came back out of the fork.
        const pid_t self = ::getpid();
        EXPECT_EQ(runHelper(app, [&](HelperSide& side) {
                      CHILD_CHECK(side.prepare());
                      // Only the commit replaces the current take.
                      CHILD_CHECK(readBytes(app.dir.current()) == before);
                      CHILD_CHECK(side.commit() == 0);
                      // No frames have been pushed yet, so the change comes from the commit itself
                      // and not from recorded audio.
                      CHILD_CHECK(readBytes(app.dir.current()) != before);
                      side.admitStop();
                      CHILD_CHECK(side.finish() == (Result{0, 4, 0, true}));
                  }),
                  0);
        EXPECT_EQ(::getpid(), self);
        vl_pair_destroy(leftover);  // its file was already replaced
#ifdef VL_HAVE_SNDFILE
        // The old 300 frames are gone: the committed take replaced them and was never pushed to,
        // so it reads back as 0 frames.
        EXPECT_EQ(readCurrentTake(app.dir, 2, false), 0);
#endif
    }
}

// A link planted as the current take or as the pending file fails the prepare:
// the link stays where it is and its target is untouched.
TEST(PairedTake, PlantedSymlinkNeverFollowed) {
    for (const char* which : {"pending", "current"}) {
        SCOPED_TRACE(which);
        // Replacement is confirmed here, so in the "current" case the refusal must come from the
        // link and not from the missing confirmation.
        AppTake app(2, true);
        TempDir elsewhere;
        const std::string target = elsewhere.file("target");
        {
            FILE* f = std::fopen(target.c_str(), "w");
            std::fputs("keep", f);
            std::fclose(f);
        }
        // The first letter picks the path: "pending" starts with p and gets the pending file,
        // "current" gets the current take.
        const std::string link = which[0] == 'p' ? app.dir.pending() : app.dir.current();
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                      CHILD_CHECK(!side.prepare());
                      CHILD_CHECK(side.finish() == (Result{0, 4, 0, true}));
                  }),
                  0);
        const auto bytes = readBytes(target);
        // Opening the target for writing through the link would have truncated or changed this
        // text.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and describe the regular file
        // behind it, so the S_ISLNK check would fail even with the link in place.
        EXPECT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// Two finishes are asked for before there is a result and a third after it. All three callbacks
// must get the same stored result, in the order of the calls.
TEST(PairedTake, FinishOrderAndStoredResult) {
    AppTake app(1);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  CHILD_CHECK(side.commit() == 0);
                  side.admitStop();
                  std::vector<int> order;
                  std::vector<Result> results;
                  // The returned callback runs after record() has ended, so n is copied into it;
                  // the two vectors live until the end of the body and can be captured by
                  // reference.
                  auto record = [&](int n) {
                      return [&order, &results, n](std::uint64_t f, std::uint32_t s, std::int32_t c, bool r) {
                          order.push_back(n);
                          results.push_back({f, s, c, r});
                      };
                  };
                  side.take->finish(false, record(1));
                  side.take->finish(false, record(2));
                  // Neither callback may run inside finish() while the result is still
                  // outstanding; both wait for the loop below.
                  CHILD_CHECK(order.empty());
                  CHILD_CHECK(vl::platform::runUntil([&] { return order.size() == 2; }, 10s));
                  // With the result stored, the callback runs before finish() returns, so the next
                  // check needs no loop.
                  side.take->finish(false, record(3));
                  CHILD_CHECK((order == std::vector<int>{1, 2, 3}));
                  CHILD_CHECK(results[0] == results[1] && results[1] == results[2]);
                  CHILD_CHECK(results[0] == (Result{0, 4, 0, true}));
              }),
              0);
}

// While the worker may still hold the writer, finish must answer busy and leave the recording
// alone; a later finish can then succeed.
TEST(PairedTake, FinishWaitsWhileTheWorkerMayOwnTheWriter) {
    AppTake app(2);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  CHILD_CHECK(side.take->transport() == side.take->writerForTesting());
                  // Each step of the attachment is accepted once: a second submission, or a second
                  // report of the attachment, is refused.
                  CHILD_CHECK(side.take->willSubmitAttachment());
                  CHILD_CHECK(!side.take->willSubmitAttachment());
                  CHILD_CHECK(side.take->observedAttachment());
                  CHILD_CHECK(!side.take->observedAttachment());
                  CHILD_CHECK(!side.take->rejectedBeforeClaim());  // attached: the worker holds it
                  CHILD_CHECK(side.commit() == 0);
                  // The worker's reference, as the capture worker would hold it.
                  VLPairWriter* w = side.take->writerForTesting();
                  CHILD_CHECK(vl_pair_retain(w) == 1);
                  bool called = false;
                  // The busy answer comes before finish() returns, which the check on called
                  // proves, so capturing a local by reference is enough.
                  side.take->finish(false, [&](std::uint64_t f, std::uint32_t s, std::int32_t c, bool r) {
                      called = true;
                      CHILD_CHECK(f == 0 && s == 4 && c == vl::kTakeResultBusy && !r);
                  });
                  CHILD_CHECK(called);
                  CHILD_CHECK(vl_pair_state(w) == kVLPairStateRecording);  // nothing changed
                  vl_pair_release(w);  // the worker lets go
                  side.admitStop();
                  // The busy answer was not stored as the take's result, unlike a completed
                  // finish. With the reference released and the stop admitted, this call still
                  // gets the real one.
                  CHILD_CHECK(side.finish(true) == (Result{0, 4, 0, true}));
                  // The finish has ended the attachment, so there is nothing left to detach.
                  CHILD_CHECK(!side.take->observedTwoDetachments());
              }),
              0);
}

// Walks the lease through its states: no writer, submitted, withdrawn, submitted again, attached,
// detached, finishing. Each answer depends on the calls before it, so the order matters.
TEST(PairedTake, LeaseAnswers) {
    AppTake app(2);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.take->binding().takeID == side.body.takeID);
                  CHILD_CHECK(side.take->binding().driverEpoch == std::optional<std::uint64_t>(kDriverEpoch));
                  CHILD_CHECK(!side.take->willSubmitAttachment());  // no writer yet
                  CHILD_CHECK(side.prepare());
                  CHILD_CHECK(side.take->willSubmitAttachment());
                  CHILD_CHECK(side.take->rejectedBeforeClaim());  // withdrawn before the worker took it
                  // The withdrawal cleared the submission, so there is nothing to attach until the
                  // next willSubmitAttachment().
                  CHILD_CHECK(!side.take->observedAttachment());
                  CHILD_CHECK(side.take->willSubmitAttachment());
                  CHILD_CHECK(side.take->observedAttachment());
                  CHILD_CHECK(side.take->observedTwoDetachments());
                  CHILD_CHECK(!side.take->observedTwoDetachments());
                  // The detachment was seen above, so this finish is not answered busy as it is
                  // for a take that is still attached.
                  CHILD_CHECK(side.finish() == (Result{0, 4, 0, true}));
                  CHILD_CHECK(!side.take->willSubmitAttachment());  // finishing
              }),
              0);
}

TEST(PairedTake, LeaseOffTheMainThreadStopsTheProcess) {
    AppTake app(1);
    const int code = runHelper(app, [](HelperSide& side) {
        CHILD_CHECK(side.prepare());
        // Joined at once, so the child cannot run on to the next line before the call has been
        // made.
        std::thread([&] { side.take->observedAttachment(); }).join();
        // Reached if the call returns. The child would then exit with 1, which the parent can tell
        // from the -1 that stands for a signal.
        CHILD_CHECK(false);
    });
    EXPECT_EQ(code, -1);  // ended by a signal, not an exit
}

// At the frame limit the writer is reported once as (frames, 1), then never again
// while draining goes on; progress after the finish began is dropped.
TEST(PairedTake, FrameLimitReportedOnceThenSilence) {
    AppTake app(8);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  std::vector<std::pair<std::uint64_t, std::uint32_t>> progress;
                  CHILD_CHECK(side.commit([&](std::uint64_t f, std::uint32_t s) { progress.emplace_back(f, s); }) == 0);
                  VLPairWriter* w = side.take->writerForTesting();
                  // Asked for with the same channel count as the take, since the limit is a
                  // function of it.
                  const std::uint64_t limit = vl_pair_max_frames(8);
                  std::thread producer([&] {
                      PatternBlock block(0, kVLPairMaxPushFrames, 8);
                      // Pushing goes on until the writer leaves the recording state by itself. A
                      // fault would end the loop too, but then the check for the exact limit and
                      // state below fails.
                      while (vl_pair_state(w) == kVLPairStateRecording) {
                          // Keep well inside the ring so the drain keeps up.
                          if (vl_pair_frames(w) - vl_pair_written_frames(w) > kVLPairRingFrames / 2) {
                              std::this_thread::sleep_for(1ms);
                              continue;
                          }
                          vl_pair_push(w, block.pre.data(), block.post.data(), kVLPairMaxPushFrames);
                      }
                  });
                  CHILD_CHECK(vl::platform::runUntil(
                      [&] { return !progress.empty() && progress.back().second != 0; }, 60s));
                  producer.join();
                  CHILD_CHECK(progress.back() == std::make_pair(limit, std::uint32_t{kVLPairStateMaximum}));
                  // Let the drain run on until the file holds everything: still no report.
                  const std::size_t reports = progress.size();
                  // Accepted frames run ahead of written ones, so the limit is reported while the
                  // ring still holds audio. This wait covers the rest of the drain.
                  CHILD_CHECK(vl::platform::runUntil([&] { return vl_pair_written_frames(w) == limit; }, 60s));
                  // Keeps the main loop running, so that a stray report already queued would be
                  // delivered before the count is compared.
                  vl::platform::runFor(300ms);
                  CHILD_CHECK(progress.size() == reports);
                  side.admitStop();
                  side.take->finish(false, [](std::uint64_t, std::uint32_t, std::int32_t, bool) {});
                  // No loop has run since finish() was called, so any report after this point
                  // would be a late one.
                  const std::size_t atFinish = progress.size();
                  CHILD_CHECK(vl::platform::runUntil([&] { return side.take->released(); }, 30s));
                  CHILD_CHECK(progress.size() == atFinish);
              }),
              0);
#ifdef VL_HAVE_SNDFILE
    // Stopping at the limit must not lose the frames that were still in the ring when it was
    // reported.
    EXPECT_EQ(readCurrentTake(app.dir, 8, false), static_cast<long long>(vl_pair_max_frames(8)));
#endif
}

TEST(PairedTake, ProgressAfterFinishBeganIsDropped) {
    AppTake app(2);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  int reports = 0;
                  bool finishCalled = false;
                  bool lateReport = false;
                  CHILD_CHECK(side.commit([&](std::uint64_t, std::uint32_t) {
                      ++reports;
                      if (finishCalled) lateReport = true;
                  }) == 0);
                  VLPairWriter* w = side.take->writerForTesting();
                  // Fault the writer so the next tick reports at once, then finish
                  // before the main queue has run that report.
                  vl_pair_push(w, nullptr, nullptr, 1);
                  // A plain sleep, not runFor: it blocks this thread, so the report can be queued
                  // but not delivered before finish.
                  std::this_thread::sleep_for(100ms);
                  // Set before the call, so a report delivered from inside finish() would count as
                  // late too.
                  finishCalled = true;
                  side.take->finish(false, [](std::uint64_t, std::uint32_t, std::int32_t, bool) {});
                  CHILD_CHECK(vl::platform::runUntil([&] { return side.take->released(); }, 30s));
                  CHILD_CHECK(!lateReport);
                  // Stricter than the check above: the main loop did not run between commit and
                  // finish, so the fault report must have been dropped and not merely delivered
                  // early.
                  CHILD_CHECK(reports == 0);
              }),
              0);
}

TEST(PairedTake, CommitRefusedOnceNoLongerCurrent) {
    AppTake app(2);
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  // Admitting the stop between prepare and commit is what makes the commit too
                  // late. It is refused with the cancelled code, the writer ends up stopped, and
                  // finish still gives its ordinary empty result.
                  side.admitStop();
                  CHILD_CHECK(side.commit() == vl::kTakeResultCancelled);
                  CHILD_CHECK(vl_pair_state(side.take->writerForTesting()) == kVLPairStateStopped);
                  CHILD_CHECK(side.finish() == (Result{0, 4, 0, true}));
              }),
              0);
}

}  // namespace
