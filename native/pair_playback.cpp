/*
 * Loads a finished take wholly into memory and plays it from there, so the render calls touch no
 * file and take no lock. Both load entries end in loadFromFd, which hands out a player only when
 * header, size, mode and samples all fit. From then on the samples stay unchanged, and control
 * calls and renders share just the position word and the side. A render snapshots that word,
 * copies from the place it names, fills the rest with zeros and then tries to move the position
 * on; a seek, play or pause in between wins.
 */
#include "native/pair_playback.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "native/pair_file.h"
#include "native/pair_writer.h"

static_assert(std::endian::native == std::endian::little, "take samples are little-endian floats");

// Samples, frames and channels are set while loading and then just read. The frame count must fit
// 32 bits, since the end position is stored in the low half of the position word.
struct VLPairPlayback {
    std::unique_ptr<float[]> samples;  // frames x 2 x channels, as in the file
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    // Bits 0-31 the position in frames, bit 32 playing, bits 33-63 a change
    // counter advanced by every seek and play/pause, so that a render's advance
    // loses against a concurrent seek.
    std::atomic<std::uint64_t> position{0};
    std::atomic<std::uint32_t> side{0};
};

namespace {

constexpr std::uint64_t kPositionMask = 0xffffffffull;
constexpr std::uint64_t kPlayingBit = 1ull << 32;
constexpr int kCounterShift = 33;

// Clears the position and playing bits, which the caller must OR back in. Counter 3, playing,
// position 100 becomes counter 4, paused, position 0; the largest counter wraps to 0.
std::uint64_t nextCounter(std::uint64_t word) { return ((word >> kCounterShift) + 1) << kCounterShift; }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool isFinite(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

VLPairPlayback* fail(std::int32_t* error, std::int32_t e) {
    if (error != nullptr) *error = e;
    return nullptr;
}

// Loads from an open descriptor, which is closed in every case.
VLPairPlayback* loadFromFd(int fd, std::int32_t* error) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::uint8_t header[vl::pair_file::kMaxHeaderBytes] = {};
    bool complete = vl::pair_file::readFully(fd, header, 68) == 0;
    const bool pairChunk = complete && std::memcmp(header + 52, "vlpr", 4) == 0;
    if (pairChunk) complete = vl::pair_file::readFully(fd, header + 68, 24) == 0;
    if (!complete) return fail(error, EINVAL);

    // Without the 'vlpr' chunk at offset 52 the take is mono and its data chunk starts there; with
    // it, the chunk's 24 bytes push the data chunk to 76. Type, 8-byte size and 4-byte edit count
    // then make 16 more, giving 68 or 92.
    const std::uint32_t channels = pairChunk ? be32(header + 68) : 1;
    const std::size_t dataAt = pairChunk ? 76 : 52;
    const std::size_t headerSize = dataAt + 16;
    if (channels < 1 || channels > kVLPairMaxChannels) return fail(error, EINVAL);
    const std::uint64_t dataSize = be64(header + dataAt + 4);
    // The data size includes the 4-byte edit count, so a value below 4 would wrap in the
    // subtraction. With 2 channels a frame takes 16 bytes: size 68 gives 4 frames; size 70 also
    // gives 4, but fails below because 4 x 16 + 4 is 68.
    const std::uint64_t frames = dataSize < 4 ? 0 : (dataSize - 4) / (std::uint64_t{channels} * 8);
    if (frames < 1 || frames > kVLPairMaxTotalSamples / channels) return fail(error, EINVAL);
    const std::uint64_t audioBytes = frames * channels * 8;
    if (dataSize != audioBytes + 4) return fail(error, EINVAL);

    std::uint8_t expected[vl::pair_file::kMaxHeaderBytes];
    // Comparing with a freshly built header also covers the fields not parsed above: a take must
    // carry exactly the bytes buildHeader produces for its shape.
    if (vl::pair_file::buildHeader(expected, frames, channels, pairChunk) != headerSize ||
        std::memcmp(expected, header, headerSize) != 0) {
        return fail(error, EINVAL);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error, errno);
    // The size must match to the byte, so a cut file or trailing data is refused before memory for
    // the samples is allocated.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600 ||
        static_cast<std::uint64_t>(st.st_size) != headerSize + audioBytes) {
        return fail(error, EINVAL);
    }

