/*
 * Runs the session runner's queued commands one at a time against a live helper and says how each
 * ended. tick() drives everything by time: it expires requests, offers due steps, prints the
 * spectrum line and starts the next command; handle() feeds it the helper's messages. Parameter
 * and volume changes pass through the coalescer and its ledger, while selections and noise
 * controls are sent directly and matched by their own wire number. Both routes need the fence that
 * attach() sets, and until then, or until live control is declared unavailable, the queue waits.
 * The one active command lives in active_, which finish() destroys.
 */
#include "app/runner_control.h"

#include <cmath>
#include <cstdio>

#include "model/filter_catalog.h"
#include "platform/host_clock.h"
#include "protocol/control_error.h"
#include "protocol/helper_live_control.h"
#include "protocol/wire_json.h"

namespace vl::app {

namespace {

using Op = HelperOperation;

constexpr std::int32_t kSessionBusy = -1;
constexpr std::int32_t kEngineRefused = -70109;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Builds the fence from the message's own identity, so that the ledger and the monitor can compare
// it with the session's. A message without a driver epoch gets 0.
ControlFence fenceOf(const HelperEnvelope& e, std::int32_t pid) {
    return sessionFence(e.identity, e.driverEpoch.value_or(0), pid);
}

// The ledger's time base is the host clock in seconds. The deadlines in this class use
// Clock::time_point instead, so the two must not be mixed.
double ledgerSeconds() {
    return static_cast<double>(platform::hostTicksNow()) / static_cast<double>(platform::kHostTicksPerSecond);
}

std::string nodeName(const FilterNode& node) {
    const auto d = FilterCatalogAdapter::definition(node.typeID);
    return d ? d->identifier : "node";
}

// The status is range-checked before it indexes the names, so 4 or -1 reads "unknown". Progress
// 0.426 prints as 43% and an input noise of -52.34 as -52.3 dBFS.
std::string describeNoise(const NoiseLearningCapture& n) {
    static const char* const names[] = {"idle", "learning", "ready", "failed"};
    const char* state = n.status >= 0 && n.status <= 3 ? names[n.status] : "unknown";
    std::string text = std::string("noise learning ") + state + ", " + number(std::round(n.progress * 100)) + "% done";
    if (n.measuredInputDBFS) text += ", input noise " + number(std::round(*n.measuredInputDBFS * 10) / 10) + " dBFS";
    if (!n.failure.empty()) text += ": " + n.failure;
    return text;
}

}  // namespace

ControlFence sessionFence(const HelperIdentity& identity, std::uint64_t driverEpoch, std::int32_t pid) {
    ControlFence f;
    f.outputID = identity.outputID;
    f.sourceUID = identity.sourceUID;
    f.sourceObjectID = identity.sourceObjectID;
    f.generation = identity.generation;
    f.configurationRevision = identity.configRevision;
    f.helperEpoch = identity.helperEpoch;
    f.driverEpoch = driverEpoch;
    f.peerPID = pid;
    return f;
}

std::string describeControlRejection(std::int32_t code) {
    if (code == kSessionBusy) return "the helper is busy with another control or a take's hand-off (code -1)";
    if (code == kEngineRefused)
        return "the engine refused it: not a live control of that node, or a value out of its range (code -70109)";
    return "code " + std::to_string(code);
}

// The form of the reference decides how it is looked up, with no second try: one to three digits
// are a position from 1, a parsable UUID is a node id, anything else is a filter kind whose first
// node wins. With two nodes, "3" therefore fails at once. The digit limit also keeps stoul from
// overflowing. The result is a copy of the node.
std::optional<FilterNode> findRunnerNode(const std::vector<FilterNode>& nodes, const std::string& ref,
                                         std::string* why) {
    if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos && ref.size() < 4) {
        const std::size_t i = std::stoul(ref);
        if (i >= 1 && i <= nodes.size()) return nodes[i - 1];
    } else if (const auto id = platform::Uuid::parse(ref)) {
        for (const FilterNode& n : nodes)
            if (n.id == *id) return n;
    } else {
        for (const FilterNode& n : nodes)
            if (nodeName(n) == ref) return n;
    }
    // A failed lookup lists the chain with its positions, such as "1 compressor, 2 gain", so the
    // user can pick a valid reference.
    std::string names;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        names += (i ? ", " : "") + std::to_string(i + 1) + " " + nodeName(nodes[i]);
    *why = "the chain has no node \"" + ref + "\" (it has " + (names.empty() ? std::string("none") : names) + ")";
    return std::nullopt;
}

