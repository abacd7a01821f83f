/*
 * Records a signal before and after processing into one file, with a real-time producer and a
 * control-thread consumer joined by a ring. A writer is created on a pending file, committed
 * (renamed to the current name) and activated; from then on pushes fill the ring and drains empty
 * it to disk. Finalize ends recording, writes what is left and replaces the zero-frame header with
 * the real count. The state decides whether a push is accepted, and the first error is latched, so
 * a take that ended badly does not resume. The last release frees the writer and its descriptors.
 */
#include "native/pair_writer.h"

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
#include "native/spsc_ring.h"
#include "platform/thread_role.h"

using vl::pair_file::buildHeader;
using vl::pair_file::examineDirectoryFd;
using vl::pair_file::examineEntryAt;
using vl::platform::requireControlThread;
using TakeRole = vl::platform::ExclusiveRole::Scope;

static_assert(std::endian::native == std::endian::little, "take samples are little-endian floats");

// Owns both descriptors and, until the commit, the pending file's name. The ring's producer and
// consumer roles decide who may touch which group of fields.
struct VLPairWriter {
    // Set at creation, then only read.
    std::unique_ptr<float[]> ring;     // kVLPairRingFrames x 2 x channels
    // Holds a batch during the disk write, so its ring slots can be given back before the slow
    // write starts.
    std::unique_ptr<float[]> staging;  // kVLPairMaxDrainFrames x 2 x channels
    std::uint64_t maxFrames = 0;
    std::uint32_t channels = 0;
    // Keeps the form chosen at creation: finalize writes the pair chunk again if this equals
    // kVLPairHeaderBytes.
    std::uint32_t headerSize = kVLPairHeaderBytes;
    std::atomic<std::int32_t> refs{1};  // retain and release, any thread, rarely

    vl::SpscRingCore frames{kVLPairRingFrames};  // push produces, drain consumes

    // Written by every push. The busy count and the state form the push/finalize
    // handshake and stay sequentially consistent: a push raises busy and then reads
    // the state, finalize writes the state and then reads busy, so at least one of
    // them sees the other.
    alignas(vl::kCacheLineBytes) std::atomic<std::int32_t> busy{0};
    std::atomic<std::int32_t> state{kVLPairStateStopped};
    std::atomic<std::uint64_t> pushed{0};

    // Written by the consumer.
    alignas(vl::kCacheLineBytes) std::atomic<std::uint64_t> written{0};
    std::atomic<std::int32_t> error{0};
    // Consumer side only.
    std::int32_t fd = -1;
    std::int32_t dirFd = -1;
    // Non-zero once the pending name is no longer this writer's to remove: after the rename, or
    // after vl_pair_close_owned_directory has unlinked it.
    std::int32_t committed = 0;
    std::int32_t injectedFinalizeError = 0;
    std::int32_t finalized = 0;
    std::int64_t budget = -1;
    std::uint64_t bytesWritten = 0;

    std::uint32_t samplesPerFrame() const { return 2 * channels; }
};

namespace {

void setError(std::int32_t* out, std::int32_t value) {
    if (out != nullptr) *out = value;
}

// Changes the state only if it is still recording, so the first reason for ending stays. A stop
// after an overflow, for example, cannot turn it into Stopped, from which activate would resume.
bool moveFromRecording(VLPairWriter* w, std::int32_t to) {
    std::int32_t expected = kVLPairStateRecording;
    return w->state.compare_exchange_strong(expected, to, std::memory_order_seq_cst);
}

// Latches the first failure (EIO for 0) and marks the writer failed.
std::int32_t latch(VLPairWriter* w, std::int32_t e) {
    if (e == 0) e = EIO;
    std::int32_t none = 0;
    w->error.compare_exchange_strong(none, e);
    // Replaces whatever state is there, Stopped included, so a failure while finalizing also bars
    // a later activate.
    w->state.exchange(kVLPairStateIOError);
    return e;
}

// Appends to the file, honouring the injected write budget.
std::int32_t writeAll(VLPairWriter* w, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        std::size_t chunk = size;
        if (w->budget >= 0) {
            const auto budget = static_cast<std::uint64_t>(w->budget);
            if (w->bytesWritten >= budget) return ENOSPC;
            // The budget counts from the first header byte. With a budget of 100 and 92 bytes
            // written, a 64-byte request writes 8, and the next round answers ENOSPC.
            chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, budget - w->bytesWritten));
        }
        const ssize_t r = ::write(w->fd, p, chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that makes no progress would loop forever.
        if (r == 0) return EIO;
        p += r;
        size -= static_cast<std::size_t>(r);
        w->bytesWritten += static_cast<std::uint64_t>(r);
    }
    return 0;
}

