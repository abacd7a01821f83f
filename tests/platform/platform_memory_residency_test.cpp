// Touching and locking what a real-time thread uses: the pages become resident, and
// a refused lock leaves them touched without failing.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/memory_residency.h"

namespace {

using vl::platform::keepResident;
using vl::platform::keepStackResident;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Pages of [p, p + bytes) present in memory.
std::size_t residentPages(void* p, std::size_t bytes) {
    std::vector<unsigned char> v((bytes + kPage - 1) / kPage);
    if (::mincore(p, bytes, v.data()) != 0) return SIZE_MAX;
    std::size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

struct Mapping {
    std::size_t bytes;
    void* p;
    explicit Mapping(std::size_t pages)
        : bytes(pages * kPage), p(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Mapping() {
        if (p != MAP_FAILED) ::munmap(p, bytes);
    }
};

// Where a lock is refused (here: the capability to lock without limit dropped and a
// zero limit), the pages are touched all the same.
void refuseLocks() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
        data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        ::syscall(SYS_capset, &header, data);
    }
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_MEMLOCK, &none);
}

TEST(MemoryResidency, TouchesEveryPageAndLocksWhereAllowedElseOnlyTouches) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "lock refused" : "lock allowed");
        // In a child, so that a refusal set up for the test leaves this process as it was.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (refused) refuseLocks();
            Mapping m(64);
            if (m.p == MAP_FAILED || residentPages(m.p, m.bytes) != 0) ::_exit(10);
            // An unaligned range inside the mapping: the pages it reaches, not more.
            auto* from = static_cast<unsigned char*>(m.p) + kPage + 100;
            const std::size_t bytes = 10 * kPage;
            const vl::platform::Residency r = keepResident(from, bytes);
            if (r.touched != 11 * kPage) ::_exit(11);
            if (residentPages(m.p, m.bytes) != 11) ::_exit(12);
            if (refused ? r.locked != 0 : r.locked != r.touched) ::_exit(13);
            const vl::platform::Residency s = keepStackResident(64 * 1024);
            if (s.touched < 64 * 1024 || (refused ? s.locked != 0 : s.locked != s.touched)) ::_exit(14);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // 10: the fresh mapping was resident already; 11: the touched range; 12: the
        // pages present afterwards; 13: the lock's outcome; 14: the stack's.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(MemoryResidency, NothingAskedNothingDone) {
    EXPECT_EQ(keepResident(nullptr, 4096).touched, 0u);
    int x = 0;
    EXPECT_EQ(keepResident(&x, 0).touched, 0u);
    EXPECT_EQ(keepStackResident(0).touched, 0u);
}

}  // namespace
