#include "helper/helper_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "helper/helper_endpoint.h"
#include "helper/helper_engine_process.h"
#include "platform/dispatch.h"

namespace vl::helper {

std::optional<std::int32_t> parseSigned32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude in 64 bits; leading zeros are allowed.
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLimit) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

int helperMain(int argc, const char* const* argv) {
    // 1-2. Exactly the option and the parent's id.
    const std::vector<std::string> args(argv, argv + argc);
    const bool acceptedMode = args.size() == 3 && args[1] == kHelperOption;
    if (!acceptedMode) ::_exit(kExitBadInvocation);
    // 3. A helper whose parent died was re-parented and fails here.
    const auto parent = parseSigned32(args[2]);
    if (!parent || *parent != static_cast<std::int32_t>(::getppid())) ::_exit(kExitBadInvocation);
    // 4. Both inherited descriptors are open.
    if (::fcntl(kInheritedFD, F_GETFD) < 0) ::_exit(kExitBadInvocation);
    if (::fcntl(kControlSocketFD, F_GETFD) < 0) ::_exit(kExitBadInvocation);
    // 5. The control socket.
    std::shared_ptr<HelperEndpoint> endpoint;
    try {
        endpoint = HelperEndpoint::create(kControlSocketFD, HelperEndpoint::immediateExit);
    } catch (const HelperEndpoint::Error&) {
        ::_exit(kExitSocketSetUp);
    }
    // 6. The session, with its callbacks installed before the first byte is read.
    const std::shared_ptr<HelperEngineProcess> process = HelperEngineProcess::create(endpoint);
    // Tests place a stop at a take step (HelperEngineProcess::takeHold).
    if (const char* hold = std::getenv("VL_HELPER_TAKE_HOLD"); hold != nullptr) {
        using Hold = HelperEngineProcess::TakeHold;
        if (std::strcmp(hold, "attach") == 0) process->takeHold = Hold::attach;
        if (std::strcmp(hold, "takeStopCheck") == 0) process->takeHold = Hold::takeStopCheck;
        if (std::strcmp(hold, "takeStopDetach") == 0) process->takeHold = Hold::takeStopDetach;
        if (const char* mark = std::getenv("VL_HELPER_TAKE_HOLD_MARK"); mark != nullptr) process->takeHoldMark = mark;
    }
    // 7-8.
    endpoint->start();
    platform::runMainLoop();
}

}  // namespace vl::helper
