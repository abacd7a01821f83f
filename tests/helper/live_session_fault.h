#pragma once
// A helper session's fault event as the live-fault rule (tests/support/live_fault.h)
// sees it. The app cannot see the helper's own clock: a -70108 of the worker start
// (stage 19) counts as a start wait that ran out when the fault came at least that
// wait's 250 ms after the grant it followed; a refused policy comes sooner.
#include <chrono>
#include <optional>

#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_frame.h"
#include "protocol/wire_json.h"
#include "tests/support/live_fault.h"

namespace helpertest {

inline constexpr std::int32_t kWorkerStartStage = 19;

// Records when the grant went out and when the first fault came, to build the fault.
struct LiveFaultClock {
    std::optional<std::chrono::steady_clock::time_point> grantSent;
    std::optional<std::chrono::steady_clock::time_point> faultCame;

    void granted() { grantSent = std::chrono::steady_clock::now(); }
    void saw(const vl::HelperEnvelope& e) {
        if (e.operation == vl::HelperOperation::fault && !faultCame) faultCame = std::chrono::steady_clock::now();
    }

    vltest::LiveFault fault(const vl::HelperEnvelope& e) const {
        vltest::LiveFault f;
        if (e.body) {
            try {
                const auto body = vl::decodeRecord<vl::HelperFailureBody>(*e.body);
                f.sentence = body.message;
                f.code = body.code;
                f.stage = body.stage;
            } catch (const std::exception& x) {
                f.sentence = std::string("(unreadable fault body: ") + x.what() + ")";
            }
        }
        f.startWaitRanOut = f.stage == kWorkerStartStage && grantSent && faultCame &&
                            *faultCame - *grantSent >= std::chrono::milliseconds(250);
        return f;
    }
};

// The first fault among `events`, if any.
template <typename Events>
std::optional<vltest::LiveFault> firstFault(const Events& events, const LiveFaultClock& clock) {
    for (const auto& e : events)
        if (e.operation == vl::HelperOperation::fault) return clock.fault(e);
    return std::nullopt;
}

}  // namespace helpertest
