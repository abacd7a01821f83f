// The app-side control client under load: a drag at 1 kHz through the drag
// coalescer (an offer every millisecond, the helper's reply 10 ms after each
// request, the worker's confirmation 20 ms after that), and the meter cache
// taking and projecting the largest telemetry frame, which arrives every 100 ms
// per session.
#include <benchmark/benchmark.h>

#include <optional>

#include "control/drag_coalescer.h"
#include "control/latest_meter.h"
#include "tests/control/client_fixture.h"
#include "tests/support/telemetry_fixture.h"

namespace {

// These are seconds of simulated time. The loop advances now by hand and does not sleep, so delays
// are counted in iterations: a reply falls due about 10 iterations after its request, and a
// confirmation about 20 after that.
constexpr double kOfferInterval = 0.001;
constexpr double kReplyDelay = 0.010;
constexpr double kConfirmationDelay = 0.020;

void BM_DragCoalescerAt1kHz(benchmark::State& state) {
    auto ledger = vltest::makeLedger();
    vl::DragCoalescer drag(ledger);
    vl::ControlReply reply = vltest::queued(0, 0.0);
    // The request ID and time given here are placeholders; both are filled in before the report is
    // handed to the coalescer.
    vl::WorkerCompletionReport confirmation{vltest::validFence(), vltest::kPeerPID, 0, true, 0.0};
    std::optional<double> replyAt, confirmAt;
    std::uint64_t token = 0;
    double now = 0;
    std::int64_t sent = 0, deferred = 0;

    // Both ways a request can leave, straight from an offer or as the follow-up to a confirmation,
    // go through this lambda. It echoes the request's ID and value into the reply, and sets the
    // due time from the current now, which it captures by reference.
    auto onSent = [&](const vl::ControlRequest& request) {
        ++sent;
        reply.requestID = request.requestID;
        reply.value = vl::ControlReplyValue::ParameterQueued{vltest::kNode, "gain",
                                                             request.operation.asParameter()->value};
        replyAt = now + kReplyDelay;
    };

    for (auto _ : state) {
        now += kOfferInterval;
        ++token;
        // The value is a sawtooth: token 999 gives 0.999 and token 1000 wraps to 0. Neighbouring
        // offers therefore differ in value.
        const vl::DragOffer offer = drag.offer(vltest::gain(static_cast<double>(token % 1000) / 1000.0), token, now);
        if (const auto* send = offer.asSend()) onSent(send->request);
        else ++deferred;
        if (replyAt && now >= *replyAt) {
            replyAt.reset();
            // Only a completion that waits for the worker schedules a confirmation; otherwise
            // nothing further is due for this request.
            if (auto completion = drag.receive(reply, vltest::kPeerPID, now); completion && completion->waitingForWorker) {
                confirmation.requestID = reply.requestID;
                confirmAt = now + kConfirmationDelay;
            }
        }
        if (confirmAt && now >= *confirmAt) {
            confirmAt.reset();
            confirmation.now = now;
            // A follow-up request restarts the cycle at the current time, so one round spans about
            // 30 offers.
            if (auto resolution = drag.workerCompleted(confirmation); resolution && resolution->next)
                onSent(*resolution->next);
        }
        // The owner's periodic deadline checks.
        benchmark::DoNotOptimize(drag.expire(now));
        benchmark::DoNotOptimize(drag.workerCompletionExpired(now));
    }
    if (ledger->retired() || ledger->unknownPriorOutcome()) state.SkipWithError("the drag stopped");
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["deferred"] = static_cast<double>(deferred);
}
BENCHMARK(BM_DragCoalescerAt1kHz)->Unit(benchmark::kNanosecond);

void BM_LatestMeterOfferAndProjectMaximalFrame(benchmark::State& state) {
    vl::MeterFrame frame = vltest::maximalMeterFrame(8);
    vl::LatestMeter meter(vltest::validFence(), vl::kTelemetryMaximumAgeTicks, 8);
    // Time stands still here, so the frame does not age however many iterations run.
    const std::uint64_t now = vltest::kFrameTicks + 1'000;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        // Numbers start at 1 and rise, so no offer repeats an earlier sequence.
        frame.sequence = ++sequence;
        if (!meter.offer(frame, vltest::kPeerPID, vltest::validFence(), now)) {
            state.SkipWithError("frame refused");
            break;
        }
        auto projected = meter.projected(now);
        benchmark::DoNotOptimize(projected);
    }
}
BENCHMARK(BM_LatestMeterOfferAndProjectMaximalFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
