// The shared region: its words and volume word, creating, sizing, mapping, locking and
// initialising it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "native/driver_bridge_internal.h"

namespace vlshared {

// Number of the step a thread last entered, stored just before the step runs. After a failure it
// tells which call set errno: 1 to 3 lie in create, 4 and 5 in mapFD, 6 to 8 in Rendezvous::open
// and 11 in Rendezvous::serve.
thread_local std::int32_t diagnosticStage = 0;

bool randomBytes(void* out, std::size_t n) noexcept {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by what arrived until
        // n reaches 0.
        const ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::uint64_t pageRoundedLength() noexcept {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, 4096 bytes stay 4096 and 4097 become 8192.
    return (kRegionBytes + page - 1) / page * page;
}

bool volumeWordValid(std::uint64_t word) noexcept {
    // The high 32 bits hold the generation, which starts at 1, so an all-zero word never passes as
    // a volume.
    if ((word >> 32) == 0) return false;
    const std::uint32_t bits = static_cast<std::uint32_t>(word);
    if (bits & 0x80000000u) return false;  // negative values (and negative zero) never stored
    float v;
    std::memcpy(&v, &bits, 4);
    if (!std::isfinite(v) || v > 1.0f) return false;
    // Positive values at or below the floor are refused because volumeWord stores them as exactly
    // 0.
    return v == 0.0f || static_cast<double>(v) > kVolumeFloorD;
}

std::uint64_t volumeWord(std::uint32_t generation, float value) noexcept {
    // The negated comparison also catches NaN, which is stored as 0. Generation 1 with value 1.0
    // gives 0x000000013F800000.
    if (!(static_cast<double>(value) > kVolumeFloorD)) value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return (static_cast<std::uint64_t>(generation) << 32) | bits;
}

Mapping::~Mapping() {
    if (base != nullptr) {
        if (locked) ::munlock(base, length);
        ::munmap(base, length);
    }
    if (fd != -1) ::close(fd);
}

// Takes ownership of fd on every path: it is closed here if allocation fails and by the Mapping
// destructor otherwise, so callers must not close it again.
Mapping* mapFD(int fd, bool initialise) noexcept {
    auto* m = new (std::nothrow) Mapping;
    if (m == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    m->fd = fd;
    m->length = pageRoundedLength();
    auto fail = [&]() -> Mapping* {
        // Deleting the mapping makes system calls that can change errno, so the cause of the
        // failure is saved and put back.
        const int e = errno;
        delete m;
        errno = e;
        return nullptr;
    };
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail();
    diagnosticStage = 4;
    void* p = ::mmap(nullptr, m->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail();
    m->base = static_cast<std::uint8_t*>(p);
    std::uint8_t* b = m->base;
    if (initialise) {
        // The zero fill comes before the fields whose empty value is not zero. The write start
        // becomes -1 because 0 is a usable position, and fillDriverStats reads -1 as nothing
        // written yet.
        std::memset(b + 64, 0, kRegionBytes - 64);
        put<std::uint64_t>(b, kOffMagic, kMagic);
        put<std::uint32_t>(b, kOffVersion, kVersion);
        put<std::uint32_t>(b, kOffSize, kRegionBytes);
        std::memset(b + 16, 0, 40);
        put<std::uint32_t>(b, kOffTransportFrames, 1280);
        std::memset(b + 60, 0, 28);
        put<std::int64_t>(b, kOffWriteStart, -1);
        std::memset(b + 96, 0, 16);
        std::memset(b + 128, 0, 32);
        put<std::int32_t>(b, kOffLifecycleError, 0);
        put<std::uint64_t>(b, kOffVolumeWord, volumeWord(1, 1.0f));
        std::memset(b + 176, 0, 16);
        for (std::uint32_t s = 0; s < kRingFrames; ++s) {
            put<std::int64_t>(b, kOffFrames + s * kFrameBytes, -1);
            std::memset(b + kOffFrames + s * kFrameBytes + 8, 0, 32);
        }
        std::memset(b + kOffOutputUID, 0, 128);
    } else if (load<std::uint64_t>(b, kOffMagic) != kMagic || load<std::uint32_t>(b, kOffVersion) != kVersion ||
               load<std::uint32_t>(b, kOffSize) != kRegionBytes) {
        errno = EPROTO;
        return fail();
    }
    diagnosticStage = 5;
    // Pinning the pages keeps the real-time send path from stalling on a page that was swapped
    // out.
    if (::mlock(b, m->length) != 0) return fail();
    m->locked = true;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    volatile std::uint8_t sink = 0;
    // Reads one byte per page so that first-touch faults happen here. Without volatile the
    // compiler could drop the loads, since their sum is not used.
    for (std::uint64_t off = 0; off < m->length; off += page) sink = sink + *(static_cast<volatile std::uint8_t*>(b + off));
    (void)sink;
    return m;
}

Mapping* create(std::uint32_t driverPID, std::uint32_t driverUID, std::uint64_t epoch, std::uint32_t transportFrames,
                std::uint32_t channelCount, const char* outputUID, bool silent) noexcept {
    // Transport sizes run from 1280 to 8192 in steps of 128: 1408 passes, 1300 does not.
    if (channelCount < 1 || channelCount > 8 || transportFrames % 128 != 0 || transportFrames < 1280 ||
        transportFrames > 8192) {
        errno = EINVAL;
        return nullptr;
    }
    std::uint8_t rnd[8];
    if (!randomBytes(rnd, sizeof rnd)) return nullptr;
    char name[32];
    std::snprintf(name, sizeof name, "/vl-%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5], rnd[6], rnd[7]);
    diagnosticStage = 1;
    // O_EXCL makes an existing object of the same name an error, so the region is always freshly
    // created.
    const int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    diagnosticStage = 2;
    // The name goes at once. From here the memory lives only through descriptors and mappings, and
    // the peer gets it through Rendezvous::serve.
    if (::shm_unlink(name) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    diagnosticStage = 3;
    // The object must have its full length before mapFD touches it, as access beyond its end
    // raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(pageRoundedLength())) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    Mapping* m = mapFD(fd, true);
    if (m == nullptr) return nullptr;
    std::uint8_t* b = m->base;
    put<std::uint32_t>(b, kOffChannelCount, channelCount);
    put<std::uint32_t>(b, kOffMappedBytes, static_cast<std::uint32_t>(m->length));
    put<std::uint32_t>(b, kOffTransportFrames, transportFrames);
    put<std::uint32_t>(b, kOffSilent, silent ? 1u : 0u);
    if (outputUID != nullptr) {
        // At most 127 bytes are taken, leaving the last of the field's 128 for the terminator.
        const std::size_t n = ::strnlen(outputUID, 127);
        std::memcpy(b + kOffOutputUID, outputUID, n);
        b[kOffOutputUID + n] = 0;
    }
    put<std::uint32_t>(b, kOffHelperPID, static_cast<std::uint32_t>(::getpid()));
    put<std::uint32_t>(b, kOffHelperUID, static_cast<std::uint32_t>(::geteuid()));
    put<std::uint32_t>(b, kOffDriverPID, driverPID);
    put<std::uint32_t>(b, kOffDriverUID, driverUID);
    put<std::uint64_t>(b, kOffEpoch, epoch);
    return m;
}

}  // namespace vlshared
