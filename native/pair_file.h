#pragma once
// Shared rules of paired-take files: the ownership and mode checks for the take
// directory and its fixed entries, and the CAF header that the writer produces
// and the player insists on.
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

namespace vl::pair_file {

inline constexpr mode_t kDirectoryMode = S_IFDIR | 0700;  // full mode 0x41C0
inline constexpr mode_t kTakeFileMode = S_IFREG | 0600;   // full mode 0x8180
inline constexpr std::size_t kMaxHeaderBytes = 92;

// 0 when the examined entry is a directory of the real user with mode exactly
// 0700, else 1 (EPERM).
std::int32_t checkDirectory(const struct stat& st) noexcept;
// 0 when the examined entry is a regular file of the real user with mode
// exactly 0600, else 1 (EPERM).
std::int32_t checkTakeFile(const struct stat& st) noexcept;

// EBADF for a negative descriptor, the errno of fstat, 1 for a mismatch, else 0.
std::int32_t examineDirectoryFd(int dirFd) noexcept;
// Examines a fixed entry of the take directory without following links: the
// directory must pass (its errno or 1), a missing entry sets *exists = false and
// answers 0, an existing one must be a take file (else 1).
std::int32_t examineEntryAt(int dirFd, const char* name, bool* exists) noexcept;

// Builds the take header for `frames` frames of `channels` channels into `out`
// (kMaxHeaderBytes room) and returns its size: 92 bytes with the 'vlpr' chunk,
// 68 without it.
std::size_t buildHeader(std::uint8_t* out, std::uint64_t frames, std::uint32_t channels,
                        bool withPairChunk) noexcept;

// Reads exactly `size` bytes (interrupted reads retried). Returns 0, EIO on an
// early end of file, or the read errno.
std::int32_t readFully(int fd, void* data, std::size_t size) noexcept;

}  // namespace vl::pair_file