// The state of the running command. Which fields are set tells tick() how to carry it on: steps
// for param, volume and drag, take for a recording, learnUntil while noise is being learned, and
// wire with deadline while a direct answer is awaited.
struct RunnerControl::Active {
    RunnerCommand command;
    FilterNode node;
    // parameter, volume and drag steps
    std::vector<double> steps;
    // Index of the next step to offer; equal to steps.size() once all are offered or the rest are
    // given up.
    std::size_t nextStep = 0;
    Clock::time_point began{};
    DragCount count;
    std::optional<double> applied;
    std::string failure;
    // selections and noise controls sent beside the ledger
    std::uint64_t wire = 0;
    Op op = Op::selection;
    Clock::time_point deadline{};
    std::optional<Clock::time_point> learnUntil;
    // Not owned: it points at a take held by unique_ptr in takes_, so it stays valid when that
    // vector grows.
    helper::RunnerTake* take = nullptr;
};

RunnerControl::RunnerControl(helper::AppSession& app, std::vector<FilterNode> nodes, Say say)
    : app_(app), nodes_(std::move(nodes)), say_(std::move(say)) {}

// Defined here because Active is complete only in this file, and destroying active_ needs the
// complete type.
RunnerControl::~RunnerControl() = default;

double RunnerControl::seconds() const { return ledgerSeconds(); }

// The first call settles the matter: once there is a fence or a reason for having none, later
// calls do nothing. An unusable fence leaves ledger_, coalescer_ and monitor_ empty, so code that
// uses them checks fence_, unavailable_ or the pointer first.
void RunnerControl::attach(const ControlFence& fence, std::uint32_t measuredChannels, Clock::time_point ready) {
    if (fence_ || unavailable_) return;
    ready_ = ready;
    channels_ = measuredChannels;
    if (!fence.valid()) {
        unavailable("the session has no usable fence (no source or no driver epoch)");
        return;
    }
    fence_ = fence;
    // The ledger is shared with the coalescer, so state and volume read through ledger_ here are
    // those the coalescer works with.
    ledger_ = std::make_shared<ControlLedger>(fence);
    coalescer_ = std::make_unique<DragCoalescer>(ledger_);
    monitor_ = std::make_unique<RunnerMonitor>(fence, measuredChannels);
    if (earlyVolume_) {
        // Replayed under the fence of the message that carried it, not the one just attached, so
        // the ledger sees where the volume really came from.
        if (auto v = bodyOf<HelperVolumeBody>(*earlyVolume_))
            ledger_->observeVolume(v->value(), app_.pid(), fenceOf(*earlyVolume_, app_.pid()));
        earlyVolume_.reset();
    }
}

// The first reason is kept and is the one quoted when commands are refused; later calls still
// release the takes.
void RunnerControl::unavailable(const std::string& why) {
    if (!unavailable_) unavailable_ = why;
    // A faulted helper finishes a take only with the session's stop.
    for (const auto& t : takes_) t->leaveToSessionStop();
}

// Stops tick() from starting more commands but leaves the queue as it is, so that handOver() can
// pass it on.
void RunnerControl::holdForRetry() {
    held_ = true;
    for (const auto& t : takes_) t->leaveToSessionStop();
}

std::optional<double> RunnerControl::volume() const {
    if (!ledger_ || !ledger_->latestVolume()) return std::nullopt;
    return ledger_->latestVolume()->value();
}

std::pair<std::optional<double>, std::optional<double>> RunnerControl::levels() const {
    if (!monitor_) return {};
    return monitor_->levels(platform::hostTicksNow());
}

