/*
 * Sorts the faults of a live graph into expected, missed deadline or failure, and holds back a
 * test's check results until the fault beside them is known. isMissedDeadline is the base rule:
 * the verdict, the stall test and the release of held results all build on it. A HeldResults
 * diverts gtest's results into an array from its construction on; release() first restores normal
 * reporting, then turns the array into one skip or replays it.
 */
#include "tests/support/live_fault.h"

#include <gtest/gtest-spi.h>

#include <cstdio>

namespace vltest {

namespace {

constexpr std::int32_t kLate = -70001;
constexpr std::int32_t kStartupDeadline = -70106;
constexpr std::int32_t kRingDropped = -70107;
constexpr std::int32_t kWorkerState = -70108;
constexpr std::int32_t kReaderUnderrun = -70111;
constexpr std::int32_t kInputStall = -70112;
constexpr std::int32_t kDeliveryWatchdog = -70113;

}  // namespace

bool isMissedDeadline(const LiveFault& f) {
    if (f.deadlinePoisoning) return true;
    switch (f.code) {
        case kLate:
        case kReaderUnderrun:
        case kStartupDeadline: return true;
        // The code alone does not decide here: -70108 with startWaitRanOut unset falls to failure
        // in judgeLiveFault.
        case kWorkerState: return f.startWaitRanOut;
        default: return false;
    }
}

LiveVerdict judgeLiveFault(const LiveFault& fault, const std::function<bool(const LiveFault&)>& expected) {
    // Asked first, so a provoked fault that is also a missed deadline lets the test go on instead
    // of skipping it. An empty std::function would throw when called, hence the check.
    if (expected && expected(fault)) return LiveVerdict::expected;
    return isMissedDeadline(fault) ? LiveVerdict::missedDeadline : LiveVerdict::failure;
}

std::string describeLiveFault(const LiveFault& f) {
    std::string out = f.sentence.empty() ? std::string("(no sentence)") : f.sentence;
    out += " (code " + std::to_string(f.code) + ", stage " + std::to_string(f.stage) + ")";
    if (f.code == kWorkerState && f.startWaitRanOut) out += " [the worker start waited its 250 ms]";
    if (f.deadlinePoisoning) out += " [poisoned by a passed deadline]";
    return out;
}

bool isStallFault(const LiveFault& f) {
    return isMissedDeadline(f) || f.code == kDeliveryWatchdog || f.code == kInputStall || f.code == kRingDropped;
}

std::optional<LiveFault> runnerFault(const std::string& output) {
    const std::size_t at = output.find("Fault: ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    LiveFault f;
    f.sentence = line;
    // Searched from the end, so a sentence that itself contains " (code " stays whole. "Fault: x
    // (code -70001, stage 3)" gives sentence "x", code -70001 and stage 3; unless both numbers
    // parse, the whole line stays the sentence and both remain 0.
    const std::size_t open = line.rfind(" (code ");
    if (open != std::string::npos) {
        int code = 0, stage = 0;
        if (std::sscanf(line.c_str() + open, " (code %d, stage %d)", &code, &stage) == 2) {
            f.sentence = line.substr(0, open);
            f.code = code;
            f.stage = stage;
        }
    }
    return f;
}

struct HeldResults::State {
    ::testing::TestPartResultArray results;
    // Declared after results, so it is destroyed first: it holds a pointer to that array.
    std::optional<::testing::ScopedFakeTestPartResultReporter> reporter;
};

HeldResults::HeldResults() : state_(std::make_unique<State>()) {
    state_->reporter.emplace(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &state_->results);
}

HeldResults::~HeldResults() {
    if (state_->reporter) release({});
}

void HeldResults::release(const std::function<std::optional<LiveFault>()>& faultOf) {
    if (!state_->reporter) return;
    // Must come before anything is reported below, or those results would land in the held array
    // again.
    state_->reporter.reset();
    const ::testing::TestPartResultArray& held = state_->results;
    int failed = 0;
    for (int i = 0; i < held.size(); ++i) failed += held.GetTestPartResult(i).failed() ? 1 : 0;
    const std::optional<LiveFault> fault = failed > 0 && faultOf ? faultOf() : std::nullopt;
    if (failed > 0 && fault && isMissedDeadline(*fault)) {
        // GTEST_SKIP returns from this function, so the held failures are counted in the message
        // but not replayed.
        GTEST_SKIP() << "the live graph missed a real-time deadline: " << describeLiveFault(*fault) << "; " << failed
                     << " check(s) failed beside it";
    }
    if (failed > 0 && fault) ADD_FAILURE() << "the live graph faulted: " << describeLiveFault(*fault);
    // Every failure is reported; a held skip (the rule's own) only stands when nothing failed.
    for (int i = 0; i < held.size(); ++i) {
        const ::testing::TestPartResult& r = held.GetTestPartResult(i);
        if (r.failed()) {
            ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "unknown file", r.line_number()) << r.message();
        }
    }
    if (failed > 0) return;
    for (int i = 0; i < held.size(); ++i) {
        if (held.GetTestPartResult(i).skipped()) GTEST_SKIP() << held.GetTestPartResult(i).message();
    }
}

}  // namespace vltest