// Writes at a given offset without moving the append position, and outside the injected budget;
// finalize uses it to replace the header.
std::int32_t pwriteAll(int fd, const std::uint8_t* p, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t r = ::pwrite(fd, p, size, offset);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;
        p += r;
        size -= static_cast<std::size_t>(r);
        offset += r;
    }
    return 0;
}

// One drain step of at most kVLPairMaxDrainFrames frames; latches a failure.
std::int32_t drainOnce(VLPairWriter* w) {
    const std::uint64_t ri = w->frames.readIndex();
    const std::uint64_t n = w->frames.readable(kVLPairMaxDrainFrames);
    if (n == 0) return 0;
    const std::uint32_t spf = w->samplesPerFrame();
    const std::uint64_t slot = ri % kVLPairRingFrames;
    // A batch that runs past the ring's end is copied in two parts. If the ring had 8 slots, read
    // index 14 and 5 frames would give slot 6: 2 frames from slots 6 and 7, then 3 from slot 0.
    const std::uint64_t first = std::min<std::uint64_t>(n, kVLPairRingFrames - slot);
    std::memcpy(w->staging.get(), w->ring.get() + slot * spf, first * spf * sizeof(float));
    if (first < n) std::memcpy(w->staging.get() + first * spf, w->ring.get(), (n - first) * spf * sizeof(float));
    // The batch is safe in staging, so the producer gets its room back before the write. If the
    // write fails these frames are lost, but the take has ended then anyway.
    w->frames.commitRead(n);
    if (const std::int32_t r = writeAll(w, w->staging.get(), n * spf * sizeof(float)); r != 0) return latch(w, r);
    // Counts a batch after its last byte is written, so finalize does not count one that was cut
    // short.
    w->written.store(w->written.load(std::memory_order_relaxed) + n, std::memory_order_release);
    return 0;
}

void freeWriter(VLPairWriter* w) {
    // The unlink needs the directory descriptor and so comes before its close. A committed file
    // stays, even if it was not finalized.
    if (w->fd >= 0) ::close(w->fd);
    if (!w->committed && w->dirFd >= 0) ::unlinkat(w->dirFd, kVLPairPendingName, 0);
    if (w->dirFd >= 0) ::close(w->dirFd);
    delete w;
}

std::int32_t openPending(int dirFd, int* fileFd) {
    // O_EXCL makes a leftover pending file fail the creation with EEXIST; it has to be removed
    // first, as vl_pair_remove_pending_at does.
    const int f = ::openat(dirFd, kVLPairPendingName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) return errno;
    // The creation mode went through the umask; the take file must be exactly 0600.
    if (::fchmod(f, 0600) != 0) {
        const std::int32_t e = errno;
        ::close(f);
        ::unlinkat(dirFd, kVLPairPendingName, 0);
        return e;
    }
    *fileFd = f;
    return 0;
}

