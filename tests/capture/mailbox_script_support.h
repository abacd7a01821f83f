/*
 * Stands in for the two things a mailbox talks to, so that a test can steer every answer. The port
 * pops scripted results and falls back to a default once a queue is empty, while the lease answers
 * from public fields. Both log a call first, then run the hook, then pick the answer, so a hook
 * can still change the answer to the call it runs in. Nothing here locks, so calls must not
 * overlap on different threads.
 */
#pragma once
// A scripted engine port and a scripted recording lease for the native control
// mailbox: each answers from a queue set up by the test, records the calls it saw as
// short strings, and can run a hook inside a call (to call back into the mailbox).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/native_mailbox.h"

namespace vltest {

using vl::capture::HelperControlResult;
using vl::capture::HelperNativeMailbox;

inline vl::HelperTakeFence::Binding mailboxBinding(std::uint64_t epoch = 5) {
    vl::HelperIdentity id;
    id.outputID = *vl::platform::Uuid::parse("11111111-2222-3333-4444-555555555555");
    id.sourceUID = "mailbox-input";
    id.sourceObjectID = 9;
    id.generation = 1;
    id.configRevision = 1;
    id.helperEpoch = *vl::platform::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    return {id, epoch, *vl::platform::Uuid::parse("0F0E0D0C-0B0A-0908-0706-050403020100")};
}

// No object lives at this address: the pointer may be compared or passed on, but not dereferenced.
inline VLPairWriter* fakeWriter() { return reinterpret_cast<VLPairWriter*>(std::uintptr_t{0x1000}); }

class ScriptedPort final : public vl::capture::HelperNativeMailboxPort {
public:
    HelperControlResult submitRecording(std::uint64_t request, VLPairWriter* transport) override {
        // Logged as "submit(7,w)" for request 7 with a writer and "submit(7,-)" for a null one.
        calls.push_back("submit(" + std::to_string(request) + (transport ? ",w)" : ",-)"));
        if (onSubmit) onSubmit();
        if (submits.empty()) return HelperControlResult::submitted(request);
        const HelperControlResult r = submits.front();
        submits.pop_front();
        return r;
    }
    std::optional<HelperControlResult> observe() override {
        calls.push_back("observe");
        if (onObserve) onObserve();
        // A scripted nullopt gives the same answer as an empty queue, but lets a test put a gap
        // between two results.
        if (observations.empty()) return std::nullopt;
        const std::optional<HelperControlResult> r = observations.front();
        observations.pop_front();
        return r;
    }

    std::deque<HelperControlResult> submits;  // empty: submitted(request)
    std::deque<std::optional<HelperControlResult>> observations;
    std::vector<std::string> calls;
    std::function<void()> onSubmit;
    std::function<void()> onObserve;
};

class ScriptedLease final : public vl::HelperMailboxRecordingLease {
public:
    vl::HelperTakeFence::Binding binding() const override {
        ask("binding");
        return presented;
    }
    VLPairWriter* transport() const override {
        ask("transport");
        return writer;
    }
    // The comma runs ask first and reads the field afterwards, so onAsk can flip the flag for this
    // very question.
    bool willSubmitAttachment() override { return ask("willSubmitAttachment"), willSubmit; }
    bool rejectedBeforeClaim() override { return ask("rejectedBeforeClaim"), withdrawn; }
    bool observedAttachment() override { return ask("observedAttachment"), attached; }
    bool observedTwoDetachments() override { return ask("observedTwoDetachments"), detached; }

    vl::HelperTakeFence::Binding presented = mailboxBinding();
    VLPairWriter* writer = fakeWriter();
    bool willSubmit = true, withdrawn = true, attached = true, detached = true;
    // Mutable because the const questions binding() and transport() are logged too.
    mutable std::vector<std::string> asked;
    // Runs inside the named question.
    std::function<void(const std::string&)> onAsk;

private:
    void ask(const std::string& q) const {
        asked.push_back(q);
        if (onAsk) onAsk(q);
    }
};

}  // namespace vltest