bool RunnerControl::busy() const {
    for (const auto& t : takes_)
        if (t->busy()) return true;
    return false;
}

// For a session that will not be followed by another: takes are told first, then the running
// command is reported, then each waiting one, so nothing disappears without a word.
void RunnerControl::afterSession() {
    for (const auto& t : takes_) t->afterSession();
    if (active_) finish("not finished: the session ended");
    for (const RunnerCommand& c : queue_) say_(c.text + ": not run, the session ended.");
    queue_.clear();
}

// Like afterSession(), but the waiting commands are returned instead of being reported as not run.
std::deque<RunnerCommand> RunnerControl::handOver() {
    for (const auto& t : takes_) t->afterSession();
    if (active_) finish("not finished: the session ended");
    return takeQueue();
}

// Destroys Active, so references to its command or node dangle afterwards; callers build the
// outcome first and leave at once. An empty outcome ends the command silently.
void RunnerControl::finish(const std::string& outcome) {
    if (!active_) return;
    if (!outcome.empty()) say_(active_->command.text + ": " + outcome);
    active_.reset();
}

// True means the message was used up here. Takes are asked first, even without a fence, and the
// first one to claim a message keeps it from the rest of this class. Volume messages return false
// even when they were recorded, so the caller can still act on them.
bool RunnerControl::handle(const HelperEnvelope& e, Clock::time_point now) {
    for (const auto& t : takes_)
        if (t->handle(e, now)) return true;
    if (!fence_) {
        // The driver's first volume state comes before ready; the ledger learns it on attach.
        if (e.operation == Op::outputVolume) earlyVolume_ = e;
        return false;
    }
    const std::int32_t pid = app_.pid();
    switch (e.operation) {
        case Op::telemetry:
            // Telemetry that cannot be decoded is dropped and still counts as handled; a bad frame
            // costs one meter update and not the session.
            if (e.body) {
                try {
                    const MeterFrame f = TelemetryCodec::decode<MeterFrame>(*e.body);
                    monitor_->offer(f, pid, fenceOf(e, pid), platform::hostTicksNow());
                } catch (const std::exception&) {
                }
            }
            return true;
        case Op::outputVolume:
            if (auto v = bodyOf<HelperVolumeBody>(e)) ledger_->observeVolume(v->value(), pid, fenceOf(e, pid));
            return false;
        case Op::controlResult:
        case Op::continuationNeeded:
            liveControlAnswer(e, now);
            return true;
        default:
            return false;
    }
}

