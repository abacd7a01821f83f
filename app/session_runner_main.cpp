// stenvo-session: runs one virtual-microphone session against the helper executable on
// the simulated audio system, as the app would, and tells what happens in words.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <tuple>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/fault_figures.h"
#include "app/runner_commands.h"
#include "app/runner_control.h"
#include "app/runner_library.h"
#include "app/session_runner.h"
#include "app/session_runner_take.h"
#include "model/filter_catalog.h"
#include "protocol/helper_live_control.h"
#include "protocol/helper_telemetry.h"
#include "protocol/wire_json.h"

namespace {

using namespace vl;
using namespace vl::helper;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPrintPeriod = std::chrono::seconds(1);
// Counted from the moment the stop is sent; when it passes, the event loop gives up on the report
// but still waits for the helper to exit.
constexpr auto kFinalPatience = std::chrono::seconds(5);   // the helper's own watchdog is 2 s
// Applied twice at most: once for a voluntary exit and once more after SIGKILL, so the end of a
// session waits up to 20 s.
constexpr auto kExitPatience = std::chrono::seconds(10);
// The longest sleep of the event loop. Deadlines, the status line and the ticks of take and
// commands are checked after each sleep, so they can be late by about this much.
constexpr auto kPollSlice = milliseconds(50);
// Added to the run time until the first ready or fault, and also the least time a later session
// gets to start.
constexpr auto kStartPatience = std::chrono::seconds(10);
constexpr int kRunnerFailedExit = 1;

// The signal handler's way into the event loop: it writes to [1], and the loop polls [0]. Global
// because a handler receives no context pointer.
int gInterruptPipe[2] = {-1, -1};

// Does nothing but write(), which is permitted inside a signal handler, unlike printing or
// allocating. One byte stands for one signal, and the loop counts the bytes. The pipe is
// non-blocking, so a full pipe drops the byte instead of hanging the handler.
void onInterrupt(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gInterruptPipe[1], &byte, 1);
}

// Keeps the status as the last line of a terminal while ordinary lines scroll above it. When
// output is not a terminal no escape codes are written, and each status is a line like any other.
class Printer {
public:
    explicit Printer(bool terminal) : terminal_(terminal) {}
    // A line of its own (clears a status line drawn in place first).
    void line(const std::string& text) {
        // Carriage return plus ESC[K empties the line under the cursor; without it a text shorter
        // than the status would leave the status's tail behind.
        if (terminal_ && statusShown_) std::fputs("\r\033[K", stdout);
        std::fputs((text + "\n").c_str(), stdout);
        statusShown_ = false;
        // The text just printed took the status's place, so the remembered status is drawn again
        // below it.
        if (terminal_ && !status_.empty()) drawStatus();
        std::fflush(stdout);
    }
    // The once-a-second status: redrawn in place on a terminal, a new line otherwise.
    void status(const std::string& text) {
        status_ = text;
        if (!terminal_) {
            std::fputs((text + "\n").c_str(), stdout);
        } else {
            drawStatus();
        }
        std::fflush(stdout);
    }
    // Leaves the last status on screen, moves below it and forgets it, so that later calls of
    // line() do not draw it again. A second call in a row prints nothing.
    void endStatus() {
        if (terminal_ && statusShown_) std::fputs("\n", stdout);
        statusShown_ = false;
        status_.clear();
        std::fflush(stdout);
    }

private:
    void drawStatus() {
        std::fputs(("\r\033[K" + status_).c_str(), stdout);
        statusShown_ = true;
    }
    bool terminal_;
    bool statusShown_ = false;
    std::string status_;
};

