/*
 * Splits the work of one take between the main thread, which holds the ownership flags and answers
 * callers, and a serial queue, which does the blocking file and writer work. Each step posts to
 * the queue and posts its outcome back, holding the take alive meanwhile. The writer pointer is
 * the link between both sides: prepareWork publishes it, commit and the drain timer use it, and
 * finishWork clears it after the writer is destroyed. A finish goes ahead only once the capture
 * worker can no longer own the writer.
 */
#include "recording/paired_take.h"

#include <unistd.h>

#include "native/pair_writer.h"
#include "recording/take_handoff.h"

namespace vl {

HelperPairedTake::HelperPairedTake(const HelperEnvelope& message, HelperPairedPrepare body,
                                   std::shared_ptr<HelperRecordingIngress> ingress,
                                   std::shared_ptr<const HelperRecordingIngress::PrepareTicket> ticket)
    : binding_{message.identity, message.driverEpoch, body.takeID},
      request_(message.requestID),
      body_(std::move(body)),
      io_(platform::makeSerialQueue(kPairedTakeQueueLabel, platform::QualityOfService::utility)),
      ingress_(std::move(ingress)),
      ticket_(std::move(ticket)) {}

std::shared_ptr<HelperPairedTake> HelperPairedTake::make(
    const HelperEnvelope& message, HelperPairedPrepare body, std::shared_ptr<HelperRecordingIngress> ingress,
    std::shared_ptr<const HelperRecordingIngress::PrepareTicket> ticket) {
    return std::shared_ptr<HelperPairedTake>(
        new HelperPairedTake(message, std::move(body), std::move(ingress), std::move(ticket)));
}

// Whatever a finish left behind (a writer it could not destroy, a descriptor it
// could not close) stays as it is; the timer handle cancels its timer.
HelperPairedTake::~HelperPairedTake() = default;

void HelperPairedTake::prepare(PrepareCompletion completion) {
    auto self = shared_from_this();
    io_->async([self, completion = std::move(completion)] { self->prepareWork(completion); });
}

void HelperPairedTake::prepareWork(const PrepareCompletion& completion) {
    // The parent is read now: a helper re-parented meanwhile reads 1 and is refused.
    const int fd = withTakeWire(body_, binding_.identity.helperEpoch,
                                [&](const std::uint8_t* take, const std::uint8_t* epoch, const std::uint8_t* nonce) {
                                    return vl_take_receive(body_.socketPath.c_str(), ::getppid(), take, epoch, nonce,
                                                           body_.device, body_.inode);
                                });
    // From here the take owns the descriptor; finishWork closes it, also when no writer gets
    // created below.
    directoryFD_ = fd;

    bool ok = false;
    std::int32_t exists = 0;
    // The checks run left to right and stop at the first failure. With a current take present and
    // no confirmation, for example, the pending file is left untouched and ok stays false.
    if (vl_pair_current_exists_at(directoryFD_, &exists) == 0 && (exists == 0 || body_.replacementConfirmed) &&
        vl_pair_remove_pending_at(directoryFD_) == 0) {
        std::int32_t error = 0;
        VLPairWriter* writer =
            vl_pair_create_channels_at(directoryFD_, vl_pair_max_frames(body_.channels), body_.channels, &error);
        if (writer != nullptr) {
            pointer_.store(writer, std::memory_order_release);
            // If the claim was lost during the hand-off, the gate stops the writer at once. ok
            // still becomes true, and the later activation is what gets refused.
            ingress_->registerTransport(ticket_, writer);
            ok = true;
        }
    }
    auto self = shared_from_this();
    platform::mainQueue()->async([self, completion, ok] { completion(ok); });
}

// Commits on the queue, then returns to the main thread to activate. Currency is checked before
// and after, because a stop or a finish can arrive while the commit runs.
void HelperPairedTake::commitAndActivate(std::function<bool()> stillCurrent, CommitCompletion completion,
                                         Progress progress) {
    platform::requireMainThread();
    if (!stillCurrent() || pointer_.load(std::memory_order_acquire) == nullptr) {
        completion(kTakeResultCancelled);
        return;
    }
    auto self = shared_from_this();
    io_->async([self, stillCurrent = std::move(stillCurrent), completion = std::move(completion),
                progress = std::move(progress)] {
        const std::int32_t result = vl_pair_commit(self->pointer_.load(std::memory_order_acquire));
        platform::mainQueue()->async([self, result, stillCurrent, completion, progress] {
            if (result != kTakeResultOK) {
                completion(result);
                return;
            }
            VLPairWriter* writer = self->pointer_.load(std::memory_order_acquire);
            // activateIfCurrent comes last because it has an effect: it activates the writer when
            // the gate agrees. The cheaper checks must have passed by then.
            if (!stillCurrent() || self->finishing_ || !self->ingress_->activateIfCurrent(self->ticket_, writer)) {
                completion(kTakeResultCancelled);
                return;
            }
            completion(kTakeResultOK);
            self->io_->async([self, progress] { self->startDrainTimer(progress); });
        });
    });
}

void HelperPairedTake::startDrainTimer(const Progress& progress) {
    if (timer_) return;
    struct TickState {
        std::uint32_t ticks = 0;
        bool terminalReported = false;
    };
    auto tick = std::make_shared<TickState>();
    // The take owns the timer and the timer owns this handler, so a shared pointer here would form
    // a cycle and the take would never be destroyed.
    std::weak_ptr<HelperPairedTake> weak = shared_from_this();
    timer_ = std::make_unique<platform::TimerSource>(io_);
    timer_->setEventHandler([weak, tick, progress] {
        auto self = weak.lock();
        if (!self) return;
        VLPairWriter* writer = self->pointer_.load(std::memory_order_acquire);
        vl_pair_drain(writer);
        ++tick->ticks;
        if (tick->terminalReported) return;
        // Progress normally goes out at the tenth tick, about every 200 ms. A state other than
        // recording is reported on the tick that sees it, and only once, while draining goes on
        // with each later tick.
        if (tick->ticks < kProgressEveryTicks && vl_pair_state(writer) == kVLPairStateRecording) return;
        tick->ticks = 0;
        const std::uint64_t frames = vl_pair_frames(writer);
        const auto state = static_cast<std::uint32_t>(vl_pair_state(writer));
        if (state != kVLPairStateRecording) tick->terminalReported = true;
        platform::mainQueue()->async([self, progress, frames, state] {
            // Checked on the main thread, where finishing_ is written, so a report still queued
            // when finish begins is dropped.
            if (!self->finishing_) progress(frames, state);
        });
    });
    timer_->schedule(platform::DispatchClock::now(), kDrainInterval, kDrainLeeway);
    timer_->resume();
}

void HelperPairedTake::finish(bool workerStopped, FinishCompletion completion) {
    platform::requireMainThread();
    // Must precede the ownership check below: a stopped worker can no longer hold the writer, so
    // this call may go on to finish.
    if (workerStopped) {
        workerMayOwn_ = false;
        attached_ = false;
    }
    // Once a result is stored, later calls get the same values immediately and no further work is
    // queued.
    if (finishResult_) {
        const FinishResult r = *finishResult_;
        completion(r.frames, r.state, r.code, r.released);
        return;
    }
    if (finishing_) {
        finishCallbacks_.push_back(std::move(completion));
        return;
    }
    // The refusal leaves finishing_ false and stores nothing, so the caller can try again after
    // the worker has detached.
    if (workerMayOwn_) {
        completion(0, kVLPairStateStopped, kTakeResultBusy, false);
        return;
    }
    finishCallbacks_.push_back(std::move(completion));
    finishing_ = true;
    auto self = shared_from_this();
    io_->async([self] { self->finishWork(); });
}

void HelperPairedTake::finishWork() {
    // Ticks run on this same serial queue, so none is in progress here, and cancelling first keeps
    // later ones from touching the destroyed writer.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    FinishResult result{0, static_cast<std::uint32_t>(kVLPairStateStopped), kTakeResultOK, false};
    if (VLPairWriter* writer = pointer_.load(std::memory_order_acquire)) {
        // Read before the stop, so the result reports the state the writer had reached by itself.
        const auto state = static_cast<std::uint32_t>(vl_pair_state(writer));
        vl_pair_stop(writer);
        const std::int32_t finalized = vl_pair_finalize(writer);
        const std::uint64_t written = vl_pair_written_frames(writer);
        // A busy writer cannot be destroyed, so the pointer, its registration and the directory
        // descriptor all stay in place and released is false.
        if (finalized == kTakeResultBusy) {
            deliverFinish({written, state, kTakeResultBusy, false});
            return;
        }
        const std::int32_t closed = vl_pair_close_owned_directory(writer);
        if (closed != 0) {
            deliverFinish({written, state, closed, false});
            return;
        }
        // The gate may call vl_pair_stop on its registered writer from another thread, so the
        // registration has to go before the writer is destroyed.
        ingress_->clearTransport(writer);
        vl_pair_destroy(writer);
        pointer_.store(nullptr, std::memory_order_release);
        // A finalize error other than busy does not prevent the release; it travels in code, while
        // released depends only on closing the directory.
        result = {written, state, finalized, false};
    }
    bool released = true;
    if (directoryFD_ >= 0) released = ::close(directoryFD_) == 0;
    directoryFD_ = -1;
    result.released = released;
    deliverFinish(result);
}

void HelperPairedTake::deliverFinish(const FinishResult& result) {
    auto self = shared_from_this();
    platform::mainQueue()->async([self, result] {
        if (result.released) self->released_ = true;
        // Stored before the callbacks run, so a callback that calls finish again is answered from
        // the result. The swap keeps the loop independent of changes to the member list.
        self->finishResult_ = result;
        std::vector<FinishCompletion> waiting;
        waiting.swap(self->finishCallbacks_);
        for (auto& c : waiting) c(result.frames, result.state, result.code, result.released);
    });
}

VLPairWriter* HelperPairedTake::transport() const {
    platform::requireMainThread();
    VLPairWriter* writer = pointer_.load(std::memory_order_acquire);
    // Callers must ask only between a successful prepare and the end of finish; a null writer ends
    // the process.
    if (writer == nullptr) platform::stopProcess();
    return writer;
}

bool HelperPairedTake::willSubmitAttachment() {
    platform::requireMainThread();
    if (pointer_.load(std::memory_order_acquire) == nullptr || workerMayOwn_ || finishing_) return false;
    // Set before the attachment is submitted, so a finish arriving in between is refused as busy.
    workerMayOwn_ = true;
    return true;
}

bool HelperPairedTake::rejectedBeforeClaim() {
    platform::requireMainThread();
    // An attachment already observed cannot be withdrawn as a rejection; only detachment or a
    // stopped worker clears it.
    if (attached_) return false;
    workerMayOwn_ = false;
    return true;
}

bool HelperPairedTake::observedAttachment() {
    platform::requireMainThread();
    // Accepts one observation per submission: false without a prior willSubmitAttachment, and
    // false for a repeat.
    if (!workerMayOwn_ || attached_) return false;
    attached_ = true;
    return true;
}

bool HelperPairedTake::observedTwoDetachments() {
    platform::requireMainThread();
    // The return value tells whether this call ended a possible ownership, so a repeated report
    // yields false.
    const bool was = workerMayOwn_;
    if (was) {
        workerMayOwn_ = false;
        attached_ = false;
    }
    return was;
}

}  // namespace vl
