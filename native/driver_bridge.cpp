// Shared transport region, send path, output contexts, driver properties and the
// descriptor rendezvous.
#include "native/driver_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/audio_hal.h"

namespace hal = vl::platform;

namespace vlshared {

// Connects this process to an audio driver in another process through a shared memory region.
// vl_output_configure builds the region, asks the driver by property to attach, passes the
// descriptor over a Unix socket and checks what the driver wrote before marking the session
// active. vl_output_send then validates each block, lets TimelineWriter place it in the ring and
// publishes the written range. A context must be created, then configured, before it can send;
// disconnect releases the session but keeps its last stats and volume. The vl_driver functions
// wrap one shared context. diagnosticStage records, per thread, the last setup step begun.
thread_local std::int32_t diagnosticStage = 0;

namespace {

// Acquire order means that writes the other process made before storing this word are visible once
// the word has been read. The offset must be aligned for T.
template <class T>
inline T load(const std::uint8_t* b, std::size_t off) noexcept {
    return __atomic_load_n(reinterpret_cast<const T*>(b + off), __ATOMIC_ACQUIRE);
}
// The atomic builtins take integers, not doubles, so the eight bytes are loaded as one 64-bit word
// and then copied into a double. That way the value cannot be seen half written.
inline double loadDouble(const std::uint8_t* b, std::size_t off) noexcept {
    const std::uint64_t bits = load<std::uint64_t>(b, off);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
// Stores with full sequential ordering and drops the old value. It is used for words that the
// driver may be reading at the same moment, such as the active flag and the heartbeat.
template <class T>
inline void exchange(std::uint8_t* b, std::size_t off, T v) noexcept {
    __atomic_exchange_n(reinterpret_cast<T*>(b + off), v, __ATOMIC_SEQ_CST);
}
// A plain copy with no atomicity or ordering. It is used only while the region is being filled in,
// before serve hands the descriptor to another process; later writes go through exchange or an
// atomic builtin.
template <class T>
inline void put(std::uint8_t* b, std::size_t off, T v) noexcept {
    std::memcpy(b + off, &v, sizeof v);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop moves
// the pointer on by what arrived and asks for the rest. On false the buffer may be partly filled
// and errno tells why.
bool randomBytes(void* out, std::size_t n) noexcept {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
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

// The monotonic clock does not jump when the wall clock is set, so a deadline computed from it
// keeps its length.
std::int64_t steadyNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Polls for `events` under the deadline rules of the rendezvous.
bool waitFor(int fd, short events, std::int64_t deadlineNs) noexcept {
    // Each pass works out the remaining time again, so signals that interrupt poll cannot stretch
    // the wait beyond the deadline.
    for (;;) {
        const std::int64_t remaining = deadlineNs - steadyNs();
        // poll counts whole milliseconds, so less than one millisecond left is treated as expired.
        // With 1,500,000 ns left the timeout passed on is 1 ms; with 900,000 ns left the wait ends
        // here with ETIMEDOUT.
        if (remaining < 1000000) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(remaining / 1000000));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // poll can wake for a hang-up or error alone, which is reported as a reset. If data and a
        // hang-up arrive together, the requested bit is set and the caller still gets to read the
        // data.
        if ((p.revents & events) == 0) {
            errno = ECONNRESET;
            return false;
        }
        return true;
    }
}

}  // namespace

// Rounds the region size up to whole pages by adding page - 1 before the integer division. With
// 4096-byte pages, a size of 5000 gives 9095 / 4096 = 2 pages, or 8192 bytes, and 4096 stays 4096.
std::uint64_t pageRoundedLength() noexcept {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return (kRegionBytes + page - 1) / page * page;
}

// A volume word holds a generation in the upper 32 bits and the bits of a float in the lower 32.
// Generation 0 is invalid, so an all-zero word reads as no volume at all. The float must be
// exactly zero, or above the floor and at most 1.
bool volumeWordValid(std::uint64_t word) noexcept {
    if ((word >> 32) == 0) return false;
    const std::uint32_t bits = static_cast<std::uint32_t>(word);
    if (bits & 0x80000000u) return false;  // negative values (and negative zero) never stored
    float v;
    std::memcpy(&v, &bits, 4);
    if (!std::isfinite(v) || v > 1.0f) return false;
    return v == 0.0f || static_cast<double>(v) > kVolumeFloorD;
}

// Values at or below the floor become zero, and so does NaN, because the test is written as a
// negated comparison. Generation 1 with volume 1.0 gives 0x000000013F800000. An upper limit is not
// applied here, so callers must check the range first.
std::uint64_t volumeWord(std::uint32_t generation, float value) noexcept {
    if (!(static_cast<double>(value) > kVolumeFloorD)) value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return (static_cast<std::uint64_t>(generation) << 32) | bits;
}

// Owns the pages, the lock and the descriptor. A descriptor of -1 means it has already been given
// up, as vl_output_configure does after the hand-over, and closing is then skipped.
Mapping::~Mapping() {
    if (base != nullptr) {
        if (locked) ::munlock(base, length);
        ::munmap(base, length);
    }
    if (fd != -1) ::close(fd);
}

// Takes ownership of fd at once: every failure path closes it, either directly or by deleting the
// Mapping. Callers must not close it again after a null return.
Mapping* mapFD(int fd, bool initialise) noexcept {
    auto* m = new (std::nothrow) Mapping;
    if (m == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    m->fd = fd;
    m->length = pageRoundedLength();
    // Deleting the Mapping makes system calls that can change errno, so the original error is
    // saved and put back for the caller's diagnostic.
    auto fail = [&]() -> Mapping* {
        const int e = errno;
        delete m;
        errno = e;
        return nullptr;
    };
    // Keeps the descriptor from leaking into programs this process may execute, whatever flags it
    // was opened with. Flags already set are kept.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail();
    diagnosticStage = 4;
    void* p = ::mmap(nullptr, m->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail();
    m->base = static_cast<std::uint8_t*>(p);
    std::uint8_t* b = m->base;
    // A new region is written from scratch; an existing one is only checked for magic, version and
    // size, and a mismatch fails with EPROTO without altering its contents.
    if (initialise) {
        // This clear must come first, because fields whose starting value is not zero, such as the
        // write start and the volume word, are set afterwards and would otherwise be wiped.
        std::memset(b + 64, 0, kRegionBytes - 64);
        put<std::uint64_t>(b, kOffMagic, kMagic);
        put<std::uint32_t>(b, kOffVersion, kVersion);
        put<std::uint32_t>(b, kOffSize, kRegionBytes);
        std::memset(b + 16, 0, 40);
        put<std::uint32_t>(b, kOffTransportFrames, 1280);
        std::memset(b + 60, 0, 28);
        // -1 marks that nothing has been sent yet. Zero cannot serve for that, since
        // fillDriverStats accepts it as a real start position.
        put<std::int64_t>(b, kOffWriteStart, -1);
        std::memset(b + 96, 0, 16);
        std::memset(b + 128, 0, 32);
        put<std::int32_t>(b, kOffLifecycleError, 0);
        put<std::uint64_t>(b, kOffVolumeWord, volumeWord(1, 1.0f));
        std::memset(b + 176, 0, 16);
        // Each slot begins with a 64-bit index followed by 32 bytes, room for eight 4-byte
        // samples. An index of -1 keeps an untouched slot from looking like frame 0.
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
    // Locking keeps the pages in memory, so audio code does not stall on paging. Failure here, for
    // instance because of the process's locked-memory limit, fails the whole mapping.
    if (::mlock(b, m->length) != 0) return fail();
    m->locked = true;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Touches one byte in each page so that page faults happen now rather than during audio. The
    // volatile accesses stop the compiler from removing reads whose result is not used.
    volatile std::uint8_t sink = 0;
    for (std::uint64_t off = 0; off < m->length; off += page) sink = sink + *(static_cast<volatile std::uint8_t*>(b + off));
    (void)sink;
    return m;
}

// Returns a region that only descriptors can reach, or null with errno set. transportFrames must
// be a multiple of 128 from 1280 to 8192: 1408 is 11 times 128 and passes, while 1300 leaves a
// remainder of 20 and gives EINVAL. The caller owns the Mapping.
Mapping* create(std::uint32_t driverPID, std::uint32_t driverUID, std::uint64_t epoch, std::uint32_t transportFrames,
                std::uint32_t channelCount, const char* outputUID, bool silent) noexcept {
    if (channelCount < 1 || channelCount > 8 || transportFrames % 128 != 0 || transportFrames < 1280 ||
        transportFrames > 8192) {
        errno = EINVAL;
        return nullptr;
    }
    // Eight random bytes become 16 hex digits, so the name takes 20 characters plus the terminator
    // and fits the 32-byte buffer.
    std::uint8_t rnd[8];
    if (!randomBytes(rnd, sizeof rnd)) return nullptr;
    char name[32];
    std::snprintf(name, sizeof name, "/vl-%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5], rnd[6], rnd[7]);
    diagnosticStage = 1;
    // O_EXCL makes a name that already exists an error, so an object created by someone else is
    // never reused as the region.
    const int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    diagnosticStage = 2;
    // The name is needed only to obtain the descriptor. Once unlinked, the object lives as long as
    // a descriptor or mapping refers to it, so nothing is left behind if this process dies.
    if (::shm_unlink(name) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    diagnosticStage = 3;
    if (::ftruncate(fd, static_cast<off_t>(pageRoundedLength())) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    // mapFD now owns the descriptor, which is why the failure path below does not close it as the
    // earlier ones do.
    Mapping* m = mapFD(fd, true);
    if (m == nullptr) return nullptr;
    std::uint8_t* b = m->base;
    put<std::uint32_t>(b, kOffChannelCount, channelCount);
    put<std::uint32_t>(b, kOffMappedBytes, static_cast<std::uint32_t>(m->length));
    put<std::uint32_t>(b, kOffTransportFrames, transportFrames);
    put<std::uint32_t>(b, kOffSilent, silent ? 1u : 0u);
    if (outputUID != nullptr) {
        // At most 127 bytes are copied, which leaves room for the terminator in the 128-byte
        // field.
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

// ---- Rendezvous ---------------------------------------------------------------------------

bool grantPath(const char* path, std::uint32_t driverUID, bool isDirectory) noexcept {
    // The mode must be set before the access list. Once a list with a mask exists, chmod's group
    // bits change that mask, and a zero group part would take away the driver's entry.
    if (::chmod(path, isDirectory ? 0700 : 0600) != 0) return false;
    // No list is needed when the driver runs as this user, who is covered by the owner bits, or as
    // root, whom these permission bits do not stop.
    if (driverUID == static_cast<std::uint32_t>(::geteuid()) || driverUID == 0) return true;
    // Owner keeps full access; the driver's user gets exactly traverse (directory) or
    // write (socket); group and others nothing.
    char text[128];
    std::snprintf(text, sizeof text, isDirectory ? "u::rwx,u:%u:--x,g::---,m::--x,o::---" : "u::rw-,u:%u:-w-,g::---,m::-w-,o::---",
                  driverUID);
    acl_t acl = ::acl_from_text(text);
    if (acl == nullptr) return false;
    const int r = ::acl_set_file(path, ACL_TYPE_ACCESS, acl);
    // Freeing the list could change errno, so the result of setting it is saved first.
    const int e = errno;
    ::acl_free(acl);
    errno = e;
    return r == 0;
}

// Moves exactly length bytes or fails. The deadline covers the whole transfer, not each chunk, so
// a peer that trickles bytes cannot prolong it. The buffer is not const because the same parameter
// serves both directions.
bool transfer(int socket, void* buffer, std::size_t length, bool sending, std::int64_t deadlineNs) noexcept {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        if (!waitFor(socket, sending ? POLLOUT : POLLIN, deadlineNs)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t r = sending ? ::send(socket, p + done, length - done, MSG_NOSIGNAL)
                                  : ::recv(socket, p + done, length - done, 0);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        // A return of zero means the peer closed the stream before all bytes arrived; it sets no
        // errno, so one is supplied.
        if (r == 0) {
            errno = ECONNRESET;
            return false;
        }
        // The socket is non-blocking, so even after poll reports it ready the call may find
        // nothing to do. These errors go back to waitFor, which also enforces the deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
    }
    return true;
}

// Closing a Unix socket does not remove its file, and rmdir refuses a directory that is not empty,
// so the file goes first. An empty path means there is nothing of ours to remove.
Rendezvous::~Rendezvous() {
    if (socket != -1) ::close(socket);
    if (socketPath[0] != 0) ::unlink(socketPath);
    if (directoryPath[0] != 0) ::rmdir(directoryPath);
}

// Creates a private directory, restricts it, binds a socket inside and listens. Each path stays
// non-empty only once its object exists, so a failure part way leaves the destructor exactly what
// it has to clean up.
bool Rendezvous::open(std::uint32_t driverUID, std::uint64_t epoch) noexcept {
    diagnosticStage = 6;
    const int n = std::snprintf(directoryPath, sizeof directoryPath, "/tmp/vl-shared-%u-%016llx",
                                static_cast<unsigned>(::geteuid()), static_cast<unsigned long long>(epoch));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof directoryPath) {
        directoryPath[0] = 0;
        errno = ENAMETOOLONG;
        return false;
    }
    // mkdir also fails if the path already exists. Clearing the string then keeps the destructor
    // from removing a directory this object did not create.
    if (::mkdir(directoryPath, 0700) != 0) {
        directoryPath[0] = 0;
        return false;
    }
    diagnosticStage = 7;
    if (!grantPath(directoryPath, driverUID, true)) return false;
    diagnosticStage = 8;
    const int m = std::snprintf(socketPath, sizeof socketPath, "%s/control", directoryPath);
    sockaddr_un addr{};
    // The path has to fit both our own buffer and the system's address structure, which may be the
    // smaller of the two.
    if (m < 0 || static_cast<std::size_t>(m) >= sizeof socketPath || static_cast<std::size_t>(m) >= sizeof addr.sun_path) {
        socketPath[0] = 0;
        errno = ENAMETOOLONG;
        return false;
    }
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        socketPath[0] = 0;
        return false;
    }
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminator along with the path.
    std::memcpy(addr.sun_path, socketPath, static_cast<std::size_t>(m) + 1);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        socketPath[0] = 0;
        return false;
    }
    // Access is set before listen, so connections are refused until the socket has its final
    // permissions.
    if (!grantPath(socketPath, driverUID, false)) return false;
    return ::listen(socket, 1) == 0;
}

// Accepts one connection, checks who it is, exchanges the epoch and passes the region's
// descriptor. One deadline of two seconds covers every step. It returns false with errno set;
// vl_output_configure runs it on its own thread while the property call is in progress.
bool Rendezvous::serve(const Mapping& mapping, std::uint32_t driverPID, std::uint32_t driverUID,
                       std::uint64_t epoch) noexcept {
    diagnosticStage = 11;
    const std::int64_t deadline = steadyNs() + 2000000000LL;
    int peer = -1;
    while (peer < 0) {
        if (!waitFor(socket, POLLIN, deadline)) return false;
        peer = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A connection can vanish between poll and accept4, which shows up as one of these errors.
        // They mean waiting again under the same deadline; anything else ends the exchange.
        if (peer < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return false;
    }
    bool ok = false;
    int err = 0;
    // A block that runs once, so that each failing step can record its error and break to the
    // single place that closes the peer.
    do {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel records these credentials when the peer connects, so the peer cannot simply
        // state them. They must match the pid and uid that the driver reported through its
        // capabilities.
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            err = errno;
            break;
        }
        if (len != sizeof cred || cred.uid != driverUID || cred.pid <= 0 ||
            static_cast<std::uint32_t>(cred.pid) != driverPID) {
            err = EACCES;
            break;
        }
        std::uint8_t got[8];
        if (!transfer(peer, got, sizeof got, false, deadline)) {
            err = errno;
            break;
        }
        std::uint64_t theirs = 0;
        // The peer sends the epoch with its lowest byte first. Bytes 01 02 followed by zeros give
        // 0x0201, whatever the byte order of this machine.
        for (int i = 0; i < 8; ++i) theirs |= static_cast<std::uint64_t>(got[i]) << (8 * i);
        if (theirs != epoch) {
            err = EPROTO;
            break;
        }
        if (!waitFor(peer, POLLOUT, deadline)) {
            err = errno;
            break;
        }
        // A descriptor can travel on a stream socket only alongside at least one byte of ordinary
        // data, so this byte carries it.
        char byte = 'M';
        iovec iov{&byte, 1};
        // CMSG_SPACE includes padding, and the alignment is needed because the buffer is accessed
        // through a cmsghdr pointer.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &mapping.fd, sizeof(int));
        const ssize_t sent = ::sendmsg(peer, &msg, MSG_NOSIGNAL);
        if (sent != 1) {
            err = sent < 0 ? errno : EPROTO;
            break;
        }
        // Waiting for the reply shows that the peer got as far as answering, and so the connection
        // is not closed while the descriptor is still on its way.
        char ack = 0;
        if (!transfer(peer, &ack, 1, false, deadline)) {
            err = errno;
            break;
        }
        if (ack != 'A') {
            err = EPROTO;
            break;
        }
        ok = true;
    } while (false);
    ::close(peer);
    // Set after close, which may itself change errno. The caller reads it to fill in the
    // diagnostic.
    errno = err;
    return ok;
}

}  // namespace vlshared

// ---- Output contexts ------------------------------------------------------------------------

namespace {

using namespace vlshared;

// One attachment to the driver, identified by its epoch. Channel count, attach time and tick rate
// are filled in only when configure's checks pass; until then authenticated is false and the
// channel count is 0.
struct Session {
    Mapping* mapping = nullptr;
    vl::TimelineWriter* writer = nullptr;
    std::uint32_t driverObjectID = 0;
    std::uint32_t transportFrames = 1280;
    std::uint32_t channelCount = 0;
    std::uint32_t driverPID = 0;
    std::uint32_t driverUID = 0;
    bool authenticated = false;
    std::uint64_t attachHostTime = 0;
    std::uint64_t epoch = 0;
    double hostTicksPerSecond = 0;
    ~Session() {
        // The writer holds a pointer into the mapped frames, so it is destroyed before the region
        // is unmapped.
        delete writer;
        delete mapping;
    }
};

}  // namespace

// Outlives its sessions: reconfiguring replaces session, and disconnecting clears it. The kept
// fields hold the last stats and volume so they can still be read afterwards. A pinnedPID of 0
// means no particular driver process is required.
struct VLOutputContext {
    Session* session = nullptr;
    VLTransportDiagnostic diagnostic{};
    VLConfigPropertyEvidenceV1 evidence{};
    std::uint32_t pinnedPID = 0;
    std::uint32_t pinnedUID = 0;
    std::uint32_t driverObjectID = 0;
    VLOutputStats keptStats{};
    std::int32_t keptStatsStatus = 0;
    VLOutputVolumeSnapshot keptVolume{};
    char outputUID[128] = {};
};

namespace {

constexpr std::uint32_t kSelTranslateBundle = hal::fourCC("bidp");
constexpr std::uint32_t kSelCapabilities = hal::fourCC("vltr");
constexpr std::uint32_t kSelConfigure = hal::fourCC("vlcf");
constexpr std::uint32_t kSelRelease = hal::fourCC("vlrl");
constexpr const char* kLegacyUUID = "00000000-0000-0000-0000-000000000001";

// Guards the table of slots only. The fields inside a context, its session pointer included, are
// read and written without this lock.
std::mutex contextsLock;
VLOutputContext* contexts[8] = {};
VLOutputContext* legacy = nullptr;
// Copies of the last stopped legacy output's results. They are needed because vl_driver_disconnect
// destroys the context that held them.
std::uint32_t legacyStoppedPlugin = 0;
VLOutputVolumeSnapshot legacyStoppedVolume{};
std::int32_t legacyStoppedStatus = 0;
VLDriverStats legacyStoppedStats{};

// Null means there is no live region. The pointer is valid only until the session is replaced or
// deleted, so it must not be kept across a configure or disconnect.
std::uint8_t* regionOf(const VLOutputContext* ctx) noexcept {
    if (ctx == nullptr || ctx->session == nullptr || ctx->session->mapping == nullptr) return nullptr;
    return ctx->session->mapping->base;
}

// Signal 0 delivers nothing and only tests that the process exists. ESRCH alone counts as dead; a
// permission error means it is running. The range check matters because kill treats zero and
// negative values as process groups.
bool driverDead(std::uint32_t pid) noexcept {
    return pid > 0 && pid <= 0x7FFFFFFFu && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Decodes each sequence and then checks the value. C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes;
// C0 80 decodes to 0, which needs only one byte, and is rejected as overlong. Surrogates and
// values above 0x10FFFF are rejected too.
bool validUTF8(const char* s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned char c = *p;
        int n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= n; ++i) {
            // The terminating zero is not a continuation byte, so a sequence cut short by the end
            // of the string stops here and nothing beyond the end is read.
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

// Accepts only the 36-character form with hyphens at positions 8, 13, 18 and 23. Letters are
// folded to lower case so that both spellings of one identifier give the same string, which the
// duplicate check in vl_output_create depends on.
bool makeUID(const char* uuid, char out[128]) noexcept {
    if (uuid == nullptr || std::strlen(uuid) != 36) return false;
    char lower[37];
    for (int i = 0; i < 36; ++i) {
        const char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            lower[i] = c;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            lower[i] = c;
        } else if (c >= 'A' && c <= 'F') {
            lower[i] = static_cast<char>(c - 'A' + 'a');
        } else {
            return false;
        }
    }
    lower[36] = 0;
    std::snprintf(out, 128, "org.velmora.virtual-microphone.v2.%s", lower);
    return true;
}

// Reads and checks the driver's capabilities ('vltr').
bool capabilities(std::uint32_t driverObjectID, std::uint32_t& pid, std::uint32_t& uid, VLTransportDiagnostic* diag,
                  const char* outputUID) noexcept {
    // Property values allocate and may throw, while this function is noexcept and is reached from
    // C entry points, so any exception becomes a plain false.
    try {
        hal::PropertyValue v;
        const hal::PropertyQualifier q =
            outputUID != nullptr ? hal::PropertyQualifier::string(outputUID) : hal::PropertyQualifier::none();
        if (hal::halGetPropertyValue(driverObjectID, {kSelCapabilities, hal::kScopeGlobal, hal::kElementMain}, q, v) !=
            0)
            return false;
        // These stand for no usable process and no usable user. They are replaced one at a time as
        // each number proves to be in range, so the arguments may change even when the result is
        // false.
        pid = 0;
        uid = 0xFFFFFFFFu;
        const hal::Dictionary* d = v.asDictionary();
        if (d == nullptr) return false;
        const auto version = d->number("version");
        const auto p = d->number("pid");
        const auto u = d->number("uid");
        const auto maxOutputs = d->number("maxOutputs");
        const auto flags = d->number("flags");
        const auto maxChannels = d->number("maxChannels");
        const bool pidOK = p && *p >= 1 && *p <= 2147483647;
        const bool uidOK = u && *u >= 0 && *u <= 4294967295LL;
        if (pidOK) pid = static_cast<std::uint32_t>(*p);
        if (uidOK) uid = static_cast<std::uint32_t>(*u);
        // The protocol numbers must match exactly, not merely be large enough. Callers rely on
        // this when they fill in 6, 8, 7 and 8 as constants after a true result.
        if (!version || *version != 6 || !pidOK || !uidOK || !maxOutputs || *maxOutputs != 8 || !flags ||
            *flags != 7 || !maxChannels || *maxChannels != 8)
            return false;
        // The driver's own stage and error are copied only after all the checks pass; when they
        // fail, the diagnostic is left as it was.
        if (diag != nullptr) {
            const auto stage = d->number("stage");
            const auto err = d->number("errno");
            diag->driverStage = stage ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*stage)) : 0;
            diag->driverError = err ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*err)) : 0;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::int32_t sendProperty(std::uint32_t driverObjectID, std::uint32_t selector, const hal::Dictionary& d) noexcept {
    try {
        return hal::halSetPropertyValue(driverObjectID, {selector, hal::kScopeGlobal, hal::kElementMain},
                                        hal::PropertyQualifier::none(), hal::PropertyValue::dictionary(d));
    } catch (...) {
        return hal::kAudioUnspecifiedError;
    }
}

// An epoch of 0 selects the current session's, which is what vl_output_disconnect passes.
// Configure passes one explicitly, because the session to be released may not yet be the context's
// own.
std::int32_t releaseProperty(VLOutputContext* ctx, std::uint64_t epoch) noexcept {
    if (epoch == 0) epoch = ctx->session != nullptr ? ctx->session->epoch : 0;
    try {
        hal::Dictionary d;
        d.set("outputUID", std::string(ctx->outputUID));
        // The cast keeps the value because vl_output_configure clears the top bit of every epoch
        // it generates.
        d.set("epoch", static_cast<std::int64_t>(epoch));
        return sendProperty(ctx->driverObjectID, kSelRelease, d);
    } catch (...) {
        return hal::kAudioUnspecifiedError;
    }
}

// Ready needs an attached driver, a running reader, an active session and no lifecycle error. An
// output that is not silent must also have been sent to, have a feeding reader and show a write
// end no earlier than its start.
void fillDriverStats(const VLOutputContext* ctx, const std::uint8_t* b, VLDriverStats& s) noexcept {
    const Session* ses = ctx->session;
    s.underrunFrames = load<std::uint64_t>(b, kOffUnderrunFrames);
    s.latePackets = load<std::uint64_t>(b, kOffLatePackets);
    const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
    bool ready = load<std::uint64_t>(b, kOffDriverAttached) != 0 && load<std::uint64_t>(b, kOffReaderState) != 0 &&
                 load<std::uint64_t>(b, kOffActive) != 0 && life == 0;
    if (ready && load<std::uint32_t>(b, kOffSilent) != 1) {
        const std::int64_t start = load<std::int64_t>(b, kOffWriteStart);
        ready = load<std::uint64_t>(b, kOffReaderFeeding) != 0 && load<std::uint64_t>(b, kOffLastSend) != 0 &&
                start != -1 && load<std::int64_t>(b, kOffWriteEnd) >= start;
    }
    s.ready = ready ? 1 : 0;
    s.transportFrames = ses->transportFrames;
    // The latency is the transport depth plus the writer's own fixed delay, both counted in
    // frames.
    s.deviceLatencyFrames = ses->transportFrames + vl::TimelineWriter::kDelay;
    s.channelCount = ses->channelCount;
    s.integrityFaults = life == vl::kVLStatusIntegrity ? 1 : 0;
}

std::int32_t faultStatus(const std::uint8_t* b) noexcept {
    return load<std::int32_t>(b, kOffLifecycleError) == vl::kVLStatusIntegrity ? vl::kVLStatusIntegrity
                                                                               : vl::kVLStatusDriverNotReady;
}

// The swap succeeds only while the word is still 0, so the first error recorded stays and later
// ones do not replace it.
void latchIntegrity(std::uint8_t* b) noexcept {
    std::int32_t expected = 0;
    __atomic_compare_exchange_n(reinterpret_cast<std::int32_t*>(b + kOffLifecycleError), &expected,
                                vl::kVLStatusIntegrity, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Candidate and authenticated descriptors share this layout. The epoch is 0 for a candidate,
// because no session is involved.
void fillDescriptor(VLDriverPeerDescriptorV1* out, std::uint32_t pid, std::uint32_t uid, std::uint32_t plugin,
                    std::uint64_t epoch) noexcept {
    *out = VLDriverPeerDescriptorV1{1, 6, pid, uid, 8, 7, 8, plugin, epoch, kRegionBytes, pageRoundedLength()};
}

// The id acts as a check: legacy calls reach the shared context only if they name the driver
// object it was created for.
VLOutputContext* legacyFor(std::uint32_t id) noexcept {
    return legacy != nullptr && legacy->driverObjectID == id ? legacy : nullptr;
}

}  // namespace

extern "C" {

// ---- Discovery -----------------------------------------------------------------------------

std::uint32_t vl_driver_find() noexcept {
    try {
        std::uint32_t id = 0;
        std::uint32_t size = sizeof id;
        const std::int32_t st = hal::halGetPropertyData(
            hal::kSystemObject, {kSelTranslateBundle, hal::kScopeGlobal, hal::kElementMain},
            hal::PropertyQualifier::string("org.velmora.driver"), &size, &id);
        // An answer of an unexpected size counts as no driver, and so does an exception, leaving 0
        // as the single value for not found.
        return st == 0 && size == sizeof id ? id : 0;
    } catch (...) {
        return 0;
    }
}

std::int32_t vl_driver_check_protocol(std::uint32_t driverObjectID) noexcept {
    std::uint32_t pid = 0, uid = 0;
    return capabilities(driverObjectID, pid, uid, nullptr, nullptr) ? 0 : vl::kVLStatusTransport;
}

// The output is cleared before the driver is asked, so after a failure the caller sees zeros
// rather than older contents.
std::int32_t vl_driver_get_capabilities(std::uint32_t driverObjectID, VLDriverCapabilities* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    *out = VLDriverCapabilities{};
    std::uint32_t pid = 0, uid = 0;
    if (!capabilities(driverObjectID, pid, uid, nullptr, nullptr)) return vl::kVLStatusTransport;
    *out = VLDriverCapabilities{6, pid, uid, 8, 7, 8};
    return 0;
}

std::int32_t vl_driver_get_transport_identity(std::uint32_t driverObjectID, VLTransportIdentity* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    *out = VLTransportIdentity{};
    std::uint32_t pid = 0, uid = 0;
    if (!capabilities(driverObjectID, pid, uid, nullptr, nullptr)) return vl::kVLStatusTransport;
    *out = VLTransportIdentity{6, pid, uid};
    return 0;
}

// ---- Contexts --------------------------------------------------------------------------------

std::int32_t vl_output_copy_uid(const char* uuid, char* out, std::uint32_t size) noexcept {
    char uid[128];
    if (out == nullptr || size < 128 || !makeUID(uuid, uid)) return vl::kVLStatusOutputIdentifier;
    std::memcpy(out, uid, 128);
    return 0;
}

// Returns a registered context without a session, or null with the reason in status, which may
// itself be null. At most eight contexts exist at once, each with a different identifier.
VLOutputContext* vl_output_create(std::uint32_t driverObjectID, const char* uuid, std::int32_t* status) noexcept {
    auto answer = [&](std::int32_t st) -> VLOutputContext* {
        if (status != nullptr) *status = st;
        return nullptr;
    };
    char uid[128];
    if (!makeUID(uuid, uid)) return answer(vl::kVLStatusOutputIdentifier);
    std::uint32_t pid = 0, duid = 0;
    // The driver is asked before the lock is taken, so a slow answer does not hold up other
    // threads that create or destroy contexts.
    if (driverObjectID == 0 || !capabilities(driverObjectID, pid, duid, nullptr, nullptr))
        return answer(vl::kVLStatusTransport);
    std::lock_guard<std::mutex> g(contextsLock);
    int free = -1;
    // All eight slots are visited even after a free one is found, because a duplicate may sit in a
    // later slot.
    for (int i = 0; i < 8; ++i) {
        if (contexts[i] != nullptr && std::strcmp(contexts[i]->outputUID, uid) == 0)
            return answer(vl::kVLStatusOutputIdentifier);
        if (contexts[i] == nullptr && free < 0) free = i;
    }
    if (free < 0) return answer(vl::kVLStatusOutputsExhausted);
    auto* ctx = new (std::nothrow) VLOutputContext;
    if (ctx == nullptr) return answer(vl::kVLStatusTransport);
    ctx->driverObjectID = driverObjectID;
    std::memcpy(ctx->outputUID, uid, 128);
    contexts[free] = ctx;
    if (status != nullptr) *status = 0;
    return ctx;
}

std::int32_t vl_output_configure(VLOutputContext* ctx, const char* name, std::int32_t present, std::int32_t match,
                                 std::int32_t active, std::uint32_t transportFrames, double initialVolume,
                                 std::uint32_t channelCount, std::uint32_t seedVolume) noexcept {
    if (ctx == nullptr) return vl::kVLStatusTransport;
    // Diagnostic and evidence describe the latest attempt only, so they are reset before the first
    // check that can fail.
    ctx->diagnostic = VLTransportDiagnostic{};
    ctx->evidence = VLConfigPropertyEvidenceV1{};
    ctx->evidence.version = 1;
    if (channelCount < 1 || channelCount > 8) return vl::kVLStatusChannelCount;
    if (ctx->driverObjectID == 0 || name == nullptr || std::strlen(name) > 200 || transportFrames % 128 != 0 ||
        transportFrames < 1280 || transportFrames > 8192 || !std::isfinite(initialVolume) || initialVolume < 0.0 ||
        initialVolume > 1.0 || seedVolume > 1 || !validUTF8(name))
        return hal::kAudioIllegalOperationError;

    // Step 3: a session on this driver stops delivering and stays until the end.
    Session* prior = nullptr;
    if (ctx->session != nullptr) {
        if (ctx->session->driverObjectID == ctx->driverObjectID) {
            if (ctx->session->mapping != nullptr) exchange<std::uint64_t>(ctx->session->mapping->base, kOffActive, 0);
            prior = ctx->session;
        } else {
            const std::int32_t st = vl_output_disconnect(ctx);
            if (st != 0) return st;
        }
    }

    std::uint32_t dpid = 0, duid = 0;
    // A pinned context accepts only the exact process and user it was pinned to, so a restarted
    // driver with a new pid is refused. On this return a prior session remains in the context with
    // its active word at zero.
    if (!capabilities(ctx->driverObjectID, dpid, duid, &ctx->diagnostic, nullptr) ||
        (ctx->pinnedPID != 0 && (dpid != ctx->pinnedPID || duid != ctx->pinnedUID))) {
        ctx->diagnostic.stage = 15;
        return vl::kVLStatusTransport;
    }

    std::uint64_t epoch = 0;
    if (!randomBytes(&epoch, sizeof epoch)) {
        ctx->diagnostic.stage = 15;
        ctx->diagnostic.error = errno;
        return vl::kVLStatusTransport;
    }
    // Clearing the top bit lets the value pass through the signed 64-bit property fields
    // unchanged. Zero is avoided because releaseProperty reads it as the current session and the
    // retained observation rejects it.
    epoch &= 0x7FFFFFFFFFFFFFFFull;
    if (epoch == 0) epoch = 1;

    auto* fresh = new (std::nothrow) Session;
    if (fresh == nullptr) return vl::kVLStatusTransport;
    // Silent only when active is set while both present and match are zero. vl_output_send refuses
    // audio for such a session, and readiness does not require any.
    const bool silent = active != 0 && present == 0 && match == 0;
    // Without this reset, a failure inside create before its first stage would report a number
    // left over from earlier work on this thread.
    diagnosticStage = 0;
    fresh->mapping = create(dpid, duid, epoch, transportFrames, channelCount, ctx->outputUID, silent);
    if (fresh->mapping == nullptr) {
        ctx->diagnostic.stage = diagnosticStage;
        ctx->diagnostic.error = errno;
        delete fresh;
        return vl::kVLStatusTransport;
    }
    fresh->driverObjectID = ctx->driverObjectID;
    fresh->epoch = epoch;
    fresh->driverPID = dpid;
    fresh->driverUID = duid;
    std::uint8_t* b = fresh->mapping->base;
    exchange<std::uint64_t>(b, kOffVolumeWord, volumeWord(1, static_cast<float>(initialVolume)));

    fresh->writer = new (std::nothrow) vl::TimelineWriter(b + kOffFrames, channelCount);
    if (fresh->writer == nullptr) {
        delete fresh;
        return vl::kVLStatusTransport;
    }

    std::int32_t propertyStatus = 0;
    bool served = false;
    {
        Rendezvous rv;
        if (!rv.open(duid, epoch)) {
            ctx->diagnostic.stage = diagnosticStage;
            // errno is saved before rv goes out of scope, because its destructor closes and
            // removes things and could overwrite it.
            ctx->diagnostic.error = errno;
            delete fresh;
            return vl::kVLStatusTransport;
        }
        hal::Dictionary dict;
        bool built = false;
        try {
            dict.set("name", std::string(name));
            dict.set("present", present != 0);
            dict.set("match", match != 0);
            dict.set("active", active != 0);
            dict.set("version", std::int64_t{6});
            dict.set("epoch", static_cast<std::int64_t>(epoch));
            dict.set("uid", static_cast<std::int64_t>(::geteuid()));
            dict.set("transportFrames", static_cast<std::int64_t>(transportFrames));
            dict.set("outputUID", std::string(ctx->outputUID));
            dict.set("priorEpoch", static_cast<std::int64_t>(prior != nullptr ? prior->epoch : 0));
            dict.set("initialVolume", initialVolume);
            dict.set("seedVolume", seedVolume != 0);
            dict.set("channelCount", static_cast<std::int64_t>(channelCount));
            // Thirteen different keys are set above, so a count other than 13 means the dictionary
            // is incomplete and it is not sent. Adding or removing a field means changing this
            // number too.
            built = dict.size() == 13;
        } catch (...) {
            built = false;
        }
        ctx->evidence.localFieldsPresent = built ? 1 : 0;

        // The rendezvous listens before the driver is asked.
        bool serveResult = false;
        std::int32_t serveStage = 0, serveErrno = 0;
        std::thread server;
        bool started = false;
        try {
            // The server needs its own thread because the driver may connect while the property
            // call below is still waiting for it. The captured locals are read only after join.
            server = std::thread([&] {
                serveResult = rv.serve(*fresh->mapping, dpid, duid, epoch);
                if (!serveResult) {
                    // Both errno and diagnosticStage are per thread, so they have to be copied out
                    // here; after join, the calling thread would see only its own values.
                    serveErrno = errno;
                    serveStage = diagnosticStage;
                }
            });
            started = true;
        } catch (...) {
            ctx->diagnostic.stage = 11;
            ctx->diagnostic.error = EAGAIN;
        }
        if (started) {
            if (built) {
                ctx->evidence.propertyAttempted = 1;
                propertyStatus = sendProperty(ctx->driverObjectID, kSelConfigure, dict);
            } else {
                // The request is not sent in this case, but the server thread is still joined
                // below, which can take until its two-second deadline.
                propertyStatus = hal::kAudioUnspecifiedError;
            }
            ctx->evidence.propertyStatus = propertyStatus;
            server.join();
            served = serveResult;
            if (!served) {
                ctx->diagnostic.stage = serveStage;
                ctx->diagnostic.error = serveErrno;
            }
        }
        ctx->evidence.served = served ? 1 : 0;
    }  // rendezvous destroyed: socket closed, socket file and directory removed
    ::close(fresh->mapping->fd);
    fresh->mapping->fd = -1;

    // Asks again, this time naming the output, only to pick up the driver's stage and error for
    // the diagnostic. The returned pid and uid are not used.
    if (propertyStatus != 0) {
        std::uint32_t p2 = 0, u2 = 0;
        capabilities(ctx->driverObjectID, p2, u2, &ctx->diagnostic, ctx->outputUID);
    }
    const bool attached = load<std::uint64_t>(b, kOffDriverAttached) != 0;
    ctx->evidence.attachedAtReturn = attached ? 1 : 0;

    bool checks = false;
    // A zero property status and a completed hand-over are not enough: the words the driver wrote
    // must also agree with the request.
    if (propertyStatus == 0 && served) {
        const std::uint64_t now = hal::hostTicksNow();
        const std::uint64_t attachTime = load<std::uint64_t>(b, kOffAttachHostTime);
        const double hps = loadDouble(b, kOffHostTicksPerSecond);
        const hal::HostTimebase tb = hal::hostTimebase();
        // Turns the host timebase into ticks per second: a ratio of 1 to 1 gives 1e9. The
        // comparison below is exact, so the driver has to arrive at the identical double.
        const double expectedHps = 1e9 * static_cast<double>(tb.denom) / static_cast<double>(tb.numer);
        char regionUID[128];
        std::memcpy(regionUID, b + kOffOutputUID, 128);
        // The text comes from memory the other process can write, so a terminator is forced before
        // strcmp reads it.
        regionUID[127] = 0;
        const std::uint32_t silentWord = load<std::uint32_t>(b, kOffSilent);
        checks = attachTime != 0 && attachTime <= now && hps == expectedHps && std::isfinite(hps) && hps > 0 &&
                 std::strcmp(regionUID, ctx->outputUID) == 0 && load<std::uint64_t>(b, kOffEpoch) == epoch &&
                 load<std::uint64_t>(b, kOffDriverAttached) == 1 &&
                 load<std::uint32_t>(b, kOffTransportFrames) == transportFrames &&
                 load<std::uint32_t>(b, kOffChannelCount) == channelCount &&
                 load<std::uint32_t>(b, kOffMappedBytes) == fresh->mapping->length && silentWord <= 1 &&
                 volumeWordValid(load<std::uint64_t>(b, kOffVolumeWord)) && load<std::uint64_t>(b, kOffVolumeAck) == 0;
        if (checks) {
            fresh->authenticated = true;
            fresh->transportFrames = transportFrames;
            fresh->channelCount = channelCount;
            fresh->attachHostTime = attachTime;
            fresh->hostTicksPerSecond = hps;
            // The heartbeat is stored before the active flag, so a driver that sees the session
            // become active does not find a heartbeat of zero.
            exchange<std::uint64_t>(b, kOffHeartbeat, hal::hostTicksNow());
            exchange<std::uint64_t>(b, kOffActive, active != 0 ? 1 : 0);
            ctx->keptStatsStatus = 0;
            ctx->session = fresh;
            // The prior session is deleted only now that the context points at the new one; the
            // regionOf pointers taken from the old session end here.
            delete prior;
            return 0;
        }
    }

    exchange<std::uint64_t>(b, kOffActive, 0);
    if (attached || prior != nullptr) {
        ctx->evidence.cleanupAttempted = 1;
        // If the driver attached to the new region, that epoch is released; otherwise the prior
        // one is, since that is the one the driver may still hold.
        const std::int32_t rs = releaseProperty(ctx, attached ? epoch : prior->epoch);
        ctx->diagnostic.releaseStatus = rs;
        ctx->evidence.cleanupStatus = rs;
        if (rs == 0) {
            delete fresh;
            delete prior;
            ctx->session = nullptr;
        } else if (attached) {
            // The release failed, so the session the driver may still use is kept. A later
            // vl_output_disconnect can then repeat the release with the matching epoch.
            ctx->session = fresh;
            delete prior;
        } else {
            delete fresh;
            ctx->session = prior;
        }
    } else {
        delete fresh;
        ctx->session = nullptr;
    }
    // The driver's own error takes precedence; the general transport status covers a failed
    // hand-over or failed checks.
    return propertyStatus != 0 ? propertyStatus : vl::kVLStatusTransport;
}

// Can be repeated: without a session it returns 0. If a living driver refuses the release, the
// session stays in the context, already inactive, and the call can be tried again.
std::int32_t vl_output_disconnect(VLOutputContext* ctx) noexcept {
    if (ctx == nullptr) return vl::kVLStatusTransport;
    Session* s = ctx->session;
    if (s == nullptr) return 0;
    if (s->mapping != nullptr) exchange<std::uint64_t>(s->mapping->base, kOffActive, 0);
    if (!driverDead(s->driverPID)) {
        const std::int32_t rs = releaseProperty(ctx, 0);
        // The driver may have exited during the call. A failed release then no longer matters,
        // because no process is left to let go of the region.
        if (rs != 0 && !driverDead(s->driverPID)) return rs;
    }
    ctx->keptStats = VLOutputStats{};
    // Stats must be taken while the session is still in place, since they are read from its
    // region. Ready is then forced to 0, because a stopped output cannot be ready.
    ctx->keptStatsStatus = vl_output_get_stats(ctx, &ctx->keptStats);
    ctx->keptStats.stats.ready = 0;
    if (s->mapping != nullptr)
        ctx->keptVolume = {s->epoch, load<std::uint64_t>(s->mapping->base, kOffVolumeWord),
                           load<std::uint64_t>(s->mapping->base, kOffVolumeAck)};
    ctx->session = nullptr;
    delete s;
    return 0;
}

// A null context counts as success. If the disconnect fails, the context stays registered and
// valid, so the caller still owns it and may retry.
std::int32_t vl_output_destroy(VLOutputContext* ctx) noexcept {
    if (ctx == nullptr) return 0;
    const std::int32_t st = vl_output_disconnect(ctx);
    if (st != 0) return st;
    {
        std::lock_guard<std::mutex> g(contextsLock);
        int slot = -1;
        for (int i = 0; i < 8; ++i)
            if (contexts[i] == ctx) slot = i;
        if (slot < 0) return vl::kVLStatusOutputIdentifier;
        contexts[slot] = nullptr;
    }
    delete ctx->session;
    delete ctx;
    return 0;
}

std::int32_t vl_output_peer_dead(VLOutputContext* ctx) noexcept {
    return ctx != nullptr && ctx->session != nullptr && driverDead(ctx->session->driverPID) ? 1 : 0;
}

// Fixes which driver process later configure calls will accept, and works only before a session
// exists. A priorPID of 0 means there was no earlier peer. Otherwise the earlier peer must be this
// same process and user, or must be dead, so two living drivers are never accepted in turn.
std::int32_t vl_output_pin_pool_peer(VLOutputContext* ctx, std::uint32_t pid, std::uint32_t uid, std::uint32_t priorPID,
                                     std::uint32_t priorUID) noexcept {
    if (ctx == nullptr || pid == 0 || pid > 0x7FFFFFFFu || ctx->session != nullptr) return vl::kVLStatusTransport;
    std::uint32_t p = 0, u = 0;
    if (!capabilities(ctx->driverObjectID, p, u, nullptr, nullptr) || p != pid || u != uid)
        return vl::kVLStatusTransport;
    if (priorPID != 0) {
        if (priorPID == pid) {
            if (priorUID != uid) return vl::kVLStatusTransport;
        } else if (priorPID > 0x7FFFFFFFu || !driverDead(priorPID)) {
            return vl::kVLStatusTransport;
        }
    }
    ctx->pinnedPID = pid;
    ctx->pinnedUID = uid;
    return 0;
}

std::int32_t vl_output_driver_candidate_v1(VLOutputContext* ctx, VLDriverPeerDescriptorV1* out,
                                           std::uint32_t size) noexcept {
    if (out == nullptr || size < sizeof(VLDriverPeerDescriptorV1)) return vl::kVLStatusTransport;
    *out = VLDriverPeerDescriptorV1{};
    std::uint32_t p = 0, u = 0;
    if (ctx == nullptr || !capabilities(ctx->driverObjectID, p, u, nullptr, nullptr)) return vl::kVLStatusTransport;
    fillDescriptor(out, p, u, ctx->driverObjectID, 0);
    return 0;
}

// Unlike the candidate, this reports the identity stored when the session was set up, without
// asking the driver again, and only for a session that passed configure's checks.
std::int32_t vl_output_authenticated_peer_v1(VLOutputContext* ctx, VLDriverPeerDescriptorV1* out,
                                             std::uint32_t size) noexcept {
    if (out == nullptr || size < sizeof(VLDriverPeerDescriptorV1)) return vl::kVLStatusTransport;
    *out = VLDriverPeerDescriptorV1{};
    if (ctx == nullptr || ctx->session == nullptr || !ctx->session->authenticated) return vl::kVLStatusTransport;
    const Session* s = ctx->session;
    fillDescriptor(out, s->driverPID, s->driverUID, s->driverObjectID, s->epoch);
    return 0;
}

VLTransportDiagnostic vl_output_diagnostic(VLOutputContext* ctx) noexcept {
    return ctx != nullptr ? ctx->diagnostic : VLTransportDiagnostic{};
}

std::int32_t vl_output_config_property_evidence_v1(VLOutputContext* ctx, VLConfigPropertyEvidenceV1* out,
                                                   std::uint32_t size) noexcept {
    if (ctx == nullptr || out == nullptr || size < sizeof(VLConfigPropertyEvidenceV1)) return vl::kVLStatusTransport;
    *out = ctx->evidence;
    return 0;
}

// Twice the region length, because the prior and the new region are both mapped while a
// reconfiguration is under way.
std::uint64_t vl_output_transport_local_peak_bytes() noexcept { return 2 * pageRoundedLength(); }

// ---- Send path ----------------------------------------------------------------------------------

std::int32_t vl_output_send(VLOutputContext* ctx, const float* samples, std::uint32_t frames,
                            std::uint32_t sampleCount, std::uint64_t captureHostTime) noexcept {
    // The early returns down to the silent test leave the active flag alone. The later ones go
    // through fail, which clears it, so one bad or late block stops delivery until configure
    // succeeds again.
    if (ctx == nullptr) return vl::kVLStatusTransport;
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    Session* s = ctx->session;
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0 ||
        load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    if (load<std::uint32_t>(b, kOffSilent) == 1) return vl::kVLStatusDiscontinuity;
    auto fail = [b](std::int32_t st) {
        exchange<std::uint64_t>(b, kOffActive, 0);
        return st;
    };
    // The product is computed in 64 bits so that large counts cannot wrap round to a matching
    // value. A capture time before the attach time is refused because the unsigned subtraction
    // used for the position would wrap.
    if (samples == nullptr || static_cast<std::uint64_t>(frames) * s->channelCount != sampleCount || frames < 1 ||
        frames > 2048 || s->channelCount < 1 || s->channelCount > 8 ||
        s->channelCount != load<std::uint32_t>(b, kOffChannelCount) || captureHostTime < s->attachHostTime)
        return fail(vl::kVLStatusDiscontinuity);
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + i, 4);
        // With the sign bit masked off, 0x7F800000 is infinity and anything above it is NaN. The
        // whole block is scanned before push, so a bad sample cannot leave part of a block in the
        // ring.
        if ((bits & 0x7FFFFFFFu) >= 0x7F800000u) {
            latchIntegrity(b);
            return fail(vl::kVLStatusIntegrity);
        }
    }
    const double hps = s->hostTicksPerSecond;
    const std::uint64_t now = hal::hostTicksNow();
    // Capture times up to a tenth of a second ahead are tolerated. At 1e9 ticks per second that is
    // 100,000,000 ticks.
    if (captureHostTime > now && captureHostTime - now > static_cast<std::uint64_t>(hps / 10.0))
        return fail(vl::kVLStatusDiscontinuity);
    // A block is late once its age reaches the transport depth. At 48000 frames per second, 1280
    // frames are about 26.7 ms, or roughly 26,666,667 ticks at 1e9 per second.
    const double lateTicks = static_cast<double>(s->transportFrames) * hps / 48000.0;
    auto late = [&](std::uint64_t t) {
        return t > captureHostTime && static_cast<double>(t - captureHostTime) >= lateTicks;
    };
    if (late(now)) {
        __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
        return fail(vl::kVLStatusLate);
    }
    // Converts the time since attach into a frame position on the 48000 Hz timeline: half a second
    // gives 24000.0. The fraction is kept for the writer.
    const double position = static_cast<double>(captureHostTime - s->attachHostTime) / hps * 48000.0;
    vl::TimelineWriter& w = *s->writer;
    if (!w.push(samples, frames, position)) {
        switch (w.status) {
            case vl::kVLStatusIntegrity:
                latchIntegrity(b);
                return fail(vl::kVLStatusIntegrity);
            // push failed without giving a status, so a general one is supplied; returning 0 would
            // look like success.
            case 0:
                return fail(vl::kVLStatusDiscontinuity);
            case vl::kVLStatusLate:
                __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
                return fail(vl::kVLStatusLate);
            default:
                return fail(w.status);
        }
    }
    // The time is taken again because the thread may have been held up during push. If the block
    // is late by now, the new write range is not published.
    const std::uint64_t now2 = hal::hostTicksNow();
    if (late(now2)) {
        __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(b + kOffLatePackets), 1, __ATOMIC_SEQ_CST);
        return fail(vl::kVLStatusLate);
    }
    // The driver may have detached, or the session been deactivated, while the block was being
    // written.
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0)
        return fail(vl::kVLStatusDriverNotReady);
    // The writer uses -1 for no frame written yet, in which case the region keeps its earlier
    // bounds.
    if (w.firstWritten != -1) {
        exchange<std::int64_t>(b, kOffWriteStart, w.firstWritten);
        exchange<std::int64_t>(b, kOffWriteEnd, w.lastWritten);
    }
    exchange<std::uint64_t>(b, kOffLastSend, now2);
    exchange<std::uint64_t>(b, kOffHeartbeat, now2);
    return 0;
}

// Needs an attached driver and no lifecycle error, but not the active flag, so an inactive session
// can still show that this process is alive.
std::int32_t vl_output_heartbeat(VLOutputContext* ctx) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    exchange<std::uint64_t>(b, kOffHeartbeat, hal::hostTicksNow());
    return 0;
}

// With a live region, out is filled in even when the result is an error, so a caller can inspect a
// faulty output. Without one, the kept stats are returned only if the last session ended with an
// integrity error.
std::int32_t vl_output_get_stats(VLOutputContext* ctx, VLOutputStats* out) noexcept {
    if (out == nullptr || ctx == nullptr) return vl::kVLStatusTransport;
    const std::uint8_t* b = regionOf(ctx);
    if (b != nullptr) {
        *out = VLOutputStats{};
        fillDriverStats(ctx, b, out->stats);
        out->silent = load<std::uint32_t>(b, kOffSilent) == 1 ? 1 : 0;
        out->readerFeedingLow = static_cast<std::uint32_t>(load<std::uint64_t>(b, kOffReaderFeeding));
        out->readerStateLow = static_cast<std::uint32_t>(load<std::uint64_t>(b, kOffReaderState));
        const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
        if (life == vl::kVLStatusIntegrity) return vl::kVLStatusIntegrity;
        if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || life != 0) return vl::kVLStatusDriverNotReady;
        return 0;
    }
    if (ctx->session == nullptr && ctx->keptStatsStatus == vl::kVLStatusIntegrity) {
        *out = ctx->keptStats;
        return vl::kVLStatusIntegrity;
    }
    return vl::kVLStatusTransport;
}

// Reads the live word if there is a region, otherwise the one kept at disconnect. A context that
// never kept a volume holds generation 0, which volumeWordValid rejects.
std::int32_t vl_output_get_volume(VLOutputContext* ctx, VLOutputVolumeSnapshot* out) noexcept {
    if (ctx == nullptr || out == nullptr) return vl::kVLStatusDriverNotReady;
    const std::uint8_t* b = regionOf(ctx);
    if (b != nullptr) {
        if (load<std::uint64_t>(b, kOffDriverAttached) == 0) return vl::kVLStatusDriverNotReady;
        const std::uint64_t word = load<std::uint64_t>(b, kOffVolumeWord);
        if (!volumeWordValid(word)) return vl::kVLStatusVolumeInvalid;
        *out = {ctx->session->epoch, word, load<std::uint64_t>(b, kOffVolumeAck)};
        return 0;
    }
    if (volumeWordValid(ctx->keptVolume.volumeWord)) {
        *out = ctx->keptVolume;
        return 0;
    }
    return vl::kVLStatusDriverNotReady;
}

// Changes the volume by compare and swap, since the driver shares the word. An expectedWord of 0
// means any current value will do; otherwise the change happens only if the word is still the one
// the caller saw.
std::int32_t vl_output_set_volume(VLOutputContext* ctx, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr) return vl::kVLStatusDriverNotReady;
    if (load<std::uint64_t>(b, kOffDriverAttached) == 0 || load<std::uint64_t>(b, kOffActive) == 0 ||
        load<std::int32_t>(b, kOffLifecycleError) != 0)
        return faultStatus(b);
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) return vl::kVLStatusVolumeInvalid;
    float value = static_cast<float>(volume);
    // Applies the same floor as volumeWord, so that the comparison with the stored value below is
    // made on equal terms.
    if (!(static_cast<double>(value) > kVolumeFloorD)) value = 0.0f;
    auto* word = reinterpret_cast<std::uint64_t*>(b + kOffVolumeWord);
    std::uint64_t current = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    bool done = false;
    // A lost swap reloads current, and the next pass repeats every check against the new word.
    // After eight lost attempts the call reports contention instead of spinning.
    for (int attempt = 0; attempt < 8 && !done; ++attempt) {
        if (!volumeWordValid(current)) return vl::kVLStatusVolumeInvalid;
        if (expectedWord != 0 && expectedWord != current) return vl::kVLStatusVolumeMismatch;
        float now;
        const std::uint32_t bits = static_cast<std::uint32_t>(current);
        std::memcpy(&now, &bits, 4);
        // Asking for the volume already stored succeeds without using up a generation.
        if (now == value) {
            done = true;
            break;
        }
        const std::uint32_t gen = static_cast<std::uint32_t>(current >> 32);
        // The next generation would wrap to 0, which marks a word as invalid, so the change is
        // refused.
        if (gen == 0xFFFFFFFFu) return vl::kVLStatusVolumeGeneration;
        // Each change raises the generation: from 0x000000013F800000, setting 0.5 stores
        // 0x000000023F000000. Going back to an earlier volume therefore still gives a different
        // word.
        if (__atomic_compare_exchange_n(word, &current, volumeWord(gen + 1, value), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            done = true;
    }
    if (!done) return vl::kVLStatusVolumeContention;
    // The word is loaded afresh, so the snapshot can already show a later change by another
    // writer.
    if (out != nullptr) *out = {ctx->session->epoch, __atomic_load_n(word, __ATOMIC_SEQ_CST), load<std::uint64_t>(b, kOffVolumeAck)};
    return 0;
}

// Records which volume word has been handled. Invalid words are ignored without an error, and the
// store is atomic but imposes no order on other data.
void vl_output_ack_volume(VLOutputContext* ctx, std::uint64_t volumeWordValue) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b == nullptr || !volumeWordValid(volumeWordValue)) return;
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(b + kOffVolumeAck), volumeWordValue, __ATOMIC_RELAXED);
}

void vl_output_deactivate(VLOutputContext* ctx) noexcept {
    std::uint8_t* b = regionOf(ctx);
    if (b != nullptr) exchange<std::uint64_t>(b, kOffActive, 0);
}

// Gives a snapshot of an authenticated session only if the region still matches it in every
// checked field. The structure size must be exact, and out stays zeroed on later failures. A
// return of 0 says the observation holds together; the output's own health is in statsStatus.
std::int32_t vl_output_retained_observation_v1(VLOutputContext* ctx, std::uint64_t epoch,
                                               VLOutputRetainedObservationV1* out, std::uint32_t size) noexcept {
    if (out == nullptr || size != sizeof(VLOutputRetainedObservationV1)) return vl::kVLStatusTransport;
    *out = VLOutputRetainedObservationV1{};
    if (ctx == nullptr || epoch == 0) return vl::kVLStatusTransport;
    const Session* s = ctx->session;
    const std::uint8_t* b = regionOf(ctx);
    if (s == nullptr || !s->authenticated || b == nullptr) return vl::kVLStatusTransport;
    if (s->epoch != epoch || load<std::uint64_t>(b, kOffEpoch) != epoch || s->driverObjectID != ctx->driverObjectID ||
        load<std::uint64_t>(b, kOffMagic) != kMagic || load<std::uint32_t>(b, kOffVersion) != kVersion ||
        load<std::uint32_t>(b, kOffSize) != kRegionBytes ||
        load<std::uint32_t>(b, kOffChannelCount) != s->channelCount ||
        load<std::uint32_t>(b, kOffTransportFrames) != s->transportFrames ||
        load<std::uint32_t>(b, kOffMappedBytes) != s->mapping->length)
        return vl::kVLStatusTransport;
    const std::uint64_t attached = load<std::uint64_t>(b, kOffDriverAttached);
    const std::uint64_t activeWord = load<std::uint64_t>(b, kOffActive);
    if (attached > 1 || activeWord > 1) return vl::kVLStatusTransport;
    const std::int32_t life = load<std::int32_t>(b, kOffLifecycleError);
    VLOutputStats stats{};
    const std::int32_t st = vl_output_get_stats(ctx, &stats);
    // Reads the deciding words a second time after the stats. If one of them changed in between,
    // the pieces belong to different moments and the observation is dropped.
    if (ctx->session != s || regionOf(ctx) != b || load<std::uint64_t>(b, kOffDriverAttached) != attached ||
        load<std::uint64_t>(b, kOffActive) != activeWord || load<std::int32_t>(b, kOffLifecycleError) != life ||
        s->epoch != epoch || load<std::uint64_t>(b, kOffEpoch) != epoch)
        return vl::kVLStatusTransport;
    out->version = 1;
    out->source = 1;
    out->epoch = epoch;
    out->attached = static_cast<std::uint32_t>(attached);
    out->active = static_cast<std::uint32_t>(activeWord);
    out->lifecycleError = life;
    out->statsStatus = st;
    out->stats = stats.stats;
    return 0;
}

// ---- Legacy single output ---------------------------------------------------------------------

std::int32_t vl_driver_configure(std::uint32_t driverObjectID, const char* name, std::int32_t present,
                                 std::int32_t match, std::int32_t active, std::uint32_t transportFrames,
                                 double initialVolume, std::uint32_t channelCount, std::uint32_t seedVolume) noexcept {
    // The first call creates the context, and it stays even if configuring fails. Later calls
    // reuse it, so driverObjectID matters only in the call that creates it.
    if (legacy == nullptr) {
        std::int32_t st = 0;
        VLOutputContext* ctx = vl_output_create(driverObjectID, kLegacyUUID, &st);
        if (ctx == nullptr) return st;
        legacy = ctx;
    }
    return vl_output_configure(legacy, name, present, match, active, transportFrames, initialVolume, channelCount,
                               seedVolume);
}

std::int32_t vl_driver_send(std::uint32_t id, const float* samples, std::uint32_t frames, std::uint32_t sampleCount,
                            std::uint64_t captureHostTime) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_send(c, samples, frames, sampleCount, captureHostTime) : vl::kVLStatusDriverNotReady;
}