// What the events of one session have told so far. A fresh one is made for each session; what must
// outlive a session is in Continuity.
struct RunState {
    HelperProgressBody progress;
    bool readySeen = false;
    // Empty until a level arrives; the status line then reads "-inf dBFS".
    std::optional<double> inputDB, outputDB;
    std::uint64_t telemetryFrames = 0;
    std::optional<HelperFinalBody> final;
    // 0 while no stop has been sent. It keeps the stop from being sent twice and switches off the
    // ticks, the automatic take and the status once the session is stopping.
    std::uint64_t stopRequest = 0;
    // 0 stands for unknown, as it does for measuredChannels; a take is not begun with either at 0.
    std::uint64_t driverEpoch = 0;
    std::uint32_t measuredChannels = 0;
    // Set by the event loop for a fault event even when its body is unreadable, whereas firstFault
    // needs a readable one.
    bool faulted = false;
    bool sourceMayBeMissing = false;
    std::optional<HelperFailureBody> firstFault;
    std::optional<Clock::time_point> retryFaultAt;  // a fault a new session is to follow
};

// What carries from one session to the next under --retry.
struct Continuity {
    int retriesUsed = 0;
    std::optional<Clock::time_point> firstReady;  // the commands' times count from it
    std::optional<Clock::time_point> runEnds;     // --seconds after the first ready (or first fault)
    bool retrying = false;                        // the session now starting retries a fault
    Clock::time_point faultAt{};                  // of that fault's event
};

// How a session ended: for a new session after a library edit, or a retry's plan.
struct SessionEnd {
    // At most one of the two is set: a requested restart rules out the retry.
    bool restart = false;
    std::optional<SessionPlan> retry;
};

