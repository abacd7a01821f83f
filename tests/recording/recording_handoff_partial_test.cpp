// The sending side of the take hand-off when the system takes only part of the
// first send: the rest follows without a second descriptor, and the receiver gets
// the whole message with the directory once. The test stands in for sendmsg to cut
// the first send short.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "recording/take_handoff.h"
#include "tests/native/caf_take_support.h"
#include "tests/recording/take_handoff_support.h"

namespace {

// Bytes the next sendmsg may take (0: no cut), and how many sends were cut.
std::size_t gCutNextSend = 0;
int gCutSends = 0;

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    if (gCutNextSend == 0 || msg->msg_iovlen != 1 || msg->msg_iov[0].iov_len <= gCutNextSend) {
        return ::syscall(SYS_sendmsg, fd, msg, flags);
    }
    msghdr cut = *msg;
    iovec iov = msg->msg_iov[0];
    iov.iov_len = gCutNextSend;
    cut.msg_iov = &iov;
    gCutNextSend = 0;
    ++gCutSends;
    return ::syscall(SYS_sendmsg, fd, &cut, flags);
}

namespace {

TEST(HandoffPartialSend, TheRestFollowsWithoutASecondDescriptor) {
    vltest::TakeDir dir;
    const vl::VLTakeIdentity id = vltest::takeIdentityOf(dir.fd());
    for (const std::size_t first : {std::size_t{1}, std::size_t{4}, std::size_t{83}}) {
        SCOPED_TRACE(first);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        gCutNextSend = first;
        gCutSends = 0;
        EXPECT_EQ(vl::take_fd_send(sv[0], ::getpid(), ::getuid(), dir.fd(), &id, 1000), vl::kTakeSendOK);
        EXPECT_EQ(gCutSends, 1);
        gCutNextSend = 0;
        const int fd = vl::take_handoff_detail::receiveUntil(sv[1], ::getpid(), ::getuid(), &id,
                                                             vl::take_handoff_detail::nowMs() + 1000);
        ASSERT_GE(fd, 0) << "the receiver refused the message";
        struct stat got {};
        ASSERT_EQ(::fstat(fd, &got), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(got.st_ino), id.inode);
        // The receiver refuses a second descriptor; on success it closed its end.
        ::close(fd);
        ::close(sv[0]);
    }
}

}  // namespace
