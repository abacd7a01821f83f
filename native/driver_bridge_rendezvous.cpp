// The descriptor rendezvous and the peer checks: the private directory and listening
// socket granted to the driver's user, the credential and epoch checks of the one
// connection that receives the region, and the peer functions of an output.
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "native/driver_bridge_internal.h"
#include "native/status.h"

namespace vlshared {

namespace {

// A process handle for `pid`: readable once the process has exited, whoever reaps it.
int openProcess(std::uint32_t pid) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

}  // namespace

// Monotonic time, so setting the wall clock neither shortens nor stretches a deadline.
std::int64_t steadyNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Polls for `events` under the deadline rules of the rendezvous.
bool waitFor(int fd, short events, std::int64_t deadlineNs) noexcept {
    for (;;) {
        // Recomputed on every round, so a wait interrupted by signals still ends at the original
        // deadline.
        const std::int64_t remaining = deadlineNs - steadyNs();
        // poll counts whole milliseconds, so less than one left counts as expired; it would
        // otherwise become a zero timeout. 1999999 ns still waits 1 ms, 999999 ns fails.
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
        // Only an error or hang-up was reported. If the wanted event comes together with a hang-up
        // the wait succeeds, so data sent before a close can still be read.
        if ((p.revents & events) == 0) {
            errno = ECONNRESET;
            return false;
        }
        return true;
    }
}

bool grantPath(const char* path, std::uint32_t driverUID, bool isDirectory) noexcept {
    // Sets the mode explicitly because the umask shaped the one given at creation.
    if (::chmod(path, isDirectory ? 0700 : 0600) != 0) return false;
    // The same user is covered by the owner bits and root bypasses them, so neither needs an ACL
    // entry.
    if (driverUID == static_cast<std::uint32_t>(::geteuid()) || driverUID == 0) return true;
    // Owner keeps full access; the driver's user gets exactly traverse (directory) or
    // write (socket); group and others nothing.
    char text[128];
    // Connecting to a Unix socket takes search permission on its directory and write permission on
    // the socket itself, which is what the two texts grant. A named user entry requires a mask
    // entry, and the mask also caps what that user gets.
    std::snprintf(text, sizeof text, isDirectory ? "u::rwx,u:%u:--x,g::---,m::--x,o::---" : "u::rw-,u:%u:-w-,g::---,m::-w-,o::---",
                  driverUID);
    acl_t acl = ::acl_from_text(text);
    if (acl == nullptr) return false;
    const int r = ::acl_set_file(path, ACL_TYPE_ACCESS, acl);
    const int e = errno;
    ::acl_free(acl);
    errno = e;
    return r == 0;
}

// Moves exactly length bytes or fails. The deadline covers the whole transfer, not each piece, so
// a peer that trickles bytes cannot extend it.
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
        if (r == 0) {
            errno = ECONNRESET;
            return false;
        }
        // The socket is non-blocking, so it may have nothing to give even after poll reported it
        // ready. The loop then waits again under the same deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
    }
    return true;
}

Rendezvous::~Rendezvous() {
    if (peerProcess != -1) ::close(peerProcess);
    if (socket != -1) ::close(socket);
    // The socket goes first because rmdir refuses a directory that is not empty. An empty path
    // means that open did not create the entry, so nothing is removed for it.
    if (socketPath[0] != 0) ::unlink(socketPath);
    if (directoryPath[0] != 0) ::rmdir(directoryPath);
}