std::string numberText(double v) {
    char text[32];
    // %g keeps six significant digits and drops trailing zeros: 150.0 gives "150", 0.5 gives
    // "0.5".
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The chain and output volume of the configuration as sent: "chain 1 highpass
// (frequencyHz 150, ...), 2 ...; output volume 0.5".
std::string configurationText(const Bytes& bytes) {
    // Decoded from the encoded bytes, not taken from the plan's structure, so the text shows what
    // the helper will receive. Failure to decode costs only this text, not the session.
    PipelineConfiguration c;
    try {
        c = decodeRecord<PipelineConfiguration>(bytes);
    } catch (const std::exception&) {
        return "an unreadable configuration";
    }
    std::string text = "chain";
    std::size_t position = 0;
    for (const FilterNode& n : c.filterNodes.value_or(std::vector<FilterNode>{})) {
        // A type the catalog does not know is still listed, under the plain word "node", so the
        // positions keep matching the chain.
        const auto d = FilterCatalogAdapter::definition(n.typeID);
        text += (position ? ", " : " ") + std::to_string(position + 1) + " " + (d ? d->identifier : "node") + " (";
        ++position;
        bool first = true;
        for (const auto& [key, value] : n.parameters) {
            text += (first ? "" : ", ") + key + " " + numberText(value);
            first = false;
        }
        text += ")";
    }
    return text + "; output volume " + numberText(c.effectiveOutputVolume());
}

std::string millisText(Clock::duration d) {
    // Whole milliseconds, cut off rather than rounded: 1.9 ms reads "1 ms".
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

using vl::app::bodyOf;

// Takes the events that neither the take nor the command control consumed. It records them in
// `run` and prints them; the one message it sends is the grant. Stopping, retrying and settling
// are decided by the caller, which looks at the same event afterwards.
void handle(const HelperEnvelope& e, AppSession& app, const SessionPlan& plan, RunState& run, Printer& out,
            Clock::time_point started) {
    switch (e.operation) {
        case HelperOperation::measurement: {
            const auto m = bodyOf<HelperMeasurementBody>(e);
            if (!m) {
                // No grant is sent in this case, and the wait for ready is then bounded by the
                // caller's start patience.
                out.line("The helper sent an unreadable measurement.");
                return;
            }
            // The grant repeats the nonce and the byte count of the measurement it answers, and
            // carries the same configuration digest as the start message.
            HelperGrantBody grant;
            grant.nonce = m->nonce;
            grant.bytes = m->requiredBytes;
            grant.configurationDigest = plan.configurationDigest;
            app.send(HelperOperation::grant, encodeRecord(grant));
            // Kept for later: both the take and the attachment of the commands need the channel
            // count once the microphone is ready.
            run.measuredChannels = m->channelCount;
            out.line("Measured: " + std::to_string(m->requiredBytes) + " bytes of audio storage for " +
                     std::to_string(static_cast<long long>(m->sampleRate)) + " Hz, " +
                     std::to_string(m->channelCount) + " channels; granted.");
            return;
        }
        case HelperOperation::ready: {
            const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
            // Ready counts even if its body is unreadable; the earlier progress figures then stay.
            if (auto p = bodyOf<HelperProgressBody>(e)) run.progress = *p;
            run.readySeen = true;
            out.line("Ready after " + std::to_string(ms) + " ms: the virtual microphone is delivering audio" +
                     (run.progress.sourceAbsent.value_or(false) ? " (silence, no source)." : "."));
            return;
        }
        case HelperOperation::progress:
            if (auto p = bodyOf<HelperProgressBody>(e)) run.progress = *p;
            return;
        case HelperOperation::driverEpoch:
            run.driverEpoch = e.driverEpoch.value_or(0);
            out.line("The driver accepted the microphone (driver epoch " +
                     std::to_string(e.driverEpoch.value_or(0)) + ").");
            return;
        case HelperOperation::outputVolume:
            if (const auto v = bodyOf<HelperVolumeBody>(e)) {
                out.line("Output volume reported by the driver: " + numberText(v->value().value()) + ".");
            } else {
                out.line("Output volume reported by the driver.");
            }
            return;
        case HelperOperation::telemetry:
            if (e.body) {
                try {
                    // A frame that does not decode throws and is dropped without a word; the
                    // status goes on showing the last good levels.
                    const MeterFrame f = TelemetryCodec::decode<MeterFrame>(*e.body);
                    run.inputDB = f.input.rms;
                    run.outputDB = f.output.rms;
                    ++run.telemetryFrames;
                } catch (const std::exception&) {
                }
            }
            return;
        case HelperOperation::fault: {
            const auto f = bodyOf<HelperFailureBody>(e);
            out.line(f ? "Fault: " + describeFault(*f) : std::string("Fault: (unreadable body)"));
            if (!f) return;
            if (const auto figures = vl::app::lateFaultFigures(*f)) out.line("  " + vl::app::describeLateFault(*figures) + ".");
            // Stays set for the rest of the session, whatever faults follow; sendStop reads it to
            // choose the kind of stop.
            if (faultSaysSourceMayBeMissing(*f)) run.sourceMayBeMissing = true;
            // Later faults are printed but do not replace the first, on which the decision to
            // retry rests.
            if (!run.firstFault) run.firstFault = *f;
            return;
        }
        case HelperOperation::final: {
            // An unreadable report leaves run.final empty, so the event loop does not end here but
            // runs on until the helper exits or a deadline passes. Neither a retry nor a restart
            // follows without a readable report.
            run.final = bodyOf<HelperFinalBody>(e);
            if (!run.final) out.line("The helper's final report could not be read.");
            return;
        }
        default:
            return;
    }
}

std::string statusLine(const RunState& run, Clock::time_point started) {
    // Counts from the sending of the start message, not from ready, in whole seconds: after 3.9 s
    // the line begins "[  3 s]".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    char head[96];
    // The fixed text takes 32 characters and each of the three numbers at most 20, so the longest
    // result is 92 and fits with its terminator.
    std::snprintf(head, sizeof head, "[%3lld s] captured %llu, accepted %llu frames",
                  static_cast<long long>(seconds), static_cast<unsigned long long>(run.progress.capturedFrames),
                  static_cast<unsigned long long>(run.progress.acceptedFrames));
    return std::string(head) + " | in " + levelText(run.inputDB) + " | out " + levelText(run.outputDB);
}

// The commands not yet handed to a session: from --commands FILE, or as standard
// input brings them.
struct CommandSource {
    // Filled by add(), emptied by handTo(), and filled again with the leftovers when a session
    // ends for a restart or a retry.
    std::deque<vl::app::RunnerCommand> queued;
    // Turned off at end of input. A closed input stays readable for poll, so polling it further
    // would make the event loop spin.
    bool readingInput = false;
    // The unfinished last line of what was read. It lives here and not in the session, so a line
    // typed across a session change is not cut in two.
    std::string buffer;
    int lineNumber = 0;

    // Queues one command line; a line it cannot use is told and changes nothing.
    void add(const std::string& line, const std::string& where, Printer& out) {
        if (vl::app::isRunnerCommentLine(line)) return;
        std::string why;
        if (auto c = vl::app::parseRunnerCommand(line, &why)) {
            queued.push_back(std::move(*c));
        } else {
            out.line("Command refused (" + where + "): " + why + " Nothing was changed.");
        }
    }
    void readFile(const std::string& path, Printer& out) {
        std::ifstream commands(path);
        // The run goes on without commands: the loop below reads nothing from a stream that failed
        // to open.
        if (!commands) out.line("The command file " + path + " could not be read.");
        int n = 0;
        for (std::string line; std::getline(commands, line);)
            add(line, path.substr(path.find_last_of('/') + 1) + ":" + std::to_string(++n), out);
    }
    // Reads what standard input holds so far and queues its complete lines.
    void readInput(Printer& out) {
        // One read for each wake-up is enough: whatever does not fit in the chunk makes the next
        // poll return at once.
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Nothing to read just now, or a signal came in between; neither is the end of input.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // A last line without a newline is still a command.
            if (!buffer.empty()) add(buffer, "input line " + std::to_string(++lineNumber), out);
            buffer.clear();
            readingInput = false;
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        // Queues whole lines and leaves the rest for the next read: from "one\ntw" the line "one"
        // is taken and "tw" waits.
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            add(buffer.substr(0, end), "input line " + std::to_string(++lineNumber), out);
            buffer.erase(0, end + 1);
        }
    }
    // Emptying the queue afterwards matters: this runs again after each read of standard input,
    // and the moved-from entries must not be handed over twice.
    void handTo(vl::app::RunnerControl& control) {
        for (auto& c : queued) control.add(std::move(c));
        queued.clear();
    }
};

// One helper session. `end.restart` is set when a library edit changed the running
// pipeline, `end.retry` when a fault that offers Retry ended it and --retry allows
// another: the session was stopped for a new one, and the commands left are back in
// `commands`.
int runSession(const SessionRunnerOptions& options, SessionPlan plan, CommandSource& commands, Printer& out,
               SessionEnd& end, Continuity& continuity) {
    AppSessionOptions spawnOptions;
    spawnOptions.inputs = plan.inputs;
    spawnOptions.identity = plan.identity;
    std::string why;
    auto app = AppSession::spawn(spawnOptions, &why);
    if (!app) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kRunnerFailedExit;
    }
    if (!options.absent) {
        // No answer becomes an empty text, which fails the check below just as a refusal does.
        const auto answer = app->script("device " + plan.deviceUID).value_or("");
        if (answer.rfind("ok ", 0) != 0) {
            std::fprintf(stderr, "The input device %s did not appear (%s).\n", plan.deviceUID.c_str(), answer.c_str());
            return kRunnerFailedExit;
        }
        // The answer has the form "ok 57"; the three characters "ok " are skipped and 57 becomes
        // the object ID. It is set before the start so that the command fence and a source-loss
        // stop, both built from this identity, carry it.
        app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(answer.substr(3)));
    }
    const std::string signal = options.audio.pipewire ? std::string("PipeWire input")
                               : options.signal == RunnerSignal::speech ? std::string("speech-like signal")
                                                                        : std::string("sine signal");
    out.line("Session: " + plan.pipelineName + " on " +
             (options.absent ? std::string("no source (sourceless)") : plan.deviceName) + ", " +
             std::to_string(static_cast<long long>(options.rate)) + " Hz, " + std::to_string(options.channels) +
             " channels, " + signal + "; helper pid " + std::to_string(app->pid()) + ".");

    HelperStartBody start;
    start.configuration = plan.configurationBytes;
    start.configurationDigest = plan.configurationDigest;
    // The runner shows the levels once a second: its monitoring is visible (stage
    // meters, and a selected node's spectrum).
    start.monitoringVisible = true;
    // Taken before the start is sent, so that "Ready after" covers the whole start as the helper
    // goes through it.
    const auto started = Clock::now();
    app->send(HelperOperation::start, encodeRecord(start));

    RunState run;
    // The control and the take below both refer to *app and `out`. They are declared after `app`
    // and so are destroyed before it; keep that order.
    vl::app::RunnerControl control(*app, FilterCatalogAdapter::nodes(plan.configuration),
                                   [&](const std::string& text) { out.line(text); });
    if (plan.library) {
        const std::shared_ptr<vl::app::RunnerLibrary> library = plan.library;
        // Relies on a plan with a library also naming its pipeline; the optional is not checked.
        const Uuid running = *plan.pipelineID;
        control.setLibraryHandler([&out, library, running](const vl::app::RunnerCommand& c) {
            // The edit is applied to the shared library object, so it is still there when the next
            // session is planned. The returned flag tells the control whether the pipeline now
            // running was changed.
            const auto outcome = library->run(c, running);
            out.line(c.text + ": " + outcome.text);
            return outcome.runningChanged;
        });
    }
    commands.handTo(control);
    // The take lasts at most the session's own seconds.
    const auto takeLength = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(options.takeSeconds, options.seconds)));
    RunnerTake take(*app, takeLength, [&](const std::string& text) { out.line(text); });
    int interrupts = 0;
    bool killed = false;
    auto nextPrint = started + kPrintPeriod;
    // The run lasts --seconds once the microphone is ready (or once a fault ended the
    // start), so a slow start does not eat the run; a start that never settles is
    // stopped after the start patience on top.
    const auto runFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    // With a 10 s run, the first session may last until 20 s after its start; if ready comes at 3
    // s, the end moves to 13 s. A later session keeps the end already fixed, but has at least 10 s
    // to start even when less of the run is left.
    auto stopAt = continuity.runEnds ? std::max(*continuity.runEnds, started + kStartPatience)
                                     : started + kStartPatience + runFor;
    // Set by the session's first ready or fault, which fixes stopAt; later ones do not move it.
    bool settled = false;
    std::optional<Clock::time_point> finalDeadline;
    // May be called from several places; the first call counts. The event loop keeps running
    // afterwards to receive the final report, now under a deadline.
    auto sendStop = [&] {
        if (run.stopRequest != 0) return;
        out.endStatus();
        out.line("Stopping.");
        // As the app: a fault that says the source may be missing is stopped as a source loss.
        const bool sourceLoss = run.sourceMayBeMissing && app->identity().sourceObjectID != 0;
        // The source-loss body is built from the session's identity, so with a source object ID of
        // 0 a plain stop is sent even if a fault pointed at the source.
        run.stopRequest = sourceLoss ? app->send(HelperOperation::stop, encodeRecord(sourceLossStopBody(app->identity())))
                                     : app->send(HelperOperation::stop);
        finalDeadline = Clock::now() + kFinalPatience;
    };

    while (!run.final && !app->ended() && !killed) {
        // Standard input stands last so that it can be left out by polling two descriptors instead
        // of three.
        pollfd fds[3] = {{app->controlFD(), POLLIN, 0}, {gInterruptPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Copied because readInput can turn the flag off while this round still has to judge
        // fds[2] by what was polled.
        const bool readingInput = commands.readingInput;
        ::poll(fds, readingInput ? 3 : 2, static_cast<int>(kPollSlice.count()));
        // A closed pipe may report only POLLHUP. It has to be read as well, since the read
        // returning 0 is what ends the reading.
        if (readingInput && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            commands.readInput(out);
            commands.handTo(control);
        }
        if (fds[1].revents & POLLIN) {
            char drain[16];
            // Adds one for each signal, even when several came within one poll: two quick ones
            // kill the helper directly. A failed read counts as 0.
            interrupts += static_cast<int>(std::max<ssize_t>(::read(gInterruptPipe[0], drain, sizeof drain), 0));
            if (interrupts >= 2) {
                out.line("Second interrupt: killing the helper.");
                app->signal(SIGKILL);
                killed = true;
                break;
            }
            // Unlike the stop at the end of the run, this one does not wait for a busy take or
            // command.
            sendStop();
        }
        // Set while the events are read and used right after them, within the same round.
        bool takeDue = false;
        // Empties the queue without waiting, as poll has done the waiting. Each event goes to the
        // take first, then to the control, and reaches the code below when neither claims it.
        while (auto e = app->next(milliseconds(0))) {
            if (take.handle(*e, Clock::now())) continue;
            if (control.handle(*e, Clock::now())) continue;
            // Has to come before the tests below, which read the firstFault, driverEpoch and
            // measuredChannels it stores.
            handle(*e, *app, plan, run, out, started);
            const auto now = Clock::now();
            if (e->operation == HelperOperation::ready && continuity.retrying) {
                out.line("Audio is back: " + millisText(now - continuity.faultAt) +
                         " without audio (from the fault to this ready).");
                continuity.retrying = false;
            }
            if (e->operation == HelperOperation::fault) {
                run.faulted = true;
                take.leaveToSessionStop();
                // As the app's Retry: the faulted session is stopped at once and, once its
                // final confirms the shutdown, a new one starts with the chain as it stood.
                if (!run.retryFaultAt && run.firstFault && vl::app::faultOffersRetry(*run.firstFault) &&
                    continuity.retriesUsed < options.retries && (!continuity.runEnds || now < *continuity.runEnds)) {
                    // Reached once a session, for the first fault that qualifies. With 2 retries
                    // allowed and 2 used, 2 < 2 fails and the session just ends. A fault before
                    // the first ready qualifies too, as the end of the run is then not yet fixed.
                    run.retryFaultAt = now;
                    // While held, the branches that declare commands unavailable are skipped, so a
                    // further fault does not discard the commands meant for the next session.
                    control.holdForRetry();
                    out.line("Retry " + std::to_string(continuity.retriesUsed + 1) + " of " +
                             std::to_string(options.retries) + " once the helper confirms the shutdown.");
                } else if (!control.held()) {
                    control.unavailable("the microphone faulted");
                }
            }
            if (!settled && (e->operation == HelperOperation::ready || e->operation == HelperOperation::fault)) {
                settled = true;
                // True once in the whole run, so a retried or restarted session neither records
                // the automatic take again nor restarts the commands' clock.
                const bool firstReady = e->operation == HelperOperation::ready && !continuity.firstReady;
                if (firstReady) continuity.firstReady = now;
                // Fixed once for all sessions: retries and restarts use up the same --seconds and
                // do not extend them.
                if (!continuity.runEnds) continuity.runEnds = now + runFor;
                stopAt = *continuity.runEnds;
                takeDue = firstReady && options.takeSeconds > 0 && !options.commandsPath;
                if (e->operation != HelperOperation::ready) {
                    if (!control.held()) control.unavailable("the microphone faulted before it was ready");
                } else if (options.absent) {
                    control.unavailable("the microphone has no source");
                } else {
                    // Commands keep their times from the first ready; one that fell due
                    // while no session was ready runs now.
                    control.attach(vl::app::sessionFence(app->identity(), run.driverEpoch, app->pid()),
                                   run.measuredChannels, continuity.firstReady.value_or(now));
                }
            }
        }
        // The take starts once the events that came with ready are read: a microphone
        // that faulted meanwhile cannot record (the helper would end the session).
        if (takeDue && run.stopRequest == 0) {
            if (run.faulted) {
                out.line("No take: the microphone faulted.");
            } else if (options.absent) {
                out.line("No take: the microphone has no source.");
            } else if (run.driverEpoch == 0 || run.measuredChannels == 0) {
                out.line("No take: the driver epoch or the measured channel count is unknown.");
            } else {
                take.begin(run.driverEpoch, run.measuredChannels);
            }
        }
        // Checked after the events are read, so a final report sent just before the helper exited
        // is not lost.
        if (app->exited() || app->wait(milliseconds(0))) break;
        const auto now = Clock::now();
        // Both ticks run before the stop is considered, because they can change whether the take
        // or the control is busy. The second argument tells them that the run's time is over.
        if (run.stopRequest == 0) take.tick(now, now >= stopAt);
        if (run.stopRequest == 0) control.tick(now, now >= stopAt);
        // The session's stop waits for a take that is still being answered (each of its
        // waits is bounded); an interrupt stops at once and the helper finishes the take.
        if (run.stopRequest == 0 && (now >= stopAt || control.stopRequested() || control.restartRequested() || run.retryFaultAt) && !take.busy() && !control.busy())
            sendStop();
        if (run.stopRequest == 0 && now >= nextPrint) {
            // Once commands are attached, the control's levels replace those that handle() stored.
            if (control.attached()) std::tie(run.inputDB, run.outputDB) = control.levels();
            out.status(statusLine(run, started));
            // Advances by the period rather than from now, so small delays do not add up: a status
            // printed at 1.04 s is followed by one due at 2 s.
            nextPrint += kPrintPeriod;
        }
        if (finalDeadline && now >= *finalDeadline) {
            out.line("No final report within " + std::to_string(kFinalPatience.count()) + " s.");
            break;
        }
    }
    out.endStatus();
    take.afterSession();
    end.restart = control.restartRequested() && run.final.has_value();
    const std::optional<std::string> refusal = retryRefusal(run.firstFault, run.final);
    // An interrupt at any time rules a retry out, even if it came after the fault and the helper
    // shut down properly.
    const bool retry = run.retryFaultAt && !refusal && !end.restart && interrupts == 0 && !killed;
    if (run.retryFaultAt && refusal) out.line("No retry: " + *refusal);
    if (run.retryFaultAt && !refusal && interrupts > 0) out.line("No retry: the run was interrupted.");
    if (retry) {
        // Chain and volume are asked of the control and not of the plan, so changes made by
        // commands during this session carry over. If they cannot be encoded, end.retry stays
        // empty and the commands are treated as at a normal end.
        end.retry = retryPlan(plan, control.chain(), control.volume(), &why);
        if (!end.retry) out.line("No retry: " + why);
    }
    // Commands not yet run go back to `commands` if a new session is to follow; otherwise the
    // control closes them off itself.
    if (end.retry) {
        commands.queued = control.handOver();
    } else if (end.restart) {
        commands.queued = control.takeQueue();
    } else {
        control.afterSession();
    }
    if (app->streamError()) out.line("The helper's control stream could not be read.");
    if (run.final) {
        out.line("Final report:");
        for (const std::string& l : describeFinal(*run.final)) out.line("  " + l);
        // Sent only for a report that could be read, and before the wait for the exit below.
        app->send(HelperOperation::finalAck);
    } else if (!killed) {
        out.line("The helper ended the session without a final report.");
    }
    // A killed helper is waited for too, since its exit status decides the runner's own exit code.
    auto status = app->wait(kExitPatience);
    if (!status) {
        out.line("The helper did not exit; killing it.");
        app->signal(SIGKILL);
        status = app->wait(kExitPatience);
    }
    if (!status) return kRunnerFailedExit;
    out.line("Helper " + describeHelperExit(*status) + ".");
    // Counted only after the helper's exit was seen. The fault's time goes along so that the next
    // ready can tell how long the audio was gone.
    if (end.retry) {
        ++continuity.retriesUsed;
        continuity.retrying = true;
        continuity.faultAt = *run.retryFaultAt;
    }
    return helperExitCode(*status);
}

// With PipeWire: reaches it (or says it cannot, starting no helper), lists its inputs
// or chooses the session's input and takes its format. An exit code when the runner is
// done, else -1.
int preparePipeWire(SessionRunnerOptions& options) {
    // -1 means carry on, because 0 is already a result: a finished device listing.
    if (const auto problem = vl::app::useRunnerPipeWire()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return kRunnerFailedExit;
    }
    const std::vector<vl::app::RunnerInput> inputs = vl::app::runnerInputs();
    if (options.audio.listDevices) {
        if (inputs.empty()) std::puts("PipeWire has no input device.");
        for (const std::string& line : vl::app::runnerInputLines(inputs)) std::puts(line.c_str());
        return 0;
    }
    if (options.absent) {
        // A sourceless microphone at the graph's rate.
        options.rate = 48000;
        // If no input is marked as the default, the rate stays at 48000.
        for (const auto& in : inputs)
            if (in.isDefault) options.rate = in.rate;
        return -1;
    }
    std::string why;
    const auto input = vl::app::chooseRunnerInput(inputs, options.audio.device, &why);
    if (!input) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kRunnerRefusedExit;
    }
    // The chosen input's own format overrides the rate and channel count in the options.
    options.audio.input = input;
    options.rate = input->rate;
    options.channels = input->channels;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string why;
    auto options = parseSessionRunnerOptions(args, &why);
    if (!options) {
        std::fprintf(stderr, "%s\n%s", why.c_str(), sessionRunnerUsage().c_str());
        return kRunnerRefusedExit;
    }
    if (options->help) {
        std::fputs((sessionRunnerUsage() + vl::app::runnerCommandsHelp()).c_str(), stdout);
        return 0;
    }
    // Comes before the planning, which must see the rate, channels and input set here, and after
    // the help text, which therefore needs no PipeWire.
    if (options->audio.pipewire) {
        if (const int code = preparePipeWire(*options); code >= 0) return code;
    }
    auto plan = planSession(*options, &why);
    if (!plan) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kRunnerRefusedExit;
    }
    // Made before the handlers are installed, so a signal cannot meet an invalid descriptor.
    // O_CLOEXEC keeps the pipe out of programs this process executes; O_NONBLOCK serves the
    // handler.
    if (::pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Printer out(::isatty(STDOUT_FILENO) != 0);
    // Lives outside the session loop, so commands and half-read input pass from one session to the
    // next.
    CommandSource commands;
    if (options->commandsPath) {
        commands.readFile(*options->commandsPath, out);
    } else {
        // Read only once poll finds it readable: its flags are shared with the shell.
        commands.readingInput = true;
    }
    Continuity continuity;
    // Each round is one helper session, one after another; a retry or a library edit leads to the
    // next round, anything else returns.
    for (;;) {
        SessionEnd end;
        // Copied out first because the plan is moved into the session, while a restart needs its
        // library and pipeline afterwards.
        const std::shared_ptr<vl::app::RunnerLibrary> library = plan->library;
        const std::optional<Uuid> running = plan->pipelineID;
        const int code = runSession(*options, std::move(*plan), commands, out, end, continuity);
        // A new session also requires that the helper exited with code 0; otherwise that code ends
        // the run. runSession has already counted this retry, so the first one reads "Retry 1".
        if (end.retry && code == 0) {
            out.line("Retry " + std::to_string(continuity.retriesUsed) + " of " + std::to_string(options->retries) +
                     ": a new session with " + configurationText(end.retry->configurationBytes) + ".");
            plan = std::move(end.retry);
            continue;
        }
        if (!end.restart || code != 0) return code;
        plan = planSession(*options, &why, library, running);
        if (!plan) {
            out.line("No new session: " + why);
            return kRunnerFailedExit;
        }
        out.line("A new session for the changed pipeline (configuration revision " +
                 std::to_string(plan->identity.configRevision) + ").");
    }
}
