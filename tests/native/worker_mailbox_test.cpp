// The worker's command mailbox: checks before posting, the ticket states (posted,
// taken, done, cancelled, superseded, worker gone), the ticket space, execution
// exactly once or cancellation under stress, failures on the worker, and the
// paired-take writer's references.
#include <fcntl.h>

#include <random>

#include "native/pair_writer.h"
#include "tests/native/worker_support.h"
#include "tests/support/temp_dir.h"

using namespace vltest;

namespace {

// This one code covers a command refused before posting, cancelled at the deadline, or not
// finished in time by a strict call. By itself it does not prove that the command never ran.
constexpr std::int32_t kRefused = vl::kVLStatusMailbox;
// State of a finished ticket in the low two bits of an observation; 1 there means taken and still
// executing, 0 means nothing to observe.
constexpr std::uint64_t kDone = 2;

// The result occupies the upper 32 bits. finished(0) is 2, and finished(-1) is 0xFFFFFFFF00000002.
std::uint64_t finished(std::int32_t result) { return kDone | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(result)) << 32); }

// References a writer holds: retain succeeds while the count is 1..31.
int references(VLPairWriter* writer) {
    // Counts how many more references fit, then gives them all back. With one reference held, 31
    // retains succeed and 32 - 31 = 1; with two held, 30 succeed. The answer holds only while no
    // other thread retains or releases.
    int taken = 0;
    while (vl_pair_retain(writer) == 1) ++taken;
    for (int i = 0; i < taken; ++i) vl_pair_release(writer);
    return 32 - taken;
}

// Puts two stopping points around the taking of a command: held_ keeps the worker from taking one,
// and taken_ keeps a taken one from finishing. Tests start the worker themselves, so they can
// still change the configuration first.
class Mailbox : public WorkerTest {
protected:
    // Slots: 0 gain, 1 denoise, 2 denoise (disabled), 3 high pass.
    void SetUp() override {
        build({block(kVLDSPKindGain), block(kVLDSPKindDenoise), block(kVLDSPKindDenoise, nullptr, 0, 0),
               block(kVLDSPKindHighPass)});
        // Runs on the worker thread once a command is taken. It counts before it waits at the
        // gate, so a command held there already shows in executed_. Cancelled commands never get
        // this far.
        transport_.onCommandTaken = [this] {
            executed_.fetch_add(1);
            taken_.pass();
        };
        transport_.onBeforeCommand = [this] { held_.pass(); };
    }

    // The blocking form: it waits for the worker and returns a plain status, without a ticket.
    std::int32_t gain(double db, std::uint32_t slot = 0, std::int32_t kind = kVLDSPKindGain) {
        return vl_audio_worker_update(worker_, slot, kind, kVLDSPParamGainDB, db, 0, nullptr, 0, nullptr, 0);
    }
    // The submitting form: it waits too, but also returns a ticket, so a command unfinished at the
    // deadline can be followed with observe.
    VLWorkerSubmission submitGain(double db) {
        return vl_audio_worker_submit_update(worker_, 0, kVLDSPKindGain, kVLDSPParamGainDB, db, 0, nullptr, 0, nullptr,
                                             0);
    }

    std::atomic<int> executed_{0};
    // A test arms a gate, waits for reached, and sets open to let the worker go on. Using a gate
    // again needs open and reached set back to false first.
    Gate taken_, held_;
};

