#pragma once
// A private PipeWire for one test: its own D-Bus session bus, PipeWire daemon and
// WirePlumber in a temporary directory.
//
// Thread note: PrivatePipeWire is made, queried and destroyed on the test's main thread
// (it changes this process's environment, so make it before starting threads that read
// the environment).
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vltest {

class PrivatePipeWire {
public:
    // Starts the three daemons and waits until PipeWire answers and WirePlumber has
    // published the `default` metadata. A failure to start is a test failure: check
    // ok() (or use startOrFail in SetUp) and report error().
    PrivatePipeWire();
    // Ends the daemons by pid (WirePlumber, PipeWire, then the bus) and restores the
    // environment this process had.
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_.path(); }
    const std::string& runtimeDir() const { return runtime_; }

    // The environment a client needs to reach this instance, as NAME=VALUE entries
    // (also set in this process while the instance lives; spawned programs inherit it).
    std::vector<std::string> environment() const;
    // Names a client of this instance must not see (unset while the instance lives).
    static const std::vector<std::string>& clearedNames();

    // Runs a PipeWire tool against this instance ("pw-cli", {"ls", "Node"}) and returns
    // its exit status and standard output; status -1 when it could not run or took
    // longer than `timeoutMs`.
    std::pair<int, std::string> runTool(const std::string& tool, const std::vector<std::string>& args,
                                        int timeoutMs = 5000) const;
    // Sets a key of the `settings` metadata (e.g. "clock.force-rate", "44100"); empty on
    // success, else the sentence of the failure.
    std::string setSetting(const std::string& key, const std::string& value) const;

    // Kills the named daemon ("pipewire", "wireplumber") with SIGKILL and reaps it, as a
    // daemon that crashes; false when it is not running.
    bool killDaemon(const std::string& name);

    // The daemons' logs gathered so far (for failure messages).
    std::string logs() const;

private:
    struct Daemon {
        std::string name;
        pid_t pid = -1;
        std::string log;
    };
    std::string start();
    pid_t spawn(const std::string& name, const std::vector<std::string>& argv, std::string& logPath);
    void stopAll();

    TempDir dir_;
    std::string runtime_;
    std::vector<Daemon> daemons_;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    std::string error_;
};

// Starts a private instance in a test's SetUp or body; fails the test (never skips)
// when it cannot start.
#define VL_START_PRIVATE_PIPEWIRE(var)                                                   \
    var = std::make_unique<::vltest::PrivatePipeWire>();                                 \
    ASSERT_TRUE(var->ok()) << "a private PipeWire could not start: " << var->error()

}  // namespace vltest
