// The order in which finalize makes a take durable. This executable replaces
// the C library's pwrite, fdatasync and fsync with recording pass-throughs.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "native/pair_writer.h"
#include "tests/native/caf_take_support.h"

namespace {

struct Call {
    char what;  // 'W' pwrite, 'D' fdatasync, 'S' fsync
    int fd;
    off_t offset;
};
Call gCalls[64];
int gCallCount = 0;

void record(char what, int fd, off_t offset) {
    if (gCallCount < 64) gCalls[gCallCount++] = {what, fd, offset};
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    record('W', fd, offset);
    return ::syscall(SYS_pwrite64, fd, buf, n, offset);
}
extern "C" int fdatasync(int fd) {
    record('D', fd, 0);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
    record('S', fd, 0);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

TEST(CafDurability, AudioIsSyncedBeforeTheHeaderThatCountsIt) {
    vltest::TakeDir dir;
    int err = -1;
    VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 1000, 2, &err);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vl_pair_commit(w), 0);
    vl_pair_activate(w);
    vltest::pushPattern(w, 1000, 2);
    gCallCount = 0;
    ASSERT_EQ(vl_pair_finalize(w), 0);
    vl_pair_destroy(w);

    std::string order;
    int header = -1;
    for (int i = 0; i < gCallCount; ++i) {
        if (gCalls[i].what == 'W' && gCalls[i].offset == 0) header = gCalls[i].fd;
    }
    ASSERT_GE(header, 0) << "the header is rewritten in place";
    for (int i = 0; i < gCallCount; ++i) {
        order += gCalls[i].fd == header ? gCalls[i].what : static_cast<char>(std::tolower(gCalls[i].what));
    }
    // File: data synced, header written, synced; then the directory (lower case).
    EXPECT_EQ(order, "DWSs");
}
