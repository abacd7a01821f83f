#pragma once
// The app's side of one helper session: starts the helper executable as the app does
// (a stream socketpair end on descriptor 198, a pipe end on 197, the simulated audio
// system's scenario and devices in its environment), sends envelopes and reads the
// helper's events, and ends or reaps the process. Tests and the session runner use it.
//
//   AppSessionOptions o;
//   o.executable = "/path/to/stenvo-helper";
//   o.scenario = "microphone=denied";                       // see platform/sim/sim_scenario.h
//   o.inputs = "uid=mic,rate=48000,streams=2i,signal=speech";
//   std::string why;
//   auto app = AppSession::spawn(o, &why);                  // nullptr and a sentence on failure
//   app->send(HelperOperation::start, encodeRecord(startBody));
//   while (auto e = app->next(500ms)) { ... }                // events in stream order
//   app->script("vanish mic");                              // the simulation's scripting channel
//   int status = *app->wait(5s);                            // a waitpid status
//   describeHelperExit(status) -> "exit 0 (finished)"
//
// Threads: one AppSession is used from one thread at a time; it keeps no thread of
// its own. The destructor kills a helper that is still running and reaps it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/helper_envelope.h"
#include "protocol/helper_frame.h"

namespace vl::helper {

// The descriptor the helper's simulated audio system reads its scripting commands on.
inline constexpr int kScriptChannelFD = 199;

struct AppSessionOptions {
    std::string executable;        // empty: defaultHelperExecutable()
    std::string scenario;          // the simulated audio system's scenario (may be empty)
    std::string inputs;            // the simulated input devices (may be empty: none)
    bool scriptChannel = true;     // open the scripting channel on kScriptChannelFD
    bool quietOutput = false;      // the helper's standard output and error go to /dev/null
    HelperIdentity identity;       // the identity every sent envelope carries
};

// VL_STENVO_HELPER if set, else "stenvo-helper" beside the running program, else the
// build's helper directory next to it ("../helper/stenvo-helper").
std::string defaultHelperExecutable();

// The status in words: "exit N (name)" or "killed by signal S (NAME), code 128+S".
std::string describeHelperExit(int waitStatus);
// The exit code a status stands for: its exit code, or 128 + the signal.
int helperExitCode(int waitStatus);
// The name of one of the helper's exit codes ("finished", "bad invocation", ...).
std::string helperExitName(int code);

class AppSession {
public:
    static std::unique_ptr<AppSession> spawn(const AppSessionOptions& options, std::string* error = nullptr);
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    pid_t pid() const { return pid_; }
    HelperIdentity& identity() { return identity_; }

    // A fresh request id (1, 2, ...).
    std::uint64_t nextRequestID() { return nextRequest_++; }
    // Frames and writes the envelope; false when it cannot be framed or written.
    bool send(const HelperEnvelope& envelope);
    // An envelope of the session's identity with a fresh request id; returns the id,
    // 0 when it could not be sent.
    std::uint64_t send(HelperOperation op, std::optional<Bytes> body = std::nullopt,
                       std::optional<std::uint64_t> driverEpoch = std::nullopt);
    // Writes raw bytes on the control socket (for damaged frames).
    bool sendRaw(const Bytes& bytes);
    // Closes the app's end of the control socket (the helper sees its peer gone).
    void closeControl();

    // The next event, waiting at most `limit`; none when the limit passed or the
    // stream ended (ended() tells which). A stream the decoder refuses counts as ended
    // and sets streamError().
    std::optional<HelperEnvelope> next(std::chrono::milliseconds limit);
    bool ended() const { return ended_; }
    bool streamError() const { return streamError_; }
    // The descriptor to poll for events (with next(0ms) after it becomes readable).
    int controlFD() const { return control_; }

    // One scripting command and its answer line ("ok ..." or "error ..."); none when
    // the channel is closed or no answer came within `limit`.
    std::optional<std::string> script(const std::string& command,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    // The waitpid status once the helper ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool exited() const { return status_.has_value(); }
    void signal(int sig);

private:
    AppSession() = default;
    pid_t pid_ = -1;
    int control_ = -1;
    int inherited_ = -1;
    int script_ = -1;
    HelperIdentity identity_;
    std::uint64_t nextRequest_ = 1;
    HelperFrameDecoder decoder_;
    std::vector<HelperEnvelope> pending_;
    std::string scriptBuffer_;
    bool ended_ = false;
    bool streamError_ = false;
    std::optional<int> status_;
};

}  // namespace vl::helper
