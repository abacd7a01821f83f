// Readiness sources. Asio's reactor watches descriptors edge-triggered, which would
// lose readiness that a handler leaves in place, so sources use a small poller of
// their own: one epoll instance and thread for the process, each source registered
// level-triggered and one-shot. An event posts the handler to the source's queue;
// after the handler returns the registration is re-armed, and a condition that still
// holds fires again at once. Each source watches its own duplicate of the
// descriptor, because epoll takes a descriptor only once.
#include "platform/dispatch.h"
#include "platform/dispatch_core.h"

#include <asio/post.hpp>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>


namespace vl::platform {
namespace detail {

struct ReadinessCore;

namespace {

constexpr int kPollerBatch = 64;

class Poller {
public:
    static Poller& instance() {
        static Poller* poller = new Poller();  // lives for the whole process
        return *poller;
    }

    int epollFD() const { return epoll_; }

    std::uint64_t enrol(const std::shared_ptr<ReadinessCore>& core) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::uint64_t id = ++lastID_;
        sources_.emplace(id, core);
        return id;
    }

    void withdraw(std::uint64_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        sources_.erase(id);
    }

private:
    Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) stopProcess();
        std::thread([this] { serve(); }).detach();
    }

    void serve();

    int epoll_;
    std::mutex lock_;
    std::uint64_t lastID_ = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<ReadinessCore>> sources_;
};

}  // namespace

struct ReadinessCore : std::enable_shared_from_this<ReadinessCore> {
    ReadinessCore(int fd, ReadinessSource::Kind k, std::shared_ptr<DispatchQueue> q)
        : queue(std::move(q)), kind(k) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        // Probe once: regular files and closed descriptors cannot be watched.
        epoll_event probe{};
        probe.events = events();
        if (::epoll_ctl(Poller::instance().epollFD(), EPOLL_CTL_ADD, copy, &probe) != 0) {
            ::close(copy);
            return;
        }
        ::epoll_ctl(Poller::instance().epollFD(), EPOLL_CTL_DEL, copy, nullptr);
        watched = copy;
        usable = true;
    }

    ~ReadinessCore() {
        if (watched >= 0) ::close(watched);
    }

    std::uint32_t events() const {
        return EPOLLONESHOT | (kind == ReadinessSource::Kind::read ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT);
    }

    // Under `lock`.
    bool rearm(int op) {
        epoll_event ev{};
        ev.events = events();
        ev.data.u64 = id;
        return ::epoll_ctl(Poller::instance().epollFD(), op, watched, &ev) == 0;
    }

    // On the queue.
    void deliver() {
        std::shared_ptr<std::function<void()>> run;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (cancelled) return;
            run = handler;
        }
        if (run && *run) (*run)();
        std::lock_guard<std::mutex> guard(lock);
        if (!cancelled) rearm(EPOLL_CTL_MOD);
    }

    std::shared_ptr<DispatchQueue> queue;
    ReadinessSource::Kind kind;
    mutable std::mutex lock;
    int watched = -1;  // our duplicate of the descriptor
    bool usable = false;
    std::uint64_t id = 0;
    std::shared_ptr<std::function<void()>> handler;
    bool resumed = false;
    bool cancelled = false;
};

void Poller::serve() {
    epoll_event events[kPollerBatch];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, kPollerBatch, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            stopProcess();
        }
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<ReadinessCore> core;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto it = sources_.find(events[i].data.u64);
                if (it != sources_.end()) core = it->second.lock();
            }
            if (core) asio::post(core->queue->core()->io, [core] { core->deliver(); });
        }
    }
}

}  // namespace detail

ReadinessSource::ReadinessSource(int fd, Kind kind, std::shared_ptr<DispatchQueue> queue)
    : core_(std::make_shared<detail::ReadinessCore>(fd, kind, std::move(queue))) {}

ReadinessSource::~ReadinessSource() { cancel(); }

bool ReadinessSource::valid() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->usable;
}

void ReadinessSource::setEventHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard<std::mutex> guard(core_->lock);
    if (core_->cancelled) return;
    core_->handler = std::move(shared);
}

void ReadinessSource::resume() {
    std::lock_guard<std::mutex> guard(core_->lock);
    if (core_->cancelled || core_->resumed || core_->watched < 0) return;
    core_->resumed = true;
    core_->id = detail::Poller::instance().enrol(core_);
    core_->rearm(EPOLL_CTL_ADD);
}

void ReadinessSource::cancel() {
    {
        std::lock_guard<std::mutex> guard(core_->lock);
        if (core_->cancelled) return;
        core_->cancelled = true;
        if (core_->resumed) {
            ::epoll_ctl(detail::Poller::instance().epollFD(), EPOLL_CTL_DEL, core_->watched, nullptr);
            detail::Poller::instance().withdraw(core_->id);
        }
        if (core_->watched >= 0) ::close(core_->watched);
        core_->watched = -1;
    }
    // Release the handler on the queue, after any run in progress.
    asio::post(core_->queue->core()->io, [core = core_] {
        std::shared_ptr<std::function<void()>> released;
        std::lock_guard<std::mutex> guard(core->lock);
        released.swap(core->handler);
    });
}

bool ReadinessSource::isCancelled() const {
    std::lock_guard<std::mutex> guard(core_->lock);
    return core_->cancelled;
}

}  // namespace vl::platform
