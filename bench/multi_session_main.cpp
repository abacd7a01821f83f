// Several microphones at once: starts N session slots side by side, each on its own
// simulated input with the default chain, lets them run S seconds once all are ready,
// then stops them. A stall watcher (bench/stall_watcher.h) runs beside them. Reports
// per slot the time from start to the first ready, every fault (its sentence, code and
// stage, when it came, a missed deadline's figures, and whether a late wake-up of the
// machine explains it), the retries, the CPU share of its helpers and of their
// simulated drivers over the S seconds (percent of one core, summed over the slot's
// successive processes) with their peak resident sets, and the share of the S seconds
// the microphone delivered audio: 1 - sum(fault event -> next ready) / S. With
// --retry N a slot whose session ends in a fault that offers Retry, with its shutdown
// confirmed, starts a new session at once, as the app's Retry does, up to N times.
// Exits 1 when a slot was never ready or faulted.
//
//   multi_session --sessions 8 --seconds 60 --retry 5
//   taskset -c 6,7 multi_session --sessions 2 --seconds 60
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fault_figures.h"
#include "app/session_runner.h"
#include "proc_sampler.h"
#include "session_bench_support.h"
#include "stall_watcher.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using namespace vl::bench;

constexpr const char* kDefaultFormat = "rate=44100,streams=2i,signal=speech";
constexpr auto kStopPatience = 10s;
constexpr int kMaximumRetries = 1000;

