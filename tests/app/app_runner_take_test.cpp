// The session runner's take report: what it reads back from a take file with the take
// player (frames, channels, both signals' levels, the player's refusals) and how it
// puts the helper's take replies into words.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "app/session_runner_take.h"
#include "recording/take_handoff.h"
#include "tests/native/caf_take_support.h"

namespace {

using vl::helper::describeReadBack;
using vl::helper::describeTakeReply;
using vl::helper::readBackTake;

TEST(SessionRunnerTake, ReadBackCountsFramesAndMeasuresBothSignalsAcrossChunks) {
    vltest::TakeDir dir;
    constexpr std::uint32_t kChannels = 3;
    constexpr std::uint64_t kFrames = 10007;  // several read-back chunks and a partial one
    ASSERT_EQ(vltest::writeTake(dir.fd(), kChannels, kFrames), 0);
    // The expected level is worked out from the sample pattern itself, not from the file. The
    // false argument selects the signal before the chain.
    double sum = 0;
    for (std::uint64_t f = 0; f < kFrames; ++f)
        for (std::uint32_t c = 0; c < kChannels; ++c) sum += std::pow(double{vltest::patternSample(f, c, false)}, 2);
    // The mean is taken over the samples of all channels together, 10007 * 3 = 30021 of them,
    // which gives one level for the whole take. Ten times the log of a mean square equals twenty
    // times the log of the RMS.
    const double preDB = 10 * std::log10(sum / (kFrames * kChannels));

    const auto r = readBackTake(dir.current());
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.frames, kFrames);
    EXPECT_EQ(r.channels, kChannels);
    EXPECT_EQ(r.sampleRate, 48000);
    // Both levels are optional, so they must be present before the lines below dereference them.
    ASSERT_TRUE(r.preDB && r.postDB);
    EXPECT_NEAR(*r.preDB, preDB, 1e-4);
    // Half the amplitude is 20 * log10(0.5), about -6.02 dB. Checking the difference ties the
    // level after the chain to the one before it.
    EXPECT_NEAR(*r.postDB - *r.preDB, 20 * std::log10(0.5), 1e-4);  // the pattern's post is half the pre
    // Searching with rfind from position 0 matches at the start of the text only, so this is a
    // prefix check. 10007 frames at 48000 Hz last 0.2085 s, printed as 0.21; the levels that
    // follow were checked as numbers above.
    EXPECT_EQ(describeReadBack(r).rfind("Read back: 10007 frames (0.21 s) of 3 channels at 48000 Hz; before the chain ",
                                        0),
              0u)
        << describeReadBack(r);
}

TEST(SessionRunnerTake, ReadBackReportsTheFilesThePlayerRefuses) {
    vltest::TakeDir dir;
    // Nothing has been written into this directory yet, so the path names no file.
    const auto missing = readBackTake(dir.current());
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(describeReadBack(missing), "There is no take file to read back.");

    // O_EXCL makes the open fail if the file already exists, so this also shows that reading back
    // a missing take did not create one.
    const int fd = ::open(dir.current().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char junk[] = "not a take file at all, and far too short for its header";
    ASSERT_EQ(::write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    ::close(fd);
    // A malformed file and an empty take both report EINVAL. The headerOnly flag tells them apart,
    // and the sentence follows it.
    const auto malformed = readBackTake(dir.current());
    EXPECT_FALSE(malformed.headerOnly);
    EXPECT_EQ(malformed.error, EINVAL);
    EXPECT_EQ(describeReadBack(malformed), "The take file was refused: it is malformed or was never finished.");

    // A take that never got audio: its header and nothing else.
    vltest::TakeDir emptyDir;
    // This take needs a directory of its own, because the first one already holds the junk file
    // under the take's name.
    int err = 0;
    VLPairWriter* w = vl_pair_create_channels_at(emptyDir.fd(), 48000, 2, &err);
    ASSERT_NE(w, nullptr) << err;
    // Commit and finalize run with no samples written in between, so the finished file has a
    // header and zero frames. The writer is released last, once no call needs it.
    ASSERT_EQ(vl_pair_commit(w), 0);
    ASSERT_EQ(vl_pair_finalize(w), 0);
    vl_pair_release(w);
    const auto empty = readBackTake(emptyDir.current());
    EXPECT_EQ(empty.error, EINVAL);
    EXPECT_TRUE(empty.headerOnly);
    EXPECT_EQ(describeReadBack(empty), "The take file holds no frames.");
}

TEST(SessionRunnerTake, RepliesInWords) {
    // Builds a reply from the four fields the wording depends on, so each row below reads as
    // phase, frames, state, code.
    auto reply = [](const char* phase, std::uint64_t frames, std::uint32_t state, std::int32_t code) {
        vl::HelperPairedReply r;
        r.phase = phase;
        r.frames = frames;
        r.state = state;
        r.code = code;
        return r;
    };
    // Rows sharing a phase show what the code changes: a failed start explains code 5 but gives
    // only the number for 28, and a finished take mentions its code only when it isn't 0. An
    // unknown phase is quoted in the text instead of being dropped.
    const struct {
        vl::HelperPairedReply reply;
        std::string text;
    } cases[] = {
        {reply("active", 0, 0, 0), "Take recording."},
        {reply("progress", 9600, 0, 0), "Take: 9600 frames recorded."},
        {reply("ended", 720000, 1, 0),
         "The take stopped recording by itself after 720000 frames: it reached the longest take it can hold."},
        {reply("failed", 0, 0, 5), "The take could not start: its file could not be set up (code 5)."},
        {reply("failed", 0, 0, 28), "The take could not start (code 28)."},
        {reply("finished", 96000, 4, 0), "Take finished: 96000 frames in the file."},
        {reply("finished", 0, 4, 5), "Take finished: 0 frames in the file, finishing it failed with code 5."},
        {reply("paused", 0, 0, 0), "The helper sent a take reply of an unknown phase \"paused\"."},
    };
    for (const auto& c : cases) EXPECT_EQ(describeTakeReply(c.reply), c.text);
    // Only a fragment is matched here, so the rest of this sentence may change without breaking
    // the test, unlike the replies above, which are compared whole.
    EXPECT_NE(vl::helper::describeTakeSend(vl::kTakeSendWrongPeer).find("not the helper"), std::string::npos);
}

}  // namespace
