#pragma once
// The helper's end of the control socket (descriptor 198 in the helper process).
// Incoming bytes become whole envelopes through the strict timed frame decoder and
// go to onMessage; outgoing events are framed into one output buffer and written
// with back-pressure, with at most one telemetry frame pending. Any failure closes
// the link for good; the process then ends with 77 two seconds later. The endpoint
// also owns the stop watchdog (76, two seconds after the first stop).
//
// Threads: every socket operation, the decoder, the output buffer and the link state
// live on the endpoint's serial queue "org.velmora.helper.child-control"; onMessage
// and onLoss are called there. send() and poison() may be called from any thread
// (they post, keeping one thread's order); offerTelemetry() blocks its caller until
// the queue ran it, so it must never be called on that queue (the process stops).
// armStopWatchdog()/disarmStopWatchdog() from any thread. The callbacks are set
// before start() and not changed afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "protocol/helper_envelope.h"
#include "protocol/strict_decoders.h"

namespace vl::helper {

// Process exit codes owned by the endpoint.
inline constexpr std::int32_t kExitStopWatchdog = 76;
inline constexpr std::int32_t kExitLinkLost = 77;

class HelperEndpoint final : public std::enable_shared_from_this<HelperEndpoint> {
public:
    enum class Failure { invalidDescriptor, protocolFailure, closed };
    class Error : public std::runtime_error {
    public:
        explicit Error(Failure f) : std::runtime_error("The control socket could not be set up."), failure(f) {}
        Failure failure;
    };

    using ExitProcess = std::function<void(std::int32_t)>;

    static constexpr std::size_t kReadChunkBytes = 8192;
    // Pending control bytes may not exceed what the peer's decoder buffers.
    static constexpr std::size_t kMaximumPendingBytes = HelperFrameLimits::maximumBuffered;
    static constexpr platform::DispatchDuration kPartialFrameCheckInterval = std::chrono::milliseconds(50);
    static constexpr platform::DispatchDuration kExitDelay = std::chrono::seconds(2);

    // The immediate process exit (_exit): no exit handlers, nothing flushed.
    static void immediateExit(std::int32_t code);

    // Sets the socket up: non-blocking, close-on-exec, and it must be a stream socket
    // (a pipe, file or message socket would cut frames). Throws Error(invalidDescriptor).
    static std::shared_ptr<HelperEndpoint> create(int fd, ExitProcess exitProcess = immediateExit);

    HelperEndpoint(const HelperEndpoint&) = delete;
    HelperEndpoint& operator=(const HelperEndpoint&) = delete;
    ~HelperEndpoint();

    void setOnMessage(std::function<void(const HelperEnvelope&)> callback) { onMessage_ = std::move(callback); }
    void setOnLoss(std::function<void()> callback) { onLoss_ = std::move(callback); }

    void start();
    void send(HelperEnvelope envelope);
    bool offerTelemetry(const HelperEnvelope& envelope);
    void armStopWatchdog();
    void disarmStopWatchdog();
    void poison();
    // Ends the process through the endpoint's exit callback (the session's 0 and 78).
    void exitProcess(std::int32_t code) const { exitProcess_(code); }

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
    int fd() const { return fd_; }

    // For tests, on any thread: a snapshot taken on the queue.
    struct Snapshot {
        bool closed = false;
        std::size_t outputBytes = 0;
        std::size_t offset = 0;
        std::optional<std::pair<std::size_t, std::size_t>> telemetryRange;
        bool writerArmed = false;
    };
    Snapshot snapshot();

private:
    // The link, as the queue sees it: idle until start(), open while reading, closed
    // for good after abort().
    enum class LinkState { idle, open, closed };

    HelperEndpoint(int fd, ExitProcess exitProcess);
    void transition(LinkState to);

    // On the queue.
    void readOnce();
    void abort();
    void compactOutput();
    void armWrite();
    void writeOnce();
    bool deadlinePassed();
    std::size_t pendingBytes() const { return output_.size() - offset_; }
    std::size_t unsentTelemetryBytes() const;

    std::shared_ptr<platform::DispatchQueue> queue_;
    int fd_;
    ExitProcess exitProcess_;
    std::unique_ptr<platform::ReadinessSource> reader_;
    std::unique_ptr<platform::ReadinessSource> writer_;
    std::unique_ptr<platform::TimerSource> timer_;
    StrictTimedFrameDecoder decoder_;
    std::vector<std::uint8_t> output_;
    std::size_t offset_ = 0;
    LinkState state_ = LinkState::idle;
    std::optional<std::pair<std::size_t, std::size_t>> telemetryRange_;
    std::mutex watchdogLock_;
    bool stopWatchdogArmed_ = false;
    std::function<void(const HelperEnvelope&)> onMessage_;
    std::function<void()> onLoss_;
};

}  // namespace vl::helper
