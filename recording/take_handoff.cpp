/*
 * Passes an open directory between two processes over a Unix socket, with both ends checking the
 * peer and the directory. The sending end listens, accepts one connection, then verifies directory
 * and peer before a byte leaves. The receiving end connects, builds the expected message from its
 * own copy of the identity, and compares it with what arrives before examining the descriptor
 * itself. One deadline set near entry covers connecting, waiting and transfer, so a slow step
 * shortens the later ones. The receiving step returns -1 on refusal, and its wrappers turn that
 * into the process exit.
 */
#include "recording/take_handoff.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/host_clock.h"

namespace vl {

namespace take_handoff_detail {

// The divisor is the number of ticks in a millisecond: at 1,000,000,000 ticks per second it is
// 1,000,000, so 2,500,000 ticks give 2.
std::int64_t nowMs() {
    return static_cast<std::int64_t>(platform::hostTicksNow() / (platform::kHostTicksPerSecond / 1000));
}

// The time left is worked out again on every pass, so repeated signals cannot stretch the wait
// beyond the deadline.
int awaitFD(int fd, short events, std::int64_t deadlineMs) {
    for (;;) {
        const std::int64_t now = nowMs();
        if (now < 0 || deadlineMs <= now) return -1;
        const std::int64_t remaining = deadlineMs - now;
        pollfd p{fd, events, 0};
        // poll takes an int, and a negative timeout would wait without end, so a larger remainder
        // is capped instead of being narrowed.
        const int r = ::poll(&p, 1, static_cast<int>(remaining > INT_MAX ? INT_MAX : remaining));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A poll that timed out on the real clock ends the wait, whatever the host
        // clock says, so a frozen test clock cannot hang it.
        if (r == 0) return -1;
        // Errors are tested before readiness, since poll can report both together and the
        // descriptor is then no use.
        if (p.revents & (POLLERR | POLLNVAL)) return -1;
        // Readiness is tested before hang-up: a peer may send its message and close at once, and
        // the buffered bytes must still be read.
        if (p.revents & events) return 0;
        if (p.revents & POLLHUP) return -1;
    }
}

// An all-zero block counts as unset. Device and inode are not tested here; directoryMatches
// compares them with the real directory.
bool validIdentity(const VLTakeIdentity* identity) {
    if (identity == nullptr) return false;
    auto anyNonZero = [](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != 0) return true;
        return false;
    };
    return anyNonZero(identity->takeID, sizeof identity->takeID) && anyNonZero(identity->epoch, sizeof identity->epoch) &&
           anyNonZero(identity->nonce, sizeof identity->nonce);
}

}  // namespace take_handoff_detail