    std::unique_ptr<VLPairPlayback> player(new (std::nothrow) VLPairPlayback);
    const std::size_t count = static_cast<std::size_t>(frames) * 2 * channels;
    if (player) player->samples.reset(new (std::nothrow) float[count]);
    if (!player || !player->samples) return fail(error, ENOMEM);
    if (const std::int32_t r = vl::pair_file::readFully(fd, player->samples.get(), count * sizeof(float)); r != 0) {
        return fail(error, r);
    }
    // The samples are little-endian on disk, as on this host.
    for (std::size_t i = 0; i < count; ++i) {
        if (!isFinite(player->samples[i])) return fail(error, EINVAL);
    }
    player->frames = frames;
    player->channels = channels;
    if (error != nullptr) *error = 0;
    return player.release();
}

// Reads the position word once and returns how many of `frames` frames play
// from where; advances the word afterwards with advance().
struct RenderSlice {
    std::uint64_t word;
    std::uint64_t start;
    std::uint64_t count;
};

// Position and playing bit come from one snapshot and so belong together. Paused or at the end,
// the count is 0. At 950 of 1000 frames, a request for 64 gives 50, and the caller zeroes the
// other 14.
RenderSlice beginRender(const VLPairPlayback* p, std::uint32_t frames) {
    const std::uint64_t word = p->position.load(std::memory_order_acquire);
    const std::uint64_t pos = word & kPositionMask;
    std::uint64_t count = 0;
    if ((word & kPlayingBit) != 0 && pos < p->frames) count = std::min<std::uint64_t>(frames, p->frames - pos);
    return {word, pos, count};
}

// Tries once: if the word changed since the snapshot, the newer word stands, and a retry would
// undo the seek that changed it.
void advance(VLPairPlayback* p, const RenderSlice& s, std::uint32_t frames) {
    if ((s.word & kPlayingBit) == 0) return;
    const std::uint64_t keep = s.word & ~kPositionMask;  // counter and playing bit
    // Reaching the end clears the playing bit and parks at the frame count. Of 1000 frames, 900 +
    // 64 leaves 964 and playing, while 936 + 64 is not below 1000 and stops. Pressing play there
    // without a seek gives one silent render and stops again.
    const std::uint64_t next = s.start + frames < p->frames ? keep | (s.start + frames)
                                                           : (keep & ~kPlayingBit) | p->frames;
    std::uint64_t expected = s.word;
    p->position.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
}

}  // namespace

