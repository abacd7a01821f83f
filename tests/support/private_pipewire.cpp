/*
 * Runs a D-Bus session bus, PipeWire and WirePlumber as child processes inside a temporary
 * directory and points this process's environment at them. The constructor does the whole start:
 * directories, environment, bus, PipeWire, then WirePlumber once PipeWire answers, and it returns
 * when the default metadata is visible. A non-empty error_ marks a failed start, with the daemons
 * already stopped. daemons_ keeps the start order, which stopAll walks backwards, and a pid of -1
 * in it means the child is already reaped. Tools run as short-lived children that inherit the same
 * environment.
 */
#include "tests/support/private_pipewire.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vltest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(3);

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// The closing null is the end mark execvp needs.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Ends a child by pid: SIGTERM, then SIGKILL when it has not exited after the grace time.
void endChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// In a freshly forked child: its own process group, ended with its parent.
void becomeDaemonChild(pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
}

}  // namespace

const std::vector<std::string>& PrivatePipeWire::clearedNames() {
    static const std::vector<std::string> names{"PIPEWIRE_REMOTE", "PULSE_SERVER", "DISPLAY",
                                                "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_NAME"};
    return names;
}

PrivatePipeWire::PrivatePipeWire() {
    error_ = start();
    if (!error_.empty()) {
        // Read before the daemons are stopped, so the text shows the failed start without their
        // shutdown messages.
        const std::string log = logs();
        stopAll();
        if (!log.empty()) error_ += "\n" + log;
    }
}

PrivatePipeWire::~PrivatePipeWire() {
    stopAll();
    // An empty optional means the variable was not set at all, which differs from set to an empty
    // string, so it is unset again.
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// Needs runtime_, which start() sets before its first call here.
std::vector<std::string> PrivatePipeWire::environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "XDG_STATE_HOME=" + dir() + "/state",
            "XDG_CONFIG_HOME=" + dir() + "/config", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir() + "/bus"};
}

