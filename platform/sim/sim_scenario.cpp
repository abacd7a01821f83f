/*
 * Sets up the simulated permission, driver lookup and scripting channel of a process from one line
 * of text, then runs commands against the live simulation. simScenarioStart parses the text,
 * stores the results in the shared Running record and the atomic permission, and installs a
 * handler for the bundle lookup on the system object. Unless the driver is absent, that handler
 * launches it on its first call, and driver commands answer errors until then. A detached thread
 * cuts the script socket's bytes into lines, passes each to simScenarioScript and sends the answer
 * back before taking the next.
 */
#include "platform/sim/sim_scenario.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/audio_system.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"

namespace vl::platform {

namespace {

constexpr std::uint32_t kSelDeviceUID = fourCC("uid ");
constexpr std::uint32_t kSelBundleLookup = fourCC("bidp");
constexpr std::size_t kScriptReadChunk = 4096;
constexpr std::size_t kLongestScriptLine = 65536;

// Constant-initialized, so it is usable before other globals are constructed; the scenario may
// start while the process is still loading.
std::atomic<MicrophoneAuthorizationStatus> gAuthorization{MicrophoneAuthorizationStatus::authorized};

// The lock guards scenario, driverExecutable and driver, while launchOnce synchronizes itself. The
// mutex is not recursive, so code that holds it must not call launchedDriver().
struct Running {
    std::mutex lock;
    SimScenario scenario;
    std::once_flag launchOnce;
    std::string driverExecutable;
    std::shared_ptr<SimDriver> driver;  // set once the first lookup launched it
};

Running& running() {
    static Running r;
    return r;
}


std::optional<std::int64_t> wholeNumber(const std::string& text) {
    // Without this check empty text would pass as 0, because strtoll leaves end at the start,
    // which is also the end of an empty string.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Overflow sets errno, and the end test refuses trailing characters: "12" gives 12, while
    // "12x" and "1.5" give nullopt.
    if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// key=value pairs separated by `separator` into a behaviour dictionary.
bool readBehaviour(const std::string& key, const std::string& value, Dictionary& into) {
    if (key.empty()) return false;
    // A value of 1852797029 is stored as an integer, while 1.5 is not a whole number and stays the
    // string "1.5".
    if (auto n = wholeNumber(value)) {
        into.set(key, *n);
    } else {
        into.set(key, value);
    }
    return true;
}

// Returns a shared copy, so the caller can use the driver after the lock is released; null until a
// launch has succeeded.
std::shared_ptr<SimDriver> launchedDriver() {
    std::lock_guard<std::mutex> g(running().lock);
    return running().driver;
}

// The first lookup of the driver's bundle launches it; the driver then answers the
// lookup itself (its launch replaces this handler).
void installDriverLookup() {
    PropertyHandler lookup;
    lookup.get = [](AudioObjectID, const PropertyAddress&, const PropertyQualifier& q, PropertyValue& out) {
        Running& r = running();
        // Concurrent first lookups wait here for a single launch. A failed launch also returns
        // normally and uses up the flag, so later calls of this handler answer 0 without trying
        // again.
        std::call_once(r.launchOnce, [&r] {
            std::string why;
            SimDriverOptions options;
            {
                // The lock covers only the copy; holding it through the launch would block callers
                // of launchedDriver() for as long as the launch takes.
                std::lock_guard<std::mutex> g(r.lock);
                options.executable = r.driverExecutable;
            }
            std::unique_ptr<SimDriver> d = SimDriver::launch(options, &why);
            if (!d) {
                std::fprintf(stderr, "driver: %s\n", why.c_str());
                return;
            }
            Dictionary behaviour;
            {
                std::lock_guard<std::mutex> g(r.lock);
                behaviour = r.scenario.driverBehaviour;
            }
            if (behaviour.size() != 0) d->setBehaviour(behaviour);
            std::lock_guard<std::mutex> g(r.lock);
            r.driver = std::move(d);
        });
        const std::shared_ptr<SimDriver> d = launchedDriver();
        const std::string* bundle = q.asString();
        // A failed launch, a qualifier that is not a string and a different bundle ID all give 0.
        // The status is still kAudioNoError, so callers must test the ID.
        const std::uint32_t id = (d && bundle != nullptr && *bundle == kSimDriverBundleID) ? d->pluginID() : 0;
        out = PropertyValue::of(id);
        return kAudioNoError;
    };
    SimHAL::instance().addProperty(kSystemObject, {kSelBundleLookup, kScopeGlobal, kElementMain}, lookup);
}

// Answers success with ID 0 whatever bundle is asked for, so "not found" reaches the caller as a
// value and not as an error status.
void installAbsentDriver() {
    PropertyHandler lookup;
    lookup.get = [](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
        out = PropertyValue::of(std::uint32_t{0});
        return kAudioNoError;
    };
    SimHAL::instance().addProperty(kSystemObject, {kSelBundleLookup, kScopeGlobal, kElementMain}, lookup);
}

// Searches in creation order and returns the first match. A device whose UID cannot be read is
// skipped, so a failure scripted on one device does not hide the others.
std::optional<AudioObjectID> deviceNamed(const std::string& uid) {
    for (AudioObjectID dev : SimHAL::instance().objectsOfClass(kClassDevice)) {
        PropertyValue v;
        if (halGetPropertyValue(dev, {kSelDeviceUID, kScopeGlobal, kElementMain}, {}, v) != kAudioNoError) continue;
        if (const std::string* s = v.asString(); s != nullptr && *s == uid) return dev;
    }
    return std::nullopt;
}

// Doubles print with the stream's default six significant digits, so 0.12345678 becomes 0.123457.
// The last line throws if the value holds anything but a string by then.
std::string valueText(const Dictionary::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        std::ostringstream o;
        o << *d;
        return o.str();
    }
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    return std::get<std::string>(v);
}

// Owns fd and closes it on every way out. Bytes collect in buffer until a newline arrives, so a
// command may span several reads and one read may hold several commands. Text still lacking its
// newline when the peer closes is dropped.
void serveScriptChannel(int fd) {
    std::string buffer;
    char chunk[kScriptReadChunk];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
            const std::string answer = simScenarioScript(buffer.substr(0, eol)) + "\n";
            buffer.erase(0, eol + 1);
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end
            // the whole process. A short send also ends the channel, since the peer would see a
            // broken answer line.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
                ::close(fd);
                return;
            }
        }
        // Complete lines are already removed, so this bounds a single unfinished line and keeps
        // the buffer from growing without end.
        if (buffer.size() > kLongestScriptLine) break;
    }
    ::close(fd);
}

}  // namespace