// A failure can leave the directory or socket in place; the destructor cleans up whatever the
// members still record.
bool Rendezvous::open(std::uint32_t driverUID, std::uint64_t epoch) noexcept {
    diagnosticStage = 6;
    const int n = std::snprintf(directoryPath, sizeof directoryPath, "/tmp/vl-shared-%u-%016llx",
                                static_cast<unsigned>(::geteuid()), static_cast<unsigned long long>(epoch));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof directoryPath) {
        directoryPath[0] = 0;
        errno = ENAMETOOLONG;
        return false;
    }
    // mkdir fails if the name exists in any form, including a symbolic link. The path is then
    // cleared so that the destructor leaves the existing entry alone.
    if (::mkdir(directoryPath, 0700) != 0) {
        directoryPath[0] = 0;
        return false;
    }
    diagnosticStage = 7;
    if (!grantPath(directoryPath, driverUID, true)) return false;
    diagnosticStage = 8;
    const int m = std::snprintf(socketPath, sizeof socketPath, "%s/control", directoryPath);
    sockaddr_un addr{};
    // The length must be below both buffer sizes, since the copy into sun_path takes m + 1 bytes
    // with the terminator.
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
    std::memcpy(addr.sun_path, socketPath, static_cast<std::size_t>(m) + 1);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        socketPath[0] = 0;
        return false;
    }
    // Permissions are set before listen. Until then connection attempts are refused, so no peer
    // gets in under the mode that bind left.
    if (!grantPath(socketPath, driverUID, false)) return false;
    return ::listen(socket, 1) == 0;
}

// Handles one connection: the peer sends its 8-byte epoch, receives the byte M with the region's
// descriptor, and answers A. A peer that fails a check ends the call with false; the next one in
// the queue is not tried.
bool Rendezvous::serve(const Mapping& mapping, std::uint32_t driverPID, std::uint32_t driverUID,
                       std::uint64_t epoch) noexcept {
    diagnosticStage = 11;
    // One limit of 2 seconds covers accepting and every later exchange.
    const std::int64_t deadline = steadyNs() + 2000000000LL;
    int peer = -1;
    while (peer < 0) {
        if (!waitFor(socket, POLLIN, deadline)) return false;
        peer = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // These errors mean the pending connection vanished or the call was interrupted, so the
        // loop returns to waiting.
        if (peer < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return false;
    }
    bool ok = false;
    int err = 0;
    do {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            err = errno;
            break;
        }
        // The kernel supplies these credentials, not the peer. The pid must be positive before the
        // cast, or a negative one would turn into a large unsigned number.
        if (len != sizeof cred || cred.uid != driverUID || cred.pid <= 0 ||
            static_cast<std::uint32_t>(cred.pid) != driverPID) {
            err = EACCES;
            break;
        }
        // The handle names the process that holds this connection now; a pid number
        // checked later could name a process that took it over.
        if (peerProcess != -1) ::close(peerProcess);
        peerProcess = openProcess(static_cast<std::uint32_t>(cred.pid));
        if (peerProcess < 0) {
            err = errno;
            break;
        }
        std::uint8_t got[8];
        if (!transfer(peer, got, sizeof got, false, deadline)) {
            err = errno;
            break;
        }
        std::uint64_t theirs = 0;
        // The first byte received is the lowest, whatever the host's byte order: 01 02 followed by
        // six zeros reads as 0x0201, or 513.
        for (int i = 0; i < 8; ++i) theirs |= static_cast<std::uint64_t>(got[i]) << (8 * i);
        if (theirs != epoch) {
            err = EPROTO;
            break;
        }
        if (!waitFor(peer, POLLOUT, deadline)) {
            err = errno;
            break;
        }
        // On a stream socket, control data travels only with at least one byte of ordinary data.
        char byte = 'M';
        iovec iov{&byte, 1};
        // Aligned because the buffer is accessed through a cmsghdr pointer.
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
        // The receiver gets a descriptor of its own for the same memory; this one still belongs to
        // the mapping.
        std::memcpy(CMSG_DATA(c), &mapping.fd, sizeof(int));
        const ssize_t sent = ::sendmsg(peer, &msg, MSG_NOSIGNAL);
        if (sent != 1) {
            err = sent < 0 ? errno : EPROTO;
            break;
        }
        char ack = 0;
        // Sending only queues the descriptor, so success waits for the peer's answer.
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
    // After success the handle stays open in peerProcess; after a failure no handle of a rejected
    // peer is kept.
    if (!ok && peerProcess != -1) {
        ::close(peerProcess);
        peerProcess = -1;
    }
    // Restored last because the close calls may change errno; it is 0 after success.
    errno = err;
    return ok;
}

}  // namespace vlshared