TEST_F(Mailbox, RefusedBeforePostingLeavesTheWorkerUntouched) {
    ASSERT_NE(startWorker(), nullptr);
    // One entry more than the maximum, so the call with 13 updates points at real memory and is
    // refused for its count alone.
    VLAudioWorkerProfileUpdate updates[kVLAudioWorkerMaxBlocks + 1]{};
    updates[0].index = 1;
    VLAudioWorkerProfileUpdate far{};
    far.index = 1'000'000;  // read literally, the kind table would be read out of bounds
    // Index 12 is the first beyond the largest block table, next to the far index that is nowhere
    // near it.
    VLAudioWorkerProfileUpdate twelve{};
    twelve.index = 12;
    // Slot 2 is a denoise block but disabled, so only its being disabled can be the reason for
    // refusal.
    VLAudioWorkerProfileUpdate disabled{};
    disabled.index = 2;
    VLAudioWorkerProfileUpdate loud{};
    loud.index = 1;
    loud.offsetDB = 91;
    VLDSPNoiseProfileV1 bad{};
    auto update = [&](std::uint32_t slot, std::int32_t kind, std::uint32_t param, double value, std::uint32_t action,
                      const VLDSPNoiseProfileV1* profile, double offset, const VLAudioWorkerProfileUpdate* u,
                      std::uint32_t n) {
        return vl_audio_worker_update(worker_, slot, kind, param, value, action, profile, offset, u, n);
    };
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
    };
    const double nan = std::nan("");
    // The other arguments suit each call, so one rule is tested at a time. Action 0 carries a
    // parameter and value, 1 a profile, and 2 an offset with optional update entries. Reading the
    // learning status is action 2 in the blocking call, and is refused when submitted.
    const Case cases[] = {
        {"null worker", [&] { return vl_audio_worker_update(nullptr, 0, 1, 1, 0, 0, nullptr, 0, nullptr, 0); }},
        {"13 updates", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, updates, 13); }},
        {"action 3", [&] { return update(1, 3, 0, 0, 3, nullptr, 0, nullptr, 0); }},
        {"slot past the end", [&] { return update(4, kVLDSPKindGain, kVLDSPParamGainDB, -3, 0, nullptr, 0, nullptr, 0); }},
        {"updates missing", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, nullptr, 1); }},
        {"disabled slot", [&] { return update(2, kVLDSPKindDenoise, kVLDSPParamReductionDB, 10, 0, nullptr, 0, nullptr, 0); }},
        {"other kind", [&] { return update(3, kVLDSPKindGain, kVLDSPParamGainDB, -3, 0, nullptr, 0, nullptr, 0); }},
        {"NaN value", [&] { return update(0, kVLDSPKindGain, kVLDSPParamGainDB, nan, 0, nullptr, 0, nullptr, 0); }},
        {"not live", [&] { return update(0, kVLDSPKindGain, kVLDSPParamFrequencyHz, 100, 0, nullptr, 0, nullptr, 0); }},
        {"offset 90.0001", [&] { return update(1, 3, 0, 0, 2, nullptr, 90.0001, nullptr, 0); }},
        {"offset NaN", [&] { return update(1, 3, 0, 0, 2, nullptr, nan, nullptr, 0); }},
        {"offset on a gain slot", [&] { return update(0, 3, 0, 0, 2, nullptr, 0, nullptr, 0); }},
        {"invalid profile", [&] { return update(1, 3, 0, 0, 1, &bad, 0, nullptr, 0); }},
        {"update entry far out of range", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, &far, 1); }},
        {"update entry at 12", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, &twelve, 1); }},
        {"update entry disabled", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, &disabled, 1); }},
        {"update entry offset", [&] { return update(1, 3, 0, 0, 2, nullptr, 0, &loud, 1); }},
        {"learning before the reader is ready", [&] { return vl_audio_worker_learning(worker_, 1, 0, nullptr, nullptr); }},
        {"learning on a gain slot", [&] { return vl_audio_worker_learning(worker_, 0, 1, nullptr, nullptr); }},
        {"learning action 3", [&] { return vl_audio_worker_learning(worker_, 1, 3, nullptr, nullptr); }},
        {"submitted read", [&] { return vl_audio_worker_submit_learning(worker_, 1, 2).status; }},
        {"selection -2", [&] { return vl_audio_worker_selection(worker_, -2); }},
        {"selection past the end", [&] { return vl_audio_worker_selection(worker_, 4); }},
        {"recording without worker", [&] { return vl_audio_worker_recording(nullptr, nullptr); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(), kRefused);
    }
    EXPECT_EQ(executed_.load(), 0);
    // The first ticket would be 4. That it shows nothing, together with the zero count above,
    // means no refused call reached the mailbox.
    EXPECT_EQ(vl_audio_worker_observe(worker_, 4).state, 0u);
    // A bad argument is the caller's error and must not mark the worker as failed.
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);

    // The limits themselves are accepted.
    EXPECT_EQ(update(1, 3, 0, 0, 2, nullptr, 90.0, nullptr, 0), 0);
    // Both ends of the offset range pass, while 90.0001 failed above. It also shows that the
    // worker still takes commands after all the refusals.
    EXPECT_EQ(update(1, 3, 0, 0, 2, nullptr, -90.0, nullptr, 0), 0);
}

