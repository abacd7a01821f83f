// The control socket's latency as the session sees it: a frame written by the app
// until its handler runs on the main thread, a main-thread send until the bytes are
// at the app, and how long offerTelemetry blocks the main thread for the largest
// telemetry frame. Each reports its median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "helper/helper_endpoint.h"
#include "tests/helper/helper_test_support.h"

namespace {

using namespace helpertest;
using vl::helper::HelperEndpoint;
using Clock = std::chrono::steady_clock;
using Op = vl::HelperOperation;

constexpr std::size_t kLargestTelemetryFrame = 24'576;

struct BenchLink {
    BenchLink() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        endpoint = HelperEndpoint::create(fds[0], exits.callback());
    }
    ~BenchLink() {
        endpoint.reset();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
    ExitRecorder exits;
    std::shared_ptr<HelperEndpoint> endpoint;
};

void report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads exactly `count` bytes from the peer (blocking on poll).
void readExactly(int fd, std::size_t count, std::vector<std::uint8_t>& buffer) {
    buffer.resize(std::max<std::size_t>(buffer.size(), 65'536));
    while (count > 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        const ssize_t n = ::recv(fd, buffer.data(), std::min(count, buffer.size()), MSG_DONTWAIT);
        if (n > 0) count -= static_cast<std::size_t>(n);
    }
}

void BM_PeerFrameToMainThreadHandler(benchmark::State& state) {
    BenchLink link;
    Clock::time_point handled{};
    bool arrived = false;
    link.endpoint->setOnMessage([&](const vl::HelperEnvelope&) {
        // As the session's gate does: the handler runs on the main queue.
        vl::platform::mainQueue()->async([&] {
            handled = Clock::now();
            arrived = true;
        });
    });
    link.endpoint->start();
    const Bytes bytes = frame(envelope(Op::stop, 1));
    std::vector<double> samples;
    for (auto _ : state) {
        arrived = false;
        const auto written = Clock::now();
        writeAll(link.fds[1], bytes);
        vl::platform::runUntil([&] { return arrived; }, std::chrono::seconds(5));
        const double us = micros(handled - written);
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report(state, samples);
}
BENCHMARK(BM_PeerFrameToMainThreadHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_MainThreadSendToPeerBytes(benchmark::State& state) {
    BenchLink link;
    const auto event = envelope(Op::progress, 1, bytesOf("{\"capturedFrames\":480000,\"acceptedFrames\":480000}"));
    const std::size_t size = frame(event).size();
    std::vector<std::uint8_t> buffer;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto sent = Clock::now();
        link.endpoint->send(event);
        readExactly(link.fds[1], size, buffer);
        const double us = micros(Clock::now() - sent);
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    report(state, samples);
    state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_MainThreadSendToPeerBytes)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_OfferTelemetryBlocking(benchmark::State& state) {
    BenchLink link;
    // The largest frame the session offers: 24,576 bytes of JSON payload.
    auto event = envelope(Op::telemetry, 1, Bytes{});
    const std::size_t base = frame(event).size() - 4;
    event.body = Bytes((kLargestTelemetryFrame - base) / 4 * 3, 0x42);
    const std::size_t size = frame(event).size();
    std::vector<std::uint8_t> buffer;
    std::vector<double> samples;
    std::size_t refused = 0;
    for (auto _ : state) {
        const auto asked = Clock::now();
        const bool taken = link.endpoint->offerTelemetry(event);
        const double us = micros(Clock::now() - asked);
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
        if (!taken) {
            ++refused;
            continue;
        }
        readExactly(link.fds[1], size, buffer);  // the app keeps up
        link.endpoint->snapshot();              // and the endpoint has seen it written
    }
    report(state, samples);
    state.counters["frame_bytes"] = static_cast<double>(size);
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_OfferTelemetryBlocking)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

namespace {

// The framing part of offerTelemetry, which runs on the calling thread.
void BM_FrameLargestTelemetry(benchmark::State& state) {
    auto event = helpertest::envelope(vl::HelperOperation::telemetry, 1, vl::Bytes{});
    const std::size_t base = helpertest::frame(event).size() - 4;
    event.body = vl::Bytes((kLargestTelemetryFrame - base) / 4 * 3, 0x42);
    for (auto _ : state) {
        auto bytes = vl::HelperFrameDecoder::encode(event);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_FrameLargestTelemetry)->Unit(benchmark::kMicrosecond);

}  // namespace
