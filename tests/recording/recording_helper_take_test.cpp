// The synchronous take controller around the native pair writer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native/pair_writer.h"
#include "recording/helper_take.h"
#include "tests/native/caf_take_support.h"
#include "tests/recording/paired_take_support.h"

namespace {

using vl::HelperTake;
using Kind = HelperTake::Failure::Kind;
using namespace vltest;

// Any non-nil id will do here; parse returns an optional, so a bad literal would be dereferenced
// empty.
const vl::platform::Uuid kTake = *vl::platform::Uuid::parse("0F0E0D0C-0B0A-0908-0706-050403020100");

// Runs f and turns the Failure it throws into its kind. The code pointer is written on that path
// alone, so a caller's variable otherwise keeps its old value. If nothing is thrown, the recorded
// test failure is what counts: the returned invalidRequest could otherwise match the caller's
// expectation. Exceptions of other types pass through and fail the test.
template <class F>
Kind failureOf(F&& f, std::int32_t* code = nullptr) {
    try {
        f();
    } catch (const HelperTake::Failure& e) {
        if (code) *code = e.code;
        return e.kind;
    }
    ADD_FAILURE() << "no failure thrown";
    return Kind::invalidRequest;
}

#ifdef VL_HAVE_SNDFILE
// A producer thread plays the worker; the file reads back bit-identical.
TEST(HelperTake, RecordsAndReadsBack) {
    // 8 is the widest take accepted; RefusedRequests shows 9 being turned away.
    for (std::uint32_t channels : {1u, 2u, 8u}) {
        SCOPED_TRACE(channels);
        TakeDir dir;
        const std::size_t fds = openDescriptorCount();
        VLPairWriter* attached = nullptr;
        int detaches = 0;
        constexpr std::uint64_t kFrames = 24000;
        {
            // The callback receives the writer during construction and null when the take
            // detaches. The extra reference taken here stands for the worker's and keeps the
            // pointer valid after the take itself is gone.
            HelperTake take(kTake, dir.fd(), channels, false, [&](VLPairWriter* w) {
                if (w) {
                    vl_pair_retain(w);
                    attached = w;
                } else {
                    ++detaches;
                }
            });
            ASSERT_NE(attached, nullptr);
            take.commit();
            take.activate();
            EXPECT_EQ(take.nativeState(), static_cast<std::uint32_t>(kVLPairStateRecording));
            std::atomic<bool> done{false};
            // The producer pushes while this thread drains. Frames pushed after the final drain
            // but before done is seen are still waiting when the loop ends, so the frame count
            // checked below also shows that stopping and finalizing lose none of them.
            std::thread producer([&] {
                pushPaced(attached, kFrames, channels);
                done = true;
            });
            while (!done) take.drain();
            producer.join();
            EXPECT_FALSE(take.finalize().has_value());  // not stopped yet
            take.stop();
            // A second stop has no effect: the detach callback has still run exactly once.
            take.stop();
            EXPECT_EQ(detaches, 1);
            auto fin = take.finalize();
            ASSERT_TRUE(fin.has_value());
            EXPECT_TRUE(fin->detachSucceeded);
            EXPECT_EQ(fin->finalizeCode, 0);
            EXPECT_EQ(fin->frames, kFrames);
            // False because the test still holds the reference it took in the attach callback.
            EXPECT_FALSE(fin->allReferencesReleased);
            EXPECT_EQ(take.state(), HelperTake::State::finished);
            // The result is handed out once; a finished take gives an empty optional.
            EXPECT_FALSE(take.finalize().has_value());
        }
        vl_pair_release(attached);  // the worker's reference goes last
        // Compared only after the last release, since until then the writer is still alive and may
        // hold its file open.
        EXPECT_EQ(openDescriptorCount(), fds);
        EXPECT_EQ(readCurrentTake(dir, channels, true), static_cast<long long>(kFrames));
    }
}
#endif

TEST(HelperTake, RefusedRequests) {
    TakeDir dir;
    const std::size_t fds = openDescriptorCount();
    // A nil id and channel counts just outside 1 to 8 are refused by the constructor.
    EXPECT_EQ(failureOf([&] { HelperTake(vl::platform::Uuid::nil(), dir.fd(), 2, false, nullptr); }),
              Kind::invalidRequest);
    EXPECT_EQ(failureOf([&] { HelperTake(kTake, dir.fd(), 0, false, nullptr); }), Kind::invalidRequest);
    EXPECT_EQ(failureOf([&] { HelperTake(kTake, dir.fd(), 9, false, nullptr); }), Kind::invalidRequest);
    std::int32_t code = 0;
    // The failure carries the system error for a bad descriptor, EBADF.
    EXPECT_EQ(failureOf([&] { HelperTake(kTake, -1, 2, false, nullptr); }, &code), Kind::unsafeDirectory);
    EXPECT_EQ(code, EBADF);
    // A directory that others can read is refused although its descriptor is good. The mode goes
    // back to 0700 afterwards so that the takes below can be built.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(failureOf([&] { HelperTake(kTake, dir.fd(), 2, false, nullptr); }, &code), Kind::unsafeDirectory);
    EXPECT_EQ(code, 1);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // None of the refusals above may leak a descriptor or leave a pending file behind.
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_NE(::access(dir.pending().c_str(), F_OK), 0);

    // A throwing attach: the half-made take is released at once.
    VLPairWriter* seen = nullptr;
    // The callback has already seen the writer when it throws, hence a failure kind of its own.
    // Afterwards seen is only compared with null, because the writer it pointed to has been
    // released.
    EXPECT_EQ(failureOf([&] {
                  HelperTake(kTake, dir.fd(), 2, false, [&](VLPairWriter* w) {
                      seen = w;
                      throw std::runtime_error("attach failed");
                  });
              }),
              Kind::attachUncertain);
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_NE(::access(dir.pending().c_str(), F_OK), 0);

    // The order is commit, then activate. The refused activate leaves the take usable, so the
    // commit after it succeeds, and a second commit is refused.
    HelperTake take(kTake, dir.fd(), 2, false, nullptr);
    EXPECT_EQ(failureOf([&] { take.activate(); }), Kind::invalidRequest);
    take.commit();
    EXPECT_EQ(failureOf([&] { take.commit(); }), Kind::invalidRequest);
}

TEST(HelperTake, ExistingCurrentNeedsConfirmation) {
    TakeDir dir;
    // Puts a finished take of 300 frames in place, for the new take to collide with.
    ASSERT_EQ(writeTake(dir.fd(), 2, 300), 0);
    const auto before = readBytes(dir.current());
    {
        // Construction succeeds without confirmation; the collision is only reported at commit.
        HelperTake take(kTake, dir.fd(), 2, false, nullptr);
        EXPECT_EQ(failureOf([&] { take.commit(); }), Kind::invalidRequest);
        EXPECT_EQ(::access(dir.pending().c_str(), F_OK), 0);  // the pending file stays
        EXPECT_EQ(take.state(), HelperTake::State::prepared);
    }
    EXPECT_EQ(readBytes(dir.current()), before);
    // The first take has left its scope, so the same id and pending name are free again. With
    // confirmation given, commit alone replaces the current file, before anything is recorded.
    HelperTake take(kTake, dir.fd(), 2, true, nullptr);
    take.commit();
    EXPECT_NE(readBytes(dir.current()), before);
}

TEST(HelperTake, DetachFailureIsRecorded) {
    TakeDir dir;
    bool throwOnDetach = true;  // the worker could not be told
    // Attach succeeds and only the null call throws, so the failure arises inside stop.
    HelperTake take(kTake, dir.fd(), 1, false, [&](VLPairWriter* w) {
        if (!w && throwOnDetach) throw std::runtime_error("detach failed");
    });
    take.commit();
    take.activate();
    // The exception does not escape from stop. The native writer is stopped all the same, and the
    // failed detach is kept for finalize to report.
    take.stop();
    EXPECT_FALSE(take.detachSucceeded());
    EXPECT_EQ(take.nativeState(), static_cast<std::uint32_t>(kVLPairStateStopped));
    auto fin = take.finalize();
    ASSERT_TRUE(fin.has_value());
    EXPECT_FALSE(fin->detachSucceeded);
    // Nothing was pushed, so an empty take still finalizes, with zero frames.
    EXPECT_EQ(fin->frames, 0u);
}

}  // namespace
