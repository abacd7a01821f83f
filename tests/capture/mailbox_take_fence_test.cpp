// The take fence: ticket sequences against one fence, and many threads racing it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "capture/take_fence.h"

namespace {

using vl::HelperTakeFence;
using Fence = HelperTakeFence;
using Op = Fence::Operation;
using Outcome = Fence::Outcome;
using Begin = Fence::Begin;
using Cancel = Fence::Cancel;
using Barrier = Fence::Barrier;
using Snapshot = Fence::Snapshot;

// The source UID in its precomposed form ("Café").
const char* const kUID = "Caf\xC3\xA9";

// Everything except the UID and the epoch is fixed, so two calls with the same arguments give
// equal bindings. Passing nullopt builds a binding without an epoch, which differs from one with
// epoch 77.
Fence::Binding makeBinding(std::string uid = kUID, std::optional<std::uint64_t> epoch = 77) {
    vl::HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("11111111-2222-3333-4444-555555555555");
    id.sourceUID = std::move(uid);
    id.sourceObjectID = 9;
    id.generation = 3;
    id.configRevision = 4;
    id.helperEpoch = *vl::platform::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    return {id, epoch, *vl::platform::Uuid::parse("0F0E0D0C-0B0A-0908-0706-050403020100")};
}

Fence::Ticket op(std::uint64_t id, Op o = Op::prepare, Fence::Binding b = makeBinding()) { return {b, id, o}; }
Fence::Ticket stopT(std::uint64_t id, Fence::Binding b = makeBinding()) { return {b, id, Op::stop}; }

// One step of a sequence and what it must answer.
struct BeginStep { Fence::Ticket t; Begin want; };
// Here want is what finish must return: false means the ticket was not the active one and nothing
// was completed.
struct FinishStep { Fence::Ticket t; Outcome o; bool want; };
struct CancelStep { Fence::Ticket t; Cancel want; };
struct ClaimStep { bool want; };
struct FinishStopStep { Fence::Ticket t; bool applied; bool want; };
struct AckStep { Fence::Ticket t; bool want; };
// snapshotRead tells whether the callback handed to the fence must run, and so whether a snapshot
// must come back.
struct BarrierStep { Fence::Ticket t; Barrier want; bool snapshotRead; };
struct ActiveStep { Fence::Ticket t; bool want; };
using Step = std::variant<BeginStep, FinishStep, CancelStep, ClaimStep, FinishStopStep, AckStep, BarrierStep, ActiveStep>;

struct Row {
    const char* name;
    std::vector<Step> steps;
};

// Plays one row against a fence of its own, so rows are independent while the steps inside a row
// build on each other. The traces add the row name and step index to a failure.
void run(const Row& row) {
    SCOPED_TRACE(row.name);
    Fence fence(makeBinding());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = row.steps[i];
        // A step kind without a branch in this chain would be skipped without a failure, so a new
        // alternative in Step also needs a branch here.
        if (auto* b = std::get_if<BeginStep>(&s)) {
            const Begin got = fence.begin(b->t);
            EXPECT_EQ(got.kind, b->want.kind);
            // The kind alone cannot tell duplicate(failed) from duplicate(applied), so the whole
            // value is compared as well.
            EXPECT_TRUE(got == b->want);
        } else if (auto* f = std::get_if<FinishStep>(&s)) {
            EXPECT_EQ(fence.finish(f->t, f->o), f->want);
        } else if (auto* c = std::get_if<CancelStep>(&s)) {
            EXPECT_EQ(fence.cancel(c->t), c->want);
        } else if (auto* cl = std::get_if<ClaimStep>(&s)) {
            EXPECT_EQ(fence.claimStopCleanup(), cl->want);
        } else if (auto* fs = std::get_if<FinishStopStep>(&s)) {
            EXPECT_EQ(fence.finishStop(fs->t, fs->applied), fs->want);
        } else if (auto* a = std::get_if<AckStep>(&s)) {
            EXPECT_EQ(fence.hasFencedStopAcknowledgement(a->t), a->want);
        } else if (auto* ba = std::get_if<BarrierStep>(&s)) {
            int reads = 0;
            // Counting the calls shows that the callback runs once for a completed barrier and not
            // at all for an unknown or pending one.
            auto [barrier, snap] = fence.barrierAndSnapshot(ba->t, [&] {
                ++reads;
                return Snapshot::committed;
            });
            EXPECT_EQ(barrier.kind, ba->want.kind);
            EXPECT_TRUE(barrier == ba->want);
            EXPECT_EQ(reads, ba->snapshotRead ? 1 : 0);
            EXPECT_EQ(snap.has_value(), ba->snapshotRead);
        } else if (auto* ac = std::get_if<ActiveStep>(&s)) {
            EXPECT_EQ(fence.isActive(ac->t), ac->want);
        }
    }
}