namespace {

using take_handoff_detail::awaitFD;
using take_handoff_detail::nowMs;
using take_handoff_detail::validIdentity;

constexpr char kMagic[4] = {'S', 'T', 'F', '1'};
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr int kListenBacklog = 1;
// Refuses 0, negative values and pid 1 as an expected peer.
constexpr pid_t kLowestPeerPID = 2;
// Room for many descriptors, so a message carrying more than one is seen whole
// (and refused) rather than truncated.
constexpr std::size_t kControlRoomDescriptors = 64;

// _exit skips atexit handlers, static destructors and stdio flushing, so nothing else in the
// process runs after a refusal.
[[noreturn]] void fail() { ::_exit(kTakeHandoffExitCode); }

// Fills from the last byte backwards, taking the lowest eight bits each time: 0x0102 becomes six
// zero bytes, then 01, 02.
void putBigEndian(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// The offsets are running sums of the field sizes: 4, 4+16=20, 20+16=36, 36+32=68, 68+8=76, and
// 76+8=84 is the full length. Both ends use this function, so a layout change reaches them
// together, but the offsets and kTakeMessageBytes must be changed as one.
void buildMessage(const VLTakeIdentity& id, std::uint8_t* out) {
    std::memcpy(out, kMagic, sizeof kMagic);
    std::memcpy(out + 4, id.takeID, sizeof id.takeID);
    std::memcpy(out + 20, id.epoch, sizeof id.epoch);
    std::memcpy(out + 36, id.nonce, sizeof id.nonce);
    putBigEndian(out + 68, id.device);
    putBigEndian(out + 76, id.inode);
}

// The pointers must be non-null and cover 16, 16 and 32 bytes; both callers test for null first.
VLTakeIdentity makeIdentity(const std::uint8_t* takeID, const std::uint8_t* epoch, const std::uint8_t* nonce,
                            std::uint64_t device, std::uint64_t inode) {
    VLTakeIdentity id{};
    std::memcpy(id.takeID, takeID, sizeof id.takeID);
    std::memcpy(id.epoch, epoch, sizeof id.epoch);
    std::memcpy(id.nonce, nonce, sizeof id.nonce);
    id.device = device;
    id.inode = inode;
    return id;
}

// The peer's effective uid and pid; false on a failed or short read.
bool peerCredentials(int socket, uid_t& uid, pid_t& pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was set up, so they do not depend
    // on anything the peer writes.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    uid = cred.uid;
    pid = cred.pid;
    return true;
}

// A directory of `uid`, permission bits exactly 0700, with this device and inode.
// The device number is compared whole as an unsigned 64-bit value.
bool directoryMatches(int fd, uid_t uid, std::uint64_t device, std::uint64_t inode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so a directory of mode
    // 01700 is refused as well as one of 0755.
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == kDirectoryMode && st.st_uid == uid &&
           static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

bool buildAddress(const char* path, sockaddr_un& addr) {
    if (path == nullptr) return false;
    // The bounded scan reads no more than 104 bytes, even without a terminator. The longest
    // accepted path has 103 characters, and the copy below then moves 104 bytes, including the
    // terminator.
    const std::size_t len = ::strnlen(path, kTakeSocketPathLimit);
    if (len >= kTakeSocketPathLimit) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len + 1);
    return true;
}

}  // namespace

namespace {

// Closes every descriptor that a rights message carried.
void closeCarried(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // The length test keeps the subtraction below from wrapping round to a huge count.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            // Copied out bytewise because control data need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd >= 0) ::close(fd);
        }
    }
}

}  // namespace

int take_handoff_detail::receiveUntil(int socket, pid_t expectedPeer, uid_t expectedUID,
                                      const VLTakeIdentity* identity, std::int64_t deadlineMs) {
    std::int64_t now = nowMs();
    // The upper bound also catches a relative timeout or a value in another unit that lands too
    // far ahead.
    if (now < 0 || deadlineMs <= now || deadlineMs - now > kTakeHandoffTimeoutMs) return -1;
    if (!validIdentity(identity) || expectedPeer < kLowestPeerPID) return -1;

    uid_t peerUID = 0;
    pid_t peerPID = 0;
    // The peer is checked before anything is read, so a stranger's bytes and descriptors are never
    // taken in.
    if (!peerCredentials(socket, peerUID, peerPID) || peerUID != expectedUID || peerPID != expectedPeer) return -1;
    if (nowMs() >= deadlineMs) return -1;

    std::uint8_t expected[kTakeMessageBytes];
    buildMessage(*identity, expected);

    std::uint8_t received[kTakeMessageBytes];
    std::size_t got = 0;
    int descriptor = -1;
    // Captures the descriptor by reference, so one taken in later in the loop is closed by the
    // same call.
    const auto refuse = [&descriptor] {
        if (descriptor >= 0) ::close(descriptor);
        return -1;
    };
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kControlRoomDescriptors)];
    // A stream may deliver the message in pieces. Each read asks for just the missing bytes: after
    // 50 of 84 it asks for 34.
    while (got < kTakeMessageBytes) {
        if (awaitFD(socket, POLLIN, deadlineMs) != 0) return refuse();
        iovec iov{received + got, kTakeMessageBytes - got};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Readiness can be gone by the time of the read, so the call must not block; EAGAIN leads
        // back to the timed wait. The close-on-exec flag is set as the descriptor arrives, leaving
        // no gap in which another thread's fork and exec could inherit it.
        const ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return refuse();
        }
        // The peer closed its end before the message was complete.
        if (n == 0) return refuse();
        if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
            // Descriptors that fitted are already open in this process, even when the control data
            // was cut short, and would leak if not closed here.
            closeCarried(msg);
            return refuse();
        }
        if (msg.msg_controllen > 0) {
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            // One descriptor is allowed over the whole message, so a second one in a later piece
            // is refused too. The new ones are closed by closeCarried and the earlier one by
            // refuse, so none is closed twice.
            if (c == nullptr || descriptor >= 0 || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
                c->cmsg_len != CMSG_LEN(sizeof(int)) || CMSG_NXTHDR(&msg, c) != nullptr) {
                closeCarried(msg);
                return refuse();
            }
            std::memcpy(&descriptor, CMSG_DATA(c), sizeof descriptor);
            const int flags = ::fcntl(descriptor, F_GETFD);
            if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) return refuse();
        }
        got += static_cast<std::size_t>(n);
    }
    if (descriptor < 0) return -1;
    // The whole message is compared at once, so a difference in the magic, an identifier or the
    // numbers refuses it alike.
    if (std::memcmp(received, expected, kTakeMessageBytes) != 0) return refuse();
    // The matching message merely announces a directory; fstat on the received descriptor shows
    // what was really passed.
    if (!directoryMatches(descriptor, expectedUID, identity->device, identity->inode)) return refuse();
    // Time is checked again because the steps since the last wait do not look at the deadline
    // themselves.
    if (nowMs() >= deadlineMs) return refuse();
    if (::close(socket) != 0) return refuse();
    if (nowMs() >= deadlineMs) return refuse();
    return descriptor;
}