std::int32_t vl_driver_heartbeat(std::uint32_t id) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_heartbeat(c) : vl::kVLStatusDriverNotReady;
}

void vl_driver_deactivate(std::uint32_t id) noexcept {
    if (VLOutputContext* c = legacyFor(id)) vl_output_deactivate(c);
}

std::int32_t vl_driver_get_stats(std::uint32_t id, VLDriverStats* out) noexcept {
    if (out == nullptr) return vl::kVLStatusTransport;
    if (VLOutputContext* c = legacyFor(id)) {
        VLOutputStats full{};
        const std::int32_t st = vl_output_get_stats(c, &full);
        *out = full.stats;
        return st;
    }
    // After a disconnect the context is gone, so the saved copy answers, but only for the same id
    // and only if the output had stopped with an integrity error.
    if (legacy == nullptr && id == legacyStoppedPlugin && legacyStoppedStatus == vl::kVLStatusIntegrity) {
        *out = legacyStoppedStats;
        return vl::kVLStatusIntegrity;
    }
    return vl::kVLStatusTransport;
}

std::int32_t vl_driver_get_volume(std::uint32_t id, VLOutputVolumeSnapshot* out) noexcept {
    if (VLOutputContext* c = legacyFor(id)) return vl_output_get_volume(c, out);
    if (id != 0 && id == legacyStoppedPlugin && out != nullptr && volumeWordValid(legacyStoppedVolume.volumeWord)) {
        *out = legacyStoppedVolume;
        return 0;
    }
    return vl::kVLStatusDriverNotReady;
}

