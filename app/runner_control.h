#pragma once
// The session runner's live control: it runs the commands (see runner_commands.h)
// against the running helper as the app does. Parameter and volume steps go through
// a ControlLedger and a DragCoalescer, so a drag keeps one step in flight and only
// the freshest waiting; the helper's replies, the worker's confirmations and the
// driver's volume events are fed back to them. Selections (with their continuation)
// and noise learning are sent one at a time beside them. Telemetry reaches the
// display only through the RunnerMonitor's caches. Each command's outcome is said
// in words.
//
//   RunnerControl control(app, nodes, say);
//   control.add(command);                              // queued until its time
//   control.attach(fence, channels, readyTime);        // once ready: live control starts
//   if (control.handle(envelope, now)) continue;       // its replies and telemetry
//   control.tick(now, sessionEnding);                  // steps, deadlines, takes, the monitor line
//   control.stopRequested(), control.busy()
//   control.holdForRetry(why);                          // a fault a new session will follow
//   control.chain(), control.volume()                   // as they stand, for that new session
//
// Threads: one RunnerControl is used from one thread (the runner's).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_session.h"
#include "app/runner_commands.h"
#include "app/runner_monitor.h"
#include "app/session_runner_take.h"
#include "control/control_ledger.h"
#include "control/drag_coalescer.h"
#include "model/pipeline_configuration.h"
#include "protocol/wire_json.h"

namespace vl::app {

// An event's body as a record; none when it is missing or unreadable.
template <class T>
std::optional<T> bodyOf(const HelperEnvelope& e) {
    if (!e.body) return std::nullopt;
    try {
        return decodeRecord<T>(*e.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The fence of a session of this identity and driver epoch with the helper `pid`.
ControlFence sessionFence(const HelperIdentity& identity, std::uint64_t driverEpoch, std::int32_t pid);

// A rejection code of a live control in words.
std::string describeControlRejection(std::int32_t code);
// The node a command names: a position from 1, a filter kind or a node id; none
// and a sentence in `why` when the chain has no such node.
std::optional<FilterNode> findRunnerNode(const std::vector<FilterNode>& nodes, const std::string& ref,
                                         std::string* why);

class RunnerControl {
public:
    using Say = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;
    // Library commands are handed on (the runner's library, when it has one); true
    // when the edit changed the running pipeline, which needs a new session.
    using LibraryHandler = std::function<bool(const RunnerCommand&)>;

    // The steps of a drag come at this rate, as a pointer moves.
    static constexpr double kDragStepsPerSecond = 60;
    // A selection or a noise control answered neither way in this time is given up.
    static constexpr auto kReplyPatience = std::chrono::seconds(5);
    static constexpr auto kMonitorPeriod = std::chrono::seconds(1);

    RunnerControl(helper::AppSession& app, std::vector<FilterNode> nodes, Say say);
    ~RunnerControl();

    void setLibraryHandler(LibraryHandler handler) { library_ = std::move(handler); }
    void add(RunnerCommand command) { queue_.push_back(std::move(command)); }
    bool pending() const { return !queue_.empty() || active_ != nullptr; }
    bool attached() const { return fence_.has_value(); }

    // Starts live control for the session's fence once the microphone is ready.
    void attach(const ControlFence& fence, std::uint32_t measuredChannels, Clock::time_point ready);
    // Live control is impossible (no source, a fault): the commands that need it are refused.
    void unavailable(const std::string& why);
    // A fault that a new session will follow: no further command starts in this one
    // (they wait for the next, see takeQueue), and a take is left to the session's stop.
    void holdForRetry();
    bool held() const { return held_; }

    // True for an event it consumed: control answers, continuations, telemetry.
    // Volume events are observed and left to the caller as well.
    bool handle(const HelperEnvelope& event, Clock::time_point now);
    // `sessionEnding`: a take of a command is stopped now.
    void tick(Clock::time_point now, bool sessionEnding);

    bool stopRequested() const { return stopRequested_; }
    // A library edit changed the running pipeline: no further command starts, and the
    // session is to end for a new one, which gets the commands left (takeQueue).
    bool restartRequested() const { return restartRequested_; }
    std::deque<RunnerCommand> takeQueue() { return std::exchange(queue_, {}); }
    // The session ends for a retry: its takes end with it and a command under way is
    // told unfinished; the commands not started are handed on for the next session.
    std::deque<RunnerCommand> handOver();
    // A take of a command still waits for a reply the session should not cut off.
    bool busy() const;
    // Whole-signal levels for the status line, from the meter cache.
    std::pair<std::optional<double>, std::optional<double>> levels() const;
    void afterSession();
    // The chain with every parameter value the worker applied, and the output volume
    // the driver last reported (none before its first report).
    const std::vector<FilterNode>& chain() const { return nodes_; }
    std::optional<double> volume() const;

    // What a drag did, for its report and the tests.
    struct DragCount {
        std::size_t offered = 0, sent = 0;
    };

private:
    struct Active;
    void start(RunnerCommand command, Clock::time_point now);
    void finish(const std::string& outcome);
    void sendRequest(const ControlRequest& request);
    void offerStep(const ControlOperation& op, Clock::time_point now);
    void completion(const DragCompletion& done);
    void resolution(const DeferredResolution& done);
    void sendLiveControl(HelperOperation op, const std::string& json, Clock::time_point now);
    void liveControlAnswer(const HelperEnvelope& event, Clock::time_point now);
    double seconds() const;

    helper::AppSession& app_;
    std::vector<FilterNode> nodes_;
    Say say_;
    LibraryHandler library_;
    std::deque<RunnerCommand> queue_;
    std::unique_ptr<Active> active_;
    std::optional<ControlFence> fence_;
    std::uint32_t channels_ = 0;
    Clock::time_point ready_{};
    std::optional<std::string> unavailable_;
    std::shared_ptr<ControlLedger> ledger_;
    std::unique_ptr<DragCoalescer> coalescer_;
    std::unique_ptr<RunnerMonitor> monitor_;
    std::uint64_t nextToken_ = 1;
    std::uint64_t selectionEpoch_ = 1;
    // The wire request of the ledger's request in flight, and the ledger's id for it.
    std::uint64_t ledgerWire_ = 0, ledgerID_ = 0;
    std::optional<ControlOperation> ledgerOperation_;
    Clock::time_point nextMonitor_{};
    std::vector<std::unique_ptr<helper::RunnerTake>> takes_;
    std::optional<HelperEnvelope> earlyVolume_;
    bool stopRequested_ = false;
    bool restartRequested_ = false;
    bool held_ = false;
};

}  // namespace vl::app