TEST(TakeFence, TicketSequences) {
    // It reads like kUID but has other bytes: "e" plus a combining mark (CC 81) instead of C3 A9.
    // The rows expect such a ticket to be stale, so UIDs have to match byte for byte.
    const std::string sameLooking = "Cafe\xCC\x81";  // the same name, decomposed
    // In the stop row, operation 5 is active when stop 6 goes in. Operation 8 is then fenced
    // despite its higher id, and the clean-up can be claimed only after 5 has finished, and only
    // once. In the barrier row, 5 stays completed while stop 7 is merely installed, turns pending
    // once the clean-up is claimed, and is completed again after finishStop. Ticket 6, which never
    // began, also goes from unknown to pending during the clean-up.
    const std::vector<Row> rows = {
        {"foreign tickets are stale",
         {BeginStep{op(0), Begin::stale()}, BeginStep{op(5, Op::stop), Begin::stale()},
          BeginStep{op(5, Op::prepare, makeBinding(sameLooking)), Begin::stale()},
          BeginStep{op(5, Op::prepare, makeBinding(kUID, std::nullopt)), Begin::stale()},
          BeginStep{op(5), Begin::accepted()}}},
        {"one at a time, ids strictly rising",
         {BeginStep{op(5), Begin::accepted()}, ActiveStep{op(5), true}, BeginStep{op(6, Op::commit), Begin::busy()},
          FinishStep{op(6, Op::commit), Outcome::applied, false}, FinishStep{op(5), Outcome::applied, true},
          ActiveStep{op(5), false}, BeginStep{op(5, Op::commit), Begin::stale()}, BeginStep{op(4), Begin::stale()},
          BeginStep{op(6, Op::commit), Begin::accepted()}}},
        {"duplicate replays the outcome even after stale refusals",
         {BeginStep{op(5), Begin::accepted()}, FinishStep{op(5), Outcome::failed, true},
          BeginStep{op(3), Begin::stale()}, BeginStep{op(5, Op::commit), Begin::stale()},
          BeginStep{op(5), Begin::duplicate(Outcome::failed)}, BeginStep{op(5), Begin::duplicate(Outcome::failed)}}},
        {"stop fences later operations; the active one can finish",
         {BeginStep{op(5), Begin::accepted()}, CancelStep{stopT(6), Cancel::installed},
          CancelStep{stopT(6), Cancel::alreadyInstalled}, CancelStep{stopT(7), Cancel::stale},
          BeginStep{op(8), Begin::fenced()}, ClaimStep{false}, FinishStep{op(5), Outcome::applied, true},
          BeginStep{op(5), Begin::duplicate(Outcome::applied)}, ClaimStep{true}, ClaimStep{false}}},
        {"stale stops",
         {BeginStep{op(5), Begin::accepted()}, CancelStep{stopT(5), Cancel::stale}, CancelStep{stopT(0), Cancel::stale},
          CancelStep{op(9, Op::commit), Cancel::stale}, CancelStep{stopT(9, makeBinding(sameLooking)), Cancel::stale},
          ClaimStep{false}}},
        {"stop clean-up and acknowledgement",
         {CancelStep{stopT(3), Cancel::installed}, FinishStopStep{stopT(3), true, false}, AckStep{stopT(3), false},
          ClaimStep{true}, FinishStopStep{stopT(3), false, false}, AckStep{stopT(3), false},
          FinishStopStep{stopT(4), true, false}, FinishStopStep{stopT(3), true, true},
          FinishStopStep{stopT(3), true, false}, AckStep{stopT(3), true}, AckStep{stopT(4), false}}},
        {"barrier answers",
         {BarrierStep{op(5), Barrier::unknown(), false}, BeginStep{op(5), Begin::accepted()},
          BarrierStep{op(5), Barrier::pending(), false}, BarrierStep{op(0), Barrier::unknown(), false},
          FinishStep{op(5), Outcome::rejected, true}, BarrierStep{op(5), Barrier::completed(Outcome::rejected), true},
          BarrierStep{op(6), Barrier::unknown(), false}, CancelStep{stopT(7), Cancel::installed},
          BarrierStep{op(5), Barrier::completed(Outcome::rejected), true}, ClaimStep{true},
          BarrierStep{op(5), Barrier::pending(), false}, BarrierStep{op(6), Barrier::pending(), false},
          FinishStopStep{stopT(7), true, true}, BarrierStep{op(5), Barrier::completed(Outcome::rejected), true}}},
    };
    for (const Row& r : rows) run(r);
}