// Sorts an answer by its request number: ledgerWire_ belongs to the coalescer's request,
// active_->wire to a selection or noise control. An answer matching neither, such as one for a
// command that has already timed out, is ignored.
void RunnerControl::liveControlAnswer(const HelperEnvelope& e, Clock::time_point now) {
    const std::int32_t pid = app_.pid();
    const double s = seconds();
    if (e.operation == Op::controlResult && ledgerWire_ != 0 && e.requestID == ledgerWire_ && ledgerOperation_) {
        const auto body = bodyOf<HelperControlReplyBody>(e);
        if (!body) return;
        const ControlFence replyFence = fenceOf(e, pid);
        // Two numbers are in play: the message is matched by its wire number, but the coalescer
        // knows the request by ledgerID_, so the reply is rebuilt with that one.
        auto reply = [&](ControlReplyValue v) { return ControlReply{replyFence, ledgerID_, std::move(v)}; };
        const auto* parameter = ledgerOperation_->asParameter();
        switch (body->phase) {
            case HelperControlPhase::submitted:
                // A parameter is answered in two stages: "submitted" means queued for the worker,
                // and "accepted" or "failed" later reports the worker's result. A volume has no
                // use for "submitted" and is settled by "accepted" alone.
                if (parameter) {
                    if (auto d = coalescer_->receive(
                            reply(ControlReplyValue::ParameterQueued{parameter->node, parameter->key, parameter->value}),
                            pid, s))
                        completion(*d);
                }
                return;
            case HelperControlPhase::accepted:
                if (parameter) {
                    if (auto r = coalescer_->workerCompleted({replyFence, pid, ledgerID_, true, s})) resolution(*r);
                } else if (body->volume) {
                    if (auto d = coalescer_->receive(reply(ControlReplyValue::VolumeAccepted{body->volume->value()}),
                                                     pid, s))
                        completion(*d);
                }
                return;
            case HelperControlPhase::rejected:
                // A rejection without a code is passed on as -1, the busy code.
                if (auto d = coalescer_->receive(reply(ControlReplyValue::Rejected{body->code.value_or(kSessionBusy)}),
                                                 pid, s))
                    completion(*d);
                return;
            case HelperControlPhase::failed:
                if (auto r = coalescer_->workerCompleted({replyFence, pid, ledgerID_, false, s})) resolution(*r);
                return;
            case HelperControlPhase::unknown: {
                // After an unknown outcome the coalescer is retired. The failure text is set
                // before completion() runs, because that fills in its time-out wording only when
                // no failure is noted yet.
                const DragTermination t = coalescer_->retire();
                ledgerWire_ = 0;
                if (active_) active_->failure = "the helper could not tell whether it took effect";
                if (t.active) completion(*t.active);
                return;
            }
        }
        return;
    }
    if (!active_ || active_->wire == 0 || e.requestID != active_->wire) return;
    if (e.operation == Op::continuationNeeded) {
        // The selection's second step: the app confirms the node it asked for.
        const auto c = bodyOf<HelperSelectionContinuation>(e);
        if (!c) return finish("refused: the helper's continuation could not be read");
        // The helper's record goes back unchanged and the wait starts afresh. The number of this
        // send is not stored, so the final answer is still expected under the selection's first
        // number.
        app_.send(Op::selectionContinue, encodeRecord(*c), fence_->driverEpoch);
        active_->deadline = now + kReplyPatience;
        return;
    }
    const auto body = bodyOf<HelperControlReplyBody>(e);
    if (!body) return finish("the helper's answer could not be read");
    switch (body->phase) {
        case HelperControlPhase::submitted:
            return;
        case HelperControlPhase::rejected:
            return finish("rejected: " + describeControlRejection(body->code.value_or(0)) + ".");
        case HelperControlPhase::failed:
            return finish("failed in the engine" + (body->code ? " (code " + std::to_string(*body->code) + ")" : "") + ".");
        case HelperControlPhase::unknown:
            return finish("outcome unknown.");
        case HelperControlPhase::accepted:
            break;
    }
    switch (active_->op) {
        case Op::selection:
            if (active_->command.node.empty()) return finish("accepted; nothing is watched now.");
            return finish("accepted; its spectrum follows once a second.");
        case Op::noiseBegin:
            // Clearing wire keeps tick() from timing the command out while learning runs; no
            // answer is awaited until the status request at learnUntil.
            active_->wire = 0;
            active_->learnUntil = now + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(active_->command.seconds));
            say_(active_->command.text + ": learning started on " + nodeName(active_->node) + ".");
            return;
        default:
            return finish(body->noise ? "accepted: " + describeNoise(*body->noise) + "." : std::string("accepted."));
    }
}

// Sends a request the coalescer has released and remembers it under both numbers for the answer.
// This overwrites the previous request's ledgerWire_ and ledgerOperation_, so that one must be
// settled before.
void RunnerControl::sendRequest(const ControlRequest& request) {
    std::optional<Bytes> body;
    Op op = Op::parameter;
    if (const auto* p = request.operation.asParameter()) {
        HelperParameterBody b;
        b.nodeID = p->node;
        b.key = p->key;
        b.value = p->value;
        body = encodeRecord(b);
    } else if (const auto* v = request.operation.asVolume()) {
        op = Op::outputVolume;
        HelperVolumeRequest b;
        b.value = v->value;
        b.expected = HelperVolumeBody(v->expected);
        body = encodeRecord(b);
    }
    ledgerID_ = request.requestID;
    ledgerOperation_ = request.operation;
    ledgerWire_ = app_.send(op, body, request.fence.driverEpoch);
    if (active_) ++active_->count.sent;
}

