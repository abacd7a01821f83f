#include "tests/support/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

// The counting allocator is what the real-time tests rely on: it must count on
// armed threads only.
TEST(AllocationCounter, CountsOnlyArmedThreads) {
    vltest::resetAllocationCounts();
    {
        vltest::ScopedAllocationCount scope;
        auto p = std::make_unique<int>(7);
        std::thread([] { auto q = std::make_unique<std::vector<int>>(100); }).join();
        EXPECT_EQ(scope.allocations(), 2u);  // the unique_ptr and the thread state
    }
    auto after = vltest::countedAllocations();
    auto r = std::make_unique<int>(1);
    EXPECT_EQ(vltest::countedAllocations(), after);
}
