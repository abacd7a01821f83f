/*
 * Starts a helper process with fork and exec, exchanges framed envelopes with it over a socket
 * pair and collects its exit status. spawn prepares arguments, environment and descriptors in the
 * parent, gives the child its ends under fixed descriptor numbers and keeps the opposite ends.
 * Outgoing envelopes are encoded whole and written by sendRaw; next feeds received bytes to the
 * decoder and queues the results, so one read can serve several calls. wait stores the status that
 * signal and the destructor consult, which keeps them from signalling a process already reaped.
 */
#include "app/app_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "helper/helper_entry.h"
#include "protocol/wire_json.h"

extern char** environ;

namespace vl::helper {

namespace {

using Clock = std::chrono::steady_clock;

// The environment settings the simulated audio system reads (see platform/sim/).
constexpr const char* kScenarioVariable = "VL_SIM_SCENARIO";
constexpr const char* kInputsVariable = "VL_SIM_INPUTS";
constexpr std::size_t kReadChunk = 8192;
// The pause between two checks in wait, so an exit is noticed about this much late at worst, plus
// scheduling delay.
constexpr auto kReapPoll = std::chrono::milliseconds(2);

// Resetting the descriptor to -1 lets closeControl and the destructor both run without closing a
// number that has since been reused.
void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The milliseconds left for poll. A deadline that has passed gives 0, because poll takes a
// negative timeout as waiting without end. The cast drops fractions, so 0.9 ms left also gives 0.
int remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// "/opt/app/runner" gives "/opt/app"; a bare "runner" gives "." for the working directory.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string defaultHelperExecutable() {
    // A variable that is set but empty counts as unset. A set one is returned unchecked; spawn
    // tests whether it can be executed.
    if (const char* env = std::getenv("VL_STENVO_HELPER"); env != nullptr && *env != 0) return env;
    char self[PATH_MAX];
    // readlink does not terminate the text, so the length it returns is used to build the string.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "stenvo-helper";
    const std::string dir = directoryOf(std::string(self, static_cast<std::size_t>(n)));
    for (const std::string& candidate : {dir + "/stenvo-helper", dir + "/../helper/stenvo-helper"})
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // With no executable candidate the first path is still returned, so that spawn fails with a
    // message naming a concrete place.
    return dir + "/stenvo-helper";
}

std::string helperExitName(int code) {
    switch (code) {
        case 0: return "finished";
        case 64: return "bad invocation";
        case 65: return "control socket set-up failed";
        case 76: return "stop watchdog";
        case 77: return "control link closed";
        case 78: return "event numbers exhausted";
        case 87: return "take directory hand-off failed";
        default: break;
    }
    // Codes 129 to 192 stand for signals 1 to 64, as helperExitCode builds them: 137 - 128 = 9
    // gives "killed by SIGKILL". A signal without an abbreviation gives a null name and reads "?".
    if (code > 128 && code < 128 + 65) {
        const char* name = ::sigabbrev_np(code - 128);
        return std::string("killed by SIG") + (name != nullptr ? name : "?");
    }
    return "unexpected exit";
}

// A status that is neither an exit nor a death by signal gives -1, which helperExitName calls
// "unexpected exit".
int helperExitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Looks at the status itself and not only at the code, because an ordinary exit with 137 and a
// death by signal 9 share the code 137.
std::string describeHelperExit(int waitStatus) {
    const int code = helperExitCode(waitStatus);
    if (WIFSIGNALED(waitStatus)) {
        const char* name = ::sigabbrev_np(WTERMSIG(waitStatus));
        return "killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (SIG" + (name ? name : "?") +
               "), code " + std::to_string(code);
    }
    return "exit " + std::to_string(code) + " (" + helperExitName(code) + ")";
}

// Returns once fork has succeeded, without waiting for exec. If exec fails, the child exits with
// 127, and the caller learns of it through wait or the end of the control stream.
std::unique_ptr<AppSession> AppSession::spawn(const AppSessionOptions& options, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<AppSession> {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    const std::string exe = options.executable.empty() ? defaultHelperExecutable() : options.executable;
    if (::access(exe.c_str(), X_OK) != 0) return fail("The helper program was not found at " + exe + ".");

    // Everything the child needs is prepared before fork: it only calls dup2, close and exec.
    std::vector<std::string> envText;
    // Inherited copies of the two simulation variables are dropped, so the options alone decide
    // them. The scenario is then always set, even when empty, while the inputs variable is absent
    // when there are none.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind(std::string(kScenarioVariable) + "=", 0) == 0 ||
            entry.rfind(std::string(kInputsVariable) + "=", 0) == 0)
            continue;
        envText.push_back(entry);
    }
    std::string scenario = options.scenario;
    // The channel is announced as one more scenario entry: "microphone=denied" becomes
    // "microphone=denied;script=199".
    if (options.scriptChannel)
        scenario += std::string(scenario.empty() ? "" : ";") + "script=" + std::to_string(kScriptChannelFD);
    envText.push_back(std::string(kScenarioVariable) + "=" + scenario);
    if (!options.inputs.empty()) envText.push_back(std::string(kInputsVariable) + "=" + options.inputs);
    // The pointers refer into the strings of envText, so they are taken only after its last
    // push_back; growing the vector later could move the text.
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Read before fork, since getpid in the child would give the child's own number.
    const std::string parent = std::to_string(::getpid());
    std::string exeArg = exe, modeArg = "--stenvo-helper", pidArg = parent;
    char* argv[] = {exeArg.data(), modeArg.data(), pidArg.data(), nullptr};

