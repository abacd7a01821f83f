// The worker's single-slot command mailbox: callers validate and post, the worker
// takes and executes between batches, callers wait at most 250 ms.
#include <cmath>
#include <cstring>

#include "native/audio_worker.h"
#include "native/audio_worker_internal.h"
#include "native/pair_writer.h"
#include "native/status.h"
#include "platform/thread_role.h"

using W = VLAudioProcessingWorker;
using vl::worker::Command;

namespace {

constexpr std::int32_t kRefused = vl::kVLStatusMailbox;
// Ticket numbers are the sequence divided by 4, and executeCommand packs that number into the
// upper 32 bits of resultWord. The largest one that fits is 0xFFFFFFFF, so the largest ticket
// handed out by a submit call is four times that.
constexpr std::uint64_t kMaxTicket = 4ull * 0xFFFFFFFFull;  // 17,179,869,180
// The wait is cut into slices so that commandCall looks at the sequence again every 5 ms, even if
// no post arrives.
constexpr std::uint64_t kSliceNanos = 5'000'000ull;
constexpr int kSlices = 50;  // 250 ms

// Block slot `index` exists, is enabled and of `kind`. The index is checked before
// the tables are read.
bool slotIs(const W* w, std::uint32_t index, std::int32_t kind) {
    if (index >= w->config.blockCount) return false;
    return w->config.blockEnabled[index] != 0 && w->config.blockKinds[index] == kind;
}

// Both ends are included: -90.0 and 90.0 pass, while 90.1, NaN and the infinities fail.
bool offsetValid(double offsetDB) { return std::isfinite(offsetDB) && std::fabs(offsetDB) <= 90.0; }

// Runs on the caller's thread before the slot or the sequence is touched, so a refused command
// leaves no trace in the mailbox. Selection and recording commands pass through the default case,
// because their range and channel checks are made before this call.
bool validate(const W* w, const Command& c) {
    switch (c.kind) {
    case vl::worker::kCommandLearning:
        if (!slotIs(w, c.blockIndex, kVLDSPKindDenoise)) return false;
        // Only a start (action 0) needs the reader; cancelling and reading go through without it.
        // executeCommand tests readerReady again, since it may have changed by the time the
        // command is taken.
        return c.action != 0 || w->readerReady.load() != 0;
    case vl::worker::kCommandUpdate:
        if (c.blockIndex >= w->config.blockCount) return false;
        if (c.action == 0) {
            if (!slotIs(w, c.blockIndex, c.expectedKind) || !std::isfinite(c.value)) return false;
            // The sign is tested before the cast, because -1 would reach the parameter check as
            // kind 4,294,967,295.
            if (c.expectedKind < 0 ||
                VLDSPLiveParameterAllowed(static_cast<std::uint32_t>(c.expectedKind), c.parameterID, c.value) == 0)
                return false;
        } else {
            if (!slotIs(w, c.blockIndex, kVLDSPKindDenoise) || !offsetValid(c.offsetDB)) return false;
            // The profile matters for action 1 alone. Action 2 changes just the offset, and
            // executeCommand does not look at the profile then.
            if (c.action == 1 && c.hasProfile != 0 && VLDSPNoiseProfileValid(&c.profile) == 0) return false;
        }
        // Every entry is checked before one is applied, so a single bad entry refuses the whole
        // command. updateArgumentsValid has already limited updateCount to
        // kVLAudioWorkerMaxBlocks.
        for (std::uint32_t i = 0; i < c.updateCount; ++i) {
            const VLAudioWorkerProfileUpdate& u = c.updates[i];
            if (!slotIs(w, u.index, kVLDSPKindDenoise) || !offsetValid(u.offsetDB)) return false;
            if (u.hasProfile != 0 && VLDSPNoiseProfileValid(&u.profile) == 0) return false;
        }
        return true;
    default:
        return true;
    }
}

// Posts the command and waits for it. `strict` makes an unfinished command a refusal.
std::int32_t commandCall(W* w, const Command& command, VLWorkerSubmission* submission, bool strict) {
    const vl::platform::ExclusiveRole::Scope caller(w->mailboxCaller, "mailbox command");
    // Filled in as a refusal first, so that each early return below leaves the caller a valid
    // answer.
    if (submission != nullptr) *submission = VLWorkerSubmission{0, 0, kRefused};
    const std::uint64_t seq = w->sequence.load(std::memory_order_acquire);
    if (command.kind == vl::worker::kCommandRecording && command.pairWriter != nullptr &&
        vl_pair_channel_count(command.pairWriter) != w->config.channelCount)
        return kRefused;
    if (w->running.load() == 0 || w->failed.load() != 0) return kRefused;
    // The low two bits of the sequence hold the slot state. Zero (nothing posted yet) and done
    // allow a new command; posted or taken means the slot still belongs to an earlier one.
    if ((seq & 3) != 0 && (seq & 3) != vl::worker::kSlotDone) return kRefused;
    if (!validate(w, command)) return kRefused;
    if (submission != nullptr) {
        // With seq at most kMaxTicket - 1, the next ticket is at most kMaxTicket and still fits
        // resultWord. A plain call needs no ticket, so the branch below only keeps the 64-bit
        // sequence from wrapping round to zero.
        if (w->stopRequested.load() != 0 || seq > kMaxTicket - 1) return kRefused;
    } else if (seq > ~0ull - 4) {
        return kRefused;
    }

    // The exchange takes over the parked reference in one step, so it is released once, on this
    // thread. It has to come before the post, because a recording command may park another writer
    // in the same place.
    if (VLPairWriter* parked = w->pendingRelease.exchange(nullptr)) vl_pair_release(parked);
    // Removes posts left by earlier commands, such as one that finished after its caller had
    // stopped waiting. A leftover post would end a wait slice early and use up part of the 250 ms.
    while (w->commandDone.tryWait() == 0) {
    }

    // The command is written in full before the release store below marks it posted; the acquire
    // load in executeCommand then sees all of it.
    w->slot = command;
    // Clears the state bits and moves on to the next multiple of 4. From 12 + kSlotDone, T becomes
    // 16, which is also the ticket returned to a submit caller.
    const std::uint64_t T = (seq & ~3ull) + 4;
    w->sequence.store(T + vl::worker::kSlotPosted, std::memory_order_release);
    vl::worker::wake(w);

    for (int i = 0; i < kSlices; ++i) {
        // The sequence decides whether the command is finished; the semaphore only shortens the
        // wait.
        if (w->sequence.load(std::memory_order_acquire) == T + vl::worker::kSlotDone) break;
        w->commandDone.waitFor(kSliceNanos);
    }
    std::uint64_t expected = T + vl::worker::kSlotPosted;
    if (w->sequence.load(std::memory_order_acquire) != T + vl::worker::kSlotDone) {
        // Time is up, so the caller tries to withdraw the command by moving it from posted
        // straight to done. This competes with the exchange to taken in executeCommand, and just
        // one of the two can succeed. If this one fails, expected holds the state the worker has
        // reached.
        if (w->sequence.compare_exchange_strong(expected, T + vl::worker::kSlotDone, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
            w->slot.pairWriter = nullptr;  // never taken: the caller keeps its reference
            return kRefused;
        }
        // The worker has taken the command but not finished it, so lastResult may not be read yet.
        // The submission counts as accepted and its outcome can be followed with
        // vl_audio_worker_observe. If expected is done, the worker finished at the last moment and
        // the normal result below applies.
        if (expected != T + vl::worker::kSlotDone) {
            if (submission != nullptr) *submission = VLWorkerSubmission{1, T, 0};
            return strict ? kRefused : 0;
        }
    }
    if (submission != nullptr) *submission = VLWorkerSubmission{1, T, 0};
    // A plain field, readable here because done was seen with acquire ordering after the worker
    // wrote it.
    return w->lastResult;
}

// Copies the profile and the updates by value. A command may still be executing after its caller
// has timed out and returned, so the slot must not point into the caller's memory.
Command updateCommand(std::uint32_t blockIndex, std::int32_t kind, std::uint32_t parameterID, double value,
                      std::uint32_t action, const VLDSPNoiseProfileV1* profile, double offsetDB,
                      const VLAudioWorkerProfileUpdate* updates, std::uint32_t updateCount) {
    Command c;
    c.kind = vl::worker::kCommandUpdate;
    c.blockIndex = blockIndex;
    c.action = action;
    c.parameterID = parameterID;
    c.expectedKind = kind;
    c.value = value;
    c.offsetDB = offsetDB;
    if (profile != nullptr) {
        c.hasProfile = 1;
        c.profile = *profile;
    }
    c.updateCount = updateCount;
    for (std::uint32_t i = 0; i < updateCount; ++i) c.updates[i] = updates[i];
    return c;
}

// Must pass before updateCommand runs, which reads updates[0] to updates[updateCount - 1] without
// checks of its own.
bool updateArgumentsValid(const W* w, std::uint32_t blockIndex, std::uint32_t action,
                          const VLAudioWorkerProfileUpdate* updates, std::uint32_t updateCount) {
    return w != nullptr && updateCount <= kVLAudioWorkerMaxBlocks && action <= 2 && blockIndex < w->config.blockCount &&
           (updateCount == 0 || updates != nullptr);
}

// Attaches a writer, or detaches the current one when writer is null. The reference taken here is
// meant for the worker and is given back if the command was not accepted.
std::int32_t recordingCall(W* w, VLPairWriter* writer, VLWorkerSubmission* submission) {
    if (submission != nullptr) *submission = VLWorkerSubmission{0, 0, kRefused};
    if (w == nullptr) return kRefused;
    // Retained before posting, since the worker may take the pointer over as soon as the command
    // is visible.
    if (writer != nullptr && vl_pair_retain(writer) != 1) return kRefused;
    Command c;
    c.kind = vl::worker::kCommandRecording;
    c.pairWriter = writer;
    const std::int32_t result = commandCall(w, c, submission, false);
    // A recording command that executes ends with result 0, and one that was taken but timed out
    // also reports 0. A nonzero result therefore means the worker did not take the writer.
    const bool keep = submission != nullptr ? submission->accepted == 1 : result == 0;
    if (!keep && writer != nullptr) vl_pair_release(writer);
    return result;
}

}  // namespace

namespace vl::worker {

// The worker's half of the mailbox: claims a posted command, executes it and publishes the result.
// Once the worker has failed or been asked to stop, a posted command stays where it is until its
// caller withdraws it.
void executeCommand(W* w) noexcept {
    std::uint64_t seq = w->sequence.load(std::memory_order_acquire);
    if ((seq & 3) != kSlotPosted || w->failed.load() != 0 || w->stopRequested.load() != 0) return;
    const std::uint64_t T = seq & ~3ull;
    // Fails if the caller withdrew the command after the load above; the slot must then be left
    // alone.
    if (!w->sequence.compare_exchange_strong(seq, T + kSlotTaken, std::memory_order_acq_rel)) return;
    // Runs with the command claimed but not executed, so a caller that times out during the hook
    // can no longer withdraw it.
    if (w->hooks.commandTaken != nullptr) w->hooks.commandTaken(w->hooks.context);

    Command& c = w->slot;
    VLDSPPipeline* p = w->config.pipeline;
    std::int32_t result = 0;
    w->learningStatus = VLNoiseLearningStatus{};
    std::memset(&w->learnedProfile, 0, sizeof w->learnedProfile);
    // Cleared for a learning read, whose failure goes back to the caller without latching the
    // worker. A nonzero result of the other commands is latched below.
    bool latches = true;
    switch (c.kind) {
    case kCommandUpdate:
        if (c.action == 0) {
            result = VLDSPQueueParameter(p, c.blockIndex, static_cast<std::uint32_t>(c.expectedKind), c.parameterID,
                                         c.value);
        } else {
            if (c.action == 1) result = VLDSPSetNoiseProfile(p, c.blockIndex, c.hasProfile != 0 ? &c.profile : nullptr);
            if (result == 0) result = VLDSPSetNoiseReferenceOffset(p, c.blockIndex, c.offsetDB);
        }
        // The extra updates run only if the main change succeeded. A failing entry does not stop
        // the loop: with entries 0 and 1, entry 1 is still applied after 0 fails, and the result
        // is the last nonzero status.
        if (result == 0) {
            for (std::uint32_t i = 0; i < c.updateCount && i < kVLAudioWorkerMaxBlocks; ++i) {
                const VLAudioWorkerProfileUpdate& u = c.updates[i];
                VLDSPCancelNoiseLearning(p, u.index);
                std::int32_t st = VLDSPSetNoiseProfile(p, u.index, u.hasProfile != 0 ? &u.profile : nullptr);
                if (st == 0) st = VLDSPSetNoiseReferenceOffset(p, u.index, u.offsetDB);
                if (st != 0) result = st;
            }
        }
        break;
    case kCommandLearning:
        if (c.action == 0) {
            result = w->readerReady.load() != 0 ? VLDSPBeginNoiseLearning(p, c.blockIndex) : vl::kVLStatusMailbox;
        } else if (c.action == 1) {
            VLDSPCancelNoiseLearning(p, c.blockIndex);
        } else {
            latches = false;
            result = VLDSPReadNoiseLearning(p, c.blockIndex, &w->learningStatus, &w->learnedProfile);
        }
        break;
    case kCommandSelection:
        w->selectedBlock.store(c.selectedBlock, std::memory_order_relaxed);
        break;
    case kCommandRecording: {
        VLPairWriter* previous = w->attachedWriter;
        w->attachedWriter = c.pairWriter;
        // The slot's reference now belongs to attachedWriter. Left in place, releaseMailboxWriters
        // would release it a second time.
        c.pairWriter = nullptr;
        // Released off the real-time thread by the next mailbox call or by destroy.
        // The slot is empty here: every caller takes it before posting.
        if (previous != nullptr) w->pendingRelease.store(previous);
        break;
    }
    default:
        result = vl::kVLStatusMailbox;
        break;
    }
    if (result != 0 && latches) latch(w, vl::kVLStatusMailbox, 20);

    w->lastResult = result;
    const std::uint64_t ticket = T / 4;
    // A number too large for 32 bits is stored as 0. Observe accepts tickets from 4 up, whose
    // number is at least 1, so 0 matches none of them.
    const std::uint64_t high = ticket <= 0xFFFFFFFFull ? ticket : 0;
    // Ticket 8 with result -1 gives 0x00000002FFFFFFFF. The cast to unsigned keeps the sign bits
    // of a negative result out of the ticket half.
    w->resultWord.store((high << 32) | static_cast<std::uint32_t>(result), std::memory_order_relaxed);
    // Publishes the result fields written above. From here on a caller may fill the slot again, so
    // nothing below may touch it. The post follows the store so that a woken caller finds the
    // command done.
    w->sequence.store(T + kSlotDone, std::memory_order_release);
    w->commandDone.post();
}

// Gives back the references in the three places one can rest: parked, attached, or in a slot that
// was posted but not taken. Two of these are plain fields, so neither the worker nor a mailbox
// caller may be active.
void releaseMailboxWriters(W* w) noexcept {
    if (VLPairWriter* parked = w->pendingRelease.exchange(nullptr)) vl_pair_release(parked);
    if (w->attachedWriter != nullptr) vl_pair_release(w->attachedWriter);
    w->attachedWriter = nullptr;
    if (w->slot.pairWriter != nullptr) vl_pair_release(w->slot.pairWriter);
    w->slot.pairWriter = nullptr;
}

}  // namespace vl::worker

// ---------------------------------------------------------------- entry points

std::int32_t vl_audio_worker_update(VLAudioProcessingWorker* w, std::uint32_t blockIndex, std::int32_t kind,
                                    std::uint32_t parameterID, double value, std::uint32_t action,
                                    const VLDSPNoiseProfileV1* profile, double offsetDB,
                                    const VLAudioWorkerProfileUpdate* updates, std::uint32_t updateCount) noexcept {
    vl::platform::requireControlThread(__func__);
    if (!updateArgumentsValid(w, blockIndex, action, updates, updateCount)) return kRefused;
    return commandCall(w, updateCommand(blockIndex, kind, parameterID, value, action, profile, offsetDB, updates,
                                        updateCount),
                       nullptr, false);
}

// Same command as vl_audio_worker_update, but answers with a ticket. Accepted means that the
// worker took the command, not that it succeeded; observe reports the result.
VLWorkerSubmission vl_audio_worker_submit_update(VLAudioProcessingWorker* w, std::uint32_t blockIndex,
                                                 std::int32_t kind, std::uint32_t parameterID, double value,
                                                 std::uint32_t action, const VLDSPNoiseProfileV1* profile,
                                                 double offsetDB, const VLAudioWorkerProfileUpdate* updates,
                                                 std::uint32_t updateCount) noexcept {
    vl::platform::requireControlThread(__func__);
    VLWorkerSubmission s{0, 0, kRefused};
    if (!updateArgumentsValid(w, blockIndex, action, updates, updateCount)) return s;
    commandCall(w, updateCommand(blockIndex, kind, parameterID, value, action, profile, offsetDB, updates, updateCount),
                &s, false);
    return s;
}

std::int32_t vl_audio_worker_learning(VLAudioProcessingWorker* w, std::uint32_t blockIndex, std::uint32_t action,
                                      VLNoiseLearningStatus* status, VLDSPNoiseProfileV1* profile) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w == nullptr || action > 2 || blockIndex >= w->config.blockCount) return kRefused;
    Command c;
    c.kind = vl::worker::kCommandLearning;
    c.blockIndex = blockIndex;
    c.action = action;
    // A read (action 2) is strict: the output copies below need a finished command, so a timeout
    // has to count as a refusal.
    const std::int32_t result = commandCall(w, c, nullptr, action == 2);
    if (result == 0 && action == 2) {
        if (status != nullptr) *status = w->learningStatus;
        if (profile != nullptr) *profile = w->learnedProfile;
    }
    return result;
}

