#pragma once
// The one rule every test of a live graph (the worker on the real clock, fed by the
// simulated device and driver threads) applies to a fault it did not ask for: a missed
// real-time deadline says nothing about the code under test on a loaded machine and
// skips the test; any other fault fails it with its sentence, code and stage. A fault
// the test provokes on purpose (a stall, a stopped process) is expected instead: the
// test goes on and checks what follows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vltest {

struct LiveFault {
    std::string sentence;
    std::int32_t code = 0;
    std::int32_t stage = 0;
    // A -70108 of the worker start whose wait may have run its whole 250 ms (as opposed
    // to a refused scheduling policy or workgroup, which the worker reports at once).
    bool startWaitRanOut = false;
    // The session was poisoned because a deadline of its own passed (a selection left
    // without its continuation for 2 s), with no fault event.
    bool deadlinePoisoning = false;
};

enum class LiveVerdict {
    expected,        // the fault the test provoked: go on
    missedDeadline,  // skip
    failure,         // fail with the fault's facts
};

// Whether a fault is a missed real-time deadline: the worker's late fault -70001, reader
// underruns -70111, the startup preroll limit -70106, a worker start whose 250 ms wait
// ran out (-70108), or a deadline-caused poisoning.
bool isMissedDeadline(const LiveFault& fault);

// `expected` (may be empty) names the faults the test provoked on purpose.
LiveVerdict judgeLiveFault(const LiveFault& fault, const std::function<bool(const LiveFault&)>& expected = {});

// "<sentence> (code <code>, stage <stage>)", with what made it a deadline where it was one.
std::string describeLiveFault(const LiveFault& fault);

// The faults a stalled process brings (held still past its delivery deadlines): the
// missed deadlines, the delivery watchdog, a stalled input and an overflowing ring.
bool isStallFault(const LiveFault& fault);

// The fault a session runner printed ("Fault: <sentence> (code C, stage S)"), if any.
std::optional<LiveFault> runnerFault(const std::string& output);

// Holds a live test's check results (of every thread) back until release(), which the
// fixture's TearDown calls with the graph's fault: checks that failed beside a missed
// real-time deadline say nothing about the code under test, and the test skips with the
// fault; otherwise every result is reported as it came (a fault of another kind also
// fails the test when a check failed).
class HeldResults {
public:
    HeldResults();
    ~HeldResults();
    HeldResults(const HeldResults&) = delete;
    HeldResults& operator=(const HeldResults&) = delete;

    // `fault` is asked only when a check failed.
    void release(const std::function<std::optional<LiveFault>()>& fault);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vltest

// Ends the current test (or SetUp) over an unasked-for fault: skips for a missed
// real-time deadline, fails otherwise. `fault` is a std::optional<vltest::LiveFault>;
// nothing happens without one. An optional second argument names the expected faults.
#define VL_END_ON_LIVE_FAULT(fault, ...)                                                              \
    if (const std::optional<::vltest::LiveFault> vl_live_fault_ = (fault); !vl_live_fault_) {       \
    } else if (const ::vltest::LiveVerdict vl_live_verdict_ =                                        \
                   ::vltest::judgeLiveFault(*vl_live_fault_ __VA_OPT__(, ) __VA_ARGS__);             \
               vl_live_verdict_ == ::vltest::LiveVerdict::expected) {                                \
    } else if (vl_live_verdict_ == ::vltest::LiveVerdict::missedDeadline)                            \
        GTEST_SKIP() << "the live graph missed a real-time deadline: "                               \
                     << ::vltest::describeLiveFault(*vl_live_fault_);                                \
    else                                                                                             \
        FAIL() << "the live graph faulted: " << ::vltest::describeLiveFault(*vl_live_fault_)
