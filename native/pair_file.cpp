/*
 * Holds the ownership checks, header builder and read loop for a pair file, a CAF file of 48 kHz
 * float samples that stores two signals per channel. The checks return 0 or an errno value and
 * compare the complete mode, file type included.
 */
#include "native/pair_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vl::pair_file {
namespace {

// Header numbers are big-endian, although the samples themselves are little-endian.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}

void putTag(std::uint8_t* p, const char* tag) { std::memcpy(p, tag, 4); }

}  // namespace

std::int32_t checkDirectory(const struct stat& st) noexcept {
    return (st.st_mode == kDirectoryMode && st.st_uid == ::getuid()) ? 0 : EPERM;
}

std::int32_t checkTakeFile(const struct stat& st) noexcept {
    return (st.st_mode == kTakeFileMode && st.st_uid == ::getuid()) ? 0 : EPERM;
}

std::int32_t examineDirectoryFd(int dirFd) noexcept {
    if (dirFd < 0) return EBADF;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return errno;
    return checkDirectory(st);
}

// A missing entry is success with *exists false. Symbolic links are not followed, so a link is
// judged by its own mode.
std::int32_t examineEntryAt(int dirFd, const char* name, bool* exists) noexcept {
    *exists = false;
    if (const std::int32_t r = examineDirectoryFd(dirFd); r != 0) return r;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    *exists = true;
    return checkTakeFile(st);
}

// Returns the header length, 68 bytes without the pair chunk and 92 with it. The whole
// kMaxHeaderBytes area is cleared first, so out must be that large.
std::size_t buildHeader(std::uint8_t* out, std::uint64_t frames, std::uint32_t channels,
                        bool withPairChunk) noexcept {
    std::memset(out, 0, kMaxHeaderBytes);
    putTag(out, "caff");
    out[4] = 0;
    out[5] = 1;  // file version 1, flags 0
    putTag(out + 8, "desc");
    put64(out + 12, 32);
    double rate = 48000.0;
    std::uint64_t rateBits = 0;
    std::memcpy(&rateBits, &rate, sizeof rateBits);
    put64(out + 20, rateBits);
    putTag(out + 28, "lpcm");
    put32(out + 32, 3);  // float, little-endian samples
    put32(out + 36, 8 * channels);
    put32(out + 40, 1);
    put32(out + 44, 2 * channels);
    put32(out + 48, 32);
    std::size_t at = 52;
    if (withPairChunk) {
        putTag(out + 52, "vlpr");
        put64(out + 56, 12);
        put32(out + 64, 2);  // two signals per frame: before and after the filter chain
        put32(out + 68, channels);
        put32(out + 72, 0);
        at = 76;
    }
    putTag(out + at, "data");
    // Two 4-byte samples per channel and frame, plus the 4-byte edit count: 100 stereo frames give
    // 1,604.
    put64(out + at + 4, frames * channels * 8 + 4);
    put32(out + at + 12, 0);  // edit count
    return at + 16;
}

std::int32_t readFully(int fd, void* data, std::size_t size) noexcept {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t r = ::read(fd, p, size);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // End of file before size bytes is an error, so success means the buffer is full.
        if (r == 0) return EIO;
        p += r;
        size -= static_cast<std::size_t>(r);
    }
    return 0;
}

}  // namespace vl::pair_file