// Takes ownership of both descriptors (the pending file already exists).
VLPairWriter* finishCreate(int dirFd, int fileFd, std::uint64_t maxFrames, std::uint32_t channels,
                           bool withPairChunk, std::int32_t* error) {
    VLPairWriter* w = new (std::nothrow) VLPairWriter;
    if (w != nullptr) {
        // Value-initialised so every page is touched here, not on the real-time thread.
        w->ring.reset(new (std::nothrow) float[std::size_t{kVLPairRingFrames} * 2 * channels]());
        w->staging.reset(new (std::nothrow) float[std::size_t{kVLPairMaxDrainFrames} * 2 * channels]());
    }
    if (w == nullptr || !w->ring || !w->staging) {
        // The writer does not hold the descriptors yet, so freeWriter would not close them, and
        // they are cleaned up by hand.
        delete w;
        ::close(fileFd);
        ::unlinkat(dirFd, kVLPairPendingName, 0);
        ::close(dirFd);
        setError(error, ENOMEM);
        return nullptr;
    }
    w->maxFrames = maxFrames;
    w->channels = channels;
    w->fd = fileFd;
    w->dirFd = dirFd;
    std::uint8_t header[vl::pair_file::kMaxHeaderBytes];
    // A header for 0 frames reserves the space, so that audio can be appended behind it. Finalize
    // overwrites it with one of the same size.
    w->headerSize = static_cast<std::uint32_t>(buildHeader(header, 0, channels, withPairChunk));
    if (const std::int32_t r = writeAll(w, header, w->headerSize); r != 0) {
        freeWriter(w);  // removes the pending file
        setError(error, r);
        return nullptr;
    }
    setError(error, 0);
    return w;
}

// The upper bound is the quotient the player checks as well, so a take of full length can still be
// loaded.
bool validShape(std::uint64_t maxFrames, std::uint32_t channels) {
    return channels >= 1 && channels <= kVLPairMaxChannels && maxFrames >= 1 &&
           maxFrames <= vl_pair_max_frames(channels);
}

VLPairWriter* createAtPath(const char* dirPath, std::uint64_t maxFrames, std::uint32_t channels,
                           bool withPairChunk, std::int32_t* error) {
    requireControlThread(__func__);
    if (dirPath == nullptr || !validShape(maxFrames, channels)) {
        setError(error, EINVAL);
        return nullptr;
    }
    // An existing directory is accepted here and judged after the open. Missing parents are not
    // created.
    if (::mkdir(dirPath, 0700) != 0 && errno != EEXIST) {
        setError(error, errno);
        return nullptr;
    }
    const int d = ::open(dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) {
        setError(error, errno);
        return nullptr;
    }
    struct stat st {};
    std::int32_t r = 0;
    if (::fstat(d, &st) != 0) {
        r = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        r = EPERM;
    } else if (::fchmod(d, 0700) != 0) {
        r = errno;
    }
    int f = -1;
    if (r == 0) r = openPending(d, &f);
    if (r != 0) {
        ::close(d);
        setError(error, r);
        return nullptr;
    }
    return finishCreate(d, f, maxFrames, channels, withPairChunk, error);
}

// `checkEntry`: the entry itself must be a take file of ours (not a link, the real
// user's, mode 0600) before it is removed; anything else answers EPERM and stays.
std::int32_t removeEntryAt(int dirFd, const char* name, bool checkEntry) {
    requireControlThread(__func__);
    if (checkEntry) {
        bool exists = false;
        if (const std::int32_t r = examineEntryAt(dirFd, name, &exists); r != 0 || !exists) return r;
    } else if (const std::int32_t r = examineDirectoryFd(dirFd); r != 0) {
        return r;
    }
    // An entry that is already gone counts as removed.
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

std::uint64_t vl_pair_max_frames(std::uint32_t channels) noexcept {
    if (channels < 1 || channels > kVLPairMaxChannels) return 0;
    return kVLPairMaxTotalSamples / channels;
}

std::int32_t vl_pair_directory_validate(const char* path) noexcept {
    requireControlThread(__func__);
    if (path == nullptr) return EINVAL;
    struct stat st {};
    // lstat looks at a link itself, so a link to a good directory fails the check.
    if (::lstat(path, &st) != 0) return errno;
    return vl::pair_file::checkDirectory(st);
}

std::int32_t vl_pair_directory_validate_fd(std::int32_t dirFd) noexcept {
    requireControlThread(__func__);
    return examineDirectoryFd(dirFd);
}

std::int32_t vl_pair_current_exists_at(std::int32_t dirFd, std::int32_t* exists) noexcept {
    requireControlThread(__func__);
    if (exists == nullptr) return EINVAL;
    bool found = false;
    // The flag is written on failure too, so callers must look at the return value first.
    const std::int32_t r = examineEntryAt(dirFd, kVLPairCurrentName, &found);
    *exists = found ? 1 : 0;
    return r;
}

std::int32_t vl_pair_remove_pending_at(std::int32_t dirFd) noexcept {
    return removeEntryAt(dirFd, kVLPairPendingName, true);
}
std::int32_t vl_pair_remove_current_at(std::int32_t dirFd) noexcept {
    // Just the directory is checked, so an entry the player would refuse, such as a link, can
    // still be removed.
    return removeEntryAt(dirFd, kVLPairCurrentName, false);
}

VLPairWriter* vl_pair_create_channels_at(std::int32_t dirFd, std::uint64_t maxFrames, std::uint32_t channels,
                                         std::int32_t* error) noexcept {
    requireControlThread(__func__);
    if (!validShape(maxFrames, channels)) {
        setError(error, EINVAL);
        return nullptr;
    }
    // The writer works on its own duplicate, which freeWriter closes; the caller keeps its
    // descriptor. Unlike creation by path, this form demands the mode and does not set it.
    const int d = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) {
        setError(error, errno);
        return nullptr;
    }
    std::int32_t r = examineDirectoryFd(d);
    int f = -1;
    if (r == 0) r = openPending(d, &f);
    if (r != 0) {
        ::close(d);
        setError(error, r);
        return nullptr;
    }
    return finishCreate(d, f, maxFrames, channels, true, error);
}

