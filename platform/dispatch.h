#pragma once
// Dispatch queues, timers and readiness sources on standalone Asio.
//
// - The main queue is served by the process's initial thread (the thread whose id
//   equals the process id): runMainLoop() in the executable, runPending(), runFor()
//   or runUntil() in tests. Work posted to it runs there in FIFO order.
// - A serial queue owns one thread and one io_context; its work runs in FIFO order.
// - The global queue runs work on a small pool of its own threads, so its delayed
//   work fires even while the main thread and every serial queue are blocked.
// - sync() is a FIFO post followed by a wait: it runs after everything posted to the
//   queue before it. Calling it on the queue itself would deadlock, so that stops the
//   process instead.
// - TimerSource: a repeating or one-shot timer on a queue, on the real monotonic
//   clock. Ticks missed while the queue was blocked are coalesced: the handler runs
//   once and the next deadline is the next point of the grid (start + k * interval)
//   after now. Re-scheduling or cancelling discards an expiry already queued.
// - ReadinessSource: level-triggered readability or writability of a descriptor; the
//   handler runs again as long as the condition holds when it returns.
//
// Threads: every call may be made from any thread unless noted. Handlers run on the
// source's queue. The run functions (runMainLoop, runPending, runFor, runUntil) are
// main-thread only. An exception escaping a block on a serial or global queue stops
// the process. stopProcess() and the required*() checks are always compiled and end
// the process without printing anything.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vl::platform {

using DispatchClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using DispatchTime = DispatchClock::time_point;
using DispatchDuration = std::chrono::nanoseconds;

// A deadline that never comes: a timer scheduled there is parked.
inline constexpr DispatchTime kDispatchDistantFuture = DispatchTime::max();
// Interval of a timer that fires once.
inline constexpr DispatchDuration kDispatchNoRepeat{0};

// Accepted and kept for the queue's bookkeeping; every queue thread runs on the
// ordinary scheduler.
enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

// Ends the process at once through abort(), printing nothing.
[[noreturn]] void stopProcess() noexcept;
// True on the process's initial thread.
bool isMainThread() noexcept;
// Stops the process unless called on the main thread.
void requireMainThread() noexcept;

namespace detail {
struct QueueCore;
struct TimerCore;
struct ReadinessCore;
}  // namespace detail

class DispatchQueue {
public:
    enum class Kind { main, serial, global };

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    Kind kind() const noexcept { return kind_; }
    const std::string& label() const noexcept { return label_; }
    QualityOfService qualityOfService() const noexcept { return qos_; }

    // True when the calling thread is running this queue's work (for the main queue:
    // the calling thread is the main thread).
    bool isCurrent() const noexcept;
    // Stops the process unless isCurrent().
    void requireCurrent() const noexcept;

    void async(std::function<void()> work);
    // Runs `work` on the queue `delay` from now (real monotonic clock).
    void asyncAfter(DispatchDuration delay, std::function<void()> work);
    // Runs `work` on the queue after everything posted before it and waits for it.
    // An exception thrown by `work` is rethrown here. On a serial queue or the main
    // queue from its own thread, stops the process.
    void sync(const std::function<void()>& work);

    template <class F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(std::function<void()>(std::forward<F>(f)));
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }

    // Internal: the queue's executor state.
    const std::shared_ptr<detail::QueueCore>& core() const noexcept { return core_; }

private:
    friend std::shared_ptr<DispatchQueue> makeSerialQueue(std::string, QualityOfService);
    friend const std::shared_ptr<DispatchQueue>& mainQueue();
    friend const std::shared_ptr<DispatchQueue>& globalQueue();
    DispatchQueue(Kind kind, std::string label, QualityOfService qos);

    Kind kind_;
    std::string label_;
    QualityOfService qos_;
    std::shared_ptr<detail::QueueCore> core_;
};

// A new serial queue with its own thread. The thread ends once the last reference to
// the queue is gone and its queued work has run.
std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label, QualityOfService qos);
const std::shared_ptr<DispatchQueue>& mainQueue();
// One process-wide global queue, whatever quality of service its callers name.
const std::shared_ptr<DispatchQueue>& globalQueue();

// Serves the main queue on the main thread for the rest of the process's life.
[[noreturn]] void runMainLoop();
// For tests, on the main thread: runs the main-queue work that is ready now (and
// whatever that work posts meanwhile) without blocking. Returns the count run.
std::size_t runPending();
// Serves the main queue for `duration` on the calling (main) thread.
std::size_t runFor(DispatchDuration duration);
// Serves the main queue until `done()` is true (checked after each block and at
// least every 10 ms) or `limit` has passed. Returns done().
bool runUntil(const std::function<bool()>& done, DispatchDuration limit);

// A timer source. Created inactive and unscheduled; schedule() and resume() start it.
// Destroying the handle cancels the timer.
class TimerSource {
public:
    explicit TimerSource(std::shared_ptr<DispatchQueue> queue);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    // First deadline `start` (a past start fires at once), then every `interval`
    // (kDispatchNoRepeat: once). `leeway` lets a tick run late by that much; ticks
    // run as close to their deadline as the queue allows. A start of
    // kDispatchDistantFuture parks the timer. Discards any expiry already queued.
    void schedule(DispatchTime start, DispatchDuration interval, DispatchDuration leeway);
    void resume();
    // For good; from any thread, including the timer's own handler. The handler is
    // released on the queue after any run in progress.
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::TimerCore> core_;
};

// A level-triggered readiness source on a descriptor the caller keeps open while the
// source is active. Created inactive; resume() starts it. Destroying the handle
// cancels it. Errors and hang-ups on the descriptor count as ready.
class ReadinessSource {
public:
    enum class Kind { read, write };

    // valid() is false when the descriptor cannot be watched (not open, or a kind of
    // file the kernel cannot poll).
    ReadinessSource(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue);
    ~ReadinessSource();
    ReadinessSource(const ReadinessSource&) = delete;
    ReadinessSource& operator=(const ReadinessSource&) = delete;

    bool valid() const;
    void setEventHandler(std::function<void()> handler);
    void resume();
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::ReadinessCore> core_;
};

}  // namespace vl::platform