void simScenarioStart(const SimScenarioHost& host) {
    const char* text = std::getenv(kSimScenarioEnvironment);
    if (text == nullptr && !host.alwaysStart) return;
    // An unset variable is read as empty text, which parses to the defaults, so text is not null
    // in the failure branch below.
    std::optional<SimScenario> scenario = simScenarioFromText(text != nullptr ? text : "");
    if (!scenario) {
        std::fprintf(stderr, "simulated audio system: unreadable scenario %s=\"%s\"\n", kSimScenarioEnvironment, text);
        // _exit does not flush stdio, so the message is pushed out first.
        std::fflush(stderr);
        ::_exit(kSimScenarioUnreadableExit);
    }
    gAuthorization.store(scenario->microphone);
    if (host.simulatedDevices) SimDevices::instance().publishSystemProperties();  // and the devices of VL_SIM_INPUTS
    {
        // Stored before the lookup handler is installed, because the first lookup copies it into
        // the launch options.
        std::lock_guard<std::mutex> g(running().lock);
        running().driverExecutable = host.driverExecutable;
    }
    if (scenario->driverAbsent) {
        installAbsentDriver();
    } else {
        installDriverLookup();
    }
    const int script = scenario->scriptFD;
    {
        std::lock_guard<std::mutex> g(running().lock);
        running().scenario = std::move(*scenario);
    }
    // Close-on-exec keeps programs started later from holding the socket open, which would hide
    // its closing from the peer. If fcntl fails, as for a descriptor that is not open, no thread
    // starts.
    if (script >= 0 && ::fcntl(script, F_SETFD, FD_CLOEXEC) == 0) std::thread(serveScriptChannel, script).detach();
}

std::optional<SimScenario> simScenarioFromText(const std::string& text) {
    SimScenario s;
    for (const std::string& field : splitFields(text, ';')) {
        // Lets a trailing ';' or empty text through.
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // Splits at the first '=', so a value may itself contain '='.
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "microphone") {
            if (value == "authorized") s.microphone = MicrophoneAuthorizationStatus::authorized;
            else if (value == "denied") s.microphone = MicrophoneAuthorizationStatus::denied;
            else if (value == "restricted") s.microphone = MicrophoneAuthorizationStatus::restricted;
            else if (value == "notDetermined") s.microphone = MicrophoneAuthorizationStatus::notDetermined;
            else return std::nullopt;
        } else if (key == "driver") {
            if (value != "present" && value != "absent") return std::nullopt;
            s.driverAbsent = value == "absent";
        } else if (key.rfind("driver.", 0) == 0) {
            // 7 is the length of "driver."; a bare "driver.=1" leaves an empty key, which
            // readBehaviour refuses.
            if (!readBehaviour(key.substr(7), value, s.driverBehaviour)) return std::nullopt;
        } else if (key == "script") {
            const auto fd = wholeNumber(value);
            // Descriptors 0 to 2 are the standard streams and cannot serve as the channel.
            if (!fd || *fd < 3 || *fd > 1023) return std::nullopt;
            s.scriptFD = static_cast<int>(*fd);
        } else {
            return std::nullopt;
        }
    }
    return s;
}

// A scenario that starts after this call overwrites the value.
void simSetMicrophoneAuthorization(MicrophoneAuthorizationStatus status) { gAuthorization.store(status); }

MicrophoneAuthorizationStatus microphoneAuthorizationStatus() {
    // Must come before the load, or a first caller could read the default instead of the
    // scenario's permission.
    audioSystemEnsureStarted();
    return gAuthorization.load();
}

