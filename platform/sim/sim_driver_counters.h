#pragma once
// Allocation and mutex counting inside the simulated driver program (defined in
// sim_driver_counters_main.cpp), so that tests
// can prove its reader thread allocates and locks nothing. Linked into that program
// only: it replaces the global operator new and, outside sanitizer builds,
// interposes the pthread mutex calls.
//
// Threads: any thread may create a SimDriverThreadCount (it arms the calling thread
// for its lifetime) and read the counts.
#include <cstdint>

namespace vl::platform {

class SimDriverThreadCount {
public:
    SimDriverThreadCount() noexcept;
    ~SimDriverThreadCount();
    SimDriverThreadCount(const SimDriverThreadCount&) = delete;
    SimDriverThreadCount& operator=(const SimDriverThreadCount&) = delete;
};

// Allocations and deallocations made on armed threads since the program started.
std::uint64_t simDriverCountedAllocations() noexcept;
// Mutex and read-write lock acquisitions on armed threads; -1 where the sanitizers
// own those calls and nothing is counted.
std::int64_t simDriverCountedLocks() noexcept;

}  // namespace vl::platform
