/*
 * Writes paired takes with writeTake, loads them and compares what the player returns with
 * patternSample, the formula that filled the file, so no reference files are needed. A take holds
 * a pre and a post signal for each channel; the side setting picks which one a render plays, while
 * a window returns both. Play, seek and render share one position and one playing flag in the
 * player, so checks inside a test depend on the calls before them. Other tests spoil the file
 * bytes before loading, count allocations during renders, or seek against a rendering thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "native/pair_playback.h"
#include "native/pair_writer.h"
#include "tests/native/caf_take_support.h"
#include "tests/support/alloc_counter.h"

using namespace vltest;

namespace {

// The file must already exist, as there is no O_CREAT. O_TRUNC makes a shorter or empty vector
// give a shorter file instead of leaving old bytes behind it. A failed ASSERT leaves only this
// helper, not the calling test.
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Stores v highest byte first, as CAF header fields need whatever the host order: 6,404 (0x1904)
// becomes 00 00 19 04. Four bytes from `at` must lie inside the vector.
void putBE32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Copies in host order, unlike putBE32: the samples are little-endian although the header is
// big-endian.
void putFloat(std::vector<std::uint8_t>& b, std::size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// Owns one player for a scope, so an ASSERT that returns early still destroys it. After a failed
// load the destructor passes null on.
struct Loaded {
    VLPairPlayback* p = nullptr;
    explicit Loaded(VLPairPlayback* player) : p(player) {}
    ~Loaded() { vl_pair_playback_destroy(p); }
};

// Lies outside the pattern's range of -1 to 1 and differs from the 0 of silence, so a slot that
// still holds it was not written.
constexpr float kSentinel = 12345.0f;

}  // namespace

TEST(CafPlayback, LoadsWhatTheWriterWroteAndCopiesWindows) {
    TakeDir dir;
    ASSERT_EQ(writeTake(dir.fd(), 3, 5000), 0);
    int err = -1;
    Loaded take(vl_pair_playback_load_at(dir.fd(), &err));
    ASSERT_NE(take.p, nullptr) << err;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vl_pair_playback_frames(take.p), 5000u);
    EXPECT_EQ(vl_pair_playback_channel_count(take.p), 3u);
    EXPECT_EQ(vl_pair_playback_position(take.p), 0u);
    EXPECT_EQ(vl_pair_playback_is_playing(take.p), 0);

    std::vector<float> pre(300, kSentinel), post(300, kSentinel);
    // Only frames 4,990 to 4,999 are left, so a request for 100 returns 10. Each output gets 10 x
    // 3 samples, which makes index 30 the first slot that must stay untouched.
    EXPECT_EQ(vl_pair_playback_window(take.p, 4990, pre.data(), post.data(), 100), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(pre[i * 3 + c], patternSample(4990 + i, c, false));
            EXPECT_EQ(post[i * 3 + c], patternSample(4990 + i, c, true));
        }
    }
    EXPECT_EQ(pre[30], kSentinel);
    EXPECT_EQ(vl_pair_playback_window(take.p, 5000, pre.data(), post.data(), 100), 0u);
    EXPECT_EQ(vl_pair_playback_window(take.p, 0, nullptr, post.data(), 100), 0u);
    EXPECT_EQ(vl_pair_playback_window(nullptr, 0, pre.data(), post.data(), 100), 0u);
    // A window reads at its own frame argument and leaves the playback position alone.
    EXPECT_EQ(vl_pair_playback_position(take.p), 0u);

    // The same file by path; a missing take by directory.
    Loaded byPath(vl_pair_playback_load(dir.current().c_str(), &err));
    ASSERT_NE(byPath.p, nullptr) << err;
    EXPECT_EQ(vl_pair_playback_frames(byPath.p), 5000u);
    TakeDir empty;
    EXPECT_EQ(vl_pair_playback_load_at(empty.fd(), &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(vl_pair_playback_load_at(-1, &err), nullptr);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(vl_pair_playback_load(nullptr, nullptr), nullptr);
}

TEST(CafPlayback, RendersTheChosenSideAndStopsAtTheEnd) {
    TakeDir dir;
    ASSERT_EQ(writeTake(dir.fd(), 3, 5000), 0);
    int err = -1;
    Loaded take(vl_pair_playback_load_at(dir.fd(), &err));
    ASSERT_NE(take.p, nullptr);
    std::vector<float> a(2 * 512, kSentinel), b(512, kSentinel);
    float* bufs[] = {a.data(), b.data()};
    // 2 + 1 adds up to the take's three channels: 0 and 1 go interleaved into a, 2 goes into b.
    const std::uint32_t chans[] = {2, 1};

    // Paused: silence, no movement.
    vl_pair_playback_render_buffers(take.p, bufs, chans, 2, 512);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(b[511], 0.0f);
    EXPECT_EQ(vl_pair_playback_position(take.p), 0u);

    vl_pair_playback_side(take.p, 1);
    vl_pair_playback_seek(take.p, 1000);
    vl_pair_playback_play(take.p, 1);
    vl_pair_playback_render_buffers(take.p, bufs, chans, 2, 512);
    for (std::uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(a[2 * i], patternSample(1000 + i, 0, true));
        ASSERT_EQ(a[2 * i + 1], patternSample(1000 + i, 1, true));
        ASSERT_EQ(b[i], patternSample(1000 + i, 2, true));
    }
    EXPECT_EQ(vl_pair_playback_position(take.p), 1512u);
    EXPECT_EQ(vl_pair_playback_is_playing(take.p), 1);

    // 100 frames before the end: 100 frames, then silence, paused at the end.
    vl_pair_playback_side(take.p, 0);
    // Playback is still on from the render above, so the seek alone is enough to continue from
    // frame 4,900.
    vl_pair_playback_seek(take.p, 4900);
    vl_pair_playback_render_buffers(take.p, bufs, chans, 2, 512);
    EXPECT_EQ(b[99], patternSample(4999, 2, false));
    EXPECT_EQ(b[100], 0.0f);
    EXPECT_EQ(a[2 * 511 + 1], 0.0f);
    EXPECT_EQ(vl_pair_playback_position(take.p), 5000u);
    EXPECT_EQ(vl_pair_playback_is_playing(take.p), 0);
    // A seek past the end is clamped to the frame count, not refused.
    vl_pair_playback_seek(take.p, 999999);
    EXPECT_EQ(vl_pair_playback_position(take.p), 5000u);

    // Buffers whose channels add up to something else: silence, no movement.
    vl_pair_playback_seek(take.p, 0);
    // Reaching the end paused the player. Without a new play this would only repeat the paused
    // case.
    vl_pair_playback_play(take.p, 1);
    // 1 + 1 is not 3. The silence still follows the caller's layout: one channel x 512 frames
    // clears a[0] to a[511] and must stop before a[512].
    const std::uint32_t two[] = {1, 1};
    std::fill(a.begin(), a.end(), kSentinel);
    vl_pair_playback_render_buffers(take.p, bufs, two, 2, 512);
    EXPECT_EQ(a[511], 0.0f);
    EXPECT_EQ(a[512], kSentinel);
    EXPECT_EQ(vl_pair_playback_position(take.p), 0u);

    // Malformed calls write nothing at all.
    struct Bad {
        const char* name;
        float* const* buffers;
        const std::uint32_t* chans;
        std::uint32_t count;
        std::uint32_t frames;
    };
    float* withNull[] = {a.data(), nullptr};
    // 3 + 0 matches the take's channel total, so only a check of each buffer's own count can
    // refuse it.
    const std::uint32_t zeroChannels[] = {3, 0};
    const std::uint32_t nineChannels[] = {9, 1};
    // 8,192 frames is the most a call may ask for. The arrays have two entries and a has room for
    // 512 stereo frames, so the counts must be refused before the lists are read or silence is
    // written.
    const Bad bad[] = {{"too many frames", bufs, chans, 2, 8193}, {"no buffers", nullptr, chans, 2, 16},
                       {"no channel list", bufs, nullptr, 2, 16}, {"buffer count 0", bufs, chans, 0, 16},
                       {"buffer count 9", bufs, chans, 9, 16},    {"null buffer", withNull, chans, 2, 16},
                       {"buffer of 0 channels", bufs, zeroChannels, 2, 16},
                       {"buffer of 9 channels", bufs, nineChannels, 2, 16}};
    for (const auto& tc : bad) {
        std::fill(a.begin(), a.end(), kSentinel);
        vl_pair_playback_render_buffers(take.p, tc.buffers, tc.chans, tc.count, tc.frames);
        EXPECT_EQ(a[0], kSentinel) << tc.name;
    }
    EXPECT_EQ(vl_pair_playback_position(take.p), 0u);
    std::fill(a.begin(), a.end(), kSentinel);
    vl_pair_playback_render_buffers(nullptr, bufs, chans, 2, 16);  // no player: silence
    EXPECT_EQ(a[0], 0.0f);
}

// The single-buffer render writes one channel to every stride-th float: 200 frames at stride 2
// fill the even slots of 400 and leave the odd ones to the caller.
TEST(CafPlayback, MonoRenderUsesTheStride) {
    TakeDir dir;
    int err = -1;
    VLPairWriter* w = vl_pair_create(dir.file("m").c_str(), 300, &err);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vl_pair_commit(w), 0);
    vl_pair_activate(w);
    pushPattern(w, 300, 1);
    ASSERT_EQ(vl_pair_finalize(w), 0);
    vl_pair_destroy(w);
    Loaded mono(vl_pair_playback_load(dir.file("m/current-paired-take.caf").c_str(), &err));
    ASSERT_NE(mono.p, nullptr) << err;
    vl_pair_playback_side(mono.p, 1);
    vl_pair_playback_play(mono.p, 1);
    std::vector<float> out(400, kSentinel);
    // Neither of these calls may consume frames: the render after them is expected to start at
    // pattern frame 0.
    vl_pair_playback_render(mono.p, out.data(), 0, 0);
    vl_pair_playback_render(mono.p, out.data(), 100, 0);  // stride 0: nothing
    EXPECT_EQ(out[0], kSentinel);
    vl_pair_playback_render(mono.p, out.data(), 200, 2);
    for (std::uint32_t i = 0; i < 200; ++i) ASSERT_EQ(out[2 * i], patternSample(i, 0, true)) << i;
    EXPECT_EQ(out[1], kSentinel);
    EXPECT_EQ(vl_pair_playback_position(mono.p), 200u);

    // A multi-channel take cannot play into a mono output.
    ASSERT_EQ(writeTake(dir.fd(), 2, 300), 0);
    Loaded stereo(vl_pair_playback_load_at(dir.fd(), &err));
    ASSERT_NE(stereo.p, nullptr);
    vl_pair_playback_play(stereo.p, 1);
    vl_pair_playback_render(stereo.p, out.data(), 100, 1);
    // out[50] held the nonzero post sample of frame 25 from the mono render, so a 0 shows that
    // silence was written, not that the call did nothing.
    EXPECT_EQ(out[50], 0.0f);
    EXPECT_EQ(vl_pair_playback_position(stereo.p), 0u);
}

// Each case spoils a freshly written take, and both load forms must refuse it with the same error.
// The data chunk size counts a four-byte edit count plus 16 bytes a frame, so 400 x 16 + 4 = 6,404
// is the value that fits. Its low word is at offset 84, the edit count at 88 and the first sample
// at 92.
TEST(CafPlayback, RefusesMalformedTakes) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<std::uint8_t>& bytes);
        int error;
    };
    // A good two-channel take of 400 frames: 92 + 400 x 16 bytes.
    const Case cases[] = {
        {"header counts one frame less", [](auto& b) { putBE32(b, 84, 399 * 16 + 4); }, EINVAL},
        {"header counts one frame more", [](auto& b) { putBE32(b, 84, 401 * 16 + 4); }, EINVAL},
        {"data size not whole frames", [](auto& b) { putBE32(b, 84, 400 * 16 + 5); }, EINVAL},
        {"header counts no frames", [](auto& b) { putBE32(b, 84, 4); }, EINVAL},
        {"NaN sample", [](auto& b) { putFloat(b, b.size() - 4, std::numeric_limits<float>::quiet_NaN()); }, EINVAL},
        {"infinite sample", [](auto& b) { putFloat(b, 92, std::numeric_limits<float>::infinity()); }, EINVAL},
        {"nine channels", [](auto& b) { putBE32(b, 68, 9); }, EINVAL},
        {"zero channels", [](auto& b) { putBE32(b, 68, 0); }, EINVAL},
        {"other sample rate", [](auto& b) { b[21] = 0xE5; b[22] = 0x88; }, EINVAL},
        {"big-endian samples", [](auto& b) { putBE32(b, 32, 1); }, EINVAL},
        {"other chunk in place of vlpr", [](auto& b) { b[55] = 'x'; }, EINVAL},
        {"edit count", [](auto& b) { putBE32(b, 88, 1); }, EINVAL},
        {"truncated header", [](auto& b) { b.resize(80); }, EINVAL},
        {"empty file", [](auto& b) { b.clear(); }, EINVAL},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TakeDir dir;
        ASSERT_EQ(writeTake(dir.fd(), 2, 400), 0);
        auto bytes = readBytes(dir.current());
        // Pins the layout that the fixed offsets above rely on; with another header size the cases
        // would spoil other fields.
        ASSERT_EQ(bytes.size(), 92u + 400 * 16);
        tc.spoil(bytes);
        writeBytes(dir.current(), bytes);
        int err = -1;
        EXPECT_EQ(vl_pair_playback_load_at(dir.fd(), &err), nullptr);
        EXPECT_EQ(err, tc.error);
        EXPECT_EQ(vl_pair_playback_load(dir.current().c_str(), &err), nullptr);
        EXPECT_EQ(err, tc.error);
    }
    // Entries that are not regular files are refused without hanging on them.
    TakeDir dir;
    // Nothing opens this fifo for writing, so an ordinary blocking open for reading would wait for
    // ever.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int err = -1;
    EXPECT_EQ(vl_pair_playback_load(fifo.c_str(), &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(vl_pair_playback_load(dir.path().c_str(), &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // Under the take's own name the same fifo gives EPERM from the directory form, where the path
    // form gave EINVAL.
    ASSERT_EQ(::rename(fifo.c_str(), dir.current().c_str()), 0);
    EXPECT_EQ(vl_pair_playback_load_at(dir.fd(), &err), nullptr);
    EXPECT_EQ(err, EPERM);
}

TEST(CafPlayback, RenderAllocatesNothing) {
    TakeDir dir;
    ASSERT_EQ(writeTake(dir.fd(), 2, 20000), 0);
    int err = -1;
    Loaded take(vl_pair_playback_load_at(dir.fd(), &err));
    ASSERT_NE(take.p, nullptr);
    std::vector<float> out(2 * 8192), pre(2 * 8192), post(2 * 8192);
    float* bufs[] = {out.data()};
    const std::uint32_t chans[] = {2};
    std::uint64_t allocations = 0;
    {
        ScopedAllocationCount count;
        vl_pair_playback_play(take.p, 1);
        // The 20,000 frames take these calls through two full blocks, a partial one of 3,616
        // frames that ends in a pause, and two paused ones.
        for (int i = 0; i < 5; ++i) vl_pair_playback_render_buffers(take.p, bufs, chans, 1, 8192);
        vl_pair_playback_seek(take.p, 10);
        vl_pair_playback_render(take.p, out.data(), 64, 1);
        (void)vl_pair_playback_window(take.p, 0, pre.data(), post.data(), 8192);
        // Read inside the scope but checked outside it, so that allocations made by the test
        // framework are not counted.
        allocations = count.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    // The seek does not resume playback after the pause at the end, so the mono render leaves the
    // position at 10.
    EXPECT_EQ(vl_pair_playback_position(take.p), 10u);
}

// Seeks from a control thread while the audio thread renders: a render that
// read the position before a seek must not overwrite the seek with its advance.
TEST(CafPlayback, SeekDuringRenderKeepsTheSeek) {
    TakeDir dir;
    constexpr std::uint64_t kFrames = 100000;
    ASSERT_EQ(writeTake(dir.fd(), 1, kFrames), 0);
    int err = -1;
    Loaded take(vl_pair_playback_load_at(dir.fd(), &err));
    ASSERT_NE(take.p, nullptr);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> out(64);
        float* bufs[] = {out.data()};
        const std::uint32_t chans[] = {1};
        while (!stop.load()) vl_pair_playback_render_buffers(take.p, bufs, chans, 1, 64);
    });
    for (int i = 0; i < 3000; ++i) {
        vl_pair_playback_seek(take.p, 0);
        // Waiting for 640 frames, ten renders, makes the second seek land among running renders.
        // The playing check ends the wait if playback has paused, since the position would then
        // stand still.
        vl_pair_playback_play(take.p, 1);
        while (vl_pair_playback_position(take.p) < 640 && vl_pair_playback_is_playing(take.p)) std::this_thread::yield();
        vl_pair_playback_seek(take.p, 90000);
        // Renders may only move on from the seek, never back before it.
        const std::uint64_t pos = vl_pair_playback_position(take.p);
        // A render that read 640 before the seek and stored 704 after it would fail here.
        ASSERT_GE(pos, 90000u) << "round " << i;
        ASSERT_LE(pos, kFrames);
    }
    // The flag ends the render loop, and the join must return before take's destructor frees the
    // player that the thread uses.
    stop = true;
    audio.join();
}