VLPairWriter* vl_pair_create_channels(const char* dirPath, std::uint64_t maxFrames, std::uint32_t channels,
                                      std::int32_t* error) noexcept {
    return createAtPath(dirPath, maxFrames, channels, true, error);
}

VLPairWriter* vl_pair_create(const char* dirPath, std::uint64_t maxFrames, std::int32_t* error) noexcept {
    return createAtPath(dirPath, maxFrames, 1, false, error);
}

std::int32_t vl_pair_commit(VLPairWriter* w) noexcept {
    if (w == nullptr || w->fd < 0) return EINVAL;
    requireControlThread(__func__);
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    if (w->committed) return 0;
    // The rename replaces an earlier take under the current name at once, before anything is
    // recorded. The open descriptor follows the file, not the name, so drains go on unchanged.
    // After finalize, a commit answers EINVAL.
    if (::renameat(w->dirFd, kVLPairPendingName, w->dirFd, kVLPairCurrentName) != 0) return errno;
    w->committed = 1;
    return 0;
}

void vl_pair_activate(VLPairWriter* w) noexcept {
    // Only a stopped writer resumes: a take that overflowed, hit invalid input or
    // failed to write stays ended, so no take ever has a silent gap.
    if (w == nullptr) return;
    requireControlThread(__func__);
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    // Recording needs a committed file that is still open, so neither a pending nor a finalized
    // take can start.
    if (!w->committed || w->fd < 0) return;
    std::int32_t expected = kVLPairStateStopped;
    w->state.compare_exchange_strong(expected, kVLPairStateRecording);
}

