// Directory hand-off: the receiver in a forked child (refusals end it with 87),
// the sender's result codes, and real peers of another user when run as root.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>

#include "recording/take_handoff.h"
#include "tests/native/caf_take_support.h"
#include "tests/recording/recording_support.h"
#include "tests/recording/take_handoff_support.h"

namespace {

using vl::VLTakeIdentity;
using vl::take_handoff_detail::nowMs;

// Used as both uid and gid, by number, so no user entry has to be looked up.
constexpr uid_t kNobody = 65534;

VLTakeIdentity identityOf(int dirFd) { return vltest::takeIdentityOf(dirFd); }

// `out` must have room for vl::kTakeMessageBytes.
void wireMessage(const VLTakeIdentity& id, std::uint8_t* out) { vltest::takeWireMessage(id, out); }

// One send of `len` bytes carrying `fds` in one rights message (none when empty).
struct Piece {
    std::size_t len;
    std::vector<int> fds;
};

// Sends consecutive slices of `msg`, so the lengths together must not exceed the message. A piece
// may carry at most four descriptors, the room in `control`. MSG_NOSIGNAL makes a vanished
// receiver an error return instead of a SIGPIPE that would end the test process.
void sendPieces(int sock, const std::uint8_t* msg, const std::vector<Piece>& pieces) {
    std::size_t off = 0;
    for (const Piece& p : pieces) {
        // iovec has no const form; sendmsg only reads the bytes.
        iovec iov{const_cast<std::uint8_t*>(msg + off), p.len};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        // A plain byte array has no alignment guarantee for the cmsghdr written into it.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        if (!p.fds.empty()) {
            m.msg_control = control;
            // The buffer length includes trailing padding while cmsg_len does not: for one
            // descriptor on 64-bit Linux, 24 against 20.
            m.msg_controllen = CMSG_SPACE(sizeof(int) * p.fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * p.fds.size());
            std::memcpy(CMSG_DATA(c), p.fds.data(), sizeof(int) * p.fds.size());
        }
        // A receiver that refused early may be gone already; its exit code tells.
        if (::sendmsg(sock, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(p.len)) return;
        // Pieces of 10, 30 and 44 bytes start at offsets 0, 10 and 40.
        off += p.len;
        // Let the receiver take each piece on its own.
        ::usleep(2000);
    }
}

// Runs the receiver in a child on one end of a socket pair (whose peer is this
// process, the child's parent); this process sends `pieces`. Returns the exit
// code: 0 when the child received the directory with close-on-exec set.
int receiveInChild(const VLTakeIdentity& expected, const std::uint8_t* msg, const std::vector<Piece>& pieces,
                   pid_t peerOffset = 0, uid_t uidOffset = 0, bool holdOpen = false) {
    int sv[2];
    // No row expects -1, so a failed setup shows up as a test failure.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // The child drops its copy of sv[0]; with it open, the parent's close would never reach the
    // receiver as end of stream.
    const pid_t child = vltest::forkChild([&] {
        ::close(sv[0]);
        ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
        // The offsets falsify what the receiver expects, not who the peer is: 0 names the real
        // parent, 1 a pid or uid that does not match. A refusal ends the child inside this call,
        // so the checks below run only after a successful receive.
        const int fd = vl::take_fd_receive_until_or_exit(sv[1], ::getppid() + peerOffset, ::getuid() + uidOffset,
                                                         &expected, nowMs() + vl::kTakeHandoffTimeoutMs);
        struct stat st {};
        CHILD_CHECK(::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == expected.inode);
        CHILD_CHECK((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        // The directory arrived while the socket was still open, so it cannot have taken over this
        // descriptor number.
        CHILD_CHECK(::fcntl(sv[1], F_GETFD) < 0);  // the socket was closed
    });
    ::close(sv[1]);
    sendPieces(sv[0], msg, pieces);
    // Closing at once lets a short message end in end of stream. With `holdOpen` the socket stays
    // open until the child has exited, so the receiver meets silence instead.
    if (!holdOpen) ::close(sv[0]);
    const int code = vltest::exitCode(vltest::waitChild(child));
    if (holdOpen) ::close(sv[0]);
    return code;
}

// Gives each test a new directory, the identity that describes it and the matching message. `dir`
// must stay declared before `id`, which is read from its descriptor.
class Handoff : public ::testing::Test {
protected:
    vltest::TakeDir dir;
    VLTakeIdentity id = identityOf(dir.fd());
    std::uint8_t msg[vl::kTakeMessageBytes];
    void SetUp() override { wireMessage(id, msg); }
};

// Each row pairs what the receiver expects with what is really sent. Most of the setup makes
// variants that differ from the good case in a chosen point, so that a refusal can be traced to
// it.
TEST_F(Handoff, ReceiverTable) {
    const int d = dir.fd();
    // Other kinds of descriptor and directory.
    vltest::TempDir other;
    const std::string file = dir.file("plain");
    const int regular = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
    // O_PATH with O_NOFOLLOW opens the link itself. Its target is the right directory, so a
    // receiver that followed the link would find nothing wrong.
    const int symlinkFd = ::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // mkdir's mode is reduced by the umask, which could turn 0750 into 0700; the chmod sets the
    // exact bits.
    const std::string wide = dir.file("wide");
    ::mkdir(wide.c_str(), 0750);
    ::chmod(wide.c_str(), 0750);
    const int wideFd = ::open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The identity is adjusted to the inode of "wide", leaving the mode as the mismatch under
    // test.
    VLTakeIdentity wideId = id;
    struct stat st {};
    ::fstat(wideFd, &st);
    wideId.inode = st.st_ino;
    std::uint8_t wideMsg[vl::kTakeMessageBytes];
    wireMessage(wideId, wideMsg);
    // These identities are used for both the message and the expectation, so the two agree with
    // each other and only the directory itself contradicts them.
    VLTakeIdentity otherInode = id, otherDevice = id;
    ++otherInode.inode;
    otherDevice.device ^= 1ULL << 40;
    std::uint8_t inodeMsg[vl::kTakeMessageBytes], deviceMsg[vl::kTakeMessageBytes], badNonce[vl::kTakeMessageBytes];
    wireMessage(otherInode, inodeMsg);
    wireMessage(otherDevice, deviceMsg);
    std::memcpy(badNonce, msg, sizeof msg);
    // One flipped bit in the message, while the receiver still expects the unchanged identity.
    badNonce[50] ^= 1;

    struct Row {
        const char* name;
        VLTakeIdentity expected;
        const std::uint8_t* bytes;
        std::vector<Piece> pieces;
        // The child's exit code: 0 for received, 87 for refused.
        int want;
        pid_t peerOffset = 0;
        uid_t uidOffset = 0;
    };
    // Except in the 83-byte row, the lengths add up to the full 84 bytes, as in 10 + 30 + 44. The
    // descriptor may come with any piece, but exactly one is accepted over the whole message.
    const std::vector<Row> rows = {
        {"whole", id, msg, {{84, {d}}}, 0},
        {"descriptor on the first piece", id, msg, {{10, {d}}, {30, {}}, {44, {}}}, 0},
        {"descriptor on a middle piece", id, msg, {{10, {}}, {30, {d}}, {44, {}}}, 0},
        {"descriptor on the last piece", id, msg, {{10, {}}, {30, {}}, {44, {d}}}, 0},
        {"no descriptor", id, msg, {{84, {}}}, 87},
        {"two in one message", id, msg, {{84, {d, d}}}, 87},
        {"two messages", id, msg, {{40, {d}}, {44, {d}}}, 87},
        {"83 bytes then close", id, msg, {{83, {d}}}, 87},
        {"wrong nonce byte", id, badNonce, {{84, {d}}}, 87},
        {"mode 0750", wideId, wideMsg, {{84, {wideFd}}}, 87},
        {"other inode", otherInode, inodeMsg, {{84, {d}}}, 87},
        {"other device", otherDevice, deviceMsg, {{84, {d}}}, 87},
        {"symlink descriptor", id, msg, {{84, {symlinkFd}}}, 87},
        {"regular file", id, msg, {{84, {regular}}}, 87},
        {"peer of another pid", id, msg, {{84, {d}}}, 87, 1},
        {"peer of another uid", id, msg, {{84, {d}}}, 87, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(receiveInChild(r.expected, r.bytes, r.pieces, r.peerOffset, r.uidOffset), r.want);
    }
    // Message and expectation are zeroed alike, so comparing them finds no difference; the refusal
    // has to come from a check for the zero field itself.
    for (const char* zero : {"take", "epoch", "nonce"}) {
        SCOPED_TRACE(zero);
        VLTakeIdentity z = id;
        // The first letter selects the field: 't' the take ID, 'e' the epoch, otherwise the nonce.
        if (zero[0] == 't') std::memset(z.takeID, 0, 16);
        else if (zero[0] == 'e') std::memset(z.epoch, 0, 16);
        else std::memset(z.nonce, 0, 32);
        std::uint8_t zm[vl::kTakeMessageBytes];
        wireMessage(z, zm);
        EXPECT_EQ(receiveInChild(z, zm, {{84, {d}}}), 87);
    }
    ::close(regular);
    ::close(symlinkFd);
    ::close(wideFd);
}

// The mode and inode still match after the ownership change, so the owner is what each side has to
// notice.
TEST_F(Handoff, DirectoryOfAnotherOwnerRefusedByBoth) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_EQ(::fchown(dir.fd(), kNobody, kNobody), 0);
    EXPECT_EQ(receiveInChild(id, msg, {{84, {dir.fd()}}}), 87);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Pid and uid are those of this process, the true peer of its own socket pair, so the peer
    // check is not what stops the send.
    EXPECT_EQ(vl::take_fd_send(sv[0], ::getpid(), ::getuid(), dir.fd(), &id, 1000), vl::kTakeSendNotSent);
    ::close(sv[0]);
    ::close(sv[1]);
    // Ownership goes back before the fixture removes the directory.
    ASSERT_EQ(::fchown(dir.fd(), ::getuid(), ::getgid()), 0);
}

TEST_F(Handoff, SilentPeerEndsAfterThreeSeconds) {
    const auto start = std::chrono::steady_clock::now();
    // No pieces and an open socket: the receiver sees neither data nor end of stream, and only its
    // deadline can end the wait.
    EXPECT_EQ(receiveInChild(id, msg, {}, 0, 0, true), 87);
    // Only the lower bound: a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2990));
}

// Checks the result code together with what reached the other end: the exact message on success,
// no bytes on a refusal.
TEST_F(Handoff, SenderTable) {
    const int d = dir.fd();
    const std::string wide = dir.file("wide");
    ::mkdir(wide.c_str(), 0750);
    ::chmod(wide.c_str(), 0750);
    const int wideFd = ::open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    VLTakeIdentity otherInode = id, zeroNonce = id, zeroTake = id, zeroEpoch = id;
    // The identity no longer describes the directory behind `d`, which the sender must notice
    // before it writes.
    ++otherInode.inode;
    std::memset(zeroNonce.nonce, 0, 32);
    std::memset(zeroTake.takeID, 0, 16);
    std::memset(zeroEpoch.epoch, 0, 16);
    struct Row {
        const char* name;
        int dirFd;
        const VLTakeIdentity* identity;
        pid_t helper;
        std::int64_t timeout;
        int want;
    };
    const pid_t self = ::getpid();  // the peer of a socket pair is its creator
    const std::vector<Row> rows = {
        {"sent", d, &id, self, 1000, vl::kTakeSendOK},
        {"peer of another pid", d, &id, self + 1, 1000, vl::kTakeSendWrongPeer},
        {"helper pid 1", d, &id, 1, 1000, vl::kTakeSendWrongPeer},
        {"mode 0750", wideFd, &id, self, 1000, vl::kTakeSendNotSent},
        {"other inode", d, &otherInode, self, 1000, vl::kTakeSendNotSent},
        {"zero nonce", d, &zeroNonce, self, 1000, vl::kTakeSendNotSent},
        {"zero take id", d, &zeroTake, self, 1000, vl::kTakeSendNotSent},
        {"zero epoch", d, &zeroEpoch, self, 1000, vl::kTakeSendNotSent},
        {"timeout 0", d, &id, self, 0, vl::kTakeSendNotSent},
        {"timeout 3001", d, &id, self, 3001, vl::kTakeSendNotSent},
        {"no identity", d, nullptr, self, 1000, vl::kTakeSendNotSent},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int sv[2];
        // A new pair for each row, so bytes from one row cannot be read in the next.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_EQ(vl::take_fd_send(sv[0], r.helper, ::getuid(), r.dirFd, r.identity, r.timeout), r.want);
        // Larger than the message, so surplus bytes would show as a count above 84.
        std::uint8_t got[100];
        // Both ends are still open, so a blocking recv would hang on the rows that send nothing;
        // with MSG_DONTWAIT they give -1.
        const ssize_t n = ::recv(sv[1], got, sizeof got, MSG_DONTWAIT);
        if (r.want == vl::kTakeSendOK) {
            EXPECT_EQ(n, 84);
            EXPECT_EQ(std::memcmp(got, msg, 84), 0);
        } else {
            EXPECT_LT(n, 1);  // nothing sent
        }
        ::close(sv[0]);
        ::close(sv[1]);
    }
    // A peer that has gone: the send fails after it began, without SIGPIPE.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    // This code differs from kTakeSendNotSent, which the rows above expect when the sender refuses
    // before any byte goes out.
    EXPECT_EQ(vl::take_fd_send(sv[0], self, ::getuid(), d, &id, 1000), vl::kTakeSendFailed);
    ::close(sv[0]);
    ::close(wideFd);
}

// The whole path: the app listens and sends, the helper (a child) connects and
// receives. Socket paths of 103 bytes work on both sides; 104 bytes are refused.
TEST_F(Handoff, RoundTripAndPathLimits) {
    vltest::TempDir sockDir;
    std::string path = sockDir.path() + "/";
    // Pads the file name to reach the limit exactly: a prefix of 20 characters gets 83 more. The
    // prefix must not be longer than 103.
    path += std::string(103 - path.size(), 's');
    ASSERT_EQ(path.size(), 103u);
    EXPECT_EQ(vl::vl_take_listen((path + "x").c_str()), -1);
    // Counted before the listener exists and compared after it is closed, so a connection left
    // open by the send would show.
    const int before = static_cast<int>(vltest::openDescriptorCount());
    const int listener = vl::vl_take_listen(path.c_str());
    ASSERT_GE(listener, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may connect to the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The listener exists before the fork, so the child can connect at once and wait in the queue
    // until vl_take_send accepts it.
    const pid_t child = vltest::forkChild([&] {
        const int fd = vl::vl_take_receive(path.c_str(), ::getppid(), id.takeID, id.epoch, id.nonce, id.device,
                                           id.inode);
        struct stat s {};
        CHILD_CHECK(::fstat(fd, &s) == 0 && static_cast<std::uint64_t>(s.st_ino) == id.inode);
        CHILD_CHECK((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    });
    EXPECT_EQ(vl::vl_take_send(listener, child, dir.fd(), id.takeID, id.epoch, id.nonce, id.device, id.inode),
              vl::kTakeSendOK);
    EXPECT_EQ(vltest::exitCode(vltest::waitChild(child)), 0);
    ::close(listener);
    EXPECT_EQ(static_cast<int>(vltest::openDescriptorCount()), before);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);  // the path is never removed

    const pid_t longPath = vltest::forkChild([&] {
        // No check follows the call: the 87 has to come from the receiver itself.
        vl::vl_take_receive((path + "x").c_str(), ::getppid(), id.takeID, id.epoch, id.nonce, id.device, id.inode);
    });
    EXPECT_EQ(vltest::exitCode(vltest::waitChild(longPath)), 87);

    // Nobody connects: nothing sent after 3 s.
    const int lonely = vl::vl_take_listen((sockDir.path() + "/lonely").c_str());
    ASSERT_GE(lonely, 0);
    // This process's own pid serves as the helper; nothing connects, so it is never compared with
    // a peer.
    EXPECT_EQ(vl::vl_take_send(lonely, ::getpid(), dir.fd(), id.takeID, id.epoch, id.nonce, id.device, id.inode),
              vl::kTakeSendNotSent);
    ::close(lonely);
}

// Real processes of another user, in both directions (root only).
TEST_F(Handoff, PeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as uid 65534";
    // The directory is opened to everyone because the app side creates its socket there as uid
    // 65534.
    vltest::TempDir sockDir;
    ::chmod(sockDir.path().c_str(), 0777);
    const std::string path = sockDir.path() + "/take.sock";

    // The app side runs as 65534; its child, the helper, runs as root: refused.
    const pid_t app = vltest::forkChild([&] {
        int ready[2];
        CHILD_CHECK(::pipe(ready) == 0);
        // Forked before the change of user, so the helper stays root while its parent becomes
        // 65534. The pipe holds it back until the listener exists.
        const pid_t helper = vltest::forkChild([&] {
            char c;
            CHILD_CHECK(::read(ready[0], &c, 1) == 1);
            vl::vl_take_receive(path.c_str(), ::getppid(), id.takeID, id.epoch, id.nonce, id.device, id.inode);
        });
        // The group goes first: after setuid the process has lost the right to change it.
        CHILD_CHECK(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
        const int listener = vl::vl_take_listen(path.c_str());
        CHILD_CHECK(listener >= 0);
        CHILD_CHECK(::write(ready[1], "r", 1) == 1);
        const int code = vltest::exitCode(vltest::waitChild(helper));
        ::_exit(code);
    });
    // The 87 is the helper's code, passed on by the app child. The socket path outlives both
    // processes and is unlinked so that the second listener can bind it.
    EXPECT_EQ(vltest::exitCode(vltest::waitChild(app)), 87);
    ::unlink(path.c_str());

    // The helper side connects as 65534: the app refuses with 1 and sends nothing.
    const int listener = vl::vl_take_listen(path.c_str());
    ASSERT_GE(listener, 0);
    // The socket file is open to its owner only, so it is handed to 65534; otherwise connect would
    // fail before the sender could judge the peer.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    // The helper must close its copy of the write end, or the read below would never see the
    // parent's close. That close tells it the send has returned.
    const pid_t helper = vltest::forkChild([&] {
        ::close(done[1]);
        CHILD_CHECK(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
        // Connects by hand instead of through the receiver, so that the process survives to look
        // at what was sent.
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        CHILD_CHECK(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        char c;
        ::read(done[0], &c, 1);
        // Either result means no byte arrived: 0 when the app has closed the connection, -1 when
        // nothing is waiting.
        CHILD_CHECK(::recv(s, &c, 1, MSG_DONTWAIT) <= 0);
    });
    ::close(done[0]);
    EXPECT_EQ(vl::vl_take_send(listener, helper, dir.fd(), id.takeID, id.epoch, id.nonce, id.device, id.inode),
              vl::kTakeSendWrongPeer);
    ::close(done[1]);
    EXPECT_EQ(vltest::exitCode(vltest::waitChild(helper)), 0);
    ::close(listener);
}

}  // namespace
