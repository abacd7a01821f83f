#pragma once
// Helpers shared by the paired-take tests: a private take directory and a
// deterministic two-signal test pattern.
#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/pair_writer.h"
#include "tests/support/temp_dir.h"

namespace vltest {

// A take directory (mode 0700, ours) with an open descriptor.
class TakeDir {
public:
    TakeDir() : fd_(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) { ::chmod(tmp_.path().c_str(), 0700); }
    ~TakeDir() {
        if (fd_ >= 0) ::close(fd_);
    }
    TakeDir(const TakeDir&) = delete;
    TakeDir& operator=(const TakeDir&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return tmp_.path(); }
    std::string file(const std::string& name) const { return tmp_.file(name); }
    std::string current() const { return file(kVLPairCurrentName); }
    std::string pending() const { return file(kVLPairPendingName); }

private:
    TempDir tmp_;
    int fd_;
};

// Sample of `channel` at `frame`, before (post = false) or after the filter chain.
inline float patternSample(std::uint64_t frame, std::uint32_t channel, bool post) {
    const float v = static_cast<float>((frame * 7 + channel * 131) % 2000) / 1000.0f - 1.0f;
    return post ? -0.5f * v : v;
}

// Interleaved pre and post blocks of `frames` frames starting at `first`.
struct PatternBlock {
    std::vector<float> pre, post;
    PatternBlock(std::uint64_t first, std::uint32_t frames, std::uint32_t channels)
        : pre(std::size_t{frames} * channels), post(std::size_t{frames} * channels) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                pre[std::size_t{i} * channels + c] = patternSample(first + i, c, false);
                post[std::size_t{i} * channels + c] = patternSample(first + i, c, true);
            }
        }
    }
};

// Pushes `frames` frames of the pattern in blocks of at most `block`, draining
// after every push.
inline void pushPattern(VLPairWriter* w, std::uint64_t frames, std::uint32_t channels, std::uint32_t block = 512) {
    for (std::uint64_t done = 0; done < frames;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, frames - done));
        PatternBlock b(done, n, channels);
        vl_pair_push(w, b.pre.data(), b.post.data(), n);
        vl_pair_drain(w);
        done += n;
    }
}

// A whole committed, finalized take; returns the finalize result.
inline int writeTake(int dirFd, std::uint32_t channels, std::uint64_t frames) {
    int err = -1;
    VLPairWriter* w = vl_pair_create_channels_at(dirFd, frames, channels, &err);
    if (w == nullptr) return err;
    int r = vl_pair_commit(w);
    vl_pair_activate(w);
    pushPattern(w, frames, channels);
    const int f = vl_pair_finalize(w);
    if (r == 0) r = f;
    const int c = vl_pair_close_owned_directory(w);
    if (r == 0) r = c;
    vl_pair_release(w);
    return r;
}

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::vector<std::uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::uint8_t buf[65536];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + r);
    ::close(fd);
    return out;
}

inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace vltest
