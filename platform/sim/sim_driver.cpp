/*
 * Starts a driver program as a child process and makes it reachable through the simulated HAL.
 * Launching forks the child over a socket pair, waits for its first answer and then publishes a
 * plug-in object whose property handlers turn reads and writes into messages to the child.
 * Handlers and direct calls go through the same request routine, which allows one exchange at a
 * time on the shared socket. A background thread collects the child's exit, and the destructor
 * withdraws the properties before it ends the process and closes the socket.
 */
#include "platform/sim/sim_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/audio_system.h"

extern char** environ;

#ifndef VL_SIM_DRIVER_PATH
#define VL_SIM_DRIVER_PATH ""
#endif

namespace vl::platform {

// Owned jointly with the detached reaper thread, so it stays valid whichever of the thread and the
// SimDriver ends first.
struct SimDriver::Reaped {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

namespace {
// Size of the receive buffer, 262144 bytes. A longer answer would be cut off, since a
// sequenced-packet socket discards what does not fit in one receive.
constexpr std::size_t kMaxMessage = 1 << 18;
constexpr int kAnswerTimeoutMs = 10000;

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void appendU32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Sends the bit pattern of the double, low byte first, so the value arrives exactly: 1.0 becomes
// six zero bytes, then F0 3F.
void putF64(std::vector<std::uint8_t>& v, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
// A 32-bit byte count and then the bytes, without a terminator: "ab" gives 02 00 00 00 61 62. The
// count lets further fields follow the string.
void putStr(std::vector<std::uint8_t>& v, const std::string& s) {
    appendU32(v, static_cast<std::uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}
}  // namespace

// The socket with the mutex that guards it. The SimDriver holds the shared pointer and the
// property handlers only weak ones; a sock of -1 means closed, and requests then fail without
// sending.
struct SimDriver::Lock {
    std::mutex m;
    int sock = -1;
};

// The first non-empty source wins: the VL_SIM_DRIVER setting, the built-in path, then the binary
// directory. The bare name at the end is taken relative to the working directory, because neither
// access nor execve searches PATH.
std::string simDriverExecutablePath() {
    if (const char* env = std::getenv("VL_SIM_DRIVER"); env != nullptr && *env != 0) return env;
    if (VL_SIM_DRIVER_PATH[0] != 0) return VL_SIM_DRIVER_PATH;
    if (const char* bin = std::getenv("VL_BINARY_DIR"); bin != nullptr && *bin != 0)
        return std::string(bin) + "/platform/vl_sim_driver";
    return "vl_sim_driver";
}

OSStatus SimDriver::request(std::uint32_t op, const std::vector<std::uint8_t>& payload,
                            std::vector<std::uint8_t>* answer) {
    return requestOn(*lock_, op, payload, answer);
}

// One exchange: the operation number and payload go out as one message, and the answer comes back
// as a 4-byte status followed by its body. The mutex is held from send to receive, so a second
// caller waits for the first exchange to end. Transport failures and timeouts all come back as
// kAudioUnspecifiedError.
OSStatus SimDriver::requestOn(Lock& l, std::uint32_t op, const std::vector<std::uint8_t>& payload,
                              std::vector<std::uint8_t>* answer) {
    Lock* lock = &l;
    std::lock_guard<std::mutex> g(lock->m);
    if (lock->sock < 0) return kAudioUnspecifiedError;
    std::vector<std::uint8_t> msg;
    appendU32(msg, op);
    msg.insert(msg.end(), payload.begin(), payload.end());
    // With MSG_NOSIGNAL a driver that has died makes send fail instead of raising SIGPIPE, which
    // would by default end this process.
    if (::send(lock->sock, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
        return kAudioUnspecifiedError;
    pollfd p{lock->sock, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, kAnswerTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (p.revents & POLLIN) == 0) return kAudioUnspecifiedError;
    std::vector<std::uint8_t> buf(kMaxMessage);
    const ssize_t n = ::recv(lock->sock, buf.data(), buf.size(), 0);
    // Covers a receive error (-1), a closed peer (0) and an answer too short for a status. A
    // 12-byte answer leaves 8 bytes for the caller.
    if (n < 4) return kAudioUnspecifiedError;
    std::int32_t status;
    std::memcpy(&status, buf.data(), 4);
    if (answer != nullptr) answer->assign(buf.begin() + 4, buf.begin() + n);
    return status;
}

std::unique_ptr<SimDriver> SimDriver::launch(const SimDriverOptions& options, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<SimDriver> {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    const std::string exe = options.executable.empty() ? simDriverExecutablePath() : options.executable;
    if (::access(exe.c_str(), X_OK) != 0) return fail("driver program not found: " + exe);
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send matches one receive and no length
    // header is needed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return fail("socketpair failed");
    // Arguments are prepared before fork: the child only calls exec.
    const std::string fdArg = "--fd=" + std::to_string(sv[1]);
    const std::string uidArg = options.runAsUID ? "--uid=" + std::to_string(*options.runAsUID) : std::string("--uid=");
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(fdArg.c_str()),
                    const_cast<char*>(uidArg.c_str()), nullptr};
    // The driver is a program of its own, not a client of the audio system the helper
    // chose: it inherits the environment without that choice, so its platform library
    // starts no audio system connection of its own.
    const std::string choice = std::string(kAudioSystemEnvironment) + "=";
    // Holds pointers into the existing environment, not copies. It is built before the fork
    // because allocating in the child of a threaded process could block on a lock another thread
    // held.
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, choice.c_str(), choice.size()) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    // The driver inherits its own socket and nothing else of this process (no control
    // socket, no inherited pipe): standard input and output read and write /dev/null,
    // standard error stays for its diagnostics, every other descriptor closes at exec.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        if (devNull >= 0) ::close(devNull);
        return fail("fork failed");
    }
    if (pid == 0) {
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
        }
        // Marks the descriptors close-on-exec rather than closing them, with a loop for kernels
        // that refuse the call. The driver's socket gets the flag cleared afterwards, so that step
        // has to stay second.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            for (long fd = 3; fd < openMax; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        ::fcntl(sv[1], F_SETFD, 0);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    if (devNull >= 0) ::close(devNull);
    std::unique_ptr<SimDriver> d(new SimDriver);
    d->sock_ = sv[0];
    d->pid_ = pid;
    // Opened before the reaper thread starts: until the child is waited for, its pid cannot be
    // reused, so the handle is sure to name this child. It is negative where the call fails, and
    // the users of process_ check for that.
    d->process_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    d->reaped_ = std::make_shared<Reaped>();
    // Captures the pid and the shared state but not the SimDriver. A wait that fails for another
    // reason than EINTR also sets done, so nobody waits forever.
    std::thread([pid, reaped = d->reaped_] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> g(reaped->m);
            reaped->done = true;
        }
        reaped->cv.notify_all();
    }).detach();
    d->lock_ = std::make_shared<Lock>();
    d->lock_->sock = sv[0];
    // The driver answers a first query once it runs (and has switched user).
    if (!d->query()) return fail("driver did not start");

