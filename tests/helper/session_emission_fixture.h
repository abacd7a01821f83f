#pragma once
// A session in-process for the fault and telemetry tests: the session object over a
// socketpair whose far end the test reads as the app, with the start already admitted
// (identity, start request and digest set as the gate and the start leave them) and
// an engine that the test sets up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_engine_process.h"
#include "platform/sha256.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_session_bodies.h"
#include "tests/helper/helper_test_support.h"

namespace sessiontest {

using namespace helpertest;
using vl::helper::HelperEndpoint;
using vl::helper::HelperEngineProcess;
using Op = vl::HelperOperation;

constexpr std::uint64_t kStartRequest = 5;

inline Bytes configurationBytes() { return bytesOf(R"({"outputID":"8F2B7C1E-0A4D-4E6B-9C3F-5D7A1B2C3D4E"})"); }

inline Bytes digestOf(const Bytes& b) {
    const auto d = vl::platform::sha256(std::span<const std::uint8_t>(b.data(), b.size()));
    return Bytes(d.begin(), d.end());
}

// The start envelope, its body carrying the configuration and its digest.
inline HelperEnvelope startEnvelope(const HelperIdentity& id) {
    vl::HelperStartBody body;
    body.configuration = configurationBytes();
    body.configurationDigest = digestOf(body.configuration);
    return envelope(Op::start, kStartRequest, vl::encodeRecord(body), std::nullopt, id);
}

template <class T>
T bodyOf(const HelperEnvelope& e) {
    return vl::decodeRecord<T>(std::span<const std::uint8_t>(e.body->data(), e.body->size()));
}

class SessionFixture {
public:
    explicit SessionFixture(HelperIdentity id = identity()) : start(startEnvelope(id)) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        endpoint = HelperEndpoint::create(fds_[0], exits.callback());
        process = HelperEngineProcess::create(endpoint);
        reader = std::make_unique<FrameReader>(fds_[1]);
        std::lock_guard<std::mutex> guard(process->conditionLock);
        process->identity = id;
        process->startRequest = kStartRequest;
        process->lastParentRequest = kStartRequest;
        process->configDigest = digestOf(configurationBytes());
    }
    ~SessionFixture() {
        helpertest::releaseEndpoint(endpoint, [this] { process.reset(); });
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // The next event the app reads, if one comes.
    std::optional<HelperEnvelope> next(std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) {
        return reader->next(limit);
    }
    // Nothing more arrives once everything queued has reached the socket.
    bool quiet() {
        flush();
        return !reader->next(std::chrono::milliseconds(50));
    }
    void flush() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const auto snap = endpoint->snapshot();
            if (snap.closed || snap.outputBytes == snap.offset || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(1ms);
        }
    }
    bool linkClosed() const { return endpoint->snapshot().closed; }
    void gate(const HelperEnvelope& e) {
        endpoint->queue()->sync([&] { process->receive(e); });
    }
    int peer() const { return fds_[1]; }
    int local() const { return fds_[0]; }

    HelperEnvelope start;
    ExitRecorder exits;
    std::shared_ptr<HelperEndpoint> endpoint;
    std::shared_ptr<HelperEngineProcess> process;
    std::unique_ptr<FrameReader> reader;

private:
    int fds_[2] = {-1, -1};
};

}  // namespace sessiontest
