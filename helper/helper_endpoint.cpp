/*
 * Moves framed envelopes between one stream socket and its owner's callbacks. create() prepares
 * the descriptor, start() arms a reader and a deadline timer on a serial queue, and send() or
 * offerTelemetry() appends frames to one output buffer there, arming a writer that lives only
 * until the buffer is empty. A read, write, framing or deadline failure leads to abort(), which
 * drops the sources, schedules the process exit and then reports the loss. The stop watchdog stays
 * off that queue and is guarded by its own mutex.
 */
#include "helper/helper_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_clock.h"
#include "protocol/helper_frame.h"

namespace vl::helper {

namespace {
constexpr char kQueueLabel[] = "org.velmora.helper.child-control";
}  // namespace

void HelperEndpoint::immediateExit(std::int32_t code) { ::_exit(code); }

std::shared_ptr<HelperEndpoint> HelperEndpoint::create(int fd, ExitProcess exitProcess) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0) throw Error(Failure::invalidDescriptor);
    // The old flags are read first and OR-ed back in, so switching to non-blocking keeps whatever
    // else was set. Without it, one recv or send could stall the whole queue, deadline timer
    // included.
    if (::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) throw Error(Failure::invalidDescriptor);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw Error(Failure::invalidDescriptor);
    // There is no per-socket SIGPIPE switch here: every send passes MSG_NOSIGNAL, which
    // only a socket honours, and frames survive only on a byte stream.
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != sizeof type ||
        type != SOCK_STREAM)
        throw Error(Failure::invalidDescriptor);
    // The constructor is private, so make_shared could not reach it. The object must be owned by a
    // shared_ptr because start(), send() and the source handlers rely on shared_from_this() or
    // weak_from_this().
    return std::shared_ptr<HelperEndpoint>(new HelperEndpoint(fd, std::move(exitProcess)));
}

HelperEndpoint::HelperEndpoint(int fd, ExitProcess exitProcess)
    : queue_(platform::makeSerialQueue(kQueueLabel, platform::QualityOfService::userInitiated)),
      fd_(fd),
      exitProcess_(std::move(exitProcess)) {}

HelperEndpoint::~HelperEndpoint() = default;

// Allows idle to open, and idle or open to closed. Any other step stops the process, so a closed
// link can never reopen; callers test state_ first.
void HelperEndpoint::transition(LinkState to) {
    const bool allowed = (state_ == LinkState::idle && to == LinkState::open) ||
                         (state_ != LinkState::closed && to == LinkState::closed);
    if (!allowed) platform::stopProcess();
    state_ = to;
}

void HelperEndpoint::start() {
    queue_->async([self = shared_from_this()] {
        // A second start() ends here, and so does one that runs after an abort() has already
        // closed the link.
        if (self->state_ != LinkState::idle) return;
        self->transition(LinkState::open);
        // The endpoint owns its sources, so a strong capture in their handlers would form a cycle
        // and keep it alive.
        std::weak_ptr<HelperEndpoint> weak = self;
        self->reader_ = std::make_unique<platform::ReadinessSource>(self->fd_, platform::ReadinessSource::Kind::read,
                                                                    self->queue_);
        self->reader_->setEventHandler([weak] {
            if (auto endpoint = weak.lock()) endpoint->readOnce();
        });
        self->reader_->resume();
        // Arriving bytes alone cannot expose a peer that goes silent in the middle of a frame, so
        // the deadline is also checked every 50 ms.
        self->timer_ = std::make_unique<platform::TimerSource>(self->queue_);
        self->timer_->setEventHandler([weak] {
            auto endpoint = weak.lock();
            if (endpoint && endpoint->state_ == LinkState::open && endpoint->deadlinePassed()) endpoint->abort();
        });
        self->timer_->schedule(platform::DispatchClock::now(), kPartialFrameCheckInterval, platform::DispatchDuration{0});
        self->timer_->resume();
    });
}

