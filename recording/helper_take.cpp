/*
 * Drives one paired recording on the caller's thread, with state_ enforcing the order of calls.
 * The constructor validates its own duplicate of the directory descriptor, creates the writer on
 * it and offers the writer to the attach callback. The later calls act on that same writer: commit
 * and activate throw when called out of order, while finalize returns nothing until stop has run
 * and no push is in progress.
 */
#include "recording/helper_take.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "native/pair_writer.h"

namespace vl {

namespace {
constexpr std::uint32_t kMinimumChannels = 1;
constexpr std::uint32_t kMaximumChannels = 8;
constexpr std::int32_t kPushInProgress = EBUSY;
}  // namespace

HelperTake::Failure HelperTake::Failure::unsafeDirectory(std::int32_t code) {
    return Failure(Kind::unsafeDirectory, code, "The take directory is not the user's own private directory.");
}
HelperTake::Failure HelperTake::Failure::native(std::int32_t code) {
    return Failure(Kind::native, code, "The paired-take writer failed.");
}
HelperTake::Failure HelperTake::Failure::invalidRequest() {
    return Failure(Kind::invalidRequest, 0, "The take request is invalid in this state.");
}
HelperTake::Failure HelperTake::Failure::attachUncertain() {
    return Failure(Kind::attachUncertain, 0, "Attaching the take's writer failed; the worker may hold it.");
}

HelperTake::HelperTake(platform::Uuid takeID, int directoryFD, std::uint32_t channels, bool replacementConfirmed,
                       Attach attach)
    : takeID_(takeID), attach_(std::move(attach)), replacementConfirmed_(replacementConfirmed) {
    if (takeID.isNil() || channels < kMinimumChannels || channels > kMaximumChannels) throw Failure::invalidRequest();
    // The take closes only this duplicate, so the caller keeps ownership of directoryFD.
    // Close-on-exec keeps the copy out of programs started later.
    const int dup = ::fcntl(directoryFD, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw Failure::unsafeDirectory(errno);
    const std::int32_t valid = vl_pair_directory_validate_fd(dup);
    if (valid != 0) {
        ::close(dup);
        throw Failure::unsafeDirectory(valid);
    }
    std::int32_t error = 0;
    VLPairWriter* writer = vl_pair_create_channels_at(dup, vl_pair_max_frames(channels), channels, &error);
    if (writer == nullptr) {
        ::close(dup);
        throw Failure::native(error);
    }
    directoryFD_ = dup;
    take_ = writer;
    try {
        if (attach_) attach_(writer);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the writer and the descriptor have
        // to be released here.
        release();
        throw Failure::attachUncertain();
    }
}

HelperTake::~HelperTake() { release(); }

void HelperTake::release() noexcept {
    if (take_ != nullptr) {
        vl_pair_stop(take_);
        vl_pair_destroy(take_);
        take_ = nullptr;
    }
    if (directoryFD_ >= 0) {
        ::close(directoryFD_);
        directoryFD_ = -1;
    }
}

void HelperTake::commit() {
    if (state_ != State::prepared) throw Failure::invalidRequest();
    std::int32_t exists = 0;
    const std::int32_t r = vl_pair_current_exists_at(directoryFD_, &exists);
    if (r != 0) throw Failure::native(r);
    // With exists at 1 and no confirmation, this throws before the native commit, and the state
    // stays prepared.
    if (exists != 0 && !replacementConfirmed_) throw Failure::invalidRequest();
    const std::int32_t c = vl_pair_commit(take_);
    if (c != 0) throw Failure::native(c);
    state_ = State::committed;
}

void HelperTake::activate() {
    if (state_ != State::committed) throw Failure::invalidRequest();
    vl_pair_activate(take_);
    state_ = State::active;
}

std::int32_t HelperTake::drain() { return vl_pair_drain(take_); }

std::uint32_t HelperTake::nativeState() const { return static_cast<std::uint32_t>(vl_pair_state(take_)); }

void HelperTake::stop() noexcept {
    if (state_ == State::stopping || state_ == State::finished) return;
    try {
        // A throwing callback is only recorded, because stop is noexcept and the writer must still
        // be stopped below. With no callback set, detaching counts as successful.
        if (attach_) attach_(nullptr);
        detachSucceeded_ = true;
    } catch (...) {
        detachSucceeded_ = false;
    }
    vl_pair_stop(take_);
    state_ = State::stopping;
}

std::optional<HelperTake::Final> HelperTake::finalize() {
    if (state_ != State::stopping) return std::nullopt;
    const std::int32_t r = vl_pair_finalize(take_);
    // The state stays at stopping, so the caller can ask again. Any other code, success or
    // failure, ends the take and is handed back inside Final.
    if (r == kPushInProgress) return std::nullopt;
    state_ = State::finished;
    return Final(detachSucceeded_, r, vl_pair_written_frames(take_));
}

}  // namespace vl