// An offer need not lead to a send: the coalescer may hold the value back while a request is
// running, which is why a drag reports offered and sent counts separately.
void RunnerControl::offerStep(const ControlOperation& op, Clock::time_point) {
    try {
        const DragOffer o = coalescer_->offer(op, nextToken_, seconds());
        ++nextToken_;
        ++active_->count.offered;
        if (const auto* send = o.asSend()) sendRequest(send->request);
    } catch (const ControlError& e) {
        // Jumping to the end drops the remaining steps, so the command can finish with this
        // failure instead of meeting it again at every step.
        active_->nextStep = active_->steps.size();
        if (active_->failure.empty()) active_->failure = std::string("refused by the control client (") + e.what() + ")";
    }
}

void RunnerControl::completion(const DragCompletion& done) {
    // A queued parameter is not done yet: ledgerWire_ must survive so that the worker's later
    // answer still matches.
    if (done.waitingForWorker) return;
    ledgerWire_ = 0;
    if (!active_) return;
    if (const auto* a = done.outcome.asAccepted()) {
        if (const auto* v = a->operation.asVolume()) {
            active_->applied = v->value;
            // The volume the driver reports takes precedence over the one requested, as the two
            // may differ.
            if (a->acceptedVolume) active_->applied = a->acceptedVolume->value();
        }
    } else if (const auto* r = done.outcome.asRejected()) {
        active_->failure = "rejected: " + describeControlRejection(r->code);
    } else if (active_->failure.empty()) {
        active_->failure = "timed out: its outcome is unknown, and live control stops for this session";
    }
}

// Settles a parameter request once the worker has reported or its time has run out. ledgerWire_ is
// cleared first and the follow-up request sent last; the other way round, the new request's number
// would be wiped and its answer ignored.
void RunnerControl::resolution(const DeferredResolution& done) {
    const std::optional<ControlOperation> resolved = ledgerOperation_;
    ledgerWire_ = 0;
    // The chain as it stands: a value the worker applied replaces the node's.
    if (done.terminal == WorkerTerminal::acceptedQueued && resolved && resolved->asParameter()) {
        const ControlOperation::Parameter& p = *resolved->asParameter();
        for (FilterNode& n : nodes_)
            if (n.id == p.node) n.parameters[p.key] = p.value;
    }
    if (active_) {
        if (done.terminal == WorkerTerminal::acceptedQueued) {
            if (resolved && resolved->asParameter()) active_->applied = resolved->asParameter()->value;
        } else if (done.terminal == WorkerTerminal::executionFailedPossiblePartial) {
            active_->failure = "failed in the worker (perhaps partly applied); live control stops for this session";
        } else if (active_->failure.empty()) {
            active_->failure = "timed out waiting for the worker; live control stops for this session";
        }
    }
    if (done.next) sendRequest(*done.next);
}

// Needs an active command and a fence. A wire number of 0 means nothing was sent, and finish()
// then destroys active_, so callers must not touch it after this returns.
void RunnerControl::sendLiveControl(Op op, const std::string& json, Clock::time_point now) {
    active_->op = op;
    active_->wire = app_.send(op, Bytes(json.begin(), json.end()), fence_->driverEpoch);
    active_->deadline = now + kReplyPatience;
    if (active_->wire == 0) finish("not sent: the helper's control socket is closed.");
}

