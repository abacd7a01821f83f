// A helper killed with SIGKILL at each step of a take never leaves a committed
// take that reads back wrong frames: before the commit the old take is untouched
// and the next prepare clears the pending file; after it the current file counts
// no frames, or, once the finish rewrote its header, is the complete take.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>

#include "native/pair_playback.h"
#include "tests/recording/paired_take_support.h"

namespace {

using namespace vltest;

constexpr std::uint32_t kChannels = 2;
constexpr std::uint64_t kFrames = 9600;

enum class Phase : char { handoff = 'h', pending = 'p', committed = 'c', recording = 'r', finishing = 'f' };

void tell(int fd, Phase p) {
    const char c = static_cast<char>(p);
    CHILD_CHECK(::write(fd, &c, 1) == 1);
}

[[noreturn]] void waitForKill() {
    for (;;) ::pause();
}

// Runs a helper up to `phase`, kills it there, and returns nothing; the app's
// directory is left as the helper left it.
void killAt(AppTake& app, Phase phase) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = forkChild([&] {
        ::close(ready[0]);
        HelperSide side(app.body);
        if (phase == Phase::handoff) {
            side.take->prepare([](bool) {});
            waitForKill();
        }
        CHILD_CHECK(side.prepare());
        if (phase == Phase::pending) tell(ready[1], phase), waitForKill();
        CHILD_CHECK(side.commit() == 0);
        if (phase == Phase::committed) tell(ready[1], phase), waitForKill();
        VLPairWriter* w = side.take->writerForTesting();
        for (std::uint64_t done = 0; done < kFrames; done += 480) {
            PatternBlock b(done, 480, kChannels);
            vl_pair_push(w, b.pre.data(), b.post.data(), 480);
        }
        CHILD_CHECK(vl::platform::runUntil([&] { return vl_pair_written_frames(w) == kFrames; }, 30s));
        if (phase == Phase::recording) tell(ready[1], phase), waitForKill();
        side.admitStop();
        side.take->finish(false, [](std::uint64_t, std::uint32_t, std::int32_t, bool) {});
        tell(ready[1], phase);
        vl::platform::runUntil([&] { return side.take->released(); }, 30s);
        waitForKill();
    });
    ::close(ready[1]);
    if (phase == Phase::handoff) {
        // The helper has connected; nothing has been sent.
        pollfd p{app.listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        const int conn = ::accept4(app.listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::kill(child, SIGKILL);
        ::close(conn);
    } else {
        ASSERT_EQ(app.send(child), vl::kTakeSendOK);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(child, SIGKILL);
    }
    ::close(ready[0]);
    const int status = waitChild(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
}

// The app's next take in the same directory: prepares (clearing a leftover
// pending file) and finishes without a commit.
void nextPrepareClears(AppTake& app) {
    EXPECT_EQ(runHelper(app, [](HelperSide& side) {
                  CHILD_CHECK(side.prepare());
                  side.admitStop();
                  CHILD_CHECK(side.finish() == (vl::HelperPairedTake::FinishResult{0, 4, 0, true}));
              }),
              0);
    EXPECT_NE(::access(app.dir.pending().c_str(), F_OK), 0);
}

TEST(TakeCrash, BeforeCommitTheOldTakeStays) {
    for (Phase phase : {Phase::handoff, Phase::pending}) {
        SCOPED_TRACE(static_cast<char>(phase));
        AppTake app(kChannels, true);
        ASSERT_EQ(writeTake(app.dir.fd(), kChannels, 300), 0);
        const auto before = readBytes(app.dir.current());
        killAt(app, phase);
        EXPECT_EQ(readBytes(app.dir.current()), before);
        if (phase == Phase::pending) {
            EXPECT_EQ(::access(app.dir.pending().c_str(), F_OK), 0);
        }
        nextPrepareClears(app);
        EXPECT_EQ(readBytes(app.dir.current()), before);
    }
}

TEST(TakeCrash, AfterCommitNeverWrongFrames) {
    for (Phase phase : {Phase::committed, Phase::recording, Phase::finishing}) {
        SCOPED_TRACE(static_cast<char>(phase));
        AppTake app(kChannels, true);
        ASSERT_EQ(writeTake(app.dir.fd(), kChannels, 300), 0);
        killAt(app, phase);
        int err = 0;
        VLPairPlayback* player = vl_pair_playback_load_at(app.dir.fd(), &err);
        const std::uint64_t playable = player ? vl_pair_playback_frames(player) : 0;
        if (player) vl_pair_playback_destroy(player);
#ifdef VL_HAVE_SNDFILE
        const long long frames = readCurrentTake(app.dir, kChannels, true);
        if (phase == Phase::finishing) {
            EXPECT_TRUE(frames == 0 || frames == static_cast<long long>(kFrames)) << frames;
        } else {
            EXPECT_EQ(frames, 0);
        }
        EXPECT_EQ(playable, frames > 0 ? kFrames : 0u);
#endif
        if (phase != Phase::finishing) {
            EXPECT_EQ(player, nullptr);
        }
    }
}

}  // namespace