TEST_F(Mailbox, CommandsRunOnTheWorkerAndObserveTheirResult) {
    ASSERT_NE(startWorker(), nullptr);
    EXPECT_EQ(gain(-12), 0);
    EXPECT_EQ(vl_audio_worker_selection(worker_, 3), 0);
    // -1 is the one negative selection accepted; -2 is refused before posting.
    EXPECT_EQ(vl_audio_worker_selection(worker_, -1), 0);
    EXPECT_EQ(vl_audio_worker_learning(worker_, 1, 1, nullptr, nullptr), 0);
    VLNoiseLearningStatus status{};
    // A value the read must overwrite; otherwise an untouched status could pass for a result.
    status.state = 99;
    EXPECT_EQ(vl_audio_worker_learning(worker_, 1, 2, &status, nullptr), 0);
    EXPECT_EQ(status.state, kVLNoiseLearningIdle);
    // One gain, two selections and two learning calls have each been taken exactly once.
    EXPECT_EQ(executed_.load(), 5);

    const VLWorkerSubmission s = submitGain(-6);
    EXPECT_EQ(s.accepted, 1u);
    // Tickets advance by 4, so the sixth is 6 * 4 = 24.
    EXPECT_EQ(s.ticket, 24u) << "the sixth ticket";
    EXPECT_EQ(s.status, 0);
    // No polling is needed: the submit returns once the command is finished, or at its deadline.
    VLWorkerObservation o = vl_audio_worker_observe(worker_, s.ticket);
    EXPECT_EQ(o.state, finished(0));
    EXPECT_EQ(o.healthy, 1);
    // Ticket 20 did finish, but only the newest command can be observed, so a caller must read a
    // result before posting again.
    EXPECT_EQ(vl_audio_worker_observe(worker_, 20).state, 0u) << "superseded";
    EXPECT_EQ(vl_audio_worker_observe(worker_, 26).state, 0u) << "not a multiple of 4";
    EXPECT_EQ(vl_audio_worker_observe(worker_, 0).state, 0u);
    EXPECT_EQ(vl_audio_worker_observe(nullptr, 24).state, 0u);

    // Once a stop is requested, a finished command no longer reads healthy and submits are refused.
    vl_audio_worker_request_stop(worker_);
    o = vl_audio_worker_observe(worker_, s.ticket);
    // The result stays readable after the stop request. healthy tells separately whether the
    // worker is still fit to go on.
    EXPECT_EQ(o.state, finished(0));
    EXPECT_EQ(o.healthy, 0);
}

TEST_F(Mailbox, AFailureOnTheWorkerLatchesExceptALearningRead) {
    // The worker's tables say slot 3 is a gain and slot 0 a denoise block; the
    // pipeline disagrees, so the DSP refuses on the worker thread.
    config_.blockKinds[3] = kVLDSPKindGain;
    // The kinds are changed before the worker is created. The checks before posting then pass, and
    // the mismatch shows only when the command executes.
    config_.blockKinds[0] = kVLDSPKindDenoise;
    ASSERT_NE(startWorker(), nullptr);
    // The DSP's own -1 comes back to the caller, and the worker carries on: a failed read changes
    // nothing in the sound.
    EXPECT_EQ(vl_audio_worker_learning(worker_, 0, 2, nullptr, nullptr), -1);
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    const VLWorkerSubmission s = vl_audio_worker_submit_update(worker_, 3, kVLDSPKindGain, kVLDSPParamGainDB, -3, 0,
                                                               nullptr, 0, nullptr, 0);
    // Accepted means that the worker took the command, not that it succeeded. The failure appears
    // in the observed result.
    EXPECT_EQ(s.accepted, 1u);
    const VLWorkerObservation o = vl_audio_worker_observe(worker_, s.ticket);
    EXPECT_EQ(o.state, finished(-1));
    EXPECT_EQ(o.healthy, 0);
    ASSERT_TRUE(failedWith(kRefused, 20));
    EXPECT_EQ(gain(-3), kRefused) << "nothing is posted after a failure";
}