bool HelperEndpoint::deadlinePassed() {
    try {
        decoder_.checkDeadline(platform::hostTicksNow());
        return false;
    } catch (const HelperFrameException&) {
        return true;
    }
}

void HelperEndpoint::readOnce() {
    if (state_ != LinkState::open) return;
    // Checked before recv, so late bytes cannot complete a frame whose time has already run out.
    if (deadlinePassed()) {
        abort();
        return;
    }
    std::vector<std::uint8_t> buffer(kReadChunkBytes);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n == 0) {
        abort();  // the app closed its end
        return;
    }
    if (n < 0) {
        // These three errors mean only that nothing was read this time; the link stays open and
        // the next readiness event tries again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) abort();
        return;
    }
    std::vector<HelperEnvelope> envelopes;
    try {
        envelopes = decoder_.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                  platform::hostTicksNow());
    } catch (const HelperFrameException&) {
        abort();  // nothing of this read is delivered
        return;
    }
    // The clock has moved on since feed(), so it is read once more; if the deadline has passed,
    // the envelopes just decoded are dropped too.
    if (deadlinePassed()) {
        abort();
        return;
    }
    // Every envelope of the read goes out, even after one of them poisons the
    // session: its gate drops the rest.
    if (state_ != LinkState::open || !onMessage_) return;
    for (const HelperEnvelope& envelope : envelopes) onMessage_(envelope);
}

std::size_t HelperEndpoint::unsentTelemetryBytes() const {
    if (!telemetryRange_) return 0;
    // Counts only the part of the telemetry frame not yet written. With the range 100 to 300 and
    // offset_ 150, the result is 150; with offset_ 40 it is the full 200.
    const std::size_t from = std::max(offset_, telemetryRange_->first);
    return telemetryRange_->second > from ? telemetryRange_->second - from : 0;
}

void HelperEndpoint::send(HelperEnvelope envelope) {
    queue_->async([self = shared_from_this(), envelope = std::move(envelope)] {
        // Telemetry is left out of the control budget, so a waiting telemetry frame cannot make a
        // control event fail. With 500 bytes pending, 200 of them telemetry, only 300 count
        // against the limit. Sending before start() works as well, since just the closed state is
        // refused.
        const std::size_t pendingControl = self->pendingBytes() - self->unsentTelemetryBytes();
        if (self->state_ == LinkState::closed) return;  // dropped
        Bytes frame;
        try {
            frame = HelperFrameDecoder::encode(envelope);
        } catch (const HelperFrameException&) {
            self->abort();
            return;
        }
        if (pendingControl + frame.size() > kMaximumPendingBytes) {
            self->abort();  // a control event is never dropped for lack of room
            return;
        }
        self->compactOutput();
        self->output_.insert(self->output_.end(), frame.begin(), frame.end());
        self->armWrite();
    });
}

// Returns false when the envelope is not telemetry, cannot be framed, finds another telemetry
// frame unsent, does not fit or meets a closed link. None of these harms the link, unlike a failed
// send(). Framing runs on the caller's thread, and the by-reference captures hold because the
// caller waits for the result.
bool HelperEndpoint::offerTelemetry(const HelperEnvelope& envelope) {
    if (envelope.operation != HelperOperation::telemetry) return false;
    Bytes frame;
    try {
        frame = HelperFrameDecoder::encode(envelope);
    } catch (const HelperFrameException&) {
        return false;
    }
    return queue_->syncResult([&] {
        if (state_ == LinkState::closed || telemetryRange_) return false;
        // Here all pending bytes count, control included, so telemetry uses only the room that
        // control events leave.
        if (pendingBytes() + frame.size() > kMaximumPendingBytes) return false;
        compactOutput();
        const std::size_t from = output_.size();
        output_.insert(output_.end(), frame.begin(), frame.end());
        telemetryRange_ = std::make_pair(from, output_.size());
        armWrite();
        return true;
    });
}