std::string PrivatePipeWire::start() {
    runtime_ = dir() + "/runtime";
    for (const char* sub : {"/runtime", "/state", "/config", "/logs"}) {
        if (::mkdir((dir() + sub).c_str(), 0700) != 0) return std::string("cannot make ") + dir() + sub;
    }
    // The mode given to mkdir is reduced by the umask; chmod sets exactly 0700.
    if (::chmod(runtime_.c_str(), 0700) != 0) return "cannot make the runtime directory private";

    // This process's environment reaches the instance from now on; the old values come
    // back when the instance ends.
    auto save = [this](const std::string& name) {
        // Copied into a string at once, because the setenv or unsetenv that follows may invalidate
        // the pointer from getenv.
        const char* old = std::getenv(name.c_str());
        savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    };
    for (const auto& entry : environment()) {
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        save(name);
        ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
    for (const auto& name : clearedNames()) {
        save(name);
        ::unsetenv(name.c_str());
    }

    // One deadline covers the whole start: time spent waiting for the bus is missing from the wait
    // for PipeWire and WirePlumber.
    const auto deadline = Clock::now() + kReadyTimeout;
    std::string log;
    const std::string bus = dir() + "/bus";
    if (spawn("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
              log) < 0)
        return "cannot start dbus-daemon";
    // PipeWire is started only once the bus socket exists, as it inherits that bus address.
    while (!exists(bus)) {
        if (Clock::now() > deadline) return "the private D-Bus session bus did not appear within 30 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (spawn("pipewire", {"pipewire"}, log) < 0) return "cannot start pipewire";

    // spawn() succeeds as soon as the fork does, so a program that cannot be executed shows up
    // here as exit status 127. A death by signal is given as 128 plus its number, for example 137
    // for SIGKILL. The reaped pid becomes -1 so that stopAll does not signal a process that has
    // since reused it.
    auto exited = [this]() -> std::string {
        for (auto& d : daemons_) {
            int status = 0;
            if (::waitpid(d.pid, &status, WNOHANG) == d.pid) {
                d.pid = -1;
                return d.name + " exited with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
        return {};
    };
    const std::string socket = runtime_ + "/pipewire-0";
    bool answering = false;
    for (;;) {
        if (auto gone = exited(); !gone.empty()) return gone + " while starting";
        // answering never goes back to false, so WirePlumber is spawned at most once. The socket
        // file can exist before PipeWire serves it, hence the real query with pw-cli.
        if (!answering && exists(socket)) {
            answering = runTool("pw-cli", {"info", "0"}, 2000).first == 0;
            // WirePlumber gives up (status 69) on a PipeWire that does not answer yet.
            if (answering && spawn("wireplumber", {"wireplumber"}, log) < 0) return "cannot start wireplumber";
        }
        if (answering) {
            const auto [status, out] = runTool("pw-cli", {"ls", "Metadata"}, 2000);
            if (status == 0 && out.find("metadata.name = \"default\"") != std::string::npos) return {};
        }
        // Checked after the probes, so a success found in the last round still counts even if the
        // deadline passed meanwhile.
        if (Clock::now() > deadline)
            return answering ? "WirePlumber did not publish the default metadata within 30 s"
                             : "PipeWire did not answer on " + socket + " within 30 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t PrivatePipeWire::spawn(const std::string& name, const std::vector<std::string>& argvIn, std::string& logPath) {
    logPath = dir() + "/logs/" + name + ".log";
    std::vector<std::string> args = argvIn;
    // Built before the fork, so the child has nothing to allocate between fork and exec.
    std::vector<char*> argv = argvOf(args);
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Both descriptors close on exec; the copies dup2 makes as 0, 1 and 2 do not carry that flag
    // and stay open in the daemon.
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        if (logFd >= 0) ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeDaemonChild(parent);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    if (pid < 0) return -1;
    daemons_.push_back({name, pid, logPath});
    return pid;
}

void PrivatePipeWire::stopAll() {
    // Last started, first stopped, so clients end before the servers they use. endChild ignores
    // the -1 left behind, which lets the destructor call this again after a failed start.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        endChild(it->pid);
        it->pid = -1;
    }
}

// Returns only after the child is reaped. The entry stays in daemons_ with pid -1, so logs() still
// includes its output while stopAll passes over it.
bool PrivatePipeWire::killDaemon(const std::string& name) {
    for (auto& d : daemons_) {
        if (d.name != name || d.pid <= 0) continue;
        ::kill(d.pid, SIGKILL);
        int status = 0;
        while (::waitpid(d.pid, &status, 0) < 0 && errno == EINTR) {
        }
        d.pid = -1;
        return true;
    }
    return false;
}

std::string PrivatePipeWire::logs() const {
    std::string all;
    for (const auto& d : daemons_) {
        const std::string text = readFile(d.log);
        if (!text.empty()) all += "--- " + d.name + " ---\n" + text;
    }
    return all;
}

std::pair<int, std::string> PrivatePipeWire::runTool(const std::string& tool, const std::vector<std::string>& rest,
                                                     int timeoutMs) const {
    std::vector<std::string> args{tool};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv = argvOf(args);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(out[1], 1);
        ::dup2(nullFd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) {
        ::close(out[0]);
        return {-1, {}};
    }
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    // Reads until end of file, which can come only because the parent closed its own write end
    // above. The time left is computed anew each round, so a tool that keeps printing cannot
    // stretch the limit: with 2000 ms allowed and 1700 ms gone, poll waits at most 300 ms.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A poll that timed out goes round once more, where the remaining time is zero or less and
        // sets timedOut.
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool that was stopped at the limit or died by a signal has no exit status to give; the
    // output read so far is still returned.
    if (timedOut || !WIFEXITED(status)) return {-1, text};
    return {WEXITSTATUS(status), text};
}

std::string PrivatePipeWire::setSetting(const std::string& key, const std::string& value) const {
    const auto [status, out] = runTool("pw-metadata", {"-n", "settings", "0", key, value});
    if (status != 0) return "pw-metadata -n settings 0 " + key + " " + value + " failed (" + std::to_string(status) + ")";
    return {};
}

}  // namespace vltest
