#pragma once
// One admitted paired take, from the directory hand-off to the finished file:
// receives the directory, creates the writer ("pending-paired-take.caf"), commits
// it ("current-paired-take.caf"), activates it through the admission gate, drains
// it every 20 ms and finishes it. It is also the recording lease the native
// control mailbox holds while the capture worker may own the writer.
//
//   auto take = HelperPairedTake::make(envelope, body, gate, ticket);
//   take->prepare([](bool ok) { ... });                       // main thread
//   take->commitAndActivate(stillCurrent, [](int32_t code) { ... },
//                           [](uint64_t frames, uint32_t state) { ... });
//   take->finish(false, [](uint64_t frames, uint32_t state, int32_t code, bool released) { ... });
//
// Threads: make, prepare, commitAndActivate, finish, transport and the four lease
// questions on the main thread only (the others stop the process when called
// elsewhere); every completion and progress callback runs on the main thread. File
// and native work runs on the take's serial queue "org.stenvo.helper.paired-writer",
// which blocks for up to 3 s in the hand-off. Posted blocks hold the take by
// shared ownership. binding(), request() and body() are constant and any-thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/mailbox_recording_lease.h"
#include "capture/take_fence.h"
#include "platform/dispatch.h"
#include "recording/recording_ingress.h"
#include "recording/take_messages.h"

struct VLPairWriter;

namespace vl {

inline constexpr const char* kPairedTakeQueueLabel = "org.stenvo.helper.paired-writer";
// Result codes of the take besides errno values passed through from the writer.
inline constexpr std::int32_t kTakeResultOK = 0;
inline constexpr std::int32_t kTakeResultCancelled = 89;  // ECANCELED: no longer current, or finishing
inline constexpr std::int32_t kTakeResultBusy = 16;       // EBUSY: the writer cannot be finished yet

class HelperPairedTake final : public HelperMailboxRecordingLease,
                               public std::enable_shared_from_this<HelperPairedTake> {
public:
    struct FinishResult {
        std::uint64_t frames = 0;
        std::uint32_t state = 0;
        std::int32_t code = 0;
        bool released = false;
        friend bool operator==(const FinishResult&, const FinishResult&) = default;
    };
    using PrepareCompletion = std::function<void(bool)>;
    using CommitCompletion = std::function<void(std::int32_t)>;
    using Progress = std::function<void(std::uint64_t frames, std::uint32_t state)>;
    using FinishCompletion = std::function<void(std::uint64_t frames, std::uint32_t state, std::int32_t code,
                                                bool released)>;

    // Drain timer: every 20 ms with 4 ms leeway; progress every tenth tick.
    static constexpr platform::DispatchDuration kDrainInterval = std::chrono::milliseconds(20);
    static constexpr platform::DispatchDuration kDrainLeeway = std::chrono::milliseconds(4);
    static constexpr std::uint32_t kProgressEveryTicks = 10;

    static std::shared_ptr<HelperPairedTake> make(const HelperEnvelope& message, HelperPairedPrepare body,
                                                  std::shared_ptr<HelperRecordingIngress> ingress,
                                                  std::shared_ptr<const HelperRecordingIngress::PrepareTicket> ticket);
    ~HelperPairedTake() override;
    HelperPairedTake(const HelperPairedTake&) = delete;
    HelperPairedTake& operator=(const HelperPairedTake&) = delete;

    // Hand-off (the process ends with 87 when it fails), file set-up and writer
    // creation on the take queue; completion(true/false) on the main thread.
    void prepare(PrepareCompletion completion);
    void commitAndActivate(std::function<bool()> stillCurrent, CommitCompletion completion, Progress progress);
    void finish(bool workerStopped, FinishCompletion completion);
    void finish(FinishCompletion completion) { finish(false, std::move(completion)); }

    // Recording lease.
    HelperTakeFence::Binding binding() const override { return binding_; }
    VLPairWriter* transport() const override;
    bool willSubmitAttachment() override;
    bool rejectedBeforeClaim() override;
    bool observedAttachment() override;
    bool observedTwoDetachments() override;

    std::uint64_t request() const { return request_; }
    const HelperPairedPrepare& body() const { return body_; }
    // Main thread.
    bool released() const { return released_; }
    void setReleased(bool value) { released_ = value; }
    // Any thread: the writer, or null.
    VLPairWriter* writerForTesting() const { return pointer_.load(std::memory_order_acquire); }

private:
    HelperPairedTake(const HelperEnvelope& message, HelperPairedPrepare body,
                     std::shared_ptr<HelperRecordingIngress> ingress,
                     std::shared_ptr<const HelperRecordingIngress::PrepareTicket> ticket);
    void prepareWork(const PrepareCompletion& completion);
    void startDrainTimer(const Progress& progress);
    void finishWork();
    void deliverFinish(const FinishResult& result);

    const HelperTakeFence::Binding binding_;
    const std::uint64_t request_;
    const HelperPairedPrepare body_;
    const std::shared_ptr<platform::DispatchQueue> io_;
    const std::shared_ptr<HelperRecordingIngress> ingress_;
    const std::shared_ptr<const HelperRecordingIngress::PrepareTicket> ticket_;

    // Written on the take queue, read on the main thread once the queue posted.
    std::atomic<VLPairWriter*> pointer_{nullptr};
    int directoryFD_ = -1;                           // take queue
    std::unique_ptr<platform::TimerSource> timer_;  // take queue

    // Main thread only.
    bool attached_ = false;
    bool workerMayOwn_ = false;
    bool finishing_ = false;
    std::vector<FinishCompletion> finishCallbacks_;
    std::optional<FinishResult> finishResult_;
    bool released_ = false;
};

}  // namespace vl
