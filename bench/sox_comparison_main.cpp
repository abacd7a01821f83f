// The helper against a sox pipeline doing a similar job, side by side on one pinned
// core: for each case a helper session on a simulated input and, at the same time, a
// sox pipeline (high pass, compander, limiter, high-quality resampling to 48 kHz) fed
// at real time by a pacing feeder thread. Reports each one's CPU share (percent of one
// core) over the same window, read from /proc: the helper's own threads, the
// simulated device's I/O thread inside the helper apart, the simulated driver
// process apart, sox, and the feeder; the peak resident sets and the helper-to-sox
// ratio. The machine's load average is printed with each case.
//
//   sox_comparison                       # 20 s per case on the last core
//   sox_comparison --seconds 60 --cpu 3 --library maximal.json [--pipeline NAME]
//
// Cases: the default chain at 44.1 and 48 kHz stereo, and the maximal chain read from
// a pipeline library (its selected pipeline, or --pipeline; without --library a
// built-in 12-block library with two denoisers is written to a temporary file), on
// 8 channels at 44.1 kHz. Exits 1 when a case could not run or a session faulted.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session_runner.h"
#include "model/filter_catalog.h"
#include "model/pipeline_library.h"
#include "proc_sampler.h"
#include "session_bench_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using namespace vl::bench;

// The peer, pinned: the same stages as the default chain and the resampling the
// helper does for a 44.1 kHz input (raw 32-bit float stereo in, 48 kHz out).
std::vector<std::string> soxCommand(int rate) {
    return {"sox", "-t", "raw", "-r", std::to_string(rate), "-e", "float", "-b", "32", "-c", "2", "-",
            "-t", "raw", "-r", "48000", "-e", "float", "-b", "32", "-c", "2", "-",
            "highpass", "100", "compand", "0.005,0.1", "-60,-60,-40,-40,-20,-14,0,-8", "gain", "-l", "-1",
            "rate", "-h", "-M", "-b", "88"};
}

// The built-in maximal chain: twelve blocks, two of them denoisers.
constexpr std::int32_t kMaximalTypes[12] = {2, 3, 7, 8, 1, 9, 4, 6, 3, 10, 7, 5};
constexpr const char* kSimDeviceThread = "vl.sim-device";
constexpr auto kSettle = 2s;