VLPairPlayback* vl_pair_playback_load_at(std::int32_t dirFd, std::int32_t* error) noexcept {
    bool exists = false;
    if (const std::int32_t r = vl::pair_file::examineEntryAt(dirFd, kVLPairCurrentName, &exists); r != 0) {
        return fail(error, r);
    }
    if (!exists) return fail(error, ENOENT);
    const int fd = ::openat(dirFd, kVLPairCurrentName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    struct stat st {};
    // The name may have passed to another file since the examination, so the opened file is
    // checked itself. Until loadFromFd is called, closing it is this function's task.
    std::int32_t r = ::fstat(fd, &st) != 0 ? errno : vl::pair_file::checkTakeFile(st);
    if (r != 0) {
        ::close(fd);
        return fail(error, r);
    }
    return loadFromFd(fd, error);
}

VLPairPlayback* vl_pair_playback_load(const char* path, std::int32_t* error) noexcept {
    if (path == nullptr) return fail(error, EINVAL);
    // Non-blocking, so that a FIFO planted at the path cannot hang the open.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    return loadFromFd(fd, error);
}

void vl_pair_playback_destroy(VLPairPlayback* p) noexcept { delete p; }

void vl_pair_playback_side(VLPairPlayback* p, std::int32_t post) noexcept {
    if (p != nullptr) p->side.store(post != 0 ? 1 : 0);
}

void vl_pair_playback_seek(VLPairPlayback* p, std::uint64_t frame) noexcept {
    if (p == nullptr) return;
    const std::uint64_t pos = std::min(frame, p->frames);
    std::uint64_t word = p->position.load();
    // A failed exchange reloads word, so each retry carries the latest counter and playing bit.
    // The new counter makes the word differ even for a seek to the current position.
    while (!p->position.compare_exchange_weak(word, nextCounter(word) | (word & kPlayingBit) | pos)) {
    }
}

void vl_pair_playback_play(VLPairPlayback* p, std::int32_t playing) noexcept {
    if (p == nullptr) return;
    std::uint64_t word = p->position.load();
    // The counter moves even if the playing bit stays the same. A call between a render's snapshot
    // and its advance therefore leaves the position where that render began.
    while (!p->position.compare_exchange_weak(
        word, nextCounter(word) | (playing != 0 ? kPlayingBit : 0) | (word & kPositionMask))) {
    }
}

std::uint64_t vl_pair_playback_position(const VLPairPlayback* p) noexcept {
    return p == nullptr ? 0 : p->position.load() & kPositionMask;
}

std::uint64_t vl_pair_playback_frames(const VLPairPlayback* p) noexcept { return p == nullptr ? 0 : p->frames; }

std::int32_t vl_pair_playback_is_playing(const VLPairPlayback* p) noexcept {
    return p != nullptr && (p->position.load() & kPlayingBit) != 0 ? 1 : 0;
}

std::uint32_t vl_pair_playback_channel_count(const VLPairPlayback* p) noexcept {
    return p == nullptr ? 0 : p->channels;
}

void vl_pair_playback_render_buffers(VLPairPlayback* p, float* const* buffers, const std::uint32_t* channelsPerBuffer,
                                     std::uint32_t bufferCount, std::uint32_t frames) noexcept {
    // All arguments are checked before the first write: bad ones leave the buffers as they were,
    // while a null player or a channel mismatch gives silence.
    if (frames > kVLPairPlaybackMaxRenderFrames || buffers == nullptr || channelsPerBuffer == nullptr ||
        bufferCount < 1 || bufferCount > kVLPairMaxChannels) {
        return;
    }
    std::uint32_t total = 0;
    for (std::uint32_t b = 0; b < bufferCount; ++b) {
        if (buffers[b] == nullptr || channelsPerBuffer[b] < 1 || channelsPerBuffer[b] > kVLPairMaxChannels) return;
        total += channelsPerBuffer[b];
    }
    if (p == nullptr || total != p->channels) {
        for (std::uint32_t b = 0; b < bufferCount; ++b) {
            std::fill_n(buffers[b], std::size_t{frames} * channelsPerBuffer[b], 0.0f);
        }
        return;
    }
    const RenderSlice s = beginRender(p, frames);
    const std::uint32_t spf = 2 * p->channels;
    const std::uint32_t sideOffset = p->side.load(std::memory_order_relaxed) != 0 ? p->channels : 0;
    std::uint32_t firstChannel = 0;
    for (std::uint32_t b = 0; b < bufferCount; ++b) {
        const std::uint32_t ch = channelsPerBuffer[b];
        float* out = buffers[b];
        for (std::uint64_t i = 0; i < s.count; ++i) {
            // A frame holds all pre channels, then all post channels. With a 4-channel take in two
            // stereo buffers, spf is 8, and frame 10 of the post side starts at 10 x 8 + 4 + 2 =
            // 86 for the second buffer.
            std::memcpy(out + i * ch, p->samples.get() + (s.start + i) * spf + sideOffset + firstChannel,
                        ch * sizeof(float));
        }
        std::fill(out + s.count * ch, out + std::size_t{frames} * ch, 0.0f);
        firstChannel += ch;
    }
    advance(p, s, frames);
}

void vl_pair_playback_render(VLPairPlayback* p, float* out, std::uint32_t frames, std::uint32_t stride) noexcept {
    if (out == nullptr || stride == 0 || frames > kVLPairPlaybackMaxRenderFrames) return;
    if (p == nullptr || p->channels != 1) {
        for (std::uint32_t i = 0; i < frames; ++i) out[std::size_t{i} * stride] = 0.0f;
        return;
    }
    const RenderSlice s = beginRender(p, frames);
    const std::uint64_t sideOffset = p->side.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        out[std::size_t{i} * stride] = i < s.count ? p->samples[(s.start + i) * 2 + sideOffset] : 0.0f;
    }
    advance(p, s, frames);
}

std::uint64_t vl_pair_playback_window(const VLPairPlayback* p, std::uint64_t start, float* pre, float* post,
                                      std::uint64_t count) noexcept {
    if (p == nullptr || pre == nullptr || post == nullptr || start >= p->frames) return 0;
    // Subtracting from the frame count, with start already known to be below it, cannot overflow
    // as start + count could.
    const std::uint64_t n = std::min(p->frames - start, count);
    const std::uint32_t ch = p->channels;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* frame = p->samples.get() + (start + i) * 2 * ch;
        std::memcpy(pre + i * ch, frame, ch * sizeof(float));
        std::memcpy(post + i * ch, frame + ch, ch * sizeof(float));
    }
    return n;
}
