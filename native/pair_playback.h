#pragma once
// Paired-take player: loads a finished take (as written by the pair writer) into
// memory after checking it strictly, plays either signal (before or after the
// filter chain) from a real-time render call, and copies windows of both.
//
// Load and destroy must not overlap a render. Seek, play and side may be called
// from any thread; render, window and the readers are real-time safe.
#include <cstdint>

struct VLPairPlayback;  // opaque

inline constexpr std::uint32_t kVLPairPlaybackMaxRenderFrames = 8192;

// Loads the directory's "current-paired-take.caf". Null with *error (may be
// null): ENOENT for a missing take, 1 (EPERM) for a wrong owner, type or mode,
// EINVAL for a malformed take, EIO for a short file, ENOMEM, or a system errno.
VLPairPlayback* vl_pair_playback_load_at(std::int32_t dirFd, std::int32_t* error) noexcept;
// Loads a take file by path (a link is not followed).
VLPairPlayback* vl_pair_playback_load(const char* path, std::int32_t* error) noexcept;
void vl_pair_playback_destroy(VLPairPlayback* player) noexcept;

// 0 plays the pre-filter signal, non-zero the post-filter signal.
void vl_pair_playback_side(VLPairPlayback* player, std::int32_t post) noexcept;
void vl_pair_playback_seek(VLPairPlayback* player, std::uint64_t frame) noexcept;
void vl_pair_playback_play(VLPairPlayback* player, std::int32_t playing) noexcept;
std::uint64_t vl_pair_playback_position(const VLPairPlayback* player) noexcept;
std::uint64_t vl_pair_playback_frames(const VLPairPlayback* player) noexcept;
std::int32_t vl_pair_playback_is_playing(const VLPairPlayback* player) noexcept;
std::uint32_t vl_pair_playback_channel_count(const VLPairPlayback* player) noexcept;

// Fills `bufferCount` (1..8) interleaved buffers, buffer b holding
// channelsPerBuffer[b] (1..8) channels, with `frames` (at most 8,192) frames of
// the selected side, and advances the play position. The buffers' channels in
// total must equal the take's channels, else they are filled with zeros.
void vl_pair_playback_render_buffers(VLPairPlayback* player, float* const* buffers,
                                     const std::uint32_t* channelsPerBuffer, std::uint32_t bufferCount,
                                     std::uint32_t frames) noexcept;
// Mono form: one output with `stride` floats between samples (plays only a
// single-channel take; zeros otherwise; nothing with a stride of 0).
void vl_pair_playback_render(VLPairPlayback* player, float* out, std::uint32_t frames,
                             std::uint32_t stride) noexcept;
// Copies up to `count` frames from `start`: pre-filter channels into `pre`,
// post-filter channels into `post` (each interleaved). Returns the frames copied;
// the play position is not touched.
std::uint64_t vl_pair_playback_window(const VLPairPlayback* player, std::uint64_t start, float* pre,
                                      float* post, std::uint64_t count) noexcept;
