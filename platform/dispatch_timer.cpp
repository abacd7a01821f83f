// Timer sources. The settings live under a lock so any thread may schedule or cancel;
// the Asio timer itself is touched only through the timer's strand on its queue.
// Every schedule() starts a new generation and every arming a new arm number: an
// expiry queued for an older generation or arming never runs the handler.
#include "platform/dispatch.h"
#include "platform/dispatch_core.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <mutex>


namespace vl::platform {
namespace detail {

struct TimerCore : std::enable_shared_from_this<TimerCore> {
    explicit TimerCore(std::shared_ptr<DispatchQueue> q)
        : queue(std::move(q)), strand(asio::make_strand(queue->core()->io)), timer(strand) {}

    // Declared first so that it outlives the Asio objects below.
    std::shared_ptr<DispatchQueue> queue;
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;  // strand only
    std::uint64_t armNumber = 0;  // strand only

    mutable std::mutex lock;
    std::shared_ptr<std::function<void()>> handler;
    DispatchTime start = kDispatchDistantFuture;
    DispatchDuration interval = kDispatchNoRepeat;
    DispatchDuration leeway{0};
    DispatchTime next = kDispatchDistantFuture;
    std::uint64_t generation = 0;
    bool resumed = false;
    bool cancelled = false;

    void postApply(std::uint64_t gen) {
        asio::post(strand, [self = shared_from_this(), gen] { self->apply(gen); });
    }

    // On the strand: arms the Asio timer for the current deadline of `gen`.
    void apply(std::uint64_t gen) {
        DispatchTime deadline;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (cancelled || !resumed || gen != generation) return;
            deadline = next;
        }
        arm(deadline, gen);
    }

    void arm(DispatchTime deadline, std::uint64_t gen) {
        const std::uint64_t number = ++armNumber;
        if (deadline == kDispatchDistantFuture) {
            timer.cancel();  // parked: nothing pending
            return;
        }
        timer.expires_at(deadline);
        timer.async_wait(asio::bind_executor(
            strand, [self = shared_from_this(), gen, number](const std::error_code& ec) {
                if (!ec) self->fire(gen, number);
            }));
    }

    // On the strand, when an arming expires. One run per expiry, however many grid
    // points passed while the queue was busy.
    void fire(std::uint64_t gen, std::uint64_t number) {
        if (number != armNumber) return;
        std::shared_ptr<std::function<void()>> run;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (cancelled || !resumed || gen != generation) return;
            const DispatchTime now = DispatchClock::now();
            if (interval <= kDispatchNoRepeat) {
                next = kDispatchDistantFuture;
            } else if (now < start) {
                next = start;
            } else {
                const auto passed = (now - start) / interval;
                next = start + (passed + 1) * interval;
            }
            run = handler;
        }
        if (run && *run) (*run)();
        DispatchTime deadline;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Cancelled or re-scheduled by the handler: that call has done its part.
            if (cancelled || gen != generation) return;
            deadline = next;
        }
        arm(deadline, gen);
    }
};

}  // namespace detail

TimerSource::TimerSource(std::shared_ptr<DispatchQueue> queue)
    : core_(std::make_shared<detail::TimerCore>(std::move(queue))) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::setEventHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard<std::mutex> guard(core_->lock);
    if (core_->cancelled) return;
    core_->handler = std::move(shared);
}

void TimerSource::schedule(DispatchTime start, DispatchDuration interval, DispatchDuration leeway) {
    std::uint64_t gen;
    bool resumed;
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        if (core_->cancelled) return;
        gen = ++core_->generation;
        core_->start = start;
        core_->interval = interval < kDispatchNoRepeat ? kDispatchNoRepeat : interval;
        core_->leeway = leeway;
        core_->next = start;
        resumed = core_->resumed;
    }
    if (resumed) core_->postApply(gen);
}

void TimerSource::resume() {
    std::uint64_t gen;
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        if (core_->cancelled || core_->resumed) return;
        core_->resumed = true;
        gen = core_->generation;
    }
    core_->postApply(gen);
}

void TimerSource::cancel() {
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        if (core_->cancelled) return;
        core_->cancelled = true;
    }
    // After any run in progress: drop the pending wait and release the handler there.
    asio::post(core_->strand, [core = core_] {
        ++core->armNumber;
        core->timer.cancel();
        std::shared_ptr<std::function<void()>> released;
        std::lock_guard<std::mutex> guard(core->lock);
        released.swap(core->handler);
    });
}

bool TimerSource::isCancelled() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->cancelled;
}

}  // namespace vl::platform