TEST_F(Mailbox, TicketStates) {
    ASSERT_NE(startWorker(), nullptr);

    // Posted and never taken: cancelled at 250 ms, observed as nothing.
    held_.armed.store(true);
    // The worker must be standing at the gate before the command is posted, or it could take the
    // command before the gate holds it.
    ASSERT_TRUE(eventually([&] { return held_.reached.load(); }));
    VLWorkerSubmission s = submitGain(-1);
    EXPECT_EQ(s.accepted, 0u);
    EXPECT_EQ(s.status, kRefused);
    EXPECT_EQ(vl_audio_worker_observe(worker_, 4).state, 0u) << "cancelled";
    // Disarmed as well as opened, so later passes of the worker do not wait here again.
    held_.armed.store(false);
    held_.open.store(true);
    // This is ticket 8: the cancelled command used up ticket 4, although it never ran.
    EXPECT_EQ(gain(-2), 0) << "the slot is free again";
    EXPECT_EQ(executed_.load(), 1) << "the cancelled command never ran";

    // Taken and still executing at the deadline: accepted with its ticket.
    taken_.armed.store(true);
    // The submit returns at its deadline with the command still held inside the worker. It can no
    // longer be cancelled, so the caller gets ticket 12 to follow it.
    s = submitGain(-3);
    EXPECT_EQ(s.accepted, 1u);
    EXPECT_EQ(s.ticket, 12u);
    EXPECT_EQ(vl_audio_worker_observe(worker_, s.ticket).state, 1u);
    EXPECT_EQ(vl_audio_worker_selection(worker_, 1), kRefused) << "the slot is busy";
    // The refused selection neither disturbs ticket 12 nor uses up a ticket: the next command
    // posted is 16.
    EXPECT_EQ(vl_audio_worker_observe(worker_, s.ticket).state, 1u);
    taken_.open.store(true);
    ASSERT_TRUE(eventually([&] { return vl_audio_worker_observe(worker_, s.ticket).state == finished(0); }));
    EXPECT_EQ(vl_audio_worker_observe(worker_, s.ticket).healthy, 1);

    // Strict and blocking calls of a taken but unfinished command.
    taken_.armed.store(true);
    taken_.open.store(false);
    taken_.reached.store(false);
    // The strict call reports a refusal although the worker has taken the command, and ticket 16
    // still finishes below. A caller must not read this code as proof that nothing changed.
    EXPECT_EQ(vl_audio_worker_selection(worker_, 1), kRefused) << "strict";
    taken_.open.store(true);
    ASSERT_TRUE(eventually([&] { return (vl_audio_worker_observe(worker_, 16).state & 3) == kDone; }));
    taken_.open.store(false);
    taken_.reached.store(false);
    // In the same situation a blocking update returns 0 for a command that is merely taken. Its
    // real result is visible only through ticket 20.
    EXPECT_EQ(gain(-4), 0) << "a blocking update reports 0 without its result";
    taken_.open.store(true);
    ASSERT_TRUE(eventually([&] { return vl_audio_worker_observe(worker_, 20).state == finished(0); }));
    taken_.armed.store(false);

    // The worker has gone with a command still posted.
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);
    // Sets the sequence word to ticket 24 in the posted state, with 1 in its low bits. With the
    // thread gone nobody will ever take it, so it is observed as nothing rather than as pending.
    vl_audio_worker_set_sequence_for_testing(worker_, 24 + 1);
    EXPECT_EQ(vl_audio_worker_observe(worker_, 24).state, 0u);
    EXPECT_EQ(gain(-5), kRefused);
}

TEST_F(Mailbox, TicketSpaceEndsForSubmitsNotForBlockingCalls) {
    ASSERT_NE(startWorker(), nullptr);
    const std::uint64_t last = 4ull * 0xFFFFFFFFull;  // 17,179,869,180
    // The word now says that ticket last - 4 is done, the 3 in the low bits being the done state,
    // so the next command gets exactly the last ticket a submit may use.
    vl_audio_worker_set_sequence_for_testing(worker_, last - 4 + 3);
    VLWorkerSubmission s = submitGain(-1);
    ASSERT_EQ(s.accepted, 1u);
    EXPECT_EQ(s.ticket, last);
    EXPECT_EQ(vl_audio_worker_observe(worker_, last).state, finished(0));
    // The next ticket would lie past the range that observe covers, so a submit is refused rather
    // than given a ticket nobody could follow.
    s = submitGain(-2);
    EXPECT_EQ(s.accepted, 0u);
    EXPECT_EQ(s.status, kRefused);
    // A blocking call hands out no ticket, so it may go past that limit.
    EXPECT_EQ(gain(-2), 0) << "blocking calls go on";
    EXPECT_EQ(vl_audio_worker_observe(worker_, last + 4).state, 0u) << "beyond the observable range";

    // 2^64 - 5 is ticket 2^64 - 8 in the done state. One ticket, 2^64 - 4, is left; the one after
    // it would wrap to 0, so it is refused.
    vl_audio_worker_set_sequence_for_testing(worker_, ~0ull - 4);  // 2^64 - 5: done
    EXPECT_EQ(gain(-3), 0) << "the last ticket of the word";
    EXPECT_EQ(gain(-4), kRefused) << "the word is spent";
}