int take_fd_receive_until_or_exit(int socket, pid_t expectedPeer, uid_t expectedUID, const VLTakeIdentity* identity,
                                  std::int64_t deadlineMs) {
    const int descriptor = take_handoff_detail::receiveUntil(socket, expectedPeer, expectedUID, identity, deadlineMs);
    if (descriptor < 0) fail();
    return descriptor;
}

int take_fd_receive_or_exit(int socket, pid_t expectedPeer, uid_t expectedUID, const VLTakeIdentity* identity,
                            std::int64_t timeoutMs) {
    if (timeoutMs < 1 || timeoutMs > kTakeHandoffTimeoutMs) fail();
    const std::int64_t now = nowMs();
    if (now < 0) fail();
    // The relative timeout becomes absolute here, so it is not restarted by later steps.
    return take_fd_receive_until_or_exit(socket, expectedPeer, expectedUID, identity, now + timeoutMs);
}

int vl_take_receive(const char* socketPath, pid_t expectedPeer, const std::uint8_t* takeID, const std::uint8_t* epoch,
                    const std::uint8_t* nonce, std::uint64_t device, std::uint64_t inode) {
    sockaddr_un addr{};
    if (!buildAddress(socketPath, addr)) fail();
    if (takeID == nullptr || epoch == nullptr || nonce == nullptr) fail();
    // Taken before the socket exists, so connecting counts too: 400 ms spent there leaves 2,600 ms
    // for the message.
    const std::int64_t deadline = nowMs() + kTakeHandoffTimeoutMs;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) fail();
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) fail();
        if (awaitFD(sock, POLLOUT, deadline) != 0) fail();
        int pendingError = 0;
        socklen_t len = sizeof pendingError;
        // Writability says that the connection attempt has ended, not that it succeeded; SO_ERROR
        // holds the outcome.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0 || pendingError != 0) fail();
    }
    const VLTakeIdentity id = makeIdentity(takeID, epoch, nonce, device, inode);
    return take_fd_receive_until_or_exit(sock, expectedPeer, ::getuid(), &id, deadline);
}

int vl_take_listen(const char* socketPath) {
    sockaddr_un addr{};
    if (!buildAddress(socketPath, addr)) return -1;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    // The order matters: bind creates the socket file, and chmod narrows its mode before listen
    // makes connecting possible. A file already at the path makes bind fail.
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socketPath, kSocketMode) != 0 || ::listen(sock, kListenBacklog) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

