// The native control mailbox against a scripted engine port and a scripted lease:
// one table of call and answer sequences, each giving what the mailbox answered, and
// afterwards whether it is quarantined, whether it holds the lease, the last native
// request id and the calls the port saw.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "tests/capture/mailbox_script_support.h"

namespace {

using vltest::ScriptedLease;
using vltest::ScriptedPort;
using Box = vl::capture::HelperNativeMailbox;
using Kind = Box::OrdinaryKind;
using R = vl::capture::HelperControlResult;

// Refused both as a request id and as the second id of a stop. A refused id is not taken, so the
// last native request stays what it was, 0 in a mailbox that has done nothing yet.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Any code but 0 would serve, because a refusal with code 0 counts as a malformed answer and
// quarantines. The expected answers spell this value out as "rejected(-70109)", so the two change
// together.
constexpr std::int32_t kRefused = -70109;

// Answers are compared as strings so that a row can list submissions, stops and events in one
// vector and a mismatch prints readably. Only a rejection carries its code; the request id is left
// out, since the row already shows it in the call.
std::string text(const Box::Submission& s) {
    switch (s.kind) {
        case Box::Submission::Kind::rejected: return "rejected(" + std::to_string(s.code) + ")";
        case Box::Submission::Kind::submitted: return "submitted";
        case Box::Submission::Kind::busy: return "busy";
        case Box::Submission::Kind::quarantined: return "quarantined";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn about a new kind, and the "?" fails the comparison if one slips through.
    return "?";
}

std::string text(Box::StopResult s) {
    switch (s) {
        case Box::StopResult::deferred: return "deferred";
        case Box::StopResult::busy: return "busy";
        case Box::StopResult::quarantined: return "quarantined";
    }
    return "?";
}

// Events about one request print its id, which lets a row check that the answer belongs to the
// right call. The states idle, waiting and quarantined print bare, so a row says nothing about the
// request field in them.
std::string text(const Box::Event& e) {
    using K = Box::Event::Kind;
    const std::string r = "(" + std::to_string(e.request) + ")";
    switch (e.kind) {
        case K::ordinaryAccepted: return "ordinaryAccepted" + r;
        case K::ordinaryContinuation: return "ordinaryContinuation" + r;
        // The code goes inside the parentheses, so this case cannot use the prepared suffix:
        // request 1 failing with -70004 gives "ordinaryFailed(1,-70004)".
        case K::ordinaryFailed: return "ordinaryFailed(" + std::to_string(e.request) + "," + std::to_string(e.code) + ")";
        case K::recordingAttached: return "recordingAttached" + r;
        case K::recordingAttachFenced: return "recordingAttachFenced" + r;
        case K::firstDetachSubmitted: return "firstDetachSubmitted" + r;
        case K::firstDetachCompleted: return "firstDetachCompleted" + r;
        case K::secondDetachSubmitted: return "secondDetachSubmitted" + r;
        case K::workerDetached: return "workerDetached" + r;
        case K::idle: return "idle";
        case K::waiting: return "waiting";
        case K::quarantined: return "quarantined";
    }
    return "?";
}

// One mailbox with its scripted port and lease; every operation appends its answer.
struct Rig {
    // Must stay declared before the box, which is initialised from it. The rig keeps its own
    // reference to script the engine's answers and to read the calls afterwards.
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    // The rig's reference keeps the lease alive whatever the mailbox does, so whether the mailbox
    // still holds it has to be asked of the mailbox itself.
    std::shared_ptr<ScriptedLease> lease = std::make_shared<ScriptedLease>();
    Box box{port};
    // A log separate from the port's calls: each is in order by itself, but the order between an
    // answer and a call is not recorded.
    std::vector<std::string> out;

    // An ordinary submit whose engine answer is `answer` (submitted(request) by default).
    void ord(std::uint64_t request, Kind kind, std::optional<R> answer = std::nullopt) {
        // The answer is appended once the whole call has returned, so anything a nested call
        // appends comes before it. The callback logs "cb(id)" when the mailbox runs it; a busy or
        // quarantined answer with no such entry shows that the engine was not asked.
        out.push_back(text(box.submitOrdinary(request, kind, [&](std::uint64_t r) {
            port->calls.push_back("cb(" + std::to_string(r) + ")");
            return answer.value_or(R::submitted(r));
        })));
    }
    // Logged as "cont(id)" to tell a continuation from a first submission, since both carry the
    // same request id: selection 5 gives "cb(5)" and later "cont(5)".
    void cont(std::uint64_t request, std::optional<R> answer = std::nullopt) {
        out.push_back(text(box.continueSelection(request, [&](std::uint64_t r) {
            port->calls.push_back("cont(" + std::to_string(r) + ")");
            return answer.value_or(R::submitted(r));
        })));
    }
    void attach(std::uint64_t request) { out.push_back(text(box.submitRecordingAttach(request, vltest::mailboxBinding(), lease))); }
    // The two ids belong to the first and the second detach. A successful stop answers "deferred"
    // and submits nothing itself; later polls do that. Until then the ids do not count as used:
    // after attach 1 and stop(2, 3) the last native request is still 1.
    void stop(std::uint64_t first, std::uint64_t second) {
        out.push_back(text(box.requestRecordingStop(vltest::mailboxBinding(), first, second)));
    }
    // A poll whose observation is `answer` (none when not given).
    void poll(std::optional<R> answer = std::nullopt) {
        // Pushed even when empty: an empty observation is the engine having no news yet, which the
        // mailbox reports as waiting.
        port->observations.push_back(answer);
        out.push_back(text(box.poll()));
        // A poll may return without asking the engine, for example once quarantined. Its unused
        // answer must not be left for a later poll to pick up.
        port->observations.clear();
    }
    // For polls that should not need an observation: idle, quarantined, or the one that submits
    // the first detach. Nothing is scripted, and the expected calls show whether the port was
    // asked.
    void pollRaw() { out.push_back(text(box.poll())); }
    // Attached with the recording under request `r`.
    void attached(std::uint64_t r) {
        attach(r);
        poll(R::accepted(r));
    }
};

struct Row {
    const char* name;
    std::function<void(Rig&)> run;
    // One entry per logged operation, in the order they returned. Operations without an answer,
    // such as retire and releaseAfterWorkerStop, leave no entry.
    std::vector<std::string> answers;
    bool quarantined;
    // Independent of the quarantine: a quarantined mailbox normally goes on holding the lease
    // until releaseAfterWorkerStop gives it up.
    bool leaseHeld;
    // An id counts as soon as the mailbox takes it, even if the engine then refuses it. Busy
    // answers, ids out of order and stop ids not yet submitted leave it unchanged.
    std::uint64_t last;
    // An attach appears as "submit(id,w)" and a detach as "submit(id,-)". An empty list means that
    // nothing was logged at the port.
    std::vector<std::string> portCalls;
};

using V = std::vector<std::string>;

// Built on the first call and shared afterwards. The row lambdas capture nothing and work only on
// the rig they are given, so no state passes from one row to the next.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // ---- ordinary controls ------------------------------------------------------------
        {"two submits without a poll: the second is busy and takes no id",
         [](Rig& g) { g.ord(1, Kind::parameter); g.ord(2, Kind::parameter); },
         {"submitted", "busy"}, false, false, 1, {"cb(1)"}},
        {"accepted on poll, then the next id",
         [](Rig& g) { g.ord(1, Kind::parameter); g.poll(); g.poll(R::submitted(1)); g.poll(R::accepted(1)); g.ord(2, Kind::noiseProfile); },
         {"submitted", "waiting", "waiting", "ordinaryAccepted(1)", "submitted"}, false, false, 2,
         {"cb(1)", "observe", "observe", "observe", "cb(2)"}},
        {"an id equal to the last quarantines",
         [](Rig& g) { g.ord(3, Kind::parameter); g.poll(R::accepted(3)); g.ord(3, Kind::parameter); g.ord(4, Kind::parameter); },
         {"submitted", "ordinaryAccepted(3)", "quarantined", "quarantined"}, true, false, 3, {"cb(3)", "observe"}},
        {"an id below the last quarantines",
         [](Rig& g) { g.ord(3, Kind::parameter); g.poll(R::accepted(3)); g.ord(2, Kind::learning); },
         {"submitted", "ordinaryAccepted(3)", "quarantined"}, true, false, 3, {"cb(3)", "observe"}},
        {"the largest id quarantines", [](Rig& g) { g.ord(kMax, Kind::parameter); },
         {"quarantined"}, true, false, 0, {}},
        {"an engine refusal passes through and the mailbox stays usable",
         [](Rig& g) { g.ord(1, Kind::parameter, R::rejected(1, kRefused)); g.ord(2, Kind::parameter); },
         {"rejected(-70109)", "submitted"}, false, false, 2, {"cb(1)", "cb(2)"}},
        {"a refusal with code 0 quarantines", [](Rig& g) { g.ord(1, Kind::parameter, R::rejected(1, 0)); },
         {"quarantined"}, true, false, 1, {"cb(1)"}},
        {"a refusal for another id quarantines", [](Rig& g) { g.ord(4, Kind::parameter, R::rejected(3, kRefused)); },
         {"quarantined"}, true, false, 4, {"cb(4)"}},
        {"accepted at submission quarantines", [](Rig& g) { g.ord(1, Kind::parameter, R::accepted(1)); },
         {"quarantined"}, true, false, 1, {"cb(1)"}},
        {"failed at submission quarantines", [](Rig& g) { g.ord(1, Kind::parameter, R::failed(1, -5)); },
         {"quarantined"}, true, false, 1, {"cb(1)"}},
        {"continuationRequired at submission quarantines",
         [](Rig& g) { g.ord(1, Kind::selection, R::continuationRequired(1)); },
         {"quarantined"}, true, false, 1, {"cb(1)"}},
        {"unknown at submission quarantines", [](Rig& g) { g.ord(1, Kind::parameter, R::unknown(1)); },
         {"quarantined"}, true, false, 1, {"cb(1)"}},
        {"failed on poll: reported once, then quarantined",
         [](Rig& g) { g.ord(1, Kind::parameter); g.poll(R::failed(1, -70004)); g.poll(); },
         {"submitted", "ordinaryFailed(1,-70004)", "quarantined"}, true, false, 1, {"cb(1)", "observe"}},
        {"failed with code 0 on poll quarantines",
         [](Rig& g) { g.ord(1, Kind::parameter); g.poll(R::failed(1, 0)); },
         {"submitted", "quarantined"}, true, false, 1, {"cb(1)", "observe"}},
        {"continuationRequired for a parameter quarantines",
         [](Rig& g) { g.ord(1, Kind::parameter); g.poll(R::continuationRequired(1)); },
         {"submitted", "quarantined"}, true, false, 1, {"cb(1)", "observe"}},
        {"a poll answer for another id quarantines",
         [](Rig& g) { g.ord(2, Kind::parameter); g.poll(R::accepted(1)); },
         {"submitted", "quarantined"}, true, false, 2, {"cb(2)", "observe"}},
        // ---- selection ----------------------------------------------------------------------
        {"selection: continuation reuses the id",
         [](Rig& g) { g.ord(5, Kind::selection); g.poll(R::continuationRequired(5)); g.poll(); g.cont(5); g.poll(R::accepted(5)); },
         {"submitted", "ordinaryContinuation(5)", "waiting", "submitted", "ordinaryAccepted(5)"}, false, false, 5,
         {"cb(5)", "observe", "observe", "cont(5)", "observe"}},
        {"a continuation for another id quarantines",
         [](Rig& g) { g.ord(5, Kind::selection); g.poll(R::continuationRequired(5)); g.cont(6); },
         {"submitted", "ordinaryContinuation(5)", "quarantined"}, true, false, 5, {"cb(5)", "observe"}},
        {"a continuation before the engine asked quarantines",
         [](Rig& g) { g.ord(5, Kind::selection); g.cont(5); },
         {"submitted", "quarantined"}, true, false, 5, {"cb(5)"}},
        {"an answer while the selection awaits its continuation quarantines",
         [](Rig& g) { g.ord(5, Kind::selection); g.poll(R::continuationRequired(5)); g.poll(R::accepted(5)); },
         {"submitted", "ordinaryContinuation(5)", "quarantined"}, true, false, 5, {"cb(5)", "observe", "observe"}},
        {"a continuation refused by the engine quarantines",
         [](Rig& g) { g.ord(5, Kind::selection); g.poll(R::continuationRequired(5)); g.cont(5, R::rejected(5, kRefused)); },
         {"submitted", "ordinaryContinuation(5)", "quarantined"}, true, false, 5, {"cb(5)", "observe", "cont(5)"}},
        {"a continuation while a stop is set quarantines",
         [](Rig& g) { g.attached(1); g.stop(2, 3); g.cont(1); },
         {"submitted", "recordingAttached(1)", "deferred", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        // ---- ordinary controls while a recording is held --------------------------------------
        {"while attaching even a parameter is busy",
         [](Rig& g) { g.attach(1); g.ord(2, Kind::parameter); g.ord(2, Kind::noiseReference); },
         {"submitted", "busy", "busy"}, false, true, 1, {"submit(1,w)"}},
        {"while attached: parameter and noise reference pass, the other three are busy",
         [](Rig& g) {
             g.attached(1);
             // Each control is polled to acceptance before the next is submitted; otherwise the
             // second would be busy because of the pending one and would prove nothing about the
             // recording.
             g.ord(2, Kind::parameter); g.poll(R::accepted(2));
             g.ord(3, Kind::noiseReference); g.poll(R::accepted(3));
             // All three use id 4, which works because a busy answer takes no id. The last request
             // stays 3 and no "cb(4)" is logged.
             g.ord(4, Kind::selection); g.ord(4, Kind::learning); g.ord(4, Kind::noiseProfile);
         },
         {"submitted", "recordingAttached(1)", "submitted", "ordinaryAccepted(2)", "submitted", "ordinaryAccepted(3)",
          "busy", "busy", "busy"},
         false, true, 3, {"submit(1,w)", "observe", "cb(2)", "observe", "cb(3)", "observe"}},
        // ---- the attach and its lease ---------------------------------------------------------
        {"the lease refuses willSubmitAttachment: quarantined, lease kept",
         [](Rig& g) { g.lease->willSubmit = false; g.attach(1); },
         {"quarantined"}, true, true, 1, {}},
        {"the lease presents another binding",
         [](Rig& g) { g.lease->presented = vltest::mailboxBinding(6); g.attach(1); },
         {"quarantined"}, true, true, 1, {}},
        {"a clean refusal: the lease withdraws its claim and is dropped, a new attach follows",
         [](Rig& g) { g.port->submits.push_back(R::rejected(1, kRefused)); g.attach(1); g.attach(2); },
         {"rejected(-70109)", "submitted"}, false, true, 2, {"submit(1,w)", "submit(2,w)"}},
        {"the lease refuses rejectedBeforeClaim",
         [](Rig& g) { g.lease->withdrawn = false; g.port->submits.push_back(R::rejected(1, kRefused)); g.attach(1); },
         {"quarantined"}, true, true, 1, {"submit(1,w)"}},
        {"an attach refused with code 0 quarantines",
         [](Rig& g) { g.port->submits.push_back(R::rejected(1, 0)); g.attach(1); },
         {"quarantined"}, true, true, 1, {"submit(1,w)"}},
        {"the lease refuses observedAttachment",
         [](Rig& g) { g.lease->attached = false; g.attach(1); g.poll(R::accepted(1)); },
         {"submitted", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"the lease refuses observedTwoDetachments",
         [](Rig& g) {
             // Has no effect until the last poll: attach and first detach run normally, and the
             // lease is asked about both detachments only once the engine accepts request 3. By
             // then 3 is already the last request.
             g.lease->detached = false;
             g.attached(1); g.stop(2, 3); g.pollRaw(); g.poll(R::accepted(2)); g.poll(R::accepted(3));
         },
         {"submitted", "recordingAttached(1)", "deferred", "firstDetachSubmitted(2)", "firstDetachCompleted(2)",
          "quarantined"},
         true, true, 3, {"submit(1,w)", "observe", "submit(2,-)", "observe", "submit(3,-)", "observe"}},
        {"the lease is replaced during a call",
         [](Rig& g) {
             // The release comes from inside the attach, while the mailbox is still asking the
             // lease. It does not take effect: the mailbox quarantines, goes on holding the lease
             // and never reaches the port, though id 1 is already taken.
             g.lease->onAsk = [&g](const std::string& q) {
                 if (q == "willSubmitAttachment") g.box.releaseAfterWorkerStop(g.lease);
             };
             g.attach(1);
         },
         {"quarantined"}, true, true, 1, {}},
        {"an attach while another recording is held quarantines",
         [](Rig& g) { g.attached(1); g.attach(2); },
         {"submitted", "recordingAttached(1)", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        // ---- the stop and the two-step detach ---------------------------------------------------
        {"the full cycle",
         [](Rig& g) {
             // After the stop, the raw poll submits detach 2 without observing. The empty poll
             // finds it unfinished. The poll that sees 2 accepted reports the first detach
             // complete and submits detach 3 in the same call, hence "observe" directly followed
             // by "submit(3,-)". The last poll sees 3 accepted and reports the worker detached.
             // The lease is still held then; giving it up is a separate call.
             g.attached(1); g.stop(2, 3); g.pollRaw(); g.poll(); g.poll(R::accepted(2)); g.poll(R::accepted(3));
         },
         {"submitted", "recordingAttached(1)", "deferred", "firstDetachSubmitted(2)", "waiting",
          "firstDetachCompleted(2)", "workerDetached(3)"},
         false, true, 3, {"submit(1,w)", "observe", "submit(2,-)", "observe", "observe", "submit(3,-)", "observe"}},
        {"a stop while the attach is pending fences the attach",
         [](Rig& g) {
             // The stop arrives while request 1 is unanswered. The attach is still observed to its
             // end, but its acceptance is reported as fenced instead of attached. Since the engine
             // did take the recording, both detaches have to follow, the first one on the next
             // poll.
             g.attach(1); g.stop(2, 3); g.poll(R::accepted(1)); g.pollRaw(); g.poll(R::accepted(2)); g.poll(R::accepted(3));
         },
         {"submitted", "deferred", "recordingAttachFenced(1)", "firstDetachSubmitted(2)", "firstDetachCompleted(2)",
          "workerDetached(3)"},
         false, true, 3, {"submit(1,w)", "observe", "submit(2,-)", "observe", "submit(3,-)", "observe"}},
        {"a stop waits for a pending parameter",
         [](Rig& g) { g.attached(1); g.ord(2, Kind::parameter); g.stop(3, 4); g.poll(R::accepted(2)); g.pollRaw(); },
         {"submitted", "recordingAttached(1)", "submitted", "deferred", "ordinaryAccepted(2)", "firstDetachSubmitted(3)"},
         false, true, 3, {"submit(1,w)", "observe", "cb(2)", "observe", "submit(3,-)"}},
        {"stop ids out of order", [](Rig& g) { g.attached(1); g.stop(3, 3); },
         {"submitted", "recordingAttached(1)", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"stop with first equal to the last id", [](Rig& g) { g.attached(1); g.stop(1, 2); },
         {"submitted", "recordingAttached(1)", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"stop with the largest id second", [](Rig& g) { g.attached(1); g.stop(2, kMax); },
         {"submitted", "recordingAttached(1)", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"stop twice", [](Rig& g) { g.attached(1); g.stop(2, 3); g.stop(4, 5); },
         {"submitted", "recordingAttached(1)", "deferred", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"stop with another binding",
         [](Rig& g) { g.attached(1); g.out.push_back(text(g.box.requestRecordingStop(vltest::mailboxBinding(6), 2, 3))); },
         {"submitted", "recordingAttached(1)", "quarantined"}, true, true, 1, {"submit(1,w)", "observe"}},
        {"stop without a lease", [](Rig& g) { g.stop(2, 3); }, {"quarantined"}, true, false, 0, {}},
        {"stop while a selection awaits its continuation",
         [](Rig& g) { g.ord(1, Kind::selection); g.poll(R::continuationRequired(1)); g.stop(2, 3); },
         {"submitted", "ordinaryContinuation(1)", "quarantined"}, true, false, 1, {"cb(1)", "observe"}},
        {"the engine refuses the first detach",
         [](Rig& g) { g.attached(1); g.stop(2, 3); g.port->submits.push_back(R::rejected(2, kRefused)); g.pollRaw(); },
         {"submitted", "recordingAttached(1)", "deferred", "quarantined"}, true, true, 2,
         {"submit(1,w)", "observe", "submit(2,-)"}},
        {"the engine refuses the second detach",
         [](Rig& g) {
             g.attached(1); g.stop(2, 3); g.pollRaw();
             // Queued after the first detach has gone out, so that the refusal meets the second.
             // That one is submitted within the poll that sees 2 accepted, so the poll answers
             // "quarantined" and the completed first detach is not reported.
             g.port->submits.push_back(R::rejected(3, kRefused)); g.poll(R::accepted(2));
         },
         {"submitted", "recordingAttached(1)", "deferred", "firstDetachSubmitted(2)", "quarantined"}, true, true, 3,
         {"submit(1,w)", "observe", "submit(2,-)", "observe", "submit(3,-)"}},
        {"releaseCompletedRecording before and after workerDetached, then a new attach",
         [](Rig& g) {
             g.attached(1); g.stop(2, 3);
             // Too early: the stop is only deferred and the worker still has the recording, so the
             // lease is kept. A refused release does not quarantine, and the detach goes on
             // normally.
             g.out.push_back(g.box.releaseCompletedRecording(g.lease) ? "released" : "kept");
             g.pollRaw(); g.poll(R::accepted(2)); g.poll(R::accepted(3));
             // The detach is complete, but this is a different lease object. The release goes by
             // identity, so the held lease stays.
             g.out.push_back(g.box.releaseCompletedRecording(std::make_shared<ScriptedLease>()) ? "released" : "kept");
             g.out.push_back(g.box.releaseCompletedRecording(g.lease) ? "released" : "kept");
             // The same lease object can be attached again once released. The id has to be above
             // 3, which the second detach used.
             g.attach(4);
         },
         {"submitted", "recordingAttached(1)", "deferred", "kept", "firstDetachSubmitted(2)", "firstDetachCompleted(2)",
          "workerDetached(3)", "kept", "released", "submitted"},
         false, true, 4,
         {"submit(1,w)", "observe", "submit(2,-)", "observe", "submit(3,-)", "observe", "submit(4,w)"}},
        // ---- retire and idle ------------------------------------------------------------------
        {"retire: everything refuses, the lease still goes after the worker stops",
         [](Rig& g) {
             // Attach 1 is still unanswered when the mailbox retires. Poll, submit and stop then
             // all answer "quarantined", and the port sees nothing beyond the attach.
             g.attach(1); g.box.retire(); g.pollRaw(); g.ord(2, Kind::parameter); g.stop(2, 3);
             g.out.push_back(g.box.releaseCompletedRecording(g.lease) ? "released" : "kept");
             // A foreign lease is ignored here as well, which the "held" below shows. Only the
             // rig's own lease, passed last, ends the hold, and the mailbox stays quarantined
             // after it.
             g.box.releaseAfterWorkerStop(std::make_shared<ScriptedLease>());
             g.out.push_back(g.box.recordingHeld() ? "held" : "free");
             g.box.releaseAfterWorkerStop(g.lease);
         },
         {"submitted", "quarantined", "quarantined", "quarantined", "kept", "held"}, true, false, 1, {"submit(1,w)"}},
        {"poll with nothing pending does not call the port",
         [](Rig& g) { g.pollRaw(); g.pollRaw(); }, {"idle", "idle"}, false, false, 0, {}},
        // ---- re-entrance ----------------------------------------------------------------------
        {"re-entrance from a submit callback",
         [](Rig& g) {
             // The inner answer is logged first. The outer callback returns a proper submitted(1),
             // yet the outer call is quarantined too, because the nested call has already spoiled
             // the mailbox. These callbacks do not log themselves, so the empty call list does not
             // mean that the outer one did not run.
             g.out.push_back(text(g.box.submitOrdinary(1, Kind::parameter, [&](std::uint64_t r) {
                 g.out.push_back(text(g.box.submitOrdinary(2, Kind::parameter, [](std::uint64_t x) { return R::submitted(x); })));
                 return R::submitted(r);
             })));
         },
         {"quarantined", "quarantined"}, true, false, 1, {}},
        {"re-entrance from observe",
         [](Rig& g) {
             g.ord(1, Kind::parameter);
             // The nested poll is refused before it reaches the port; otherwise it would observe
             // again and recurse. The calls therefore show a single "observe", and the valid
             // acceptance of request 1 is lost to the quarantine.
             g.port->onObserve = [&g] { g.out.push_back(text(g.box.poll())); };
             g.poll(R::accepted(1));
         },
         {"submitted", "quarantined", "quarantined"}, true, false, 1, {"cb(1)", "observe"}},
        {"re-entrance from the port's submit",
         [](Rig& g) {
             // The nested control is refused without running its callback, so there is no "cb(2)".
             // The lease was taken before the port was called and stays held, because the attach
             // may have reached the engine.
             g.port->onSubmit = [&g] { g.ord(2, Kind::parameter); };
             g.attach(1);
         },
         {"quarantined", "quarantined"}, true, true, 1, {"submit(1,w)"}},
    };
    return table;
}

TEST(NativeMailbox, Table) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new mailbox for each row: a quarantine does not lift and ids only grow, so a shared
        // one would carry both into the next row.
        Rig g;
        row.run(g);
        EXPECT_EQ(g.out, row.answers);
        EXPECT_EQ(g.box.isQuarantined(), row.quarantined);
        EXPECT_EQ(g.box.recordingHeld(), row.leaseHeld);
        // With a single lease the two queries have to be exact opposites, whether or not the
        // mailbox is quarantined.
        EXPECT_EQ(g.box.allRecordingReferencesReleased(), !row.leaseHeld);
        EXPECT_EQ(g.box.lastNativeRequest(), row.last);
        EXPECT_EQ(g.port->calls, row.portCalls);
        // Checked for quarantined rows only, since other rows may rightly end with a request still
        // pending, as after "submitted".
        if (row.quarantined) {
            EXPECT_FALSE(g.box.hasPendingWork()) << "a quarantine clears pending and stop";
        }
    }
}

// Every lease question calling back into the mailbox: it quarantines, keeps the lease
// and nothing reaches the engine after it.
TEST(NativeMailbox, ReentranceFromEachLeaseQuestion) {
    for (const std::string question : {"binding", "willSubmitAttachment", "transport", "rejectedBeforeClaim",
                                        "observedAttachment", "observedTwoDetachments"}) {
        SCOPED_TRACE(question);
        Rig g;
        std::vector<std::string> inner;
        // Calls back only during the question under test and lets the others pass, so the run gets
        // as far as that question normally.
        g.lease->onAsk = [&](const std::string& q) {
            if (q != question) return;
            inner.push_back(text(g.box.poll()));
            // The nested poll has already quarantined the mailbox, so this stop and the release
            // after it meet the quarantine while the outer call is still running.
            inner.push_back(text(g.box.requestRecordingStop(vltest::mailboxBinding(), 8, 9)));
            inner.push_back(g.box.releaseCompletedRecording(g.lease) ? "released" : "kept");
        };
        // This question is asked only when the engine refuses the attach, so a well-formed refusal
        // is scripted. The other questions need the attach to be submitted or accepted.
        if (question == "rejectedBeforeClaim") g.port->submits.push_back(R::rejected(1, kRefused));
        g.attach(1);
        if (question == "observedAttachment" || question == "observedTwoDetachments") g.poll(R::accepted(1));
        // The last question comes after both detaches, so the whole stop is run: submit 2, see it
        // accepted, submit 3, see that accepted.
        if (question == "observedTwoDetachments") {
            g.stop(2, 3);
            g.pollRaw();
            g.poll(R::accepted(2));
            g.poll(R::accepted(3));
        }
        // Exactly three entries also means that the question was asked once: a second time would
        // have appended three more.
        EXPECT_EQ(inner, (V{"quarantined", "quarantined", "kept"}));
        // The outer operation, the attach or the last poll, has to fail as well, even though the
        // lease's own answer was a good one.
        EXPECT_EQ(g.out.back(), "quarantined");
        EXPECT_TRUE(g.box.isQuarantined());
        EXPECT_TRUE(g.box.recordingHeld());
        const std::size_t seen = g.port->calls.size();
        g.pollRaw();
        // Id 50 is above every id used before, so it is the quarantine that stops this control and
        // not the order of ids.
        g.ord(50, Kind::parameter);
        EXPECT_EQ(g.port->calls.size(), seen) << "nothing reaches the engine after a quarantine";
        g.box.releaseAfterWorkerStop(g.lease);
        EXPECT_TRUE(g.box.allRecordingReferencesReleased());
    }
}

// A call out that throws is an unexpected answer: quarantined, never half-done.
TEST(NativeMailbox, ThrowingCallOutQuarantines) {
    Rig g;
    g.lease->onAsk = [](const std::string& q) {
        // Thrown while the attach is collecting the writer from the lease, so no request has
        // reached the port.
        if (q == "transport") throw std::runtime_error("writer gone");
    };
    g.attach(1);
    // Also shows that the exception does not leave the mailbox: if it did, the attach would append
    // nothing and the test would fail.
    EXPECT_EQ(g.out, V{"quarantined"});
    EXPECT_TRUE(g.box.recordingHeld());
    EXPECT_EQ(text(g.box.poll()), "quarantined") << "transitioning was cleared";
}

TEST(NativeMailboxDeathTest, OffTheMainThreadStopsTheProcess) {
    // In this style the test binary is started again for the death test instead of only being
    // forked, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig is built on the child's main thread and only the poll runs elsewhere, so the poll is
    // what ends the process. The empty pattern accepts whatever is printed to stderr.
    EXPECT_DEATH(
        {
            Rig g;
            std::thread t([&] { g.box.poll(); });
            t.join();
        },
        "");
}

}  // namespace