    auto& hal = SimHAL::instance();
    const AudioObjectID plugin = hal.createObject(kClassPlugIn, kSystemObject);
    d->plugin_ = plugin;
    std::weak_ptr<Lock> weak = d->lock_;
    PropertyHandler bidp;
    // Another bundle ID, or a qualifier that is no string, yields object 0 with a success status
    // rather than an error.
    bidp.get = [plugin](AudioObjectID, const PropertyAddress&, const PropertyQualifier& q, PropertyValue& out) {
        const std::string* s = q.asString();
        const std::uint32_t id = (s != nullptr && *s == kSimDriverBundleID) ? plugin : 0;
        out = PropertyValue::of(id);
        return kAudioNoError;
    };
    hal.addProperty(kSystemObject, {fourCC("bidp"), kScopeGlobal, kElementMain}, bidp);

    PropertyHandler vltr;
    // The weak pointer lets the handler outlive the SimDriver, answering kAudioBadObjectError from
    // then on. The payload is a flag byte and, if there is a string qualifier, its bare bytes up
    // to the message end: "ab" is sent as 01 61 62, no string as 00.
    vltr.get = [weak](AudioObjectID, const PropertyAddress&, const PropertyQualifier& q, PropertyValue& out) {
        auto lock = weak.lock();
        if (!lock) return kAudioBadObjectError;
        std::vector<std::uint8_t> payload;
        if (const std::string* s = q.asString()) {
            payload.push_back(1);
            payload.insert(payload.end(), s->begin(), s->end());
        } else {
            payload.push_back(0);
        }
        std::vector<std::uint8_t> ans;
        const OSStatus st = requestOn(*lock, kSimOpCapabilities, payload, &ans);
        if (st != kAudioNoError) return st;
        auto dict = Dictionary::decode(ans.data(), ans.size());
        if (!dict) return kAudioUnspecifiedError;
        out = PropertyValue::dictionary(std::move(*dict));
        return kAudioNoError;
    };
    hal.addProperty(plugin, {fourCC("vltr"), kScopeGlobal, kElementMain}, vltr);

