#pragma once
// CPU time and memory of running processes, read from /proc: a process's CPU time
// (user + system) and peak resident set, each of its threads' CPU time and name, and
// its child processes. Two samples of the same process give its CPU share between
// them, as a percentage of one core.
//
//   auto before = sampleProcess(app->pid());
//   ...                                                   // let it run
//   auto after = sampleProcess(app->pid());
//   if (before && after) cpuPercent(*before, *after);     // 100 = one core busy
//   for (const ThreadSample& t : after->threads) ...      // t.name, t.cpuSeconds
//   threadCpuPercent(*before, *after)                     // per thread, by id
//   childProcesses(app->pid())                            // its children's ids
//   childProcessNamed(app->pid(), "vl_sim_driver")        // one of them by name
//   loadAverage()                                         // "1.02 0.80 0.61"
//
// A process that has ended (or never existed) samples as none; a thread that ended
// between two samples is left out of the per-thread figures.
//
// Threads: any; nothing is shared.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vl::bench {

struct ThreadSample {
    pid_t tid = 0;
    std::string name;        // its comm (at most 15 characters)
    double cpuSeconds = 0.0;  // user + system
};

struct ProcessSample {
    pid_t pid = 0;
    std::string name;
    std::chrono::steady_clock::time_point at;
    double cpuSeconds = 0.0;      // user + system, all threads
    std::uint64_t peakRssKiB = 0;  // VmHWM
    std::uint64_t rssKiB = 0;      // VmRSS
    std::vector<ThreadSample> threads;
};

namespace proc_detail {

inline std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct StatFields {
    std::string name;
    pid_t parent = 0;
    double cpuSeconds = 0.0;
};

// One stat line: "pid (comm) state ppid ... utime stime ...". The name may hold
// spaces and parentheses, so the fields are read after its last ')'.
inline std::optional<StatFields> readStat(const std::string& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatFields f;
    f.name = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    std::string state;
    long long ppid = 0;
    rest >> state >> ppid;
    // Fields 5..13 (pgrp .. cmajflt), then utime (14) and stime (15).
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (!(rest >> utime >> stime)) return std::nullopt;
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    f.parent = static_cast<pid_t>(ppid);
    f.cpuSeconds = static_cast<double>(utime + stime) / ticks;
    return f;
}

inline std::uint64_t statusKiB(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

inline std::vector<pid_t> numericEntries(const std::string& dir) {
    std::vector<pid_t> ids;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ids;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long id = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0') ids.push_back(static_cast<pid_t>(id));
    }
    ::closedir(d);
    return ids;
}

}  // namespace proc_detail

// The process's figures now; none when it is gone.
inline std::optional<ProcessSample> sampleProcess(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    ProcessSample s;
    s.pid = pid;
    s.at = std::chrono::steady_clock::now();
    const auto stat = proc_detail::readStat(base + "/stat");
    if (!stat) return std::nullopt;
    s.name = stat->name;
    s.cpuSeconds = stat->cpuSeconds;
    if (const auto status = proc_detail::readText(base + "/status")) {
        s.peakRssKiB = proc_detail::statusKiB(*status, "VmHWM");
        s.rssKiB = proc_detail::statusKiB(*status, "VmRSS");
    }
    for (const pid_t tid : proc_detail::numericEntries(base + "/task")) {
        const auto t = proc_detail::readStat(base + "/task/" + std::to_string(tid) + "/stat");
        if (t) s.threads.push_back(ThreadSample{tid, t->name, t->cpuSeconds});
    }
    return s;
}

// The process's CPU share between two samples in percent of one core (100: one
// core busy the whole time); 0 when no time passed.
inline double cpuPercent(const ProcessSample& before, const ProcessSample& after) {
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    if (wall <= 0.0) return 0.0;
    return 100.0 * (after.cpuSeconds - before.cpuSeconds) / wall;
}

// Each thread's CPU share between two samples, for the threads in both.
inline std::vector<ThreadSample> threadCpuPercent(const ProcessSample& before, const ProcessSample& after) {
    std::vector<ThreadSample> shares;
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    if (wall <= 0.0) return shares;
    for (const ThreadSample& a : after.threads) {
        for (const ThreadSample& b : before.threads) {
            if (b.tid != a.tid) continue;
            shares.push_back(ThreadSample{a.tid, a.name, 100.0 * (a.cpuSeconds - b.cpuSeconds) / wall});
            break;
        }
    }
    return shares;
}

// The ids of the running processes whose parent is `pid`.
inline std::vector<pid_t> childProcesses(pid_t pid) {
    std::vector<pid_t> children;
    for (const pid_t id : proc_detail::numericEntries("/proc")) {
        const auto stat = proc_detail::readStat("/proc/" + std::to_string(id) + "/stat");
        if (stat && stat->parent == pid) children.push_back(id);
    }
    return children;
}

// The first running child of `pid` with the given name (its comm).
inline std::optional<pid_t> childProcessNamed(pid_t pid, const std::string& name) {
    for (const pid_t child : childProcesses(pid)) {
        const auto stat = proc_detail::readStat("/proc/" + std::to_string(child) + "/stat");
        if (stat && stat->name == name) return child;
    }
    return std::nullopt;
}

// The machine's load averages over 1, 5 and 15 minutes ("1.02 0.80 0.61"); "?" when
// unreadable.
inline std::string loadAverage() {
    const auto text = proc_detail::readText("/proc/loadavg");
    if (!text) return "?";
    std::size_t end = 0;
    for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) end = text->find(' ', end + 1);
    return text->substr(0, end);
}

}  // namespace vl::bench