namespace vlbridge {

namespace {

// A zero timeout makes this a query that never blocks. Any result other than readable, poll errors
// included, counts as still running.
bool processEnded(int handle) noexcept {
    pollfd p{handle, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool driverDead(std::uint32_t pid) noexcept {
    // Such numbers name no single process: kill takes 0 as the caller's own group and negative
    // values as other groups. They are reported as not dead.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    // kill(pid, 0) succeeds on a zombie; a process handle tells an exited process apart.
    const int handle = openProcess(pid);
    if (handle < 0) {
        if (errno == ESRCH) return true;
        // Reached when no handle could be opened for a reason other than a missing process. Only
        // ESRCH counts as dead, since EPERM proves that the process exists.
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    const bool ended = processEnded(handle);
    ::close(handle);
    return ended;
}

bool driverDead(const Session& session) noexcept {
    // The handle is preferred because a pid number can be reused after the process exits.
    if (session.driverProcess >= 0) return processEnded(session.driverProcess);
    return driverDead(session.driverPID);
}

// The session owns all three; deleting the mapping also unmaps the region and closes its
// descriptor.
Session::~Session() {
    if (driverProcess != -1) ::close(driverProcess);
    delete writer;
    delete mapping;
}

namespace {

void fillDescriptor(VLDriverPeerDescriptorV1* out, std::uint32_t pid, std::uint32_t uid, std::uint32_t plugin,
                    std::uint64_t epoch) noexcept {
    *out = VLDriverPeerDescriptorV1{1, 6, pid, uid, 8, 7, 8, plugin, epoch, kRegionBytes, pageRoundedLength()};
}

}  // namespace

}  // namespace vlbridge

using namespace vlbridge;

extern "C" {

std::int32_t vl_output_peer_dead(VLOutputContext* ctx) noexcept {
    // Without a context or session the answer is 0, so 0 does not prove that a driver is alive.
    return ctx != nullptr && ctx->session != nullptr && driverDead(*ctx->session) ? 1 : 0;
}

// Records the expected driver before a session exists; with a session present it refuses.
std::int32_t vl_output_pin_pool_peer(VLOutputContext* ctx, std::uint32_t pid, std::uint32_t uid, std::uint32_t priorPID,
                                     std::uint32_t priorUID) noexcept {
    if (ctx == nullptr || pid == 0 || pid > 0x7FFFFFFFu || ctx->session != nullptr) return vl::kVLStatusTransport;
    std::uint32_t p = 0, u = 0;
    if (!capabilities(ctx->driverObjectID, p, u, nullptr, nullptr) || p != pid || u != uid)
        return vl::kVLStatusTransport;
    // A prior pid of 0 means there was none. The same pid must keep its uid, and a different pid
    // is accepted only once the earlier process is dead, so two live drivers cannot follow one
    // another.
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
    // Epoch 0 marks values the driver object merely reported; vl_output_authenticated_peer_v1
    // gives those of an authenticated session.
    fillDescriptor(out, p, u, ctx->driverObjectID, 0);
    return 0;
}

std::int32_t vl_output_authenticated_peer_v1(VLOutputContext* ctx, VLDriverPeerDescriptorV1* out,
                                             std::uint32_t size) noexcept {
    if (out == nullptr || size < sizeof(VLDriverPeerDescriptorV1)) return vl::kVLStatusTransport;
    *out = VLDriverPeerDescriptorV1{};
    if (ctx == nullptr || ctx->session == nullptr || !ctx->session->authenticated) return vl::kVLStatusTransport;
    const Session* s = ctx->session;
    fillDescriptor(out, s->driverPID, s->driverUID, s->driverObjectID, s->epoch);
    return 0;
}

}  // extern "C"