std::string simScenarioScript(const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    std::string rest;
    // Skips the blanks after the verb but keeps trailing ones, which then count as part of a UID
    // in "device". A bare verb leaves rest empty.
    std::getline(in >> std::ws, rest);
    auto& devices = SimDevices::instance();
    auto device = [&](const std::string& uid) { return deviceNamed(uid); };

    if (verb == "add") {
        const auto configs = simDeviceConfigsFromText(rest);
        // Text describing two devices is refused as a whole, before any is added.
        if (!configs || configs->size() != 1) return "error unreadable device: " + rest;
        return "ok " + std::to_string(devices.add(configs->front()));
    }
    if (verb == "vanish" || verb == "stall" || verb == "rate") {
        std::istringstream args(rest);
        std::string uid, value;
        // A missing value stays empty, which stall and rate refuse below.
        args >> uid >> value;
        const auto dev = device(uid);
        if (!dev) return "error no device " + uid;
        // Only a simulated device can be scripted (not a PipeWire source).
        if (!devices.contains(*dev)) return "error not a simulated device: " + uid;
        if (verb == "vanish") {
            devices.vanish(*dev);
        } else if (verb == "stall") {
            if (value != "0" && value != "1") return "error stall takes 1 or 0";
            devices.stall(*dev, value == "1");
        } else {
            char* end = nullptr;
            const double hz = std::strtod(value.c_str(), &end);
            // strtod also accepts "nan" and "inf": !(hz > 0) catches the first, isfinite the
            // second.
            if (value.empty() || end != value.c_str() + value.size() || !(hz > 0) || !std::isfinite(hz))
                return "error unreadable rate " + value;
            devices.setSampleRate(*dev, hz);
        }
        return "ok";
    }
    if (verb == "device") {
        const auto dev = device(rest);
        return dev ? "ok " + std::to_string(*dev) : "error no device " + rest;
    }
    if (verb == "authorization") return "ok " + std::to_string(static_cast<int>(gAuthorization.load()));
    if (verb == "lookup") {
        // The driver lookup the engine makes (it launches the driver the first time).
        std::uint32_t plugin = 0, size = sizeof plugin;
        const OSStatus st = halGetPropertyData(kSystemObject, {kSelBundleLookup, kScopeGlobal, kElementMain},
                                               PropertyQualifier::string(kSimDriverBundleID), &size, &plugin);
        if (st != kAudioNoError) return "error lookup status " + std::to_string(st);
        const std::shared_ptr<SimDriver> driver = launchedDriver();
        return "ok plugin=" + std::to_string(plugin) + " pid=" + std::to_string(driver ? driver->pid() : 0);
    }
    if (verb == "volume" || verb == "counters" || verb == "received" || verb == "behaviour") {
        const std::shared_ptr<SimDriver> driver = launchedDriver();
        if (!driver) return "error the driver has not been launched";
        if (verb == "volume") {
            std::istringstream args(rest);
            std::string uid;
            double value = -1;
            if (!(args >> uid >> value)) return "error volume takes an output UID and a value";
            return driver->driverSetVolume(uid, value) ? "ok" : "error the driver refused the volume";
        }
        if (verb == "counters") {
            const auto counters = driver->query();
            if (!counters) return "error the driver did not answer";
            std::string out = "ok";
            for (const auto& [k, v] : counters->entries()) out += " " + k + "=" + valueText(v);
            return out;
        }
        if (verb == "received") {
            const auto channel = wholeNumber(rest);
            if (!channel || *channel < 0) return "error received takes a channel";
            std::vector<float> audio;
            // An exception leaving the channel's thread would terminate the process, so a
            // logic_error becomes an answer line.
            try {
                audio = driver->received(static_cast<std::uint32_t>(*channel));
            } catch (const std::logic_error& e) {
                return std::string("error ") + e.what();
            }
            double sum = 0, peak = 0;
            for (float x : audio) {
                sum += static_cast<double>(x) * x;
                peak = std::max(peak, static_cast<double>(std::fabs(x)));
            }
            std::ostringstream o;
            // Samples 0.3 and -0.4 give a sum of 0.25, rms 0.353553 and peak 0.4. The empty case
            // avoids dividing zero by zero.
            o << "ok frames=" << audio.size() << " rms=" << (audio.empty() ? 0.0 : std::sqrt(sum / audio.size()))
              << " peak=" << peak;
            return o.str();
        }
        Dictionary d;
        // All pairs are parsed before anything is sent, so one bad pair leaves the driver's
        // behaviour unchanged.
        for (const std::string& pair : splitFields(rest, ',')) {
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos || !readBehaviour(pair.substr(0, eq), pair.substr(eq + 1), d))
                return "error unreadable behaviour: " + rest;
        }
        return driver->setBehaviour(d) ? "ok" : "error the driver refused the behaviour";
    }
    // A blank line also ends here, so it still gets its one answer.
    return "error unknown command: " + verb;
}

}  // namespace vl::platform