// Expects no other command to be active. A command either ends in here through finish() or leaves
// active_ filled in for tick() and handle() to complete. `c` refers into active_, so it is gone
// once finish() has run.
void RunnerControl::start(RunnerCommand command, Clock::time_point now) {
    active_ = std::make_unique<Active>();
    active_->command = std::move(command);
    active_->began = now;
    const RunnerCommand& c = active_->command;
    using K = RunnerCommandKind;
    if (c.kind == K::stop) {
        stopRequested_ = true;
        return finish("stopping the session.");
    }
    if (c.kind == K::libSelect || c.kind == K::libFilterAdd || c.kind == K::libParam || c.kind == K::libSave) {
        if (!library_) return finish("refused: the session runs without --library.");
        // The copy outlives active_.reset(), which destroys the command `c` refers to. Library
        // commands come before the fence check because they work without live control; a true
        // result asks for a restart, and tick() then starts nothing more.
        const RunnerCommand copy = c;
        active_.reset();
        if (library_(copy)) restartRequested_ = true;
        return;
    }
    if (unavailable_ || !fence_) return finish("refused: no live control (" + unavailable_.value_or("not ready") + ").");
    // Any ledger state other than idle or in flight is refused here, so no new request follows one
    // whose outcome is unknown.
    if (coalescer_ && ledger_->state() != ControlLedger::State::idle &&
        ledger_->state() != ControlLedger::State::inFlight)
        return finish("refused: live control stopped after an earlier request's outcome was unknown.");
    std::string why;
    switch (c.kind) {
        case K::param:
        case K::drag: {
            const auto node = findRunnerNode(nodes_, c.node, &why);
            if (!node) return finish("refused: " + why + ".");
            active_->node = *node;
            if (c.kind == K::param) {
                active_->steps = {c.value};
            } else {
                // At least two steps, evenly spaced and ending on TO; FROM itself is not sent.
                // With n = 4, a drag from -20 to -30 offers -22.5, -25, -27.5 and -30.
                const auto n = static_cast<std::size_t>(std::max(2.0, std::ceil(c.seconds * kDragStepsPerSecond)));
                for (std::size_t i = 1; i <= n; ++i)
                    active_->steps.push_back(c.value + (c.to - c.value) * static_cast<double>(i) / static_cast<double>(n));
            }
            return;
        }
        case K::volume: {
            const auto& state = ledger_->latestVolume();
            // A volume request carries the state it expects to replace, so one must have been
            // reported; tick() dereferences it without asking again.
            if (!state) return finish("refused: the driver has not reported the output volume yet.");
            active_->steps = {c.value};
            return;
        }
        case K::select: {
            std::optional<platform::Uuid> id;
            if (!c.node.empty()) {
                const auto node = findRunnerNode(nodes_, c.node, &why);
                if (!node) return finish("refused: " + why + ".");
                active_->node = *node;
                id = node->id;
            }
            HelperSelectionBody b;
            b.nodeID = id;
            // The monitor and the helper get the same new epoch, which tells this selection from
            // earlier ones, also when the same node is selected twice.
            b.selectionEpoch = ++selectionEpoch_;
            b.monitoringVisible = true;
            monitor_->select(id, b.selectionEpoch);
            nextMonitor_ = now + kMonitorPeriod;
            const auto bytes = encodeRecord(b);
            return sendLiveControl(Op::selection, std::string(bytes->begin(), bytes->end()), now);
        }
        case K::noiseLearn:
        case K::noiseStatus: {
            const FilterNode* denoiser = nullptr;
            // The first denoiser in chain order is used; any further ones are passed over.
            for (const FilterNode& n : nodes_)
                if (n.typeID == FilterCatalogAdapter::kDenoiseTypeID && denoiser == nullptr) denoiser = &n;
            if (!denoiser) return finish("refused: the chain has no denoiser.");
            active_->node = *denoiser;
            return sendLiveControl(c.kind == K::noiseLearn ? Op::noiseBegin : Op::noiseStatus,
                                   R"({"nodeID":")" + denoiser->id.string() + "\"}", now);
        }
        case K::take: {
            const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
            // The take stays in takes_ after its command has ended, so messages, ticks and busy()
            // still reach it.
            takes_.push_back(std::make_unique<helper::RunnerTake>(app_, length, say_));
            active_->take = takes_.back().get();
            active_->take->begin(fence_->driverEpoch, channels_);
            return;
        }
        default:
            return finish("refused.");
    }
}

