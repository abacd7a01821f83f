#pragma once
// Shared by the helper tests: envelopes as the app sends them, reading frames back,
// and an exit recorder that outlives the test (the endpoint's delayed exits may fire
// after it has finished).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "protocol/helper_frame.h"

namespace helpertest {

using namespace std::chrono_literals;
using vl::Bytes;
using vl::HelperEnvelope;
using vl::HelperIdentity;
using vl::HelperOperation;

constexpr auto kPatience = std::chrono::seconds(10);  // only a lost event reaches it

inline HelperIdentity identity(std::uint32_t sourceObjectID = 57, std::string uid = "BuiltInMicrophoneDevice") {
    HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("8F2B7C1E-0A4D-4E6B-9C3F-5D7A1B2C3D4E");
    id.sourceUID = std::move(uid);
    id.sourceObjectID = sourceObjectID;
    id.generation = 3;
    id.configRevision = 9;
    id.helperEpoch = *vl::platform::Uuid::parse("1C9E4A7B-3F2D-4B8E-A6C5-7E9F0D1B2A3C");
    return id;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline HelperEnvelope envelope(HelperOperation op, std::uint64_t requestID,
                               std::optional<Bytes> body = std::nullopt,
                               std::optional<std::uint64_t> driverEpoch = std::nullopt,
                               HelperIdentity id = identity()) {
    return HelperEnvelope(HelperEnvelope::currentVersion, std::move(id), driverEpoch, requestID, op, std::move(body));
}

inline Bytes frame(const HelperEnvelope& e) { return vl::HelperFrameDecoder::encode(e); }

// A frame around raw JSON text, for payloads the encoder would never write.
inline Bytes rawFrame(std::string_view json) {
    Bytes out(4);
    const auto n = static_cast<std::uint32_t>(json.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

inline bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads from a peer socket, as the app does, until an envelope is complete, the
// stream ends or `limit` passes.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    std::optional<HelperEnvelope> next(std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!pending_.empty()) {
                HelperEnvelope e = pending_.front();
                pending_.erase(pending_.begin());
                return e;
            }
            if (ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            std::uint8_t buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            bytesRead_ += static_cast<std::size_t>(n);
            auto got = decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            pending_.insert(pending_.end(), got.begin(), got.end());
        }
    }

    // Reads until the peer closes; true when the stream ended within `limit`.
    bool readToEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            if (!next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
                continue;
        }
        return ended_;
    }

    bool ended() const { return ended_; }
    std::size_t bytesRead() const { return bytesRead_; }

private:
    int fd_;
    vl::HelperFrameDecoder decoder_;
    std::vector<HelperEnvelope> pending_;
    bool ended_ = false;
    std::size_t bytesRead_ = 0;
};

// Records the exit codes asked of an endpoint; shared with the callback it hands out.
struct ExitRecorder {
    struct State {
        std::mutex lock;
        std::vector<std::int32_t> codes;
        std::vector<std::chrono::steady_clock::time_point> times;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    std::function<void(std::int32_t)> callback() const {
        return [s = state](std::int32_t code) {
            std::lock_guard<std::mutex> guard(s->lock);
            s->codes.push_back(code);
            s->times.push_back(std::chrono::steady_clock::now());
        };
    }
    std::vector<std::int32_t> codes() const {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->codes;
    }
    std::optional<std::chrono::steady_clock::time_point> firstTime() const {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->times.empty()) return std::nullopt;
        return state->times.front();
    }
    // Waits (on the real clock) until at least `count` exits were asked for.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (codes().size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return codes().size() >= count;
    }
};

// Lets go of an endpoint before its descriptor is closed. The endpoint serves the
// descriptor on its own queue for as long as anything holds it, and its queued sends
// and running handlers hold it themselves: the descriptor is free only once the last of
// them has run and the endpoint is gone. `release` drops the test's own references (the
// session before its endpoint); the main queue runs meanwhile.
template <typename Endpoint>
void releaseEndpoint(std::shared_ptr<Endpoint>& endpoint, const std::function<void()>& release = {}) {
    if (!endpoint) return;
    const std::weak_ptr<Endpoint> gone = endpoint;
    const auto queue = endpoint->queue();
    if (release) release();
    endpoint.reset();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) {
        vl::platform::runPending();
        queue->sync([] {});
    }
    vl::platform::runPending();
    if (!gone.expired()) {
        std::fprintf(stderr, "the endpoint outlived its release: something still serves its descriptor\n");
        std::abort();
    }
}

}  // namespace helpertest