void HelperEndpoint::compactOutput() {
    if (offset_ < 1) return;
    if (telemetryRange_) {
        // Both ends move down with the erased prefix. An offset of 40 turns 100 to 300 into 60 to
        // 260; an offset of 150, inside the frame, gives 0 to 150. The upper end cannot underflow,
        // because writeOnce() clears the range once offset_ reaches it.
        const std::size_t lower = telemetryRange_->first > offset_ ? telemetryRange_->first - offset_ : 0;
        telemetryRange_ = std::make_pair(lower, telemetryRange_->second - offset_);
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
}

void HelperEndpoint::armWrite() {
    if (writer_ || state_ == LinkState::closed) return;
    std::weak_ptr<HelperEndpoint> weak = weak_from_this();
    writer_ = std::make_unique<platform::ReadinessSource>(fd_, platform::ReadinessSource::Kind::write, queue_);
    writer_->setEventHandler([weak] {
        if (auto endpoint = weak.lock()) endpoint->writeOnce();
    });
    writer_->resume();
}

void HelperEndpoint::writeOnce() {
    if (state_ == LinkState::closed) return;
    if (pendingBytes() > 0) {
        const ssize_t n = ::send(fd_, output_.data() + offset_, pendingBytes(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) abort();
            return;
        }
        offset_ += static_cast<std::size_t>(n);
        // The telemetry slot frees as soon as its last byte is written, even while control bytes
        // behind it still wait.
        if (telemetryRange_ && offset_ >= telemetryRange_->second) telemetryRange_.reset();
        if (pendingBytes() > 0) return;
        output_.clear();
        offset_ = 0;
    }
    // An idle socket is nearly always writable, so a writer left armed over an empty buffer would
    // keep firing. The next append arms a new one.
    writer_->cancel();
    writer_.reset();
}

void HelperEndpoint::abort() {
    if (state_ == LinkState::closed) return;
    // The state closes before anything else, so a repeated abort() returns early and the exit is
    // scheduled only once.
    transition(LinkState::closed);
    // Released here even when one of them is running this very call: a source's
    // handler stays alive until it returns.
    if (reader_) reader_->cancel();
    if (writer_) writer_->cancel();
    if (timer_) timer_->cancel();
    reader_.reset();
    writer_.reset();
    timer_.reset();
    // Holds only the exit callback, so it fires whatever happens to the endpoint.
    platform::globalQueue()->asyncAfter(kExitDelay, [exit = exitProcess_] { exit(kExitLinkLost); });
    if (onLoss_) onLoss_();
}

void HelperEndpoint::armStopWatchdog() {
    {
        std::lock_guard<std::mutex> guard(watchdogLock_);
        // While armed, further calls change nothing, so repeated stops do not push the exit back.
        if (stopWatchdogArmed_) return;
        stopWatchdogArmed_ = true;
    }
    std::weak_ptr<HelperEndpoint> weak = weak_from_this();
    platform::globalQueue()->asyncAfter(kExitDelay, [weak] {
        auto endpoint = weak.lock();
        if (!endpoint) return;
        // The lock is held across the check and the exit call, so a disarm either comes first and
        // prevents the exit or waits until the callback returns.
        std::lock_guard<std::mutex> guard(endpoint->watchdogLock_);
        if (endpoint->stopWatchdogArmed_) endpoint->exitProcess_(kExitStopWatchdog);
    });
}

void HelperEndpoint::disarmStopWatchdog() {
    std::lock_guard<std::mutex> guard(watchdogLock_);
    stopWatchdogArmed_ = false;
}

void HelperEndpoint::poison() {
    std::weak_ptr<HelperEndpoint> weak = weak_from_this();
    // Posting makes this callable from any thread, and from inside onMessage_ it lets readOnce()
    // finish its delivery loop before the link closes.
    queue_->async([weak] {
        if (auto endpoint = weak.lock()) endpoint->abort();
    });
}

HelperEndpoint::Snapshot HelperEndpoint::snapshot() {
    return queue_->syncResult([&] {
        return Snapshot{state_ == LinkState::closed, output_.size(), offset_, telemetryRange_, writer_ != nullptr};
    });
}

}  // namespace vl::helper
