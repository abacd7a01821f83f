#pragma once
// The control client's objects have one owner that calls them from one thread at a
// time. In debug builds each call enters an OwnerCheck::Scope, which stops the
// process when a second thread is already inside the same object. Release builds
// keep nothing of it.
//
// Threads: any; that is what it checks.
#include <atomic>
#include <cassert>

namespace vl::control_detail {

class OwnerCheck {
public:
    class Scope {
    public:
#ifndef NDEBUG
        explicit Scope(const OwnerCheck& check) : check_(check) {
            const bool wasInside = check_.inside_.exchange(true, std::memory_order_acquire);
            assert(!wasInside && "two callers inside one control object at once");
            (void)wasInside;
        }
        ~Scope() { check_.inside_.store(false, std::memory_order_release); }
#else
        explicit Scope(const OwnerCheck&) {}
#endif
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

#ifndef NDEBUG
    private:
        const OwnerCheck& check_;
#endif
    };

private:
#ifndef NDEBUG
    mutable std::atomic<bool> inside_{false};
#endif
};

}  // namespace vl::control_detail
