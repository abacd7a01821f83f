/*
 * Drives the take writer through its life cycle and then reads the finished file back byte by
 * byte. A writer is created with a pending file, committed to the current name, activated, fed by
 * push, emptied to disk by drain, finalized, and at last closed and released. Push moves frames
 * into a ring and reports trouble only through the writer's state, so the tests read state and
 * frame counts after pushing, while drain and finalize return error codes. Reference counts decide
 * when the directory may be closed and when the writer goes. The later tests run producers and
 * reference holders on threads of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "native/pair_writer.h"
#include "tests/native/caf_take_support.h"
#include "tests/support/alloc_counter.h"

using namespace vltest;

namespace {

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more does not land in
// the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Checks a finalized take file: size, data chunk size and every sample against
// the pattern for `frames` frames.
void expectTakeFile(const std::string& path, std::uint32_t channels, std::uint64_t frames, std::size_t header = 92) {
    const auto bytes = readBytes(path);
    // Eight bytes per frame and channel are a pre and a post float. The check also guards the
    // reads below, and it fails for a file that could not be opened, because readBytes then
    // returns an empty vector.
    ASSERT_EQ(bytes.size(), header + frames * channels * 8) << path;
    // The 64-bit data size sits 12 bytes before the samples: eight bytes of size, then a four-byte
    // edit count that the size includes. Two channels and 100 frames give 1,604.
    EXPECT_EQ(be64(bytes.data() + header - 12), frames * channels * 8 + 4);
    for (std::uint64_t f = 0; f < frames; ++f) {
        // A frame stores the pre samples of all channels first, then the post samples. With two
        // channels, c = 3 is post channel 1.
        for (std::uint32_t c = 0; c < 2 * channels; ++c) {
            float v;
            std::memcpy(&v, bytes.data() + header + (f * 2 * channels + c) * 4, 4);
            const float want = c < channels ? patternSample(f, c, false) : patternSample(f, c - channels, true);
            ASSERT_EQ(v, want) << "frame " << f << " channel " << c;
        }
    }
}

// One push of a PushCase. The poison kinds put a bad value at one end of the block or withhold the
// post pointer, so kNaNLastPost and kInfFirstPre need at least one frame. Without drain the frames
// stay in the ring, which is how the overflow cases fill it.
struct Step {
    std::uint32_t frames;
    enum Poison { kNone, kNaNLastPost, kInfFirstPre, kNullPointer } poison;
    bool drain;
};

// Describes one recording and its outcome. maxFrames must be above the pushed total unless the
// case is about the maximum, or that state would come first.
struct PushCase {
    const char* name;
    std::uint32_t channels;
    std::uint64_t maxFrames;
    std::vector<Step> steps;
    std::int32_t state;    // after the pushes
    std::uint64_t pushed;  // frames accepted (and, after finalize, in the file)
};

}  // namespace

// The limit is 5,760,000 samples of one signal, shared by the channels and rounded down: 5,760,000
// / 7 gives 822,857. Channel counts outside 1 to 8 give 0.
TEST(CafWriter, MaxFramesPerChannelCount) {
    const std::pair<std::uint32_t, std::uint64_t> table[] = {{0, 0}, {1, 5760000}, {2, 2880000}, {3, 1920000},
                                                             {7, 822857}, {8, 720000}, {9, 0}};
    for (auto [channels, frames] : table) EXPECT_EQ(vl_pair_max_frames(channels), frames) << channels;
}

TEST(CafWriter, PushOutcomesAndFinalizedFile) {
    using S = Step;
    // A push that is too long, lacks a pointer, holds a non-finite sample or does not fit the ring
    // is dropped whole, and earlier frames stay. Only the maximum splits a block: 600 + 600
    // against a limit of 1,000 keeps 400 of the second, and the following 5 are ignored.
    const std::vector<PushCase> cases = {
        {"too many frames", 2, 10000, {{2049, S::kNone, true}}, kVLPairStateInvalid, 0},
        {"zero frames", 2, 10000, {{100, S::kNone, true}, {0, S::kNone, true}}, kVLPairStateRecording, 100},
        {"missing pointer", 1, 10000, {{10, S::kNone, true}, {10, S::kNullPointer, true}}, kVLPairStateInvalid, 10},
        {"maximum reached", 3, 1000, {{600, S::kNone, true}, {600, S::kNone, true}, {5, S::kNone, true}},
         kVLPairStateMaximum, 1000},
        {"NaN in last post sample", 2, 10000, {{300, S::kNone, false}, {200, S::kNaNLastPost, true}},
         kVLPairStateInvalid, 300},
        {"infinity in first pre sample", 8, 10000, {{2048, S::kNone, true}, {7, S::kInfFirstPre, true}},
         kVLPairStateInvalid, 2048},
        // 46 x 2,048 = 94,208 frames undrained leave 1,792 free: the next 2,048 overflow.
        {"ring overflow", 1, 200000, std::vector<Step>(47, {2048, S::kNone, false}), kVLPairStateOverflow, 94208},
        {"overflow after wrap", 1, 400000,
         [] {
             // 60 x 2,048 = 122,880 frames pass through a ring of 96,000, so the 46 blocks that
             // still fit afterwards lie across its end.
             std::vector<Step> s(60, {2048, S::kNone, true});  // wraps the ring once
             s.insert(s.end(), 47, {2048, S::kNone, false});
             return s;
         }(),
         kVLPairStateOverflow, 60 * 2048 + 46 * 2048},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TakeDir dir;
        int err = -1;
        VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), tc.maxFrames, tc.channels, &err);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(vl_pair_commit(w), 0);
        vl_pair_activate(w);
        ASSERT_EQ(vl_pair_state(w), kVLPairStateRecording);
        std::uint64_t offered = 0;
        for (const auto& step : tc.steps) {
            PatternBlock b(offered, step.frames, tc.channels);
            // The bad values sit in the very last post and the very first pre sample, so a scan
            // that misses either end of a block lets one through.
            if (step.poison == S::kNaNLastPost) b.post.back() = std::numeric_limits<float>::quiet_NaN();
            if (step.poison == S::kInfFirstPre) b.pre.front() = -std::numeric_limits<float>::infinity();
            const bool null = step.poison == S::kNullPointer;
            vl_pair_push(w, b.pre.data(), null ? nullptr : b.post.data(), step.frames);
            // Advances the pattern only while recording goes on, so the next block continues at
            // the frame the file should hold next. After a fault or the maximum the later pushes
            // are ignored and their content no longer matters.
            if (vl_pair_state(w) == kVLPairStateRecording) offered += step.frames;
            if (step.drain) {
                while (vl_pair_written_frames(w) < vl_pair_frames(w)) ASSERT_EQ(vl_pair_drain(w), 0);
            }
        }
        EXPECT_EQ(vl_pair_state(w), tc.state);
        EXPECT_EQ(vl_pair_frames(w), tc.pushed);
        // Finalize has to write what is still in the ring: in the first overflow case nothing was
        // drained, and all 94,208 frames reach the file here.
        EXPECT_EQ(vl_pair_finalize(w), 0);
        EXPECT_EQ(vl_pair_written_frames(w), tc.pushed);
        EXPECT_EQ(vl_pair_error(w), 0);
        EXPECT_EQ(vl_pair_drain(w), EINVAL);  // file closed
        EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
        vl_pair_release(w);
        expectTakeFile(dir.current(), tc.channels, tc.pushed);
    }
}

TEST(CafWriter, CommitActivateAndStopRules) {
    TakeDir dir;
    int err = -1;
    VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 10000, 2, &err);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(err, 0);
    // Creation already writes a whole header, so the pending file is 92 bytes long before any
    // frame arrives.
    EXPECT_EQ(readBytes(dir.pending()).size(), 92u);
    PatternBlock b(0, 64, 2);

    vl_pair_activate(w);  // not committed: stays stopped
    EXPECT_EQ(vl_pair_state(w), kVLPairStateStopped);
    vl_pair_push(w, b.pre.data(), b.post.data(), 64);
    EXPECT_EQ(vl_pair_frames(w), 0u);

    EXPECT_EQ(vl_pair_commit(w), 0);
    // A repeated commit succeeds and changes nothing, as long as the writer is not finalized;
    // after that the same call returns EINVAL.
    EXPECT_EQ(vl_pair_commit(w), 0);
    // Commit moves the file from the pending to the current name, while the writer goes on writing
    // to it.
    EXPECT_NE(::access(dir.current().c_str(), F_OK), -1);
    EXPECT_EQ(::access(dir.pending().c_str(), F_OK), -1);

    vl_pair_activate(w);
    vl_pair_push(w, b.pre.data(), b.post.data(), 64);
    vl_pair_stop(w);
    EXPECT_EQ(vl_pair_state(w), kVLPairStateStopped);
    vl_pair_push(w, b.pre.data(), b.post.data(), 64);  // ignored
    EXPECT_EQ(vl_pair_frames(w), 64u);

    // A stopped take may resume; one that ended on a fault may not, so a take
    // never carries a silent gap.
    vl_pair_activate(w);
    EXPECT_EQ(vl_pair_state(w), kVLPairStateRecording);
    // The block holds only 64 frames, so the length must be refused before a sample is read.
    vl_pair_push(w, b.pre.data(), b.post.data(), 4096);
    EXPECT_EQ(vl_pair_state(w), kVLPairStateInvalid);
    vl_pair_activate(w);
    EXPECT_EQ(vl_pair_state(w), kVLPairStateInvalid);

    EXPECT_EQ(vl_pair_finalize(w), 0);
    vl_pair_activate(w);  // finalized: never records again
    EXPECT_EQ(vl_pair_state(w), kVLPairStateInvalid);
    EXPECT_EQ(vl_pair_commit(w), EINVAL);
    EXPECT_EQ(vl_pair_finalize(w), 0);  // already finalized: the latched result
    EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
    EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
    vl_pair_release(w);
    // Of all the pushes above, only the one between activate and stop was accepted.
    expectTakeFile(dir.current(), 2, 64);
}

// A write error is latched: later drains and finalizes repeat it and the state becomes
// kVLPairStateIOError. The file must still end on a whole frame with a header that matches its
// length.
TEST(CafWriter, WriteFailuresLatchAndFinalizeKeepsTheGoodPart) {
    struct Case {
        const char* name;
        std::int64_t budget;        // bytes in total, header included
        std::int32_t finalizeError; // injected
        std::int32_t result;
        std::uint64_t framesInFile;
    };
    // Two channels: 16 bytes a frame; the pattern is pushed and drained in
    // blocks of 100 frames (1,600 bytes).
    const Case cases[] = {
        {"budget spent by the header", 100, 0, ENOSPC, 0},
        {"budget ends inside the second block", 92 + 1600 + 10, 0, ENOSPC, 100},
        {"injected finalize error", -1, EIO, EIO, 300},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TakeDir dir;
        int err = -1;
        VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 10000, 2, &err);
        ASSERT_NE(w, nullptr);
        vl_pair_test_fail_after(w, tc.budget);
        vl_pair_test_finalize_error(w, tc.finalizeError);
        ASSERT_EQ(vl_pair_commit(w), 0);
        vl_pair_activate(w);
        std::int32_t firstDrainFailure = 0;
        for (std::uint64_t f = 0; f < 300; f += 100) {
            PatternBlock b(f, 100, 2);
            vl_pair_push(w, b.pre.data(), b.post.data(), 100);
            const std::int32_t r = vl_pair_drain(w);
            // Keeps the first error, so that every later drain can be compared with it.
            if (firstDrainFailure == 0) firstDrainFailure = r;
            if (firstDrainFailure != 0) {
                EXPECT_EQ(r, firstDrainFailure) << "a latched error answers every drain";
            }
        }
        if (tc.budget >= 0) {
            EXPECT_EQ(firstDrainFailure, ENOSPC);
            EXPECT_EQ(vl_pair_state(w), kVLPairStateIOError);
        }
        // The injected error comes after all 300 frames were drained, so finalize reports a
        // failure although the samples are complete.
        EXPECT_EQ(vl_pair_finalize(w), tc.result);
        EXPECT_EQ(vl_pair_error(w), tc.result);
        EXPECT_EQ(vl_pair_state(w), kVLPairStateIOError);
        EXPECT_EQ(vl_pair_finalize(w), tc.result);
        EXPECT_EQ(vl_pair_written_frames(w), tc.framesInFile);
        EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
        vl_pair_release(w);
        // Whatever reached the file before the failure is a consistent take.
        expectTakeFile(dir.current(), 2, tc.framesInFile);
    }
}

// The last two shapes are one frame over the limit for eight channels and for one.
TEST(CafWriter, CreateRefusesBadShapeAndChangesNothing) {
    TakeDir dir;
    const std::pair<std::uint64_t, std::uint32_t> bad[] = {{100, 0}, {100, 9}, {0, 2}, {720001, 8}, {5760001, 1}};
    for (auto [maxFrames, channels] : bad) {
        int err = 0;
        EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), maxFrames, channels, &err), nullptr);
        EXPECT_EQ(err, EINVAL) << maxFrames << " x " << channels;
        // The shape must be checked before the file system is touched: the path form would
        // otherwise create the missing directory, which is looked for below.
        EXPECT_EQ(vl_pair_create_channels(dir.file("sub").c_str(), maxFrames, channels, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
    }
    EXPECT_EQ(::access(dir.pending().c_str(), F_OK), -1);
    EXPECT_EQ(::access(dir.file("sub").c_str(), F_OK), -1);
    int err = 0;
    EXPECT_EQ(vl_pair_create_channels_at(-1, 100, 1, &err), nullptr);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(vl_pair_create_channels_at(-1, 100, 1, nullptr), nullptr);  // error out is optional
}

TEST(CafWriter, PathFormsMakeAPrivateDirectory) {
    TakeDir dir;
    const std::string sub = dir.file("takes");
    int err = -1;
    VLPairWriter* mono = vl_pair_create(sub.c_str(), 500, &err);
    ASSERT_NE(mono, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    // The mode is compared with its type bits, so this also shows that the path is a directory.
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(vl_pair_channel_count(mono), 1u);
    ASSERT_EQ(vl_pair_commit(mono), 0);
    vl_pair_activate(mono);
    // Blocks of 200, 200 and 100 land exactly on 500. Filling the take is enough for the maximum
    // state; no surplus frame is needed.
    pushPattern(mono, 500, 1, 200);
    EXPECT_EQ(vl_pair_state(mono), kVLPairStateMaximum);
    ASSERT_EQ(vl_pair_finalize(mono), 0);
    vl_pair_destroy(mono);
    // vl_pair_create writes a mono header of 68 bytes, and its data chunk starts at offset 52. A
    // one-channel take from vl_pair_create_channels_at has the 92-byte header instead.
    expectTakeFile(sub + "/" + kVLPairCurrentName, 1, 500, 68);
    const auto bytes = readBytes(sub + "/" + kVLPairCurrentName);
    EXPECT_EQ(std::memcmp(bytes.data() + 52, "data", 4), 0);

    // An existing directory of ours is accepted and made private; the take file
    // is exactly 0600 whatever the umask.
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    // This mask would cut a requested 0600 down to 0400, so the mode has to be set apart from the
    // open. The umask belongs to the whole process and is put back straight after the call.
    const mode_t oldMask = ::umask(0377);
    VLPairWriter* w = vl_pair_create_channels(sub.c_str(), 100, 4, &err);
    ::umask(oldMask);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
    ASSERT_EQ(::stat((sub + "/" + kVLPairPendingName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(vl_pair_channel_count(w), 4u);
    // Destroying a writer that was not committed removes its pending file.
    vl_pair_destroy(w);
    EXPECT_EQ(::access((sub + "/" + kVLPairPendingName).c_str(), F_OK), -1);
}

TEST(CafWriter, ReferencesBalanceOnEveryPath) {
    // The count includes the directory entries . and .. and the descriptor used for listing. These
    // are the same each time, so only differences between two counts mean anything.
    const std::size_t fdsBefore = openDescriptorCount();
    {
        TakeDir dir;
        const std::size_t fdsWithDir = openDescriptorCount();
        int err = -1;

        // Retain stops at 32 references; every reference must be released.
        VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 100, 1, &err);
        ASSERT_NE(w, nullptr);
        int added = 0;
        while (vl_pair_retain(w) == 1) ++added;
        // The creator holds the first reference, so one less than the maximum can be added.
        EXPECT_EQ(added, kVLPairMaxReferences - 1);
        ASSERT_EQ(vl_pair_finalize(w), 0);
        // Even a finalized writer keeps its directory while others hold references. The refusal
        // changes nothing, and the releases below still work.
        EXPECT_EQ(vl_pair_close_owned_directory(w), EBUSY);  // still shared
        for (int i = 0; i < added; ++i) vl_pair_release(w);
        EXPECT_NE(::access(dir.pending().c_str(), F_OK), -1);
        vl_pair_release(w);  // last: the uncommitted take leaves no file
        EXPECT_EQ(::access(dir.pending().c_str(), F_OK), -1);

        // The directory close: only once finalized and unshared; it removes an
        // uncommitted pending file itself.
        w = vl_pair_create_channels_at(dir.fd(), 100, 1, &err);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(vl_pair_close_owned_directory(w), EBUSY);  // not finalized
        ASSERT_EQ(vl_pair_finalize(w), 0);
        EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
        EXPECT_EQ(::access(dir.pending().c_str(), F_OK), -1);
        vl_pair_release(w);

        // A committed take stays when its writer goes, finalized or not.
        w = vl_pair_create_channels_at(dir.fd(), 100, 1, &err);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(vl_pair_commit(w), 0);
        // This writer was committed but not finalized; its file stays under the current name.
        vl_pair_destroy(w);
        EXPECT_NE(::access(dir.current().c_str(), F_OK), -1);

        // Refused creations hold nothing.
        w = vl_pair_create_channels_at(dir.fd(), 100, 1, &err);
        ASSERT_NE(w, nullptr);
        // The writer above still has its pending file, and a directory can hold only one, hence
        // EEXIST.
        EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 1, &err), nullptr);
        EXPECT_EQ(err, EEXIST);
        ASSERT_EQ(::fchmod(dir.fd(), 0750), 0);
        EXPECT_EQ(vl_pair_commit(w), 0);  // the writer already holds its directory
        // The commit has just freed the pending name, so the group access in mode 0750 is what
        // refuses this creation.
        EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 1, &err), nullptr);
        EXPECT_EQ(err, EPERM);
        ASSERT_EQ(::fchmod(dir.fd(), 0700), 0);
        vl_pair_test_fail_after(w, 0);
        vl_pair_activate(w);
        PatternBlock b(0, 10, 1);
        vl_pair_push(w, b.pre.data(), b.post.data(), 10);
        // Nothing was drained before, so finalize makes the write that hits the budget of 0. The
        // directory can still be closed after this failure.
        EXPECT_EQ(vl_pair_finalize(w), ENOSPC);
        EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
        vl_pair_release(w);
        // Equal counts show that neither the writers nor the refused creations left a descriptor
        // open.
        EXPECT_EQ(openDescriptorCount(), fdsWithDir);
    }
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST(CafWriter, PushAllocatesNothing) {
    // One recording writer per real-time path: normal, overflow, invalid input,
    // missing pointers, not recording.
    TakeDir dirs[4];
    VLPairWriter* w[4];
    for (int i = 0; i < 4; ++i) {
        int err = -1;
        w[i] = vl_pair_create_channels_at(dirs[i].fd(), 200000, 8, &err);
        ASSERT_NE(w[i], nullptr);
        ASSERT_EQ(vl_pair_commit(w[i]), 0);
        vl_pair_activate(w[i]);
    }
    // Blocks are built before counting starts because their vectors allocate.
    PatternBlock b(0, 2048, 8);
    PatternBlock bad(0, 16, 8);
    bad.post[5] = std::numeric_limits<float>::quiet_NaN();
    std::uint64_t allocations = 0;
    {
        ScopedAllocationCount count;
        // 46 x 2,048 = 94,208 frames fit the ring of 96,000; the 47th block would need 96,256.
        for (int i = 0; i < 47; ++i) vl_pair_push(w[0], b.pre.data(), b.post.data(), 2048);  // the last overflows
        vl_pair_push(w[0], b.pre.data(), b.post.data(), 2048);                               // not recording
        vl_pair_push(w[1], b.pre.data(), b.post.data(), 2048);
        vl_pair_push(w[1], bad.pre.data(), bad.post.data(), 16);
        vl_pair_push(w[2], nullptr, b.post.data(), 16);
        // The block has 2,048 frames, so 2,049 must be refused by the count alone, before any
        // sample is read.
        vl_pair_push(w[3], b.pre.data(), b.post.data(), 2049);
        for (int i = 0; i < 1000; ++i) {
            if (vl_pair_retain(w[3])) vl_pair_release(w[3]);
        }
        // Stopping a writer that ended on a fault must not hide it: the state is still expected to
        // be kVLPairStateInvalid below.
        vl_pair_stop(w[1]);
        allocations = count.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(vl_pair_state(w[0]), kVLPairStateOverflow);
    EXPECT_EQ(vl_pair_frames(w[0]), 46u * 2048);
    EXPECT_EQ(vl_pair_state(w[1]), kVLPairStateInvalid);
    EXPECT_EQ(vl_pair_frames(w[1]), 2048u);
    EXPECT_EQ(vl_pair_state(w[2]), kVLPairStateInvalid);
    EXPECT_EQ(vl_pair_state(w[3]), kVLPairStateInvalid);
    for (auto* x : w) vl_pair_destroy(x);
}

// The real-time producer pushes while the consumer drains and finalizes; the
// finalized take must hold exactly the frames that were accepted, in order.
TEST(CafWriter, PushRacingFinalize) {
    constexpr std::uint32_t kChannels = 2;
    constexpr std::uint32_t kBlock = 64;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TakeDir dir;
        int err = -1;
        VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), vl_pair_max_frames(kChannels), kChannels, &err);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(vl_pair_commit(w), 0);
        // The reference is taken before the thread starts, so the producer cannot run without one.
        ASSERT_EQ(vl_pair_retain(w), 1);  // the worker's reference
        // Activation also has to come first, because the producer leaves its loop as soon as the
        // state is not recording.
        vl_pair_activate(w);
        std::atomic<bool> started{false};
        std::thread producer([&] {
            std::vector<PatternBlock> blocks;
            // Blocks are prepared up front; the loop itself only pushes. It keeps
            // the ring from overflowing, so that finalize meets a live producer.
            for (std::uint64_t f = 0; f < 2048 * kBlock; f += kBlock) blocks.emplace_back(f, kBlock, kChannels);
            started = true;
            // Only a change of state ends this loop. Finalize brings it about from the other
            // thread, or the take reaches its maximum.
            while (vl_pair_state(w) == kVLPairStateRecording) {
                const std::uint64_t next = vl_pair_frames(w);
                // A backlog of at most 60,000 frames plus one block of 64 stays well below the
                // ring's 96,000, even if nothing is drained.
                if (next - vl_pair_written_frames(w) > 60000) {
                    std::this_thread::yield();
                    continue;
                }
                // The accepted count is a multiple of 64, as the maximum of 2,880,000 is too, so
                // the division gives whole blocks. Frame 131,072 starts again at block 0.
                const PatternBlock& b = blocks[(next / kBlock) % blocks.size()];
                vl_pair_push(w, b.pre.data(), b.post.data(), kBlock);
            }
            vl_pair_release(w);
        });
        while (!started) std::this_thread::yield();
        // Each round drains ten times more than the last, from 0 to 190, so finalize meets the
        // producer at different points.
        for (int i = 0; i < round * 10; ++i) EXPECT_EQ(vl_pair_drain(w), 0);
        std::int32_t r;
        while ((r = vl_pair_finalize(w)) == EBUSY) std::this_thread::yield();
        // EBUSY only asks for another try while the producer is active; the loop above repeats
        // until finalize gives a real result.
        EXPECT_EQ(r, 0);
        // The producer gives up its reference before it ends. Joining first leaves one reference,
        // which closing the directory requires.
        producer.join();
        const std::uint64_t frames = vl_pair_frames(w);
        EXPECT_EQ(vl_pair_written_frames(w), frames);
        EXPECT_EQ(vl_pair_close_owned_directory(w), 0);
        vl_pair_release(w);
        // Blocks repeat every 2,048 x 64 frames; compare the head of the take.
        const auto bytes = readBytes(dir.current());
        ASSERT_EQ(bytes.size(), 92 + frames * kChannels * 8);
        const std::uint64_t check = std::min<std::uint64_t>(frames, 2048 * kBlock);
        // Compares pre channel 0 of each frame, 16 bytes apart. A lost, repeated or swapped block
        // would shift the pattern.
        for (std::uint64_t f = 0; f < check; ++f) {
            float v;
            std::memcpy(&v, bytes.data() + 92 + f * 2 * kChannels * 4, 4);
            ASSERT_EQ(v, patternSample(f, 0, false)) << f;
        }
    }
}

TEST(CafWriter, RetainAndReleaseFromManyThreads) {
    TakeDir dir;
    int err = -1;
    VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 100, 1, &err);
    ASSERT_NE(w, nullptr);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (vl_pair_retain(w) == 1) {
                    vl_pair_release(w);
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads add at most one reference each, so five exist at once, far below the limit of
    // 32, and no retain may be refused.
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(vl_pair_finalize(w), 0);
    // The close doubles as a count check: a lost release would leave the writer shared and give
    // EBUSY.
    EXPECT_EQ(vl_pair_close_owned_directory(w), 0) << "exactly one reference must be left";
    vl_pair_release(w);
}

// Calls without a result must simply return. Those that report an error give EINVAL, counts are 0,
// the state reads as stopped, and retain answers 0, so its caller knows there is nothing to
// release.
TEST(CafWriter, NullWriterIsHarmless) {
    vl_pair_push(nullptr, nullptr, nullptr, 10);
    vl_pair_activate(nullptr);
    vl_pair_stop(nullptr);
    vl_pair_release(nullptr);
    vl_pair_destroy(nullptr);
    vl_pair_test_fail_after(nullptr, 1);
    vl_pair_test_finalize_error(nullptr, 1);
    EXPECT_EQ(vl_pair_commit(nullptr), EINVAL);
    EXPECT_EQ(vl_pair_drain(nullptr), EINVAL);
    EXPECT_EQ(vl_pair_finalize(nullptr), EINVAL);
    EXPECT_EQ(vl_pair_close_owned_directory(nullptr), EINVAL);
    EXPECT_EQ(vl_pair_retain(nullptr), 0);
    EXPECT_EQ(vl_pair_state(nullptr), kVLPairStateStopped);
    EXPECT_EQ(vl_pair_frames(nullptr), 0u);
    EXPECT_EQ(vl_pair_written_frames(nullptr), 0u);
    EXPECT_EQ(vl_pair_error(nullptr), EINVAL);
    EXPECT_EQ(vl_pair_channel_count(nullptr), 0u);
}