struct Options {
    double seconds = 20;
    int cpu = -1;
    std::optional<std::string> library;
    std::optional<std::string> pipeline;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        char* end = nullptr;
        if (a == "--seconds") {
            o.seconds = std::strtod(v.c_str(), &end);
            if (*end != 0 || !(o.seconds >= 1 && o.seconds <= 3600)) return std::nullopt;
        } else if (a == "--cpu") {
            const long c = std::strtol(v.c_str(), &end, 10);
            if (*end != 0 || c < 0 || c >= CPU_SETSIZE) return std::nullopt;
            o.cpu = static_cast<int>(c);
        } else if (a == "--library") {
            o.library = v;
        } else if (a == "--pipeline") {
            o.pipeline = v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// A library of one pipeline holding the maximal chain, written to a temporary file.
std::optional<std::string> writeMaximalLibrary() {
    vl::PipelineLibrary lib;
    lib.inputs = {{vl::platform::Uuid::random(), "sox-comparison-maximal", "Maximal Input"}};
    vl::PipelineDocument d;
    d.id = vl::platform::Uuid::random();
    d.name = "Maximal";
    d.inputIDs = {lib.inputs[0].id};
    for (const std::int32_t type : kMaximalTypes) d.filters.push_back(vl::FilterCatalogAdapter::makeNode(type));
    d.output = vl::PipelineOutput{.id = vl::platform::Uuid::random(), .name = "Maximal mic", .matchSource = true,
                                  .volume = 1.0};
    d.connectOrderedPath();
    lib.pipelines = {d};
    lib.selectedPipelineID = d.id;
    char path[] = "/tmp/sox_comparison_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    const auto bytes = lib.encoded();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return std::string(path);
}

// sox reading raw frames from a pipe (its output discarded), fed at real time by a
// thread of this process.
class SoxPeer {
public:
    SoxPeer(int rate, std::string* why) : rate_(rate) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *why = "pipe failed";
            return;
        }
        const auto args = soxCommand(rate);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("sox", argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        if (pid_ < 0) {
            ::close(fds[1]);
            *why = "fork failed";
            return;
        }
        pipe_ = fds[1];
        feeder_ = std::thread([this] { feed(); });
    }
    ~SoxPeer() { stop(); }

    pid_t pid() const { return pid_; }
    pid_t feederTid() const { return feederTid_.load(); }
    bool broken() const { return broken_.load(); }

    // Closes its input and waits for sox to finish; its wait status.
    int stop() {
        stopping_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (pipe_ >= 0) ::close(pipe_);
        pipe_ = -1;
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    // 10 ms blocks of a speech-like signal (a tone that comes and goes over faint
    // noise), each written once its time has come.
    void feed() {
        feederTid_ = static_cast<pid_t>(::gettid());
        const int block = rate_ / 100;
        std::vector<float> samples(static_cast<std::size_t>(block) * 2);
        std::uint64_t frame = 0;
        std::uint32_t noise = 1;
        auto due = BenchClock::now();
        while (!stopping_) {
            for (int f = 0; f < block; ++f, ++frame) {
                const double t = static_cast<double>(frame) / rate_;
                const float level = (frame / (rate_ / 4)) % 3 == 2 ? 0.0f : 0.25f;
                for (int c = 0; c < 2; ++c) {
                    noise = noise * 1664525u + 1013904223u;
                    const float n = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.002f;
                    samples[2 * f + c] = level * static_cast<float>(std::sin(2 * M_PI * (180 + 40 * c) * t)) + n;
                }
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(samples.data());
            std::size_t left = samples.size() * sizeof(float);
            while (left > 0) {
                const ssize_t w = ::write(pipe_, p, left);
                if (w <= 0) {
                    broken_ = true;
                    return;
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
            due += std::chrono::microseconds(10'000);
            std::this_thread::sleep_until(due);
        }
    }

    int rate_;
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::thread feeder_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false};
    std::atomic<pid_t> feederTid_{0};
};

struct Case {
    std::string name;
    std::string format;  // the simulated input
    int rate;
    std::vector<vl::FilterNode> chain;
};

struct Figures {
    double helper = 0, device = 0, driver = 0, sox = 0, feeder = 0;
    std::uint64_t helperPeakKiB = 0, soxPeakKiB = 0;
    std::vector<ThreadSample> helperThreads;
    std::vector<std::string> faults;
    std::string loadBefore, loadAfter;
};

double threadShare(const std::vector<ThreadSample>& shares, pid_t tid) {
    for (const ThreadSample& t : shares)
        if (t.tid == tid) return t.cpuSeconds;
    return 0;
}

std::optional<Figures> runCase(const Case& c, double seconds, std::string* why) {
    Figures fig;
    fig.loadBefore = loadAverage();
    auto app = spawnBenchSession("sox-comparison-" + std::to_string(c.rate), c.format, why);
    if (!app) return std::nullopt;
    app->send(HelperOperation::start, benchStartBody(app->identity(), c.chain));
    BenchEvents events(*app);
    BenchClock::time_point readyAt;
    std::string seen;
    if (!events.await(HelperOperation::ready, &readyAt, &seen)) {
        *why = "the session did not become ready: " + seen;
        return std::nullopt;
    }
    // The app keeps reading (and answering) the helper's events, as the real app does.
    std::atomic<bool> stopping{false};
    std::mutex m;
    std::thread reader([&] {
        while (!stopping.load() && !app->ended()) {
            auto e = events.next();
            if (e && e->operation == HelperOperation::fault && e->body) {
                std::lock_guard<std::mutex> g(m);
                fig.faults.push_back(vl::helper::describeFault(vl::decodeRecord<vl::HelperFailureBody>(*e->body)));
            }
        }
    });
    SoxPeer sox(c.rate, why);
    const std::optional<pid_t> driver = childProcessNamed(app->pid(), "vl_sim_driver");
    std::this_thread::sleep_for(kSettle);
    const pid_t self = ::getpid();
    const auto h0 = sampleProcess(app->pid());
    const auto d0 = driver ? sampleProcess(*driver) : std::nullopt;
    const auto s0 = sampleProcess(sox.pid());
    const auto f0 = sampleProcess(self);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto h1 = sampleProcess(app->pid());
    const auto d1 = driver ? sampleProcess(*driver) : std::nullopt;
    const auto s1 = sampleProcess(sox.pid());
    const auto f1 = sampleProcess(self);
    fig.loadAfter = loadAverage();
    const bool soxBroken = sox.broken();
    const int soxStatus = sox.stop();
    stopping = true;
    reader.join();
    app->send(HelperOperation::stop);
    BenchClock::time_point finalAt;
    events.await(HelperOperation::final, &finalAt);
    app->wait(std::chrono::milliseconds(10'000));
    if (!h0 || !h1 || !s0 || !s1 || soxBroken) {
        *why = soxBroken || !s0 || !s1 ? "sox stopped early (wait status " + std::to_string(soxStatus) + ")"
                                       : "the helper ended early";
        return std::nullopt;
    }
    fig.helperThreads = threadCpuPercent(*h0, *h1);
    for (const ThreadSample& t : fig.helperThreads)
        if (t.name == kSimDeviceThread) fig.device += t.cpuSeconds;
    fig.helper = cpuPercent(*h0, *h1) - fig.device;
    if (d0 && d1) fig.driver = cpuPercent(*d0, *d1);
    fig.sox = cpuPercent(*s0, *s1);
    if (f0 && f1) fig.feeder = threadShare(threadCpuPercent(*f0, *f1), sox.feederTid());
    fig.helperPeakKiB = h1->peakRssKiB;
    fig.soxPeakKiB = s1->peakRssKiB;
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: sox_comparison [--seconds S] [--cpu N] [--library FILE [--pipeline NAME]]\n"
                             "  S seconds measured per case (default 20) on core N (default: the last)\n");
        return 2;
    }
    const int cpu = options->cpu >= 0 ? options->cpu : static_cast<int>(std::thread::hardware_concurrency()) - 1;
    // Every thread and process started from here on inherits the one core.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "cannot pin to core %d\n", cpu);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::string why;
    std::optional<std::string> written;
    vl::helper::SessionRunnerOptions plan;
    plan.libraryPath = options->library;
    if (!plan.libraryPath) {
        written = writeMaximalLibrary();
        if (!written) {
            std::fprintf(stderr, "cannot write the maximal library\n");
            return 1;
        }
        plan.libraryPath = written;
    }
    plan.pipelineName = options->pipeline;
    const auto maximal = vl::helper::planSession(plan, &why);
    if (written) std::remove(written->c_str());
    if (!maximal || !maximal->configuration.filterNodes) {
        std::fprintf(stderr, "the library's pipeline cannot run: %s\n", why.c_str());
        return 1;
    }

    const std::vector<Case> cases = {
        {"default 44.1 kHz 2ch", "rate=44100,streams=2i,signal=speech", 44100, vl::helper::defaultRunnerChain()},
        {"default 48 kHz 2ch", "rate=48000,streams=2i,signal=speech", 48000, vl::helper::defaultRunnerChain()},
        {maximal->pipelineName + " 44.1 kHz 8ch", "rate=44100,streams=8i,signal=speech", 44100,
         *maximal->configuration.filterNodes},
    };
    std::printf("core %d, %.0f s per case (after %lld s settling), %u cores\n", cpu, options->seconds,
                static_cast<long long>(kSettle.count()), std::thread::hardware_concurrency());
    std::printf("%-24s %8s %8s %8s %8s %8s %7s %10s %9s  %s\n", "case", "helper%", "device%", "driver%", "sox%",
                "feeder%", "ratio", "helperKiB", "soxKiB", "load before / after");
    int failed = 0;
    for (const Case& c : cases) {
        const auto fig = runCase(c, options->seconds, &why);
        if (!fig) {
            ++failed;
            std::printf("%-24s could not run: %s\n", c.name.c_str(), why.c_str());
            continue;
        }
        std::printf("%-24s %8.2f %8.2f %8.2f %8.2f %8.2f %7.2f %10llu %9llu  %s / %s\n", c.name.c_str(), fig->helper,
                    fig->device, fig->driver, fig->sox, fig->feeder, fig->sox > 0 ? fig->helper / fig->sox : 0.0,
                    static_cast<unsigned long long>(fig->helperPeakKiB), static_cast<unsigned long long>(fig->soxPeakKiB),
                    fig->loadBefore.c_str(), fig->loadAfter.c_str());
        std::printf("    helper threads:");
        for (const ThreadSample& t : fig->helperThreads) std::printf(" %s %.2f", t.name.c_str(), t.cpuSeconds);
        std::printf("\n");
        for (const std::string& f : fig->faults) std::printf("    fault: %s\n", f.c_str());
        if (!fig->faults.empty()) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
