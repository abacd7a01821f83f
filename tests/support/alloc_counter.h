#pragma once
// Counting allocator for tests: every test executable replaces the global
// operator new/delete with counting versions. Counting is per thread: a thread
// that is armed has each allocation and deallocation counted, so a test can
// prove that a real-time loop (on its own thread) allocates nothing.
#include <cstdint>
#include <sys/types.h>

namespace vltest {

// Arms or disarms counting on the calling thread.
void armAllocationCounting();
void disarmAllocationCounting();
// Arms counting on another thread, named by its kernel thread id (gettid()).
void armAllocationCountingFor(pid_t tid);
void disarmAllocationCountingFor(pid_t tid);
// Allocations and deallocations counted since the last reset, on all armed threads.
std::uint64_t countedAllocations();
std::uint64_t countedDeallocations();
// Bytes requested by the counted allocations.
std::uint64_t countedAllocatedBytes();
void resetAllocationCounts();

// Arms the calling thread for its lifetime and reports what it counted.
class ScopedAllocationCount {
public:
    ScopedAllocationCount();
    ~ScopedAllocationCount();
    ScopedAllocationCount(const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator=(const ScopedAllocationCount&) = delete;
    std::uint64_t allocations() const;

private:
    std::uint64_t start_;
};

}  // namespace vltest