struct Options {
    int sessions = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    double seconds = 60;
    int retries = 0;
    std::string format = kDefaultFormat;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        char* end = nullptr;
        if (a == "--sessions") {
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end != 0 || n < 1 || n > 64) return std::nullopt;
            o.sessions = static_cast<int>(n);
        } else if (a == "--seconds") {
            const double s = std::strtod(v.c_str(), &end);
            if (*end != 0 || !(s > 0 && s <= 3600)) return std::nullopt;
            o.seconds = s;
        } else if (a == "--retry") {
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end != 0 || n < 0 || n > kMaximumRetries) return std::nullopt;
            o.retries = static_cast<int>(n);
        } else if (a == "--format") {
            o.format = v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

struct Fault {
    std::string text;     // "sentence (code C, stage S) at T s"
    std::string figures;  // a missed deadline's, else empty
    BenchClock::time_point at;
};

// The measured window: set once every slot settled; `end` once the S seconds passed.
struct Window {
    std::atomic<bool> started{false}, ended{false};
    BenchClock::time_point begin, end;  // written before the flag that announces each
};

// One slot: its successive sessions and what its thread saw. Written by the slot's
// thread; `settled` is read while it runs, the rest after it was joined.
struct Slot {
    std::string uid;
    std::thread thread;
    std::atomic<bool> settled{false};
    std::string startError;
    BenchClock::time_point startedAt;
    std::optional<BenchClock::time_point> firstReady;
    std::vector<Fault> faults;
    int retries = 0;
    double helperCpuSeconds = 0, driverCpuSeconds = 0;
    std::uint64_t helperPeakKiB = 0, driverPeakKiB = 0;
    // Fault event -> next ready (time_point::max(): no ready followed).
    std::vector<std::pair<BenchClock::time_point, BenchClock::time_point>> silences;
    bool everReady = false;
};

std::optional<vl::HelperFailureBody> faultBody(const vl::HelperEnvelope& e) {
    if (!e.body) return std::nullopt;
    try {
        return vl::decodeRecord<vl::HelperFailureBody>(*e.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One helper of a slot, with the CPU samples that bound its share of the window.
struct Session {
    std::unique_ptr<vl::helper::AppSession> app;
    std::optional<ProcessSample> helperBefore, driverBefore;
    bool sampledBefore = false;
    bool spawnedInWindow = false;
};

// The CPU of the session's helper and driver up to now, added to the slot's (the
// part inside the window: a process started inside it counts from its start).
void addUsage(Slot& s, Session& session) {
    const pid_t pid = session.app->pid();
    const auto helperAfter = sampleProcess(pid);
    const auto driver = childProcessNamed(pid, "vl_sim_driver");
    const auto driverAfter = driver ? sampleProcess(*driver) : std::nullopt;
    if (helperAfter) {
        s.helperCpuSeconds += helperAfter->cpuSeconds - (session.helperBefore ? session.helperBefore->cpuSeconds : 0.0);
        s.helperPeakKiB = std::max(s.helperPeakKiB, helperAfter->peakRssKiB);
    }
    if (driverAfter) {
        const bool sameDriver = session.driverBefore && session.driverBefore->pid == driverAfter->pid;
        s.driverCpuSeconds += driverAfter->cpuSeconds - (sameDriver ? session.driverBefore->cpuSeconds : 0.0);
        s.driverPeakKiB = std::max(s.driverPeakKiB, driverAfter->peakRssKiB);
    }
}

void sampleBefore(Session& session, const Window& window) {
    if (session.sampledBefore || !window.started.load() || session.spawnedInWindow) return;
    session.sampledBefore = true;
    session.helperBefore = sampleProcess(session.app->pid());
    if (const auto driver = childProcessNamed(session.app->pid(), "vl_sim_driver"))
        session.driverBefore = sampleProcess(*driver);
}

// Stops the session and reads to its final; true when the final confirms the shutdown.
bool stopSession(Slot& s, Session& session, BenchEvents& events, BenchClock::time_point origin) {
    if (session.app->ended()) return false;
    session.app->send(HelperOperation::stop);
    bool confirmed = false;
    const auto limit = BenchClock::now() + kStopPatience;
    while (BenchClock::now() < limit && !session.app->ended()) {
        auto e = events.next();
        if (!e) continue;
        if (e->operation == HelperOperation::fault) {
            char at[48];
            std::snprintf(at, sizeof at, " at %.2f s, while stopping", millis(BenchClock::now() - origin) / 1000.0);
            const auto f = faultBody(*e);
            s.faults.push_back({(f ? vl::helper::describeFault(*f) : "(an unreadable fault)") + at, "", BenchClock::now()});
        }
        if (e->operation == HelperOperation::final) {
            try {
                confirmed = e->body && vl::decodeRecord<vl::HelperFinalBody>(*e->body).shutdownConfirmed;
            } catch (const std::exception&) {
            }
            session.app->send(HelperOperation::finalAck);
            break;
        }
    }
    session.app->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopPatience));
    return confirmed;
}

// The slot's thread: its sessions one after another until the window ends.
void runSlot(Slot& s, const Options& options, const Window& window, BenchClock::time_point origin) {
    bool silent = false;  // a fault event not yet followed by a ready
    for (;;) {
        Session session;
        session.spawnedInWindow = window.started.load();
        session.app = spawnBenchSession(s.uid, options.format, &s.startError);
        if (!session.app) {
            s.settled = true;
            break;
        }
        if (!s.firstReady) s.startedAt = BenchClock::now();
        session.app->send(HelperOperation::start,
                          benchStartBody(session.app->identity(), vl::helper::defaultRunnerChain()));
        BenchEvents events(*session.app);
        bool retry = false;
        while (!window.ended.load() && !session.app->ended()) {
            sampleBefore(session, window);
            auto e = events.next();
            if (!e) continue;
            const auto now = BenchClock::now();
            if (e->operation == HelperOperation::ready) {
                if (!s.firstReady) s.firstReady = now;
                s.everReady = true;
                if (silent) s.silences.back().second = now;
                silent = false;
                s.settled = true;
            }
            if (e->operation == HelperOperation::fault) {
                char at[48];
                std::snprintf(at, sizeof at, " at %.2f s", millis(now - origin) / 1000.0);
                const auto f = faultBody(*e);
                const auto figures = f ? vl::app::lateFaultFigures(*f) : std::nullopt;
                s.faults.push_back({(f ? vl::helper::describeFault(*f) : "(an unreadable fault)") + at,
                                    figures ? vl::app::describeLateFault(*figures) : "", now});
                if (!silent) s.silences.emplace_back(now, BenchClock::time_point::max());
                silent = true;
                s.settled = true;
                if (f && vl::app::faultOffersRetry(*f) && s.retries < options.retries) {
                    retry = true;
                    break;
                }
            }
        }
        addUsage(s, session);
        const bool confirmed = stopSession(s, session, events, origin);
        if (!retry || !confirmed || window.ended.load()) break;
        ++s.retries;
    }
}

// The time without audio inside the window.
double silentSeconds(const Slot& s, const Window& window) {
    BenchClock::duration total{};
    for (const auto& [from, to] : s.silences) {
        const auto a = std::max(from, window.begin), b = std::min(to, window.end);
        if (b > a) total += b - a;
    }
    return std::chrono::duration<double>(total).count();
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: multi_session [--sessions N] [--seconds S] [--retry R] [--format DEVICE]\n"
                             "  N sessions (1-64, default: the number of cores) for S seconds (default 60)\n"
                             "  once all are ready; each retried up to R times (default 0) after a fault\n"
                             "  that offers Retry; DEVICE as the simulated input's text (default %s)\n",
                     kDefaultFormat);
        return 2;
    }
    const int n = options->sessions;
    std::printf("%d sessions for %.0f s on %s, up to %d retries each; %u cores, load average %s\n", n,
                options->seconds, options->format.c_str(), options->retries, std::thread::hardware_concurrency(),
                loadAverage().c_str());

    StallWatcher watcher;
    std::string why;
    if (!watcher.start(&why)) std::printf("%s\n", why.c_str());

    const auto origin = BenchClock::now();
    Window window;
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Slot>();
        s->uid = "multi-session-" + std::to_string(i + 1);
        slots.push_back(std::move(s));
    }
    for (auto& s : slots)
        s->thread = std::thread([&s = *s, &options, &window, origin] { runSlot(s, *options, window, origin); });
    const auto patience = BenchClock::now() + kBenchEventPatience;
    while (BenchClock::now() < patience &&
           !std::all_of(slots.begin(), slots.end(), [](auto& s) { return s->settled.load(); })) {
        std::this_thread::sleep_for(kBenchPollSlice);
    }

    // The measured window: S seconds once every session settled.
    window.begin = BenchClock::now();
    window.started = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(options->seconds));
    window.end = BenchClock::now();
    window.ended = true;
    const std::string loadAtEnd = loadAverage();
    for (auto& s : slots) s->thread.join();
    watcher.stop();

    const double windowSeconds = std::chrono::duration<double>(window.end - window.begin).count();
    std::printf("%-18s %8s %9s %9s %10s %10s %7s %9s %7s %10s\n", "session", "ready ms", "helper %", "driver %",
                "helper KiB", "driver KiB", "faults", "explained", "retries", "delivered");
    int failedSlots = 0, explained = 0, unexplained = 0;
    double driverMax = 0, helperMax = 0, deliveredMin = 100;
    std::vector<std::string> details;
    for (auto& sp : slots) {
        Slot& s = *sp;
        if (!s.everReady && s.faults.empty() && !s.startError.empty()) {
            ++failedSlots;
            std::printf("%-18s did not start: %s\n", s.uid.c_str(), s.startError.c_str());
            continue;
        }
        const double h = 100.0 * s.helperCpuSeconds / windowSeconds, d = 100.0 * s.driverCpuSeconds / windowSeconds;
        helperMax = std::max(helperMax, h);
        driverMax = std::max(driverMax, d);
        const double delivered = 100.0 * (1.0 - silentSeconds(s, window) / windowSeconds);
        deliveredMin = std::min(deliveredMin, delivered);
        char ready[32] = "never";
        if (s.firstReady) std::snprintf(ready, sizeof ready, "%.0f", millis(*s.firstReady - s.startedAt));
        if (!s.everReady || !s.faults.empty()) ++failedSlots;
        int slotExplained = 0;
        for (const Fault& f : s.faults) {
            const std::optional<bool> e = watcher.explains(f.at);
            if (e.value_or(false)) ++slotExplained;
            std::string line = "    " + s.uid + " fault: " + f.text +
                               (e ? (*e ? " [explained]" : " [unexplained]") : " [the watcher did not run]");
            if (const std::optional<StallWatcher::Lost> lost = watcher.lostBefore(f.at); lost && lost->wakeups > 0) {
                char text[128];
                std::snprintf(text, sizeof text, "; in the 150 ms before, core %d lost %.1f ms in %d late wake-ups",
                              lost->cpu, lost->ms, lost->wakeups);
                line += text;
            }
            details.push_back(line);
            if (!f.figures.empty()) details.push_back("        " + f.figures);
        }
        explained += slotExplained;
        unexplained += static_cast<int>(s.faults.size()) - slotExplained;
        char explainedText[16] = "-";
        if (watcher.ran()) std::snprintf(explainedText, sizeof explainedText, "%d", slotExplained);
        std::printf("%-18s %8s %9.2f %9.2f %10llu %10llu %7zu %9s %7d %9.3f%%\n", s.uid.c_str(), ready, h, d,
                    static_cast<unsigned long long>(s.helperPeakKiB), static_cast<unsigned long long>(s.driverPeakKiB),
                    s.faults.size(), explainedText, s.retries, delivered);
    }
    for (const std::string& l : details) std::printf("%s\n", l.c_str());
    for (const std::string& l : watcher.summary(origin)) std::printf("%s\n", l.c_str());
    if (watcher.ran()) {
        std::printf("Faults: %d explained by a late wake-up of 10 ms or more in the 150 ms before, %d unexplained.\n",
                    explained, unexplained);
    } else {
        std::printf("Faults: %d, none explained (the stall watcher did not run).\n", explained + unexplained);
    }
    std::printf("%d of %d sessions ready and without a fault; highest CPU: helper %.2f %%, driver %.2f %%; "
                "audio delivered at least %.3f %% of the time; load average at the end %s\n",
                n - failedSlots, n, helperMax, driverMax, deliveredMin, loadAtEnd.c_str());
    return failedSlots == 0 ? 0 : 1;
}