VLWorkerSubmission vl_audio_worker_submit_learning(VLAudioProcessingWorker* w, std::uint32_t blockIndex,
                                                   std::uint32_t action) noexcept {
    vl::platform::requireControlThread(__func__);
    VLWorkerSubmission s{0, 0, kRefused};
    // Action 2 is refused here, because a submission has no room for the status and profile that a
    // read returns.
    if (w == nullptr || action > 1 || blockIndex >= w->config.blockCount) return s;
    Command c;
    c.kind = vl::worker::kCommandLearning;
    c.blockIndex = blockIndex;
    c.action = action;
    commandCall(w, c, &s, false);
    return s;
}

std::int32_t vl_audio_worker_selection(VLAudioProcessingWorker* w, std::int32_t blockIndex) noexcept {
    vl::platform::requireControlThread(__func__);
    // -1 is accepted as a selection. The cast keeps the comparison signed; compared with an
    // unsigned count, -1 would turn into 4,294,967,295 and be refused.
    if (w == nullptr || blockIndex < -1 || blockIndex >= static_cast<std::int32_t>(w->config.blockCount))
        return kRefused;
    Command c;
    c.kind = vl::worker::kCommandSelection;
    c.selectedBlock = blockIndex;
    return commandCall(w, c, nullptr, true);
}

