/*
 * Checks the two kinds of thread rule: a role that one thread at a time may hold through nested
 * scopes, and a per-thread kind mark that scopes set and restore. The death tests break each rule
 * and match the message printed as the process stops, which happens only in builds without NDEBUG.
 */
#include "platform/thread_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using vl::platform::ExclusiveRole;
using vl::platform::ScopedThreadKind;
using vl::platform::ThreadKind;

// A role may pass from thread to thread between calls, and a thread may nest calls
// of its own role.
TEST(ThreadRole, RoleMovesBetweenCallsAndNests) {
    ExclusiveRole role;
    {
        const ExclusiveRole::Scope outer(role, "outer");
        const ExclusiveRole::Scope inner(role, "inner");
    }
    // Both scopes above have ended, so another thread may take the role; the join ends its turn
    // before the first thread takes it again.
    std::thread([&] { const ExclusiveRole::Scope other(role, "other thread"); }).join();
    const ExclusiveRole::Scope again(role, "back on the first thread");
}

TEST(ThreadRole, KindMarksNestAndRestore) {
    EXPECT_EQ(vl::platform::currentThreadKind(), ThreadKind::control);
    {
        const ScopedThreadKind worker(ThreadKind::realtimeWorker);
        {
            const ScopedThreadKind callback(ThreadKind::captureCallback);
            EXPECT_EQ(vl::platform::currentThreadKind(), ThreadKind::captureCallback);
            // Passes although a worker mark lies underneath, because only the innermost mark
            // counts.
            vl::platform::requireNotRealtimeWorker("inside a callback");
        }
        EXPECT_EQ(vl::platform::currentThreadKind(), ThreadKind::realtimeWorker);
        // Marks belong to their thread: a new one starts as control even when its creator is
        // marked as a worker.
        std::thread([] { EXPECT_EQ(vl::platform::currentThreadKind(), ThreadKind::control); }).join();
    }
    EXPECT_EQ(vl::platform::currentThreadKind(), ThreadKind::control);
    vl::platform::requireControlThread("plain thread");
}

TEST(ThreadRoleDeathTest, BrokenRulesStopTheProcessInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "thread rules are checked only without NDEBUG";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first scope is still held when the other thread enters, and the message names the
    // entering scope, "second".
    EXPECT_DEATH(
        {
            ExclusiveRole role;
            const ExclusiveRole::Scope first(role, "first");
            std::thread([&] { const ExclusiveRole::Scope second(role, "second"); }).join();
        },
        "thread rule broken: second: another thread");
    EXPECT_DEATH(
        {
            const ScopedThreadKind worker(ThreadKind::realtimeWorker);
            vl::platform::requireControlThread("blocking call");
        },
        "thread rule broken: blocking call: control threads only");
#endif
}

}  // namespace