    // Builds a setter for one operation. A value that is no dictionary is refused here, before
    // anything reaches the driver.
    auto forwardSet = [weak](std::uint32_t op) {
        return [weak, op](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, const PropertyValue& in) {
            auto lock = weak.lock();
            if (!lock) return kAudioBadObjectError;
            const Dictionary* d = in.asDictionary();
            if (d == nullptr) return kAudioUnsupportedFormatError;
            return requestOn(*lock, op, d->encode(), nullptr);
        };
    };
    PropertyHandler vlcf;
    // Makes the property write-only. The release property below copies this handler and replaces
    // only its setter.
    vlcf.get = [](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue&) {
        return kAudioIllegalOperationError;
    };
    vlcf.set = forwardSet(kSimOpConfigure);
    hal.addProperty(plugin, {fourCC("vlcf"), kScopeGlobal, kElementMain}, vlcf);
    PropertyHandler vlrl = vlcf;
    vlrl.set = forwardSet(kSimOpRelease);
    hal.addProperty(plugin, {fourCC("vlrl"), kScopeGlobal, kElementMain}, vlrl);
    return d;
}

SimDriver::~SimDriver() {
    auto& hal = SimHAL::instance();
    // launch sets plugin_ only after the first query succeeds, so a failed start has nothing to
    // withdraw.
    if (plugin_ != 0) {
        hal.destroyObject(plugin_);
        hal.removeProperty(kSystemObject, {fourCC("bidp"), kScopeGlobal, kElementMain});
    }
    if (pid_ > 0) {
        // The answer is ignored; the exit itself is what counts. The process handle becomes
        // readable when the child ends, and after 2 seconds without that, or with no handle, the
        // child is killed.
        request(kSimOpQuit, {}, nullptr);
        pollfd p{process_, POLLIN, 0};
        int r = -1;
        if (process_ >= 0) {
            do {
                r = ::poll(&p, 1, 2000);
            } while (r < 0 && errno == EINTR);
        }
        if (r == 1) {
            awaitReaped();
        } else {
            kill();
        }
    }
    if (process_ >= 0) ::close(process_);
    {
        // Taking the mutex waits for a handler's exchange still in progress, so the descriptor is
        // not closed under it. Later requests see -1.
        std::lock_guard<std::mutex> g(lock_->m);
        if (lock_->sock >= 0) ::close(lock_->sock);
        lock_->sock = -1;
    }
}

void SimDriver::kill() {
    if (pid_ <= 0) return;
    // Through the handle: the reaper may already have reaped the driver and its pid
    // may name another process by now.
    if (process_ >= 0) {
        ::syscall(SYS_pidfd_send_signal, process_, SIGKILL, nullptr, 0u);
    } else {
        ::kill(pid_, SIGKILL);
    }
    awaitReaped();
}

// Blocks until the reaper has finished, then sets pid_ to -1, which turns a further kill() into a
// no-op and makes the destructor skip the quit request.
void SimDriver::awaitReaped() {
    if (reaped_) {
        std::unique_lock<std::mutex> g(reaped_->m);
        reaped_->cv.wait(g, [this] { return reaped_->done; });
    }
    pid_ = -1;
}

bool SimDriver::setBehaviour(const Dictionary& d) { return request(kSimOpBehaviour, d.encode(), nullptr) == 0; }

std::optional<Dictionary> SimDriver::query() {
    std::vector<std::uint8_t> ans;
    if (request(kSimOpQuery, {}, &ans) != 0) return std::nullopt;
    return Dictionary::decode(ans.data(), ans.size());
}

// Fetches in pieces, using the number of samples gathered so far as the next offset: after a first
// answer of 4000 bytes the next request starts at sample 1000. An empty answer ends the loop; a
// failed or uneven one also ends it and returns what was gathered.
std::vector<float> SimDriver::received(std::uint32_t channel) {
    std::vector<float> out;
    for (;;) {
        std::vector<std::uint8_t> payload, ans;
        appendU32(payload, channel);
        appendU32(payload, static_cast<std::uint32_t>(out.size()));
        const OSStatus status = request(kSimOpFetch, payload, &ans);
        if (status == kSimNoKeptAudio)
            throw std::logic_error(
                "the simulated driver keeps no audio: set its \"keepAudio\" behaviour before the output is configured");
        if (status != 0 || ans.size() % 4 != 0) break;
        if (ans.empty()) break;
        const std::size_t n = ans.size() / 4;
        const std::size_t at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, ans.data(), ans.size());
    }
    return out;
}

bool SimDriver::clearReceived() { return request(kSimOpClearReceived, {}, nullptr) == 0; }

bool SimDriver::driverSetVolume(const std::string& outputUID, double value) {
    std::vector<std::uint8_t> payload;
    putStr(payload, outputUID);
    putF64(payload, value);
    return request(kSimOpSetVolume, payload, nullptr) == 0;
}

// Sends the 64 bits unconverted, so bit patterns that are no sensible volume can be passed too.
bool SimDriver::driverStoreVolumeWord(const std::string& outputUID, std::uint64_t word) {
    std::vector<std::uint8_t> payload;
    putStr(payload, outputUID);
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return request(kSimOpStoreVolumeWord, payload, nullptr) == 0;
}

bool SimDriver::startVolumeStorm(const std::string& outputUID, std::uint32_t count) {
    std::vector<std::uint8_t> payload;
    putStr(payload, outputUID);
    appendU32(payload, count);
    return request(kSimOpVolumeStorm, payload, nullptr) == 0;
}

}  // namespace vl::platform
