// The control-socket endpoint in-process, over a socketpair. Where pending bytes
// must stay pending, the test fills the endpoint's send buffer first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "helper/helper_endpoint.h"
#include "platform/host_clock.h"
#include "tests/helper/helper_test_support.h"

namespace {

using namespace helpertest;
using vl::helper::HelperEndpoint;
using Op = vl::HelperOperation;

constexpr std::size_t kLimit = HelperEndpoint::kMaximumPendingBytes;  // 65,540

class Link {
public:
    Link() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        endpoint = HelperEndpoint::create(fds_[0], exits.callback());
    }
    ~Link() {
        releaseEndpoint(endpoint);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int peer() const { return fds_[1]; }
    int local() const { return fds_[0]; }

    // Fills the endpoint's side until the kernel takes no more; returns the bytes
    // the peer must read before the endpoint's own bytes arrive.
    std::size_t fillSendBuffer() {
        std::vector<std::uint8_t> junk(4096, 0xEE);
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::send(fds_[0], junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }

    ExitRecorder exits;
    std::shared_ptr<HelperEndpoint> endpoint;

private:
    int fds_[2] = {-1, -1};
};

// An envelope whose frame is exactly `frameBytes` long (the source UID pads it).
vl::HelperEnvelope sized(Op op, std::size_t frameBytes, std::uint64_t requestID = 1) {
    const std::size_t base = frame(envelope(op, requestID, Bytes{})).size();
    // Body bytes become 4/3 as many base64 characters.
    std::size_t bodyBytes = frameBytes > base + 600 ? (frameBytes - base - 600) / 4 * 3 : 0;
    auto e = envelope(op, requestID, Bytes(bodyBytes, 0x41));
    const std::size_t now = frame(e).size();
    if (now >= frameBytes) std::abort();
    e.identity.sourceUID += std::string(frameBytes - now, 'u');
    if (frame(e).size() != frameBytes || !e.isValid()) std::abort();
    return e;
}

TEST(ProcessEndpoint, SetUpRefusesWhatIsNotAStreamSocket) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_THROW(HelperEndpoint::create(p[0]), HelperEndpoint::Error);
    ::close(p[0]);
    ::close(p[1]);
    int d[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, d), 0);
    EXPECT_THROW(HelperEndpoint::create(d[0]), HelperEndpoint::Error);
    ::close(d[0]);
    ::close(d[1]);
    EXPECT_THROW(HelperEndpoint::create(-1), HelperEndpoint::Error);
    // A stream socket becomes non-blocking and close-on-exec.
    Link link;
    EXPECT_NE(::fcntl(link.local(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(link.local(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ProcessEndpoint, ControlBoundLeavesOutTheUnsentTelemetry) {
    Link link;
    link.fillSendBuffer();
    // 30,000 unsent telemetry bytes, then 40,000 control bytes, then 20,000 more:
    // control alone is 60,000, within the bound, though all pending is 90,000.
    ASSERT_TRUE(link.endpoint->offerTelemetry(sized(Op::telemetry, 30'000)));
    link.endpoint->send(sized(Op::progress, 40'000, 2));
    link.endpoint->send(sized(Op::progress, 20'000, 3));
    auto snap = link.endpoint->snapshot();
    EXPECT_FALSE(snap.closed);
    EXPECT_EQ(snap.outputBytes - snap.offset, 90'000u);
    ASSERT_TRUE(snap.telemetryRange.has_value());
    EXPECT_EQ(snap.telemetryRange->second - snap.telemetryRange->first, 30'000u);
    EXPECT_TRUE(snap.writerArmed);
    // A telemetry frame is refused while the first is pending, even a small one.
    EXPECT_FALSE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));
    // Control past the bound closes the link instead of waiting.
    link.endpoint->send(sized(Op::progress, kLimit - 60'000 + 1, 4));
    snap = link.endpoint->snapshot();
    EXPECT_TRUE(snap.closed);
    EXPECT_FALSE(snap.writerArmed);
    // After the close: send drops, offer refuses.
    link.endpoint->send(sized(Op::progress, 400, 5));
    EXPECT_FALSE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));
    EXPECT_EQ(link.endpoint->snapshot().outputBytes, snap.outputBytes);
}

TEST(ProcessEndpoint, ControlExactlyAtTheBoundIsQueued) {
    Link link;
    link.fillSendBuffer();
    link.endpoint->send(sized(Op::progress, kLimit - 400, 1));
    link.endpoint->send(sized(Op::progress, 400, 2));
    EXPECT_FALSE(link.endpoint->snapshot().closed);
    // Telemetry counts everything pending, so now it does not fit.
    EXPECT_FALSE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));
    EXPECT_FALSE(link.endpoint->snapshot().closed);  // a refused frame is no failure
}

TEST(ProcessEndpoint, SecondTelemetryRefusedWhileTheFirstIsPartlyWritten) {
    Link link;
    // A small send buffer, so that the kernel takes only part of a large frame.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(link.local(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::size_t junk = link.fillSendBuffer();
    ASSERT_TRUE(link.endpoint->offerTelemetry(sized(Op::telemetry, 60'000)));
    EXPECT_EQ(link.endpoint->snapshot().offset, 0u);
    EXPECT_FALSE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));  // wholly unwritten
    // Make room: the endpoint writes part of the frame.
    std::vector<std::uint8_t> sink(junk);
    ASSERT_EQ(::recv(link.peer(), sink.data(), sink.size(), MSG_WAITALL), static_cast<ssize_t>(junk));
    HelperEndpoint::Snapshot snap;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        std::this_thread::sleep_for(1ms);
        snap = link.endpoint->snapshot();
    } while (snap.offset == 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_GT(snap.offset, 0u);
    ASSERT_TRUE(snap.telemetryRange.has_value()) << "the kernel took the whole frame";
    EXPECT_FALSE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));  // partly written
    // Once the peer reads it, the frame completes and a new one is taken.
    FrameReader reader(link.peer());
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->operation, Op::telemetry);
    snap = link.endpoint->snapshot();
    EXPECT_FALSE(snap.telemetryRange.has_value());
    EXPECT_EQ(snap.outputBytes, 0u);  // emptied at once when everything is written
    EXPECT_TRUE(link.endpoint->offerTelemetry(sized(Op::telemetry, 400)));
    EXPECT_TRUE(reader.next().has_value());
}

TEST(ProcessEndpoint, FrameSplitOverReadsIsDeliveredOnce) {
    Link link;
    std::atomic<int> delivered{0};
    std::atomic<bool> onQueue{true};
    vl::HelperEnvelope got;
    link.endpoint->setOnMessage([&](const vl::HelperEnvelope& e) {
        if (!link.endpoint->queue()->isCurrent()) onQueue = false;
        got = e;
        ++delivered;
    });
    link.endpoint->start();
    const auto sent = envelope(Op::stop, 9);
    const Bytes bytes = frame(sent);
    // Three pieces, each read on its own before the next is written.
    const std::size_t cuts[] = {3, 60, bytes.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        ASSERT_TRUE(writeAll(link.peer(), Bytes(bytes.begin() + from, bytes.begin() + cut)));
        from = cut;
        int available = 1;
        for (int i = 0; i < 1000 && available > 0; ++i) {
            std::this_thread::sleep_for(1ms);
            ::ioctl(link.local(), FIONREAD, &available);
        }
        if (cut != bytes.size()) {
            EXPECT_EQ(delivered.load(), 0);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    link.endpoint->snapshot();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_TRUE(onQueue.load());
    link.endpoint->queue()->sync([&] { EXPECT_EQ(got, sent); });
}

TEST(ProcessEndpoint, PartialFrameOlderThanTwoSecondsClosesTheLinkOnATick) {
    vl::platform::TestHostClock clock;
    Link link;
    std::atomic<int> losses{0};
    link.endpoint->setOnLoss([&] { ++losses; });
    link.endpoint->start();
    const Bytes bytes = frame(envelope(Op::stop, 1));
    ASSERT_TRUE(writeAll(link.peer(), Bytes(bytes.begin(), bytes.begin() + 10)));
    int available = 1;
    for (int i = 0; i < 1000 && available > 0; ++i) {
        std::this_thread::sleep_for(1ms);
        ::ioctl(link.local(), FIONREAD, &available);
    }
    link.endpoint->snapshot();
    clock.advance(1'999'000'000);
    std::this_thread::sleep_for(120ms);  // two ticks: still within the allowance
    EXPECT_FALSE(link.endpoint->snapshot().closed);
    clock.advance(1'000'000);
    // No further input: the 50 ms check alone closes the link.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!link.endpoint->snapshot().closed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(link.endpoint->snapshot().closed);
    EXPECT_EQ(losses.load(), 1);
    EXPECT_TRUE(link.exits.codes().empty());  // 77 comes two seconds after the close
}

TEST(ProcessEndpoint, StopWatchdogArmedTwiceExitsOnceTwoSecondsAfterTheFirst) {
    Link link;
    const auto armed = std::chrono::steady_clock::now();
    link.endpoint->armStopWatchdog();
    std::this_thread::sleep_for(100ms);
    link.endpoint->armStopWatchdog();
    ASSERT_TRUE(link.exits.waitFor(1));
    EXPECT_GE(*link.exits.firstTime() - armed, HelperEndpoint::kExitDelay);
    std::this_thread::sleep_for(300ms);  // past where a second arming would fire
    EXPECT_EQ(link.exits.codes(), std::vector<std::int32_t>{vl::helper::kExitStopWatchdog});
}

TEST(ProcessEndpoint, DisarmedWatchdogDoesNotExit) {
    Link link;
    link.endpoint->armStopWatchdog();
    link.endpoint->disarmStopWatchdog();
    std::this_thread::sleep_for(HelperEndpoint::kExitDelay + 300ms);
    EXPECT_TRUE(link.exits.codes().empty());
}

TEST(ProcessEndpoint, PeerCloseCallsOnLossOnceAndExits77TwoSecondsLater) {
    Link link;
    std::atomic<int> losses{0};
    link.endpoint->setOnLoss([&] { ++losses; });
    link.endpoint->start();
    const auto closed = std::chrono::steady_clock::now();
    ::shutdown(link.peer(), SHUT_WR);
    ASSERT_TRUE(link.exits.waitFor(1));
    EXPECT_GE(*link.exits.firstTime() - closed, HelperEndpoint::kExitDelay);
    EXPECT_EQ(link.exits.codes(), std::vector<std::int32_t>{vl::helper::kExitLinkLost});
    EXPECT_EQ(losses.load(), 1);
    link.endpoint->poison();  // closing again changes nothing
    link.endpoint->snapshot();
    EXPECT_EQ(losses.load(), 1);
}

TEST(ProcessEndpoint, OfferTelemetryOnTheEndpointQueueStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Link link;
            link.endpoint->queue()->sync([&] { link.endpoint->offerTelemetry(sized(Op::telemetry, 400)); });
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
}

}  // namespace