VLWorkerSubmission vl_audio_worker_submit_selection(VLAudioProcessingWorker* w, std::int32_t blockIndex) noexcept {
    vl::platform::requireControlThread(__func__);
    VLWorkerSubmission s{0, 0, kRefused};
    if (w == nullptr || blockIndex < -1 || blockIndex >= static_cast<std::int32_t>(w->config.blockCount)) return s;
    Command c;
    c.kind = vl::worker::kCommandSelection;
    c.selectedBlock = blockIndex;
    commandCall(w, c, &s, true);
    return s;
}

std::int32_t vl_audio_worker_recording(VLAudioProcessingWorker* w, VLPairWriter* writer) noexcept {
    vl::platform::requireControlThread(__func__);
    return recordingCall(w, writer, nullptr);
}

VLWorkerSubmission vl_audio_worker_submit_recording(VLAudioProcessingWorker* w, VLPairWriter* writer) noexcept {
    vl::platform::requireControlThread(__func__);
    VLWorkerSubmission s{0, 0, kRefused};
    recordingCall(w, writer, &s);
    return s;
}

// Reports on the latest ticket only; an older one gets state 0 once another command is posted.
// State 1 means waiting or executing, and 2 in the low half means finished, with the result in the
// high half.
VLWorkerObservation vl_audio_worker_observe(VLAudioProcessingWorker* w, std::uint64_t ticket) noexcept {
    vl::platform::requireControlThread(__func__);
    VLWorkerObservation o{0, 0};
    if (w == nullptr || ticket == 0 || ticket % 4 != 0 || ticket > kMaxTicket) return o;
    const std::uint64_t seq = w->sequence.load(std::memory_order_acquire);
    if ((seq & ~3ull) != ticket) return o;
    const std::uint64_t state = seq & 3;
    if (state == vl::worker::kSlotPosted || state == vl::worker::kSlotTaken) {
        // A worker that has exited will not finish the command, so the state stays 0 instead of
        // pending.
        if (w->exited.load() == 0) o.state = 1;
        return o;
    }
    if (state != vl::worker::kSlotDone) return o;
    const std::uint64_t word = w->resultWord.load(std::memory_order_relaxed);
    if ((word >> 32) != ticket / 4) return o;  // cancelled, never executed
    const auto result = static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
    // Result -1 gives 0xFFFFFFFF00000002.
    o.state = 2 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(result)) << 32);
    // Describes the worker at the time of this call, so a command that succeeded can turn
    // unhealthy later.
    o.healthy = result == 0 && w->running.load() != 0 && w->failed.load() == 0 && w->stopRequested.load() == 0 &&
                w->exited.load() == 0;
    return o;
}

// The low two bits of the value become the slot state. After kMaxTicket is stored, submit calls
// are refused while plain calls still go through.
void vl_audio_worker_set_sequence_for_testing(VLAudioProcessingWorker* w, std::uint64_t sequence) noexcept {
    vl::platform::requireControlThread(__func__);
    if (w != nullptr) w->sequence.store(sequence, std::memory_order_release);
}
