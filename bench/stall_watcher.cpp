/*
 * Measures how long each core keeps a top-priority thread from running. start() builds one Core
 * per allowed CPU and brings the threads up one by one; each runs watch(), which sleeps to a
 * deadline, measures its lateness and appends late wake-ups to its own Core. The queries walk
 * those records and read each Core's count first, which is what makes the entries below it
 * readable. stop() joins the threads but keeps the records, so the queries still work afterwards;
 * until a start() has succeeded, they report that nothing ran.
 */
#include "stall_watcher.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vl::bench {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t monotonicNS() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

// Splits non-negative nanoseconds so that tv_nsec stays below one second: 1,500,000,000 becomes
// {1, 500,000,000}.
timespec timespecOf(std::int64_t ns) {
    return {static_cast<time_t>(ns / kNanosPerSecond), static_cast<long>(ns % kNanosPerSecond)};
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

// Nothing is allocated here; start() reserves this many records for each core, at 16 bytes apiece,
// so the default of 65536 takes 1 MiB per core.
StallWatcher::StallWatcher(std::size_t capacity) : capacity_(capacity) {}

StallWatcher::~StallWatcher() { stop(); }

// pthread_create takes a plain function pointer, so the Core carries its owner to get back to the
// member function.
void* StallWatcher::run(void* p) {
    Core& core = *static_cast<Core*>(p);
    core.owner->watch(core);
    return nullptr;
}

void StallWatcher::watch(Core& core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core.cpu, &set);
    if (const int e = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); e != 0) {
        // The pthread calls return the error number and leave errno alone. Both error and step are
        // written before state, because start() reads them as soon as it sees -1.
        core.error = e;
        core.step = "pinned";
        core.state.store(-1);
        return;
    }
    sched_param param{};
    param.sched_priority = kPriority;
    if (const int e = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); e != 0) {
        core.error = e;
        core.step = "given SCHED_FIFO 95";
        core.state.store(-1);
        return;
    }
    core.state.store(1);
    const std::int64_t period = kPeriod.count();
    const auto threshold = static_cast<std::int64_t>(kRecordedMS * 1e6);
    std::int64_t deadline = monotonicNS();
    while (!stopping_.load(std::memory_order_relaxed)) {
        // Advancing from the previous deadline, not from the current time, keeps small delays from
        // adding up: a wake-up 0.3 ms late still leaves the next deadline on the 1 ms grid.
        deadline += period;
        const timespec until = timespecOf(deadline);
        // A signal may cut the sleep short; since the deadline is absolute, sleeping again with
        // the same value neither shortens nor extends the wait.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        const std::int64_t now = monotonicNS();
        const std::int64_t late = now - deadline;
        core.wakeups.fetch_add(1, std::memory_order_relaxed);
        // A separate load and store are enough, as this thread is the only writer of its Core's
        // counters.
        if (late > core.worstNS.load(std::memory_order_relaxed)) core.worstNS.store(late, std::memory_order_relaxed);
        if (late >= threshold) {
            const std::size_t n = core.count.load(std::memory_order_relaxed);
            if (n < core.records.size()) {
                // The record is filled before count is released, so a reader that acquires n finds
                // n complete entries even while the thread runs.
                core.records[n] = {now, late};
                core.count.store(n + 1, std::memory_order_release);
            } else {
                core.overflow.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // One stall is one late wake-up: the deadlines it covered are not counted again.
        if (late >= period) deadline = now;
    }
}

bool StallWatcher::start(std::string* why) {
    // A repeated call after a successful start creates no threads and returns true; a refused
    // start leaves cores_ empty, so the next call tries again.
    if (!cores_.empty()) return ran_;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        *why = std::string("The stall watcher could not read the allowed cores: ") + std::strerror(errno) + ".";
        return false;
    }
    // Must come before any thread is created: a refused start leaves the flag set through stop(),
    // and new threads would leave their loop at once.
    stopping_ = false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        auto core = std::make_unique<Core>();
        core->cpu = cpu;
        core->owner = this;
        core->records.assign(capacity_, Late{});  // written now: no page is first touched on the watcher's thread
        cores_.push_back(std::move(core));
    }
    std::string refusal;
    for (auto& c : cores_) {
        if (const int e = ::pthread_create(&c->thread, nullptr, &StallWatcher::run, c.get()); e != 0) {
            refusal = "a watcher thread could not be started (" + std::string(std::strerror(e)) + ")";
            break;
        }
        // Set before the wait, so that stop() also joins a thread that refuses and returns by
        // itself.
        c->joinable = true;
        while (c->state.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c->state.load() < 0) {
            refusal = "its thread on core " + std::to_string(c->cpu) + " could not be " + c->step + " (" +
                      std::strerror(c->error) + ")";
            break;
        }
    }
    if (!refusal.empty()) {
        // Threads already running hold pointers into cores_, so they are joined before the clear
        // frees them.
        stop();
        cores_.clear();
        *why = "The stall watcher does not run: " + refusal +
               "; real-time scheduling is not permitted here, so no fault is explained.";
        return false;
    }
    ran_ = true;
    return true;
}

