// The take hand-off receiver's message: arbitrary bytes, cut into sends that each
// may carry the take directory's descriptor, a second descriptor or none, as the app
// end of a connected socket. The receiver hands out a descriptor only for the exact
// 84-byte message that came with exactly one descriptor, the announced directory;
// everything else is refused with every received descriptor closed, never a crash or
// a hang.
//
// Input: byte 0 chooses the descriptors (bit 0: the directory with the first send,
// bit 1: the directory with the second send, bit 2: another descriptor with the
// first send, bit 3: the directory once more with the first send); byte 1 is where
// the first send ends; the rest is the message, whose bytes 68 to 83 (device and
// inode) are taken relative to the directory's own: zeros there announce it, so
// that a seed does not depend on where the directory was made.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recording/take_handoff.h"
#include "tests/recording/take_handoff_support.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Directory {
    Directory() {
        char pattern[] = "/tmp/take_handoff_fuzz.XXXXXX";
        require(::mkdtemp(pattern) != nullptr);
        path = pattern;
        require(::chmod(path.c_str(), 0700) == 0);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        require(fd >= 0);
        identity = vltest::takeIdentityOf(fd);
        vltest::takeWireMessage(identity, message);
    }
    std::string path;
    int fd = -1;
    vl::VLTakeIdentity identity{};
    std::uint8_t message[vl::kTakeMessageBytes];
};

const Directory& directory() {
    static const Directory d;
    return d;
}

// One send of a non-empty piece, with its descriptors in one rights message.
void sendPiece(int sock, const std::uint8_t* data, std::size_t size, const std::vector<int>& fds) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    require(::sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size));
}

int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 2 + 2 * vl::kTakeMessageBytes) return 0;
    const Directory& dir = directory();
    const std::uint8_t choice = data[0];
    const std::size_t length = size - 2;
    std::vector<std::uint8_t> wire(data + 2, data + size);
    for (std::size_t i = 68; i < vl::kTakeMessageBytes && i < length; ++i) wire[i] ^= dir.message[i];
    const std::uint8_t* body = wire.data();
    const std::size_t cut = length == 0 ? 0 : data[1] % (length + 1);
    const int before = openDescriptors();

    int pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    require(other >= 0);
    std::vector<int> first, second;
    if (choice & 1) first.push_back(dir.fd);
    if (choice & 4) first.push_back(other);
    if (choice & 8) first.push_back(dir.fd);
    if (first.size() > 2) first.resize(2);
    if (choice & 2) second.push_back(dir.fd);
    // An empty piece is not sent, nor are its descriptors.
    if (cut == 0) first.clear();
    if (cut == length) second.clear();
    if (cut > 0) sendPiece(pair[1], body, cut, first);
    if (cut < length) sendPiece(pair[1], body + cut, length - cut, second);
    ::shutdown(pair[1], SHUT_WR);
    ::close(other);

    const int fd = vl::take_handoff_detail::receiveUntil(pair[0], ::getpid(), ::getuid(), &dir.identity,
                                                         vl::take_handoff_detail::nowMs() + 1000);
    // The receiver reads one message: what follows its 84 bytes is never read, nor
    // are the descriptors of a send that starts after them.
    const bool exact = length >= vl::kTakeMessageBytes && std::memcmp(body, dir.message, vl::kTakeMessageBytes) == 0;
    if (cut >= vl::kTakeMessageBytes) second.clear();
    const bool oneDirectory = first.size() + second.size() == 1 && (first.empty() || first[0] == dir.fd);
    if (fd >= 0) {
        require(exact && oneDirectory);
        struct stat a {}, b {};
        require(::fstat(fd, &a) == 0 && ::fstat(dir.fd, &b) == 0);
        require(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
        ::close(fd);  // the receiver closed its socket
    } else {
        require(!(exact && oneDirectory));
        ::close(pair[0]);
    }
    ::close(pair[1]);
    require(openDescriptors() == before);
    return 0;
}
