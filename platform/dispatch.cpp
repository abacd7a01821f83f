#include "platform/dispatch.h"
#include "platform/dispatch_core.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace vl::platform {
namespace {

constexpr int kGlobalQueueThreads = 3;
constexpr std::size_t kThreadNameMax = 15;  // Linux limit, without the terminator
constexpr auto kRunUntilSlice = std::chrono::milliseconds(10);

// The queue whose work the calling thread runs (serial and global queues only).
thread_local const detail::QueueCore* tCurrentCore = nullptr;

void nameThread(const std::string& label) {
    std::string name = label.size() > kThreadNameMax ? label.substr(label.size() - kThreadNameMax) : label;
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

// Serves a queue on its own thread until the queue is released and drained.
void serveQueue(const std::shared_ptr<detail::QueueCore>& core, const std::string& label) {
    tCurrentCore = core.get();
    nameThread(label);
    try {
        core->io.run();
    } catch (...) {
        stopProcess();
    }
    tCurrentCore = nullptr;
}

}  // namespace

void stopProcess() noexcept { std::abort(); }

bool isMainThread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void requireMainThread() noexcept {
    if (!isMainThread()) stopProcess();
}

DispatchQueue::DispatchQueue(Kind kind, std::string label, QualityOfService qos)
    : kind_(kind),
      label_(std::move(label)),
      qos_(qos),
      core_(std::make_shared<detail::QueueCore>()) {}

DispatchQueue::~DispatchQueue() {
    // Only serial queues are ever released (main and global live for the process).
    core_->guard.reset();
}

bool DispatchQueue::isCurrent() const noexcept {
    if (kind_ == Kind::main) return isMainThread();
    return tCurrentCore == core_.get();
}

void DispatchQueue::requireCurrent() const noexcept {
    if (!isCurrent()) stopProcess();
}

void DispatchQueue::async(std::function<void()> work) { asio::post(core_->io, std::move(work)); }

void DispatchQueue::asyncAfter(DispatchDuration delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(core_->io, delay);
    // The handler keeps the timer alive until it has run.
    timer->async_wait([timer, work = std::move(work)](const std::error_code& ec) {
        if (!ec) work();
    });
}

void DispatchQueue::sync(const std::function<void()>& work) {
    if (kind_ != Kind::global && isCurrent()) stopProcess();  // would wait for itself
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    asio::post(core_->io, [&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Notify under the lock: the waiter's frame holds the condition variable.
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        done.notify_one();
    });
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return finished; });
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label, QualityOfService qos) {
    auto* raw = new DispatchQueue(DispatchQueue::Kind::serial, std::move(label), qos);
    auto core = raw->core();
    // The thread is joined when the queue goes, unless the last reference is dropped
    // on that very thread: then it is detached and ends by itself once run() has
    // drained the queue (it co-owns the queue's core).
    auto thread = std::make_shared<std::thread>(
        [core, name = raw->label()] { serveQueue(core, name); });
    return std::shared_ptr<DispatchQueue>(raw, [thread](DispatchQueue* q) {
        bool own = q->isCurrent();
        delete q;
        if (own) {
            thread->detach();
        } else {
            thread->join();
        }
    });
}

const std::shared_ptr<DispatchQueue>& mainQueue() {
    // Lives for the whole process: never destroyed, so no exit handler touches it.
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        new DispatchQueue(DispatchQueue::Kind::main, "main", QualityOfService::userInteractive));
    return *queue;
}

const std::shared_ptr<DispatchQueue>& globalQueue() {
    static const auto* queue = [] {
        auto* q = new std::shared_ptr<DispatchQueue>(
            new DispatchQueue(DispatchQueue::Kind::global, "global", QualityOfService::userInitiated));
        for (int i = 0; i < kGlobalQueueThreads; ++i) {
            std::thread([core = (*q)->core()] { serveQueue(core, "dispatch-global"); }).detach();
        }
        return q;
    }();
    return *queue;
}

void runMainLoop() {
    requireMainThread();
    auto& io = mainQueue()->core()->io;
    for (;;) {  // never runs out of work: the main queue's guard stays
        try {
            io.run();
        } catch (...) {
            stopProcess();  // as on every other queue: a block let an exception escape
        }
    }
}

std::size_t runPending() {
    requireMainThread();
    return mainQueue()->core()->io.poll();
}

std::size_t runFor(DispatchDuration duration) {
    requireMainThread();
    return mainQueue()->core()->io.run_for(duration);
}

bool runUntil(const std::function<bool()>& done, DispatchDuration limit) {
    requireMainThread();
    auto& io = mainQueue()->core()->io;
    const auto deadline = DispatchClock::now() + limit;
    for (;;) {
        if (done()) return true;
        const auto now = DispatchClock::now();
        if (now >= deadline) return false;
        io.run_one_for(std::min<DispatchDuration>(deadline - now, kRunUntilSlice));
    }
}

}  // namespace vl::platform
