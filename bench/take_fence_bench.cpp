// Take fence: one uncontended begin plus finish.
#include <benchmark/benchmark.h>

#include "capture/take_fence.h"

namespace {

// Times the pair of calls on a single thread against one fence, built before the loop with the
// same binding the ticket carries.
void BM_TakeFenceBeginFinish(benchmark::State& state) {
    vl::HelperIdentity id;
    id.outputID = vl::platform::Uuid::random();
    id.sourceUID = "BuiltInMicrophoneDevice";
    id.sourceObjectID = 9;
    id.helperEpoch = vl::platform::Uuid::random();
    const vl::HelperTakeFence::Binding binding{id, 77, vl::platform::Uuid::random()};
    vl::HelperTakeFence fence(binding);
    vl::HelperTakeFence::Ticket ticket{binding, 0, vl::HelperTakeFence::Operation::commit};
    for (auto _ : state) {
        // Raised before begin, so the first request is 1 and no pair reuses an earlier pair's ID.
        ++ticket.requestID;
        benchmark::DoNotOptimize(fence.begin(ticket));
        benchmark::DoNotOptimize(fence.finish(ticket, vl::HelperTakeFence::Outcome::applied));
    }
}
BENCHMARK(BM_TakeFenceBeginFinish);

}  // namespace