// Two absent epochs count as equal, but an absent one differs from any of the given values tried
// here.
TEST(TakeFence, BindingEquality) {
    EXPECT_EQ(makeBinding(), makeBinding());
    EXPECT_NE(makeBinding(), makeBinding(kUID, std::nullopt));
    EXPECT_EQ(makeBinding("x", std::nullopt), makeBinding("x", std::nullopt));
    EXPECT_NE(makeBinding("x", 1), makeBinding("x", 2));
    Fence::Binding other = makeBinding();
    // One flipped bit in the last byte must be enough, which a comparison of only part of the take
    // ID would miss.
    other.takeID.bytes[15] ^= 1;
    EXPECT_NE(makeBinding(), other);
}

// Many threads begin and finish one fence: accepted request ids rise strictly and
// at most one operation is ever active. Each thread takes its ids from a shared
// counter so all of them compete for the same range.
TEST(TakeFence, ManyThreadsRaceOneFence) {
    Fence fence(makeBinding());
    constexpr int kThreads = 6;
    constexpr int kAttemptsPerThread = 4000;
    std::atomic<std::uint64_t> nextID{1};
    std::atomic<int> activeNow{0};
    std::atomic<int> maxActive{0};
    std::atomic<bool> failed{false};
    std::mutex orderLock;
    std::vector<std::uint64_t> accepted;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kAttemptsPerThread; ++i) {
                // Each attempt gets an id of its own, 6 x 4000 = 24000 in all, but threads may
                // reach begin out of order. If 8 is accepted before 7 arrives, 7 is refused as
                // stale.
                const Fence::Ticket ticket = op(nextID.fetch_add(1), i % 2 ? Op::commit : Op::activate);
                // Busy and stale are both normal here; a refused id is dropped and not tried
                // again.
                if (fence.begin(ticket) != Begin::accepted()) continue;
                {
                    // Recorded while the operation is still active, so the list has the order of
                    // acceptance. After finish, a later ticket could get into the list first.
                    std::lock_guard<std::mutex> g(orderLock);
                    accepted.push_back(ticket.requestID);
                }
                // The count goes up after begin and down before finish. Lowering it after finish
                // would let the next accepted thread see 2 although the operations did not
                // overlap.
                const int now = activeNow.fetch_add(1) + 1;
                int seen = maxActive.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once the value is stored or another thread has stored one at least as high.
                while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {}
                activeNow.fetch_sub(1);
                if (!fence.finish(ticket, Outcome::applied)) failed = true;
            }
        });
    }
    // Joining first makes it sound to read accepted below without the lock.
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());
    // 0 would mean that nothing was accepted, 2 that two operations overlapped.
    EXPECT_EQ(maxActive.load(), 1);
    ASSERT_FALSE(accepted.empty());
    for (std::size_t i = 1; i < accepted.size(); ++i) ASSERT_LT(accepted[i - 1], accepted[i]);
}

}  // namespace