    int control[2] = {-1, -1}, inherited[2] = {-1, -1}, script[2] = {-1, -1};
    // Close-on-exec keeps the app's ends out of the helper. If the helper held a copy of
    // control[0], it would not see the stream end when the app closes its end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return fail("socketpair failed");
    if (::pipe2(inherited, O_CLOEXEC) != 0 ||
        (options.scriptChannel && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, script) != 0)) {
        // A descriptor that was never opened is still -1 and is skipped.
        for (int fd : {control[0], control[1], inherited[0], inherited[1]})
            if (fd >= 0) ::close(fd);
        return fail("pipe or socketpair failed");
    }
    const int devNull = options.quietOutput ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A process group of its own: a Ctrl-C at the terminal reaches the app, which
        // decides how the helper ends, and not the helper directly.
        ::setpgid(0, 0);
        // dup2 clears close-on-exec on the copies; the originals close at exec.
        ::dup2(control[1], kControlSocketFD);
        ::dup2(inherited[0], kInheritedFD);
        if (script[1] >= 0) ::dup2(script[1], kScriptChannelFD);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(control[1]);
    ::close(inherited[0]);
    // The parent gives up the child's ends; with a copy left open here, reading its own end would
    // not report end of stream after the helper exits.
    if (script[1] >= 0) ::close(script[1]);
    if (devNull >= 0) ::close(devNull);
    // Checked after the shared closes above, so only the parent's own ends remain to be released.
    if (pid < 0) {
        ::close(control[0]);
        ::close(inherited[1]);
        if (script[0] >= 0) ::close(script[0]);
        return fail("fork failed");
    }
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<AppSession> s(new AppSession);
    s->pid_ = pid;
    s->control_ = control[0];
    // This write end is only held, never written: the helper's read end reaches end of file when
    // the session is destroyed or the app itself dies.
    s->inherited_ = inherited[1];
    s->script_ = script[0];
    s->identity_ = options.identity;
    return s;
}

AppSession::~AppSession() {
    // A stored status means the process has been reaped and its number may belong to another one,
    // so it is neither killed nor waited for. Otherwise SIGKILL, which cannot be caught, lets the
    // blocking waitpid finish.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    closeFD(control_);
    closeFD(inherited_);
    closeFD(script_);
}

// Loops because send may take only part of the bytes. On false, some of them may already be on the
// stream. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
// end the app.
bool AppSession::sendRaw(const Bytes& bytes) {
    if (control_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(control_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // No room at the moment: waits up to 100 ms and tries again whatever poll says, since a
        // lasting failure shows in send itself.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{control_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Encoding finishes before anything is written, so an envelope that cannot be framed leaves the
// stream untouched.
bool AppSession::send(const HelperEnvelope& envelope) {
    Bytes frame;
    try {
        frame = HelperFrameDecoder::encode(envelope);
    } catch (const HelperFrameException&) {
        return false;
    }
    return sendRaw(frame);
}

// Ids start at 1, which leaves 0 free to mean failure. A failed send still uses up its id.
std::uint64_t AppSession::send(HelperOperation op, std::optional<Bytes> body, std::optional<std::uint64_t> driverEpoch) {
    const std::uint64_t id = nextRequestID();
    const HelperEnvelope e(HelperEnvelope::currentVersion, identity_, driverEpoch, id, op, std::move(body));
    return send(e) ? id : 0;
}

// Afterwards sendRaw fails at once, and next hands out only what is already queued. ended() does
// not change.
void AppSession::closeControl() { closeFD(control_); }

std::optional<HelperEnvelope> AppSession::next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The queue comes before the ended_ test, so events decoded before the stream closed are
        // still delivered. A limit of 0 still polls once.
        if (!pending_.empty()) {
            HelperEnvelope e = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return e;
        }
        if (ended_ || control_ < 0) return std::nullopt;
        pollfd p{control_, POLLIN, 0};
        const int r = ::poll(&p, 1, remaining(deadline));
        if (r < 0 && errno == EINTR) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        if (r <= 0) return std::nullopt;
        std::uint8_t buffer[kReadChunk];
        // MSG_DONTWAIT keeps a false wake-up from poll from blocking past the limit.
        const ssize_t n = ::recv(control_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        try {
            // One chunk may complete no envelope or several. If feed throws, nothing from that
            // chunk is queued, and the stream counts as ended.
            auto got = decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            for (auto& e : got) pending_.push_back(std::move(e));
        } catch (const HelperFrameException&) {
            ended_ = true;
            streamError_ = true;
        }
    }
}

// Answers are matched to commands by order alone, one line each. The limit starts once the command
// is written, so it covers only the answer.
std::optional<std::string> AppSession::script(const std::string& command, std::chrono::milliseconds limit) {
    if (script_ < 0) return std::nullopt;
    const std::string line = command + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(script_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Bytes after the newline stay for the next call: "ok\nmo" returns "ok" and keeps "mo".
        if (const std::size_t eol = scriptBuffer_.find('\n'); eol != std::string::npos) {
            std::string answer = scriptBuffer_.substr(0, eol);
            scriptBuffer_.erase(0, eol + 1);
            return answer;
        }
        pollfd p{script_, POLLIN, 0};
        const int r = ::poll(&p, 1, remaining(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buffer[kReadChunk];
        const ssize_t n = ::recv(script_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        scriptBuffer_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Polls with WNOHANG so that the limit holds; a limit of 0 checks once. The status is kept,
// because a child can be reaped only once, and later calls return it immediately.
std::optional<int> AppSession::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            break;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kReapPoll);
    }
    return status_;
}

// Until wait reaps it, an ended helper keeps its process number, so the signal cannot reach a
// different process.
void AppSession::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace vl::helper