void vl_pair_push(VLPairWriter* w, const float* pre, const float* post, std::uint32_t frames) noexcept {
    if (w == nullptr || frames == 0) return;
    const TakeRole producer(w->frames.producerRole(), __func__);
    // Raised before the state is read and lowered on each way out below; a missed decrement would
    // make finalize answer EBUSY for good.
    w->busy.fetch_add(1, std::memory_order_seq_cst);
    if (w->state.load(std::memory_order_seq_cst) != kVLPairStateRecording) {
        w->busy.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    if (pre == nullptr || post == nullptr || frames > kVLPairMaxPushFrames) {
        moveFromRecording(w, kVLPairStateInvalid);
        w->busy.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    const std::uint64_t pushed = w->pushed.load(std::memory_order_relaxed);
    // Cuts the last push to the room left: with a maximum of 1000 and 960 pushed, 64 frames become
    // 40, the other 24 are dropped, and the state turns to Maximum below.
    const std::uint64_t n = std::min<std::uint64_t>(frames, w->maxFrames - pushed);
    // A push goes in whole or ends the take; storing part of it would leave a gap.
    if (!w->frames.canWrite(n)) {
        moveFromRecording(w, kVLPairStateOverflow);
        w->busy.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    // Copy and check in one pass; the frames become visible only when the write
    // index moves, so a rejected push leaves nothing behind.
    const std::uint32_t ch = w->channels;
    const std::uint32_t spf = 2 * ch;
    std::uint32_t nonFinite = 0;
    std::uint64_t slot = w->frames.writeIndex() % kVLPairRingFrames;
    for (std::uint64_t j = 0; j < n; ++j) {
        float* dst = w->ring.get() + slot * spf;
        const float* a = pre + j * ch;
        const float* b = post + j * ch;
        for (std::uint32_t c = 0; c < ch; ++c) {
            std::uint32_t bitsA, bitsB;
            std::memcpy(&bitsA, a + c, 4);
            std::memcpy(&bitsB, b + c, 4);
            // An exponent of all ones is infinity or NaN. The results are gathered with OR, so the
            // loop runs to its end and is judged once.
            nonFinite |= static_cast<std::uint32_t>((bitsA & 0x7f800000u) == 0x7f800000u);
            nonFinite |= static_cast<std::uint32_t>((bitsB & 0x7f800000u) == 0x7f800000u);
            dst[c] = a[c];
            // Each frame is stored pre channels first, then post, which for stereo is pre 0, pre
            // 1, post 0, post 1. This is the file's order too, so drain copies it unchanged.
            dst[ch + c] = b[c];
        }
        if (++slot == kVLPairRingFrames) slot = 0;
    }
    if (nonFinite) {
        moveFromRecording(w, kVLPairStateInvalid);
        w->busy.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    w->frames.commitWrite(n);
    w->pushed.store(pushed + n, std::memory_order_seq_cst);
    if (pushed + n >= w->maxFrames) moveFromRecording(w, kVLPairStateMaximum);
    // Lowered last, so a finalize that reads 0 finds this push's frames committed and its state
    // change made.
    w->busy.fetch_sub(1, std::memory_order_seq_cst);
}

std::int32_t vl_pair_drain(VLPairWriter* w) noexcept {
    if (w == nullptr) return EINVAL;
    requireControlThread(__func__);
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    if (w->fd < 0) return EINVAL;
    if (const std::int32_t e = w->error.load(); e != 0) return e;
    // Moves one batch and answers 0 for an empty ring as well, so it must be called often enough
    // to keep ahead of the pushes. It also works after a stop.
    return drainOnce(w);
}

void vl_pair_stop(VLPairWriter* w) noexcept {
    if (w != nullptr) moveFromRecording(w, kVLPairStateStopped);
}

std::int32_t vl_pair_finalize(VLPairWriter* w) noexcept {
    if (w == nullptr) return EINVAL;
    requireControlThread(__func__);
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    moveFromRecording(w, kVLPairStateStopped);
    // Ending recording first makes later pushes turn back, so a busy push is one that is about to
    // finish. EBUSY leaves the file open, and the caller can try again.
    if (w->busy.load(std::memory_order_seq_cst) != 0) return EBUSY;
    // A repeated call finds the file closed and answers the latched error, if there is one.
    if (w->fd < 0) return w->error.load();

    std::int32_t first = w->error.load();
    // Keeps the first error. The steps below still run after it, so even a failed take gets a
    // header that matches its written frames, if those steps succeed.
    auto fail = [&](std::int32_t e) {
        if (first == 0) first = latch(w, e);
    };
    while (first == 0 && w->frames.readable(1) != 0) {
        if (const std::int32_t r = drainOnce(w); r != 0) first = r;
    }
    const std::uint64_t frames = w->written.load(std::memory_order_relaxed);
    // Cuts off a batch that was partly written. With a 92-byte header, 1000 stereo frames give 92
    // + 1000 x 2 x 8 = 16092 bytes.
    const std::uint64_t size = w->headerSize + frames * w->channels * 8;
    if (::ftruncate(w->fd, static_cast<off_t>(size)) != 0) fail(errno);
    // The audio reaches the disk before the header that vouches for it, so a
    // power cut can never leave a header counting frames that were not stored.
    if (::fdatasync(w->fd) != 0) fail(errno);
    std::uint8_t header[vl::pair_file::kMaxHeaderBytes];
    buildHeader(header, frames, w->channels, w->headerSize == kVLPairHeaderBytes);
    if (const std::int32_t r = pwriteAll(w->fd, header, w->headerSize, 0); r != 0) fail(r);
    if (::fsync(w->fd) != 0) fail(errno);
    // Make the commit's rename durable with the take (EINVAL: the file system
    // does not sync directories).
    if (w->committed && w->dirFd >= 0 && ::fsync(w->dirFd) != 0 && errno != EINVAL) fail(errno);
    if (first == 0 && w->injectedFinalizeError != 0) fail(w->injectedFinalizeError);
    if (::close(w->fd) == 0) {
        // Says that the file was closed, not that the take is good: it is set after earlier errors
        // too.
        w->finalized = 1;
    } else {
        fail(errno);
    }
    // Cleared even if the close failed, so that freeWriter does not close the number again.
    w->fd = -1;
    return first;
}

std::int32_t vl_pair_close_owned_directory(VLPairWriter* w) noexcept {
    if (w == nullptr) return EINVAL;
    requireControlThread(__func__);
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    // Other holders or a running push could still use the writer, so its directory is given up
    // only by the sole owner after finalize.
    if (!w->finalized || w->refs.load() != 1 || w->busy.load(std::memory_order_seq_cst) != 0) return EBUSY;
    if (w->dirFd < 0) return 0;
    if (!w->committed) {
        // If the unlink fails, the directory stays open and the call can be repeated.
        if (::unlinkat(w->dirFd, kVLPairPendingName, 0) != 0 && errno != ENOENT) return errno;
        w->committed = 1;
    }
    const std::int32_t r = ::close(w->dirFd) == 0 ? 0 : errno;
    w->dirFd = -1;
    return r;
}

std::int32_t vl_pair_retain(VLPairWriter* w) noexcept {
    if (w == nullptr) return 0;
    std::int32_t count = w->refs.load();
    // A failed exchange reloads the count, and both limits are checked again. The caller must
    // already hold a reference, since a count of 0 means the memory is being freed.
    while (count >= 1 && count < kVLPairMaxReferences) {
        if (w->refs.compare_exchange_weak(count, count + 1)) return 1;
    }
    return 0;
}

void vl_pair_release(VLPairWriter* w) noexcept {
    if (w == nullptr) return;
    // The acquire-release order makes the other holders' last writes visible to the thread that
    // frees.
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Closing descriptors and freeing memory is no work for the real-time thread.
        vl::platform::requireNotRealtimeWorker(__func__);
        freeWriter(w);
    }
}

// Gives up one reference and does not finalize: frames still in the ring are not written, and
// other holders keep the writer alive.
void vl_pair_destroy(VLPairWriter* w) noexcept {
    if (w == nullptr) return;
    vl_pair_stop(w);
    vl_pair_release(w);
}

std::int32_t vl_pair_state(const VLPairWriter* w) noexcept {
    return w == nullptr ? kVLPairStateStopped : w->state.load();
}

// Counts accepted frames; those beyond vl_pair_written_frames are not counted as stored yet.
std::uint64_t vl_pair_frames(const VLPairWriter* w) noexcept { return w == nullptr ? 0 : w->pushed.load(); }

std::uint64_t vl_pair_written_frames(const VLPairWriter* w) noexcept {
    return w == nullptr ? 0 : w->written.load();
}

std::int32_t vl_pair_error(const VLPairWriter* w) noexcept { return w == nullptr ? EINVAL : w->error.load(); }

std::uint32_t vl_pair_channel_count(const VLPairWriter* w) noexcept { return w == nullptr ? 0 : w->channels; }

void vl_pair_test_fail_after(VLPairWriter* w, std::int64_t bytes) noexcept {
    if (w == nullptr) return;
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    // The limit covers bytes already written, header included: after a 92-byte header, 108 lets
    // one stereo frame of 16 bytes through.
    w->budget = bytes < 0 ? -1 : bytes;
}

void vl_pair_test_finalize_error(VLPairWriter* w, std::int32_t error) noexcept {
    if (w == nullptr) return;
    const TakeRole consumer(w->frames.consumerRole(), __func__);
    // Used by finalize if no real step failed; 0 turns it off.
    w->injectedFinalizeError = error;
}
