#pragma once
// Paired-take writer: records the signal before and after the filter chain, frame
// by frame, into a CAF file ("pending-paired-take.caf", renamed to
// "current-paired-take.caf" on commit) inside a private take directory.
//
// Threads: one producer (the audio worker's real-time thread) calls vl_pair_push;
// one consumer (the take controller's serial queue) calls every other function
// except the ones marked "any thread". Results are 0 or a system error number
// (1 = EPERM for a wrong owner, type or mode). Debug builds abort when two threads
// push (or two run consumer calls) at once, when a consumer call or the last
// release runs on the real-time worker, and when a consumer call runs inside a
// capture callback.
//
// Real-time safe (no lock, no allocation, no system call): vl_pair_push,
// vl_pair_retain, vl_pair_stop, vl_pair_state, vl_pair_frames,
// vl_pair_written_frames, vl_pair_error, vl_pair_channel_count, and
// vl_pair_release as long as it does not drop the last reference (the last
// release closes descriptors and frees memory).
#include <cstdint>

struct VLPairWriter;  // opaque

// File names inside the take directory.
inline constexpr const char* kVLPairPendingName = "pending-paired-take.caf";
inline constexpr const char* kVLPairCurrentName = "current-paired-take.caf";

// Limits.
inline constexpr std::uint32_t kVLPairMaxChannels = 8;
inline constexpr std::uint32_t kVLPairMaxPushFrames = 2048;
inline constexpr std::uint32_t kVLPairMaxDrainFrames = 8192;
inline constexpr std::uint32_t kVLPairRingFrames = 96000;
inline constexpr std::uint64_t kVLPairMaxTotalSamples = 5760000;  // frames x channels per take
inline constexpr std::int32_t kVLPairMaxReferences = 32;
inline constexpr std::uint32_t kVLPairHeaderBytes = 92;      // with the 'vlpr' chunk
inline constexpr std::uint32_t kVLPairMonoHeaderBytes = 68;  // vl_pair_create's header

// Writer states.
enum : std::int32_t {
    kVLPairStateRecording = 0,  // pushes accepted
    kVLPairStateMaximum = 1,    // maximum frames reached
    kVLPairStateOverflow = 2,   // ring overflow (the drain fell behind)
    kVLPairStateInvalid = 3,    // invalid push (missing pointers, too many frames, non-finite)
    kVLPairStateStopped = 4,    // new writer, stopped or finalized
    kVLPairStateIOError = 5,    // a file write failed
};

// 5,760,000 / channels for 1..8 channels, else 0.
std::uint64_t vl_pair_max_frames(std::uint32_t channels) noexcept;

// 0 when the path (not followed if a link) is a directory of the real user with
// permission bits 0700; 1 otherwise; or the errno of examining it.
std::int32_t vl_pair_directory_validate(const char* path) noexcept;
// 0 when the descriptor is a directory of the real user with mode exactly 0700;
// 1 otherwise; EBADF for a negative descriptor; or the errno of examining it.
std::int32_t vl_pair_directory_validate_fd(std::int32_t dirFd) noexcept;
// *exists := 1 when "current-paired-take.caf" exists (and passes the take-file
// rules), else 0. EINVAL without an out pointer.
std::int32_t vl_pair_current_exists_at(std::int32_t dirFd, std::int32_t* exists) noexcept;
// Removes "pending-paired-take.caf" if it exists; a missing file is no error. The
// directory and the entry are checked first as by vl_pair_current_exists_at: an
// entry that is a link, another user's or not mode 0600 answers 1 and stays.
std::int32_t vl_pair_remove_pending_at(std::int32_t dirFd) noexcept;
// Removes "current-paired-take.caf" if it exists (the directory checked only).
std::int32_t vl_pair_remove_current_at(std::int32_t dirFd) noexcept;

// Creates "pending-paired-take.caf" (exclusive, mode 0600, links not followed)
// in the directory and a writer for it (state 4, one reference). The writer
// keeps its own duplicate of the descriptor. Null with *error set on failure.
VLPairWriter* vl_pair_create_channels_at(std::int32_t dirFd, std::uint64_t maxFrames,
                                         std::uint32_t channels, std::int32_t* error) noexcept;
// Path forms: the directory is made (mode 0700) when missing and must be the
// user's own; it is not followed if it is a link.
VLPairWriter* vl_pair_create_channels(const char* dirPath, std::uint64_t maxFrames,
                                      std::uint32_t channels, std::int32_t* error) noexcept;
// Single-channel writer with the 68-byte header (no 'vlpr' chunk).
VLPairWriter* vl_pair_create(const char* dirPath, std::uint64_t maxFrames, std::int32_t* error) noexcept;

// Renames the pending file to "current-paired-take.caf" (replacing one). 0 when
// already committed; EINVAL without a writer or once finalized.
std::int32_t vl_pair_commit(VLPairWriter* writer) noexcept;
// A committed, open, stopped writer starts recording (state 0).
void vl_pair_activate(VLPairWriter* writer) noexcept;

// Real-time: appends frames of interleaved floats, `pre` and `post` each holding
// frames x channels samples. At most 2,048 frames. Never blocks; a fault only
// moves the state (2 or 3) and ends the take.
void vl_pair_push(VLPairWriter* writer, const float* pre, const float* post, std::uint32_t frames) noexcept;

// Moves up to 8,192 frames from the ring into the file.
std::int32_t vl_pair_drain(VLPairWriter* writer) noexcept;
// Any thread: a recording writer stops (state 0 -> 4).
void vl_pair_stop(VLPairWriter* writer) noexcept;
// Stops, drains the rest, writes the frame count into the header, syncs and
// closes the file. EBUSY while a push is inside (call again later).
std::int32_t vl_pair_finalize(VLPairWriter* writer) noexcept;
// Closes the writer's directory descriptor (removing an uncommitted pending
// file). EBUSY unless finalized, holding exactly one reference and no push inside.
std::int32_t vl_pair_close_owned_directory(VLPairWriter* writer) noexcept;

// Any thread. Retain adds a reference while the count is 1..31 and returns 1,
// else 0. The last release closes the file and directory, removes an
// uncommitted pending file and frees the writer.
std::int32_t vl_pair_retain(VLPairWriter* writer) noexcept;
void vl_pair_release(VLPairWriter* writer) noexcept;
// Stop, then release.
void vl_pair_destroy(VLPairWriter* writer) noexcept;

// Any thread.
std::int32_t vl_pair_state(const VLPairWriter* writer) noexcept;            // 4 without a writer
std::uint64_t vl_pair_frames(const VLPairWriter* writer) noexcept;          // pushed frames
std::uint64_t vl_pair_written_frames(const VLPairWriter* writer) noexcept;  // frames in the file
std::int32_t vl_pair_error(const VLPairWriter* writer) noexcept;            // EINVAL without a writer
std::uint32_t vl_pair_channel_count(const VLPairWriter* writer) noexcept;   // 0 without a writer

// Fault injection (tests only). File writes fail with ENOSPC once `bytes` have
// been written in total (-1 removes the limit); a finalize that would succeed
// reports `error` instead.
void vl_pair_test_fail_after(VLPairWriter* writer, std::int64_t bytes) noexcept;
void vl_pair_test_finalize_error(VLPairWriter* writer, std::int32_t error) noexcept;