// Commands posted against a worker that sometimes takes them right at the caller's
// deadline: each one is executed once or cancelled, never both.
TEST_F(Mailbox, EachCommandRunsOnceOrIsCancelled) {
    std::atomic<int> delayMS{0};
    transport_.onBeforeCommand = [&] {
        // The exchange takes the delay and clears it in one step, so each stored delay is slept
        // only once.
        const int d = delayMS.exchange(0);
        if (d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    };
    ASSERT_NE(startWorker(), nullptr);
    // The fixed seed repeats the same delays on each run; thread timing still decides which side
    // of the deadline a command falls on.
    std::mt19937 random(8);
    int accepted = 0, cancelled = 0;
    for (int i = 0; i < 120; ++i) {
        // Ten of the 120 rounds, starting with i = 5, delay the worker by 240 to 259 ms, on both
        // sides of the 250 ms deadline.
        if (i % 12 == 5) delayMS.store(240 + static_cast<int>(random() % 20));
        const VLWorkerSubmission s = submitGain(-static_cast<double>(i % 20));
        if (s.accepted == 1) {
            ++accepted;
            // An accepted command may still be executing. Waiting for it frees the slot, so a
            // later refusal comes from the deadline and not from a busy slot.
            ASSERT_TRUE(eventually([&] { return (vl_audio_worker_observe(worker_, s.ticket).state & 3) == kDone; }));
        } else {
            ++cancelled;
            EXPECT_EQ(s.status, kRefused);
        }
    }
    EXPECT_EQ(accepted + cancelled, 120);
    // Fewer executions would mean an accepted command was lost; more would mean a cancelled one
    // ran anyway.
    EXPECT_EQ(executed_.load(), accepted);
    EXPECT_EQ(vl_audio_worker_failure(worker_, nullptr), 0);
    ASSERT_EQ(vl_audio_worker_stop(worker_), 0);  // before the hook's state goes
}

TEST_F(Mailbox, PairWriterReferencesBalance) {
    TempDir dir;
    std::int32_t error = 0;
    // Creation gives the test one reference of its own, so a count of 1 below means that the
    // worker holds none.
    VLPairWriter* writer = vl_pair_create_channels(dir.path().c_str(), 48000, 2, &error);
    ASSERT_NE(writer, nullptr) << error;
    VLPairWriter* mono = vl_pair_create_channels((dir.path() + "/mono").c_str(), 48000, 1, &error);
    ASSERT_NE(mono, nullptr) << error;
    ASSERT_NE(startWorker(), nullptr);

    EXPECT_EQ(vl_audio_worker_recording(worker_, mono), kRefused) << "channel count differs";
    // An attach refused before posting leaves no reference behind.
    EXPECT_EQ(references(mono), 1);

    EXPECT_EQ(vl_audio_worker_recording(worker_, writer), 0);
    EXPECT_EQ(references(writer), 2) << "the worker holds one";
    EXPECT_EQ(vl_audio_worker_recording(worker_, nullptr), 0);
    EXPECT_EQ(references(writer), 2) << "parked for release off the real-time thread";
    // Any later command will do: a selection has nothing to do with recording, yet it releases the
    // parked writer.
    EXPECT_EQ(vl_audio_worker_selection(worker_, 0), 0);
    EXPECT_EQ(references(writer), 1) << "released by the next command";

    // A cancelled attach gives the reference back.
    held_.armed.store(true);
    ASSERT_TRUE(eventually([&] { return held_.reached.load(); }));
    // The reference meant for the worker must come back on cancellation, since the worker never
    // took the command that would have made it the owner.
    EXPECT_EQ(vl_audio_worker_submit_recording(worker_, writer).accepted, 0u);
    EXPECT_EQ(references(writer), 1);
    held_.armed.store(false);
    held_.open.store(true);

    // Attached, then detached and parked, then the worker is destroyed.
    EXPECT_EQ(vl_audio_worker_submit_recording(worker_, writer).accepted, 1u);
    // Refusing the mono writer leaves the attached one in place, as its count of 2 shows.
    EXPECT_EQ(vl_audio_worker_recording(worker_, mono), kRefused);
    EXPECT_EQ(references(writer), 2);
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(references(writer), 1) << "a stopped worker pushes nothing: its stop gives the writer back";
    EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
    worker_ = nullptr;
    EXPECT_EQ(references(writer), 1);

    // The second round covers a writer that is detached and parked with no further command to
    // release it: stop and destroy must then give it back.
    ASSERT_NE(startWorker(), nullptr);
    EXPECT_EQ(vl_audio_worker_recording(worker_, writer), 0);
    EXPECT_EQ(vl_audio_worker_recording(worker_, nullptr), 0);
    EXPECT_EQ(vl_audio_worker_stop(worker_), 0);
    EXPECT_EQ(vl_audio_worker_destroy(worker_), 0);
    worker_ = nullptr;
    EXPECT_EQ(references(writer), 1);

    // The test's own references go last, after the worker that shared the writer is destroyed.
    vl_pair_release(writer);
    vl_pair_release(mono);
}

}  // namespace