int take_fd_send(int connection, pid_t expectedHelper, uid_t expectedUID, int directoryFD,
                 const VLTakeIdentity* identity, std::int64_t timeoutMs) {
    if (timeoutMs < 1 || timeoutMs > kTakeHandoffTimeoutMs || !validIdentity(identity)) return kTakeSendNotSent;
    // Comes before the peer check, so an unusable directory gives 2 even when the peer is wrong as
    // well.
    if (!directoryMatches(directoryFD, expectedUID, identity->device, identity->inode)) return kTakeSendNotSent;
    uid_t peerUID = 0;
    pid_t peerPID = 0;
    if (expectedHelper < kLowestPeerPID || !peerCredentials(connection, peerUID, peerPID) || peerUID != expectedUID ||
        peerPID != expectedHelper) {
        return kTakeSendWrongPeer;
    }
    // Every send below passes MSG_NOSIGNAL, so a closed peer cannot raise SIGPIPE.

    std::uint8_t message[kTakeMessageBytes];
    buildMessage(*identity, message);
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    const std::int64_t now = nowMs();
    if (now < 0) return kTakeSendNotSent;
    const std::int64_t deadline = now + timeoutMs;

    std::size_t sent = 0;
    // The first send carries the descriptor. It is repeated whole after EINTR or EAGAIN, because
    // nothing has left by then, and for the same reason a timeout here counts as not sent.
    for (;;) {
        if (awaitFD(connection, POLLOUT, deadline) != 0) return kTakeSendNotSent;
        iovec iov{message, kTakeMessageBytes};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &directoryFD, sizeof directoryFD);
        const ssize_t n = ::sendmsg(connection, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return kTakeSendFailed;
        }
        if (n == 0 || static_cast<std::size_t>(n) > kTakeMessageBytes) return kTakeSendFailed;
        sent = static_cast<std::size_t>(n);
        break;
    }
    // The descriptor travelled with the first bytes, so the rest goes without control data;
    // attaching it again would make the receiver refuse. If 50 bytes went first, this sends 34
    // from offset 50. A timeout now means a partial message, hence the different result.
    while (sent < kTakeMessageBytes) {
        if (awaitFD(connection, POLLOUT, deadline) != 0) return kTakeSendFailed;
        const ssize_t n = ::send(connection, message + sent, kTakeMessageBytes - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return kTakeSendFailed;
        }
        if (n == 0 || static_cast<std::size_t>(n) > kTakeMessageBytes - sent) return kTakeSendFailed;
        sent += static_cast<std::size_t>(n);
    }
    return kTakeSendOK;
}

int vl_take_send(int listenSocket, pid_t expectedHelper, int directoryFD, const std::uint8_t* takeID,
                 const std::uint8_t* epoch, const std::uint8_t* nonce, std::uint64_t device, std::uint64_t inode) {
    const std::int64_t deadline = nowMs() + kTakeHandoffTimeoutMs;
    if (takeID == nullptr || epoch == nullptr || nonce == nullptr) return kTakeSendNotSent;
    if (awaitFD(listenSocket, POLLIN, deadline) != 0) return kTakeSendNotSent;
    // accept4 sets both flags itself, since an accepted socket does not inherit them from the
    // listening one on Linux.
    const int connection = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return kTakeSendNotSent;
    const VLTakeIdentity id = makeIdentity(takeID, epoch, nonce, device, inode);
    // A connection after 1,200 ms leaves about 1,800 ms for sending. Zero or less is answered here
    // without a call.
    const std::int64_t remaining = deadline - nowMs();
    const int result = remaining <= 0 ? kTakeSendNotSent
                                      : take_fd_send(connection, expectedHelper, ::getuid(), directoryFD, &id, remaining);
    // A failed close replaces whatever result came before it, including success. The listening
    // socket and the directory descriptor stay open for the caller.
    if (::close(connection) != 0) return kTakeSendFailed;
    return result;
}

}  // namespace vl