std::int32_t vl_driver_set_volume(std::uint32_t id, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_set_volume(c, volume, expectedWord, out) : vl::kVLStatusDriverNotReady;
}

void vl_driver_ack_volume(std::uint32_t id, std::uint64_t word) noexcept {
    if (VLOutputContext* c = legacyFor(id)) vl_output_ack_volume(c, word);
}

std::int32_t vl_driver_peer_dead(std::uint32_t id) noexcept {
    VLOutputContext* c = legacyFor(id);
    return c != nullptr ? vl_output_peer_dead(c) : 0;
}

// Works in two steps: disconnecting moves the results into the context, and they are then copied
// to the globals before destroy frees it. If the first step fails, the context stays usable for
// another try.
std::int32_t vl_driver_disconnect(std::uint32_t id) noexcept {
    if (legacy == nullptr) return 0;
    if (legacy->driverObjectID != id) return vl::kVLStatusTransport;
    std::int32_t st = vl_output_disconnect(legacy);
    if (st != 0) return st;
    VLOutputStats full{};
    // The session is already gone here, so this reads the kept stats. The status is the integrity
    // error if that ended the session, and the transport status otherwise.
    legacyStoppedStatus = vl_output_get_stats(legacy, &full);
    legacyStoppedStats = full.stats;
    if (volumeWordValid(legacy->keptVolume.volumeWord)) legacyStoppedVolume = legacy->keptVolume;
    legacyStoppedPlugin = id;
    st = vl_output_destroy(legacy);
    if (st == 0) legacy = nullptr;
    return st;
}

VLTransportDiagnostic vl_driver_transport_diagnostic() noexcept {
    return legacy != nullptr ? legacy->diagnostic : VLTransportDiagnostic{};
}

}  // extern "C"