// The order matters: expired requests are settled first, then the running command moves on, and
// new commands start last, so one that ends in this tick makes room for the next in the same tick.
void RunnerControl::tick(Clock::time_point now, bool sessionEnding) {
    for (const auto& t : takes_) t->tick(now, sessionEnding);
    if (coalescer_) {
        const double s = seconds();
        if (auto d = coalescer_->expire(s)) completion(*d);
        if (auto r = coalescer_->workerCompletionExpired(s)) resolution(*r);
    }
    if (active_ && !active_->steps.empty()) {
        Active& a = *active_;
        const RunnerCommand& c = a.command;
        // Step k is due k / kDragStepsPerSecond seconds after the start, so step 0 goes out at
        // once and a late tick catches up by offering all overdue steps in a row.
        while (a.nextStep < a.steps.size() &&
               now >= a.began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(a.nextStep) / kDragStepsPerSecond))) {
            const double v = a.steps[a.nextStep++];
            if (c.kind == RunnerCommandKind::volume) {
                // The expected volume is read when the step is offered, not when the command
                // began, because the driver may have reported a new one since.
                offerStep(ControlOperation::volume(v, *ledger_->latestVolume()), now);
            } else {
                offerStep(ControlOperation::parameter(a.node.id, c.key, v), now);
            }
        }
        // Offering the last step is not the end: its request may still be running, so the outcome
        // waits until the coalescer is idle.
        if (a.nextStep == a.steps.size() && coalescer_->state() == DragCoalescer::State::idle) {
            std::string outcome;
            if (c.kind == RunnerCommandKind::drag) {
                outcome = std::to_string(a.count.offered) + " steps offered, " + std::to_string(a.count.sent) +
                          " requests sent; ";
                outcome += a.applied ? "last value applied " + number(*a.applied) : std::string("no value applied");
                if (!a.failure.empty()) outcome += "; " + a.failure;
                outcome += ".";
            } else if (!a.failure.empty()) {
                outcome = a.failure + ".";
            } else if (c.kind == RunnerCommandKind::volume) {
                outcome = "accepted: the driver's output volume is now " + number(a.applied.value_or(c.value)) + ".";
            } else {
                outcome = "accepted: the worker applied " + c.key + " = " + number(a.applied.value_or(c.value)) + ".";
            }
            finish(outcome);
        }
    } else if (active_ && active_->take) {
        // A take that has not started is not busy either, so both are asked. The empty outcome
        // adds no line here; the take was given say_ to speak for itself.
        if (active_->take->started() && !active_->take->busy()) finish("");
    } else if (active_ && active_->learnUntil && now >= *active_->learnUntil) {
        // Cleared before sending, so that the status goes out once and the next ticks watch for
        // its answer or its deadline instead.
        active_->learnUntil.reset();
        sendLiveControl(Op::noiseStatus, R"({"nodeID":")" + active_->node.id.string() + "\"}", now);
    } else if (active_ && active_->wire != 0 && now >= active_->deadline) {
        finish("timed out: no answer within " + std::to_string(kReplyPatience.count()) + " s.");
    }
    if (monitor_ && monitor_->selected() && now >= nextMonitor_) {
        if (auto line = monitor_->spectrumLine(platform::hostTicksNow())) say_("Spectrum " + *line);
        nextMonitor_ = now + kMonitorPeriod;
    }
    // The loop goes on while commands finish inside start() and stops at one that stays active.
    // Times do not reorder the queue: with "at 5" ahead of "at 2", the second waits for the first.
    while (!active_ && !queue_.empty() && !restartRequested_ && !stopRequested_ && !held_) {
        const RunnerCommand& next = queue_.front();
        // Before attach() or unavailable() nothing starts, not even "stop" or a library command.
        const bool settled = fence_.has_value() || unavailable_.has_value();
        if (!settled) break;
        // Without live control the commands are refused at once, not at their time.
        if (next.at && fence_ && !unavailable_ &&
            now < ready_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*next.at)))
            break;
        RunnerCommand c = std::move(queue_.front());
        queue_.pop_front();
        start(std::move(c), now);
    }
}

}  // namespace vl::app
