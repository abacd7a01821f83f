// Arbitrary bytes from the app's end of the control socket, through the helper's
// endpoint (the strict timed frame decoder) into the session gate, in process. Every
// envelope the gate sees is admitted, refused or meets a poisoned session; once
// poisoned the session stays so, and the input ends (the app closing its end) with
// the session poisoned and the link closed, within a bounded time. The admitted
// handlers are posted to the main queue and dropped unrun: the gate is the target.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "helper/helper_endpoint.h"
#include "helper/helper_engine_process.h"
#include "platform/dispatch.h"

using vl::helper::HelperEndpoint;
using vl::helper::HelperEngineProcess;
using vl::helper::HelperSessionState;

namespace {

constexpr std::size_t kMaximumInput = 1 << 16;

void require(bool condition) {
    if (!condition) std::abort();
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the endpoint closed the link first
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        auto endpoint = HelperEndpoint::create(fds[0], [](std::int32_t) {});
        auto process = HelperEngineProcess::create(endpoint);
        std::weak_ptr<HelperEngineProcess> weak = process;
        endpoint->setOnMessage([weak](const vl::HelperEnvelope& e) {
            auto session = weak.lock();
            if (!session) return;
            const bool wasPoisoned = session->state() == HelperSessionState::poisoned;
            session->receive(e);
            require(!wasPoisoned || session->state() == HelperSessionState::poisoned);
        });
        endpoint->start();
        sendAll(fds[1], data, size);
        ::shutdown(fds[1], SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!endpoint->snapshot().closed) {
            require(std::chrono::steady_clock::now() < deadline);  // a hang
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        require(process->state() == HelperSessionState::poisoned);
        process.reset();
        endpoint.reset();
    }
    // The posted handlers and the loss's clean-up find the session gone.
    vl::platform::runPending();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
