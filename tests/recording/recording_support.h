#pragma once
// Shared pieces of the paired-take recording tests: a session identity, take
// message envelopes, and running a scenario in a forked child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/json.h"
#include "protocol/helper_envelope.h"
#include "recording/take_messages.h"

namespace vltest {

inline vl::HelperIdentity sessionIdentity() {
    vl::HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("11111111-2222-3333-4444-555555555555");
    id.sourceUID = "BuiltInMicrophoneDevice";
    id.sourceObjectID = 9;
    id.generation = 3;
    id.configRevision = 4;
    id.helperEpoch = *vl::platform::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    return id;
}

inline constexpr std::uint64_t kDriverEpoch = 0x1234567890ULL;

template <class T>
vl::Bytes bodyBytes(const T& record) {
    vl::platform::JsonWriter w;
    encode(w, record);
    const std::string text = *w.finish();
    return vl::Bytes(text.begin(), text.end());
}

inline vl::Bytes textBytes(const std::string& text) { return vl::Bytes(text.begin(), text.end()); }

inline vl::HelperEnvelope takeEnvelope(vl::HelperOperation op, std::uint64_t requestID, vl::Bytes body) {
    return vl::HelperEnvelope(vl::HelperEnvelope::currentVersion, sessionIdentity(), kDriverEpoch, requestID, op,
                              std::move(body));
}

inline vl::HelperPairedPrepare samplePrepare(std::string socketPath = "/tmp/take.sock", std::uint32_t channels = 2) {
    vl::HelperPairedPrepare p;
    p.takeID = *vl::platform::Uuid::parse("0F0E0D0C-0B0A-0908-0706-050403020100");
    p.nonce.assign(32, 0);
    for (std::size_t i = 0; i < p.nonce.size(); ++i) p.nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
    p.socketPath = std::move(socketPath);
    p.device = 0x10000000000001ULL;
    p.inode = 0x20000000000002ULL;
    p.channels = channels;
    p.replacementConfirmed = false;
    return p;
}

// A failed check inside a forked child: names the line and ends the child with 1.
#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::_Exit(1);                                                         \
        }                                                                          \
    } while (0)

// Forks; the child runs `body` and ends with _exit(0) if it returns.
inline pid_t forkChild(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    return pid;
}

// The raw wait status of a child.
inline int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace vltest
