#pragma once
// Hand-off of a take directory's descriptor from the app to the helper over a
// Unix-domain stream socket: one 84-byte message ("STF1", take id, helper epoch,
// nonce, device and inode big-endian) carrying exactly one descriptor.
//
// Receiving side (the helper): never reports a failure. A wrong peer, a slow or
// silent peer, a wrong or partial message, a missing or extra descriptor, or a
// directory that is not the user's own mode-0700 directory with the announced
// device and inode ends the process at once with _exit(87): no reply, no clean-up.
//
// Sending side (the app): results
//   0 sent; 1 the peer is not the expected helper; 2 nothing could be sent (no
//   connection in time, an unusable argument, directory or socket); 3 sending
//   failed after it began, or the connection could not be closed.
//
// Peers are checked with SO_PEERCRED (effective uid and pid). Deadlines are
// milliseconds of the host clock (platform/host_clock.h); each blocking wait
// times out on the real monotonic clock, so a frozen test clock never hangs.
//
// Threads: no shared state; any thread. The receiving calls block for up to 3 s.
#include <cstdint>
#include <sys/types.h>

namespace vl {

inline constexpr std::size_t kTakeMessageBytes = 84;
inline constexpr std::size_t kTakeSocketPathLimit = 104;  // paths this long or longer are refused
inline constexpr int kTakeHandoffExitCode = 87;
inline constexpr std::int64_t kTakeHandoffTimeoutMs = 3000;

enum : int {
    kTakeSendOK = 0,
    kTakeSendWrongPeer = 1,
    kTakeSendNotSent = 2,
    kTakeSendFailed = 3,
};

struct VLTakeIdentity {
    std::uint8_t takeID[16];
    std::uint8_t epoch[16];
    std::uint8_t nonce[32];
    std::uint64_t device;  // host order
    std::uint64_t inode;   // host order
};

// Receiving side. Returns the directory descriptor (close-on-exec) or exits 87.
int vl_take_receive(const char* socketPath, pid_t expectedPeer, const std::uint8_t* takeID,
                    const std::uint8_t* epoch, const std::uint8_t* nonce, std::uint64_t device,
                    std::uint64_t inode);
// On a connected socket, until the absolute deadline (host-clock milliseconds, at
// most 3 s away). Closes the socket on success.
int take_fd_receive_until_or_exit(int socket, pid_t expectedPeer, uid_t expectedUID,
                                  const VLTakeIdentity* identity, std::int64_t deadlineMs);
// The same with a relative timeout of 1 to 3,000 ms.
int take_fd_receive_or_exit(int socket, pid_t expectedPeer, uid_t expectedUID, const VLTakeIdentity* identity,
                            std::int64_t timeoutMs);

// Sending side. A listening socket at `socketPath` (mode 0600, backlog 1), or -1.
// The path is never removed.
int vl_take_listen(const char* socketPath);
// Waits up to 3 s for the helper's connection and sends. Result 0 to 3.
int vl_take_send(int listenSocket, pid_t expectedHelper, int directoryFD, const std::uint8_t* takeID,
                 const std::uint8_t* epoch, const std::uint8_t* nonce, std::uint64_t device, std::uint64_t inode);
// The sending step on an accepted connection, timeout 1 to 3,000 ms. Result 0 to 3.
int take_fd_send(int connection, pid_t expectedHelper, uid_t expectedUID, int directoryFD,
                 const VLTakeIdentity* identity, std::int64_t timeoutMs);

namespace take_handoff_detail {
// Now in host-clock milliseconds.
std::int64_t nowMs();
// 0 when `fd` reports one of `events` before the deadline; -1 otherwise.
int awaitFD(int fd, short events, std::int64_t deadlineMs);
// Each of take id, epoch and nonce has a non-zero byte; false for null.
bool validIdentity(const VLTakeIdentity* identity);
// The receiving step without the exit: the directory descriptor, or -1 for every
// case take_fd_receive_until_or_exit ends the process for. A refusal closes every
// descriptor it took in; the socket stays open unless the step succeeded.
int receiveUntil(int socket, pid_t expectedPeer, uid_t expectedUID, const VLTakeIdentity* identity,
                 std::int64_t deadlineMs);
}  // namespace take_handoff_detail

}  // namespace vl
