#pragma once
// Timestamped capture ring: a single-producer, single-consumer ring of interleaved
// float frames between the hardware capture callback (producer) and the audio
// worker (consumer). Each stored frame carries its expected host time and the host
// time at which it arrived. A push that does not fit is dropped whole and counted;
// jumps in the time stamps between pushes are counted as discontinuities, and a pop
// never spans such a jump.
//
// Threads: the push calls on one producer thread at a time (never the audio
// worker's), the pop calls on one consumer thread at a time; debug builds abort
// when two threads are inside the same side at once. The readings below are for
// any thread.
#include <cstdint>

struct VLCaptureRing;

using VLCaptureRingWakeFn = void (*)(void* context);

// Capacity 1..1,048,576 frames, 1..8 channels, ticksPerFrame positive, finite and
// at most 1e12; otherwise null.
VLCaptureRing* vl_capture_ring_create_channels(std::uint32_t capacity, std::uint32_t channels,
                                               double ticksPerFrame) noexcept;
VLCaptureRing* vl_capture_ring_create(std::uint32_t capacity, double ticksPerFrame) noexcept;
void vl_capture_ring_destroy(VLCaptureRing* ring) noexcept;
std::uint32_t vl_capture_ring_channels(const VLCaptureRing* ring) noexcept;
// Installs the callback run (on the producer thread) after each push. The callback
// and its context change together; a push already under way may still run the
// previous pair, so stop the producer before freeing an old context. One setter at
// a time.
void vl_capture_ring_set_wake(VLCaptureRing* ring, VLCaptureRingWakeFn callback, void* context) noexcept;

// Producer side. Buffer k is interleaved with channelsPerBuffer[k] channels; the
// channel counts of the first bufferCount buffers must add up to the ring's.
void vl_capture_ring_push_buffers(VLCaptureRing* ring, const float* const* buffers,
                                  const std::uint32_t* channelsPerBuffer, std::uint32_t bufferCount,
                                  std::uint32_t frames, std::uint64_t hostTime) noexcept;
void vl_capture_ring_push(VLCaptureRing* ring, const float* interleaved, std::uint32_t frames,
                          std::uint64_t hostTime) noexcept;
void vl_capture_ring_push_strided(VLCaptureRing* ring, const float* interleaved, std::uint32_t frames,
                                  std::uint32_t channels, std::uint64_t hostTime) noexcept;

// Consumer side: copies at most maxFrames frames that follow one another in time
// (never across a time-stamp jump); hostTime/arrivalTime of the first frame, each
// may be null. Returns the frames copied; 0 leaves every output untouched.
std::uint32_t vl_capture_ring_pop_timed(VLCaptureRing* ring, float* destination, std::uint32_t maxFrames,
                                        std::uint64_t* hostTime, std::uint64_t* arrivalTime) noexcept;
std::uint32_t vl_capture_ring_pop(VLCaptureRing* ring, float* destination, std::uint32_t maxFrames,
                                  std::uint64_t* hostTime) noexcept;

// Readable from any thread.
std::uint32_t vl_capture_ring_available(const VLCaptureRing* ring) noexcept;
std::uint64_t vl_capture_ring_latest_arrival(const VLCaptureRing* ring) noexcept;
std::uint64_t vl_capture_ring_dropped(const VLCaptureRing* ring) noexcept;
std::uint64_t vl_capture_ring_discontinuities(const VLCaptureRing* ring) noexcept;