// Can be called repeatedly, as the destructor does after an explicit stop: joined threads are
// skipped. A thread sees the flag only after its current sleep, normally within about a
// millisecond.
void StallWatcher::stop() {
    stopping_ = true;
    for (auto& c : cores_) {
        if (c->joinable) ::pthread_join(c->thread, nullptr);
        c->joinable = false;
    }
}

std::optional<bool> StallWatcher::explains(Clock::time_point at) const {
    if (!ran_) return std::nullopt;
    const std::int64_t atNS = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const std::int64_t from = atNS - std::chrono::duration_cast<std::chrono::nanoseconds>(kExplainingWindow).count();
    const auto least = static_cast<std::int64_t>(kExplainingMS * 1e6);
    for (const auto& c : cores_) {
        const std::size_t n = c->count.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) {
            const Late& l = c->records[i];
            // The window excludes its start and includes its end, and a stall is dated by the
            // wake-up that ended it. For a fault at 1000 ms, a 10 ms stall ending at 851 ms
            // counts, one ending at 850 ms does not.
            if (l.lateNS >= least && l.atNS > from && l.atNS <= atNS) return true;
        }
    }
    return false;
}

std::optional<StallWatcher::Lost> StallWatcher::lostBefore(Clock::time_point at) const {
    if (!ran_) return std::nullopt;
    const std::int64_t atNS = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const std::int64_t from = atNS - std::chrono::duration_cast<std::chrono::nanoseconds>(kExplainingWindow).count();
    Lost most;
    for (const auto& c : cores_) {
        Lost core{0, 0, c->cpu};
        const std::size_t n = c->count.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) {
            const Late& l = c->records[i];
            if (l.atNS <= from || l.atNS > atNS) continue;
            // Every recorded wake-up also reset its deadline, so the sum counts no stall twice.
            // Stalls of 3 and 4 ms on one core give 7 ms in 2 wake-ups and outweigh a single 6 ms
            // stall on another.
            core.ms += ms(l.lateNS);
            ++core.wakeups;
        }
        // The first core is taken unconditionally, so a quiet window yields a real core with 0 ms;
        // on a tie the earlier core stays.
        if (most.cpu < 0 || core.ms > most.ms) most = core;
    }
    return most;
}

std::vector<std::string> StallWatcher::summary(Clock::time_point origin) const {
    std::vector<std::string> lines;
    if (!ran_) return {"Stall watcher: did not run (real-time scheduling not permitted); no fault is explained."};
    const std::int64_t originNS =
        std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count();
    std::uint64_t counts[3] = {0, 0, 0}, recorded = 0, wakeups = 0, overflow = 0;
    std::string worst;
    std::vector<std::pair<std::int64_t, std::string>> long_;
    for (const auto& c : cores_) {
        const std::size_t n = c->count.load(std::memory_order_acquire);
        recorded += n;
        for (std::size_t i = 0; i < n; ++i) {
            const Late& l = c->records[i];
            // The thresholds are cumulative: a wake-up 12 ms late adds to the 5 and 10 ms counts
            // but not to the 15 ms one.
            for (int t = 0; t < 3; ++t)
                if (l.lateNS >= static_cast<std::int64_t>(kThresholdsMS[t] * 1e6)) ++counts[t];
            if (l.lateNS >= static_cast<std::int64_t>(kExplainingMS * 1e6)) {
                char text[96];
                std::snprintf(text, sizeof text, "    core %d late by %.1f ms at %.3f s", c->cpu, ms(l.lateNS),
                              ms(l.atNS - originNS) / 1000.0);
                long_.emplace_back(l.atNS, text);
            }
        }
        // Wake-ups and the worst lateness include late wake-ups that found the records full; the
        // threshold counts and the listed lines do not.
        wakeups += c->wakeups.load();
        overflow += c->overflow.load();
        char text[32];
        std::snprintf(text, sizeof text, " %d:%.2f", c->cpu, ms(c->worstNS.load()));
        worst += text;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "Stall watcher: %zu cores at SCHED_FIFO %d, 1 ms period, %llu wake-ups; late by >= 2 ms: %llu, "
                  ">= 5 ms: %llu, "
                  ">= 10 ms: %llu, >= 15 ms: %llu%s",
                  cores_.size(), kPriority, static_cast<unsigned long long>(wakeups),
                  static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
                  static_cast<unsigned long long>(counts[2]), overflow ? " (more not kept)" : "");
    lines.push_back(head);
    lines.push_back("  worst per core (ms):" + worst);
    // Records were gathered core by core; sorting on the wake-up time merges them into one
    // timeline.
    std::sort(long_.begin(), long_.end());
    for (auto& [at, text] : long_) lines.push_back(text);
    return lines;
}

}  // namespace vl::bench
