// Several microphones at once: starts N helper sessions side by side, each on its own
// simulated input with the default chain, lets them run S seconds once all are ready,
// then stops them. Reports per session the time from start to ready, every fault (its
// sentence, code and stage, and when it came), and the CPU share of the helper and of
// its simulated driver over the S seconds (percent of one core) with their peak
// resident sets, all read from /proc. Exits 1 when a session did not become ready or
// faulted.
//
//   multi_session --sessions 8 --seconds 60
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

#include "app/session_runner.h"
#include "proc_sampler.h"
#include "session_bench_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using namespace vl::bench;

constexpr const char* kDefaultFormat = "rate=44100,streams=2i,signal=speech";
constexpr auto kStopPatience = 10s;

struct Options {
    int sessions = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    double seconds = 60;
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
        } else if (a == "--format") {
            o.format = v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// One session and what its reading thread saw.
struct Slot {
    std::string uid;
    std::unique_ptr<vl::helper::AppSession> app;
    std::string startError;
    BenchClock::time_point startedAt;
    std::thread reader;

    std::mutex m;
    std::optional<BenchClock::time_point> readyAt;
    std::vector<std::string> faults;
    bool ended = false;

    bool settled() {
        std::lock_guard<std::mutex> g(m);
        return readyAt || !faults.empty() || ended;
    }
};

std::string faultText(const vl::HelperEnvelope& e) {
    if (!e.body) return "(a fault without a body)";
    try {
        return vl::helper::describeFault(vl::decodeRecord<vl::HelperFailureBody>(*e.body));
    } catch (const std::exception&) {
        return "(an unreadable fault)";
    }
}

// Reads the session's events until `stopping`: its ready time and its faults.
void readEvents(Slot& s, const std::atomic<bool>& stopping, BenchClock::time_point origin) {
    BenchEvents events(*s.app);
    while (!stopping.load() && !s.app->ended()) {
        auto e = events.next();
        if (!e) continue;
        std::lock_guard<std::mutex> g(s.m);
        if (e->operation == HelperOperation::ready && !s.readyAt) s.readyAt = BenchClock::now();
        if (e->operation == HelperOperation::fault) {
            char at[48];
            std::snprintf(at, sizeof at, " at %.2f s", millis(BenchClock::now() - origin) / 1000.0);
            s.faults.push_back(faultText(*e) + at);
        }
    }
    std::lock_guard<std::mutex> g(s.m);
    s.ended = s.app->ended();
}

struct Usage {
    double cpu = -1;  // percent of one core; below 0: not measured
    std::uint64_t peakKiB = 0;
};

Usage usage(const std::optional<ProcessSample>& before, const std::optional<ProcessSample>& after) {
    if (!before || !after) return {};
    return {cpuPercent(*before, *after), after->peakRssKiB};
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: multi_session [--sessions N] [--seconds S] [--format DEVICE]\n"
                             "  N sessions (1-64, default: the number of cores) for S seconds (default 60)\n"
                             "  once all are ready; DEVICE as the simulated input's text (default %s)\n",
                     kDefaultFormat);
        return 2;
    }
    const int n = options->sessions;
    std::printf("%d sessions for %.0f s on %s; %u cores, load average %s\n", n, options->seconds,
                options->format.c_str(), std::thread::hardware_concurrency(), loadAverage().c_str());

    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Slot>();
        s->uid = "multi-session-" + std::to_string(i + 1);
        s->app = spawnBenchSession(s->uid, options->format, &s->startError);
        slots.push_back(std::move(s));
    }
    const auto origin = BenchClock::now();
    std::atomic<bool> stopping{false};
    for (auto& s : slots) {
        if (!s->app) continue;
        s->startedAt = BenchClock::now();
        s->app->send(HelperOperation::start, benchStartBody(s->app->identity(), vl::helper::defaultRunnerChain()));
        s->reader = std::thread([&s = *s, &stopping, origin] { readEvents(s, stopping, origin); });
    }
    const auto patience = BenchClock::now() + kBenchEventPatience;
    while (BenchClock::now() < patience &&
           !std::all_of(slots.begin(), slots.end(), [](auto& s) { return !s->app || s->settled(); })) {
        std::this_thread::sleep_for(kBenchPollSlice);
    }

    // The measured window: S seconds with every session started.
    std::vector<std::optional<ProcessSample>> helperBefore(n), driverBefore(n), helperAfter(n), driverAfter(n);
    std::vector<std::optional<pid_t>> drivers(n);
    for (int i = 0; i < n; ++i) {
        if (!slots[i]->app) continue;
        drivers[i] = childProcessNamed(slots[i]->app->pid(), "vl_sim_driver");
        helperBefore[i] = sampleProcess(slots[i]->app->pid());
        if (drivers[i]) driverBefore[i] = sampleProcess(*drivers[i]);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options->seconds));
    for (int i = 0; i < n; ++i) {
        if (!slots[i]->app) continue;
        helperAfter[i] = sampleProcess(slots[i]->app->pid());
        if (drivers[i]) driverAfter[i] = sampleProcess(*drivers[i]);
    }
    const std::string loadAtEnd = loadAverage();
    stopping = true;
    for (auto& s : slots) {
        if (s->reader.joinable()) s->reader.join();
    }
    for (auto& s : slots) {
        if (s->app && !s->app->ended()) s->app->send(HelperOperation::stop);
    }
    for (auto& s : slots) {
        if (!s->app) continue;
        BenchEvents events(*s->app);
        const auto limit = BenchClock::now() + kStopPatience;
        while (BenchClock::now() < limit && !s->app->ended()) {
            auto e = events.next();
            if (e && e->operation == HelperOperation::fault) s->faults.push_back(faultText(*e) + " while stopping");
            if (e && e->operation == HelperOperation::final) break;
        }
        s->app->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopPatience));
    }

    std::printf("%-18s %8s %9s %9s %10s %10s  %s\n", "session", "ready ms", "helper %", "driver %", "helper KiB",
                "driver KiB", "faults");
    int failedSessions = 0;
    double driverMax = 0, helperMax = 0;
    for (int i = 0; i < n; ++i) {
        Slot& s = *slots[i];
        if (!s.app) {
            ++failedSessions;
            std::printf("%-18s did not start: %s\n", s.uid.c_str(), s.startError.c_str());
            continue;
        }
        const Usage h = usage(helperBefore[i], helperAfter[i]);
        const Usage d = usage(driverBefore[i], driverAfter[i]);
        helperMax = std::max(helperMax, h.cpu);
        driverMax = std::max(driverMax, d.cpu);
        char ready[32] = "never";
        if (s.readyAt) std::snprintf(ready, sizeof ready, "%.0f", millis(*s.readyAt - s.startedAt));
        if (!s.readyAt || !s.faults.empty()) ++failedSessions;
        std::printf("%-18s %8s %9.2f %9.2f %10llu %10llu  %zu\n", s.uid.c_str(), ready, h.cpu, d.cpu,
                    static_cast<unsigned long long>(h.peakKiB), static_cast<unsigned long long>(d.peakKiB),
                    s.faults.size());
        for (const std::string& f : s.faults) std::printf("    fault: %s\n", f.c_str());
    }
    std::printf("%d of %d sessions ready and without a fault; highest CPU: helper %.2f %%, driver %.2f %%; "
                "load average at the end %s\n",
                n - failedSessions, n, helperMax, driverMax, loadAtEnd.c_str());
    return failedSessions == 0 ? 0 : 1;
}
