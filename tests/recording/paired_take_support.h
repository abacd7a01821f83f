/*
 * Runs one paired take across a fork. The parent builds an AppTake, whose socket listens before
 * the child exists, then forks and sends the directory to the child's pid. The child builds a
 * HelperSide from its copy of the same request body, and a scenario drives it through prepare, an
 * optional commit, a stop and finish. Those waits run the main queue until the callback has stored
 * its result, so they belong on the child's main thread.
 */
#pragma once
// The two sides of a paired take across two real processes: the app (this test
// process: a take directory, a listening socket, the sender) and the helper (a
// forked child running HelperPairedTake on its own main queue).
#include <chrono>
#include <thread>
#include <optional>
#include <sys/stat.h>

#include "native/pair_writer.h"
#include "platform/dispatch.h"
#include "recording/paired_take.h"
#include "recording/take_handoff.h"
#include "tests/native/caf_take_support.h"
#include "tests/recording/recording_support.h"

#ifdef VL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace vltest {

using namespace std::chrono_literals;

// The stop in admitStop() derives its numbers from this one: 11 in the envelope, 12 in the body.
inline constexpr std::uint64_t kPrepareRequest = 10;

struct AppTake {
    TakeDir dir;
    TempDir sockDir;
    std::string path;
    int listener = -1;
    vl::HelperPairedPrepare body;

    explicit AppTake(std::uint32_t channels, bool replace = false) {
        path = sockDir.path() + "/take.sock";
        listener = vl::vl_take_listen(path.c_str());
        body = samplePrepare(path, channels);
        struct stat st {};
        ::fstat(dir.fd(), &st);
        // Device and inode come from the open descriptor, not the path. The child inherits them in
        // `body`, so both sides name the same directory.
        body.device = static_cast<std::uint64_t>(st.st_dev);
        body.inode = static_cast<std::uint64_t>(st.st_ino);
        body.replacementConfirmed = replace;
    }
    ~AppTake() {
        if (listener >= 0) ::close(listener);
    }
    int send(pid_t helper) const {
        // The three pointers are the take ID, epoch and nonce in the order vl_take_send expects;
        // the send completes inside the callback that receives them.
        return vl::withTakeWire(body, sessionIdentity().helperEpoch,
                                [&](const std::uint8_t* t, const std::uint8_t* e, const std::uint8_t* n) {
                                    return vl::vl_take_send(listener, helper, dir.fd(), t, e, n, body.device,
                                                            body.inode);
                                });
    }
};

// The helper's side, built inside the forked child.
struct HelperSide {
    std::shared_ptr<vl::HelperRecordingIngress> gate;
    std::shared_ptr<const vl::HelperRecordingIngress::PrepareTicket> ticket;
    std::shared_ptr<vl::HelperPairedTake> take;
    vl::HelperPairedPrepare body;
    std::size_t fdsBefore = 0;  // before any take exists, once the main loop has run

    explicit HelperSide(const vl::HelperPairedPrepare& b) : body(b) {
        // getppid() names the app only because this runs in the forked child; built in the test
        // process it would name the wrong peer.
        gate = vl::HelperRecordingIngress::make(sessionIdentity(), kDriverEpoch, ::getppid(), ::getpid());
        CHILD_CHECK(gate != nullptr);
        // The steps depend on each other: admit yields the ticket, claiming it yields the envelope
        // and facts, and the take is made from those.
        auto a = gate->admit(takeEnvelope(vl::HelperOperation::takePrepare, kPrepareRequest, bodyBytes(body)));
        CHILD_CHECK(a.kind == vl::HelperRecordingIngress::Admission::Kind::prepare);
        auto h = gate->claimForBroker(a.prepare);
        CHILD_CHECK(h.kind == vl::HelperRecordingIngress::Handoff::Kind::unverified);
        ticket = a.prepare;
        // One short run of the loop first, so that descriptors it may open by itself are in the
        // baseline and are not blamed on the take.
        vl::platform::runFor(1ms);
        fdsBefore = openDescriptorCount();
        take = vl::HelperPairedTake::make(*h.envelope, *h.facts, gate, ticket);
    }

    bool prepare() {
        // Stays empty until the callback fires, which keeps "no answer within 10 s" apart from an
        // answer of false.
        std::optional<bool> r;
        take->prepare([&](bool ok) { r = ok; });
        CHILD_CHECK(vl::platform::runUntil([&] { return r.has_value(); }, 10s));
        return *r;
    }

    std::int32_t commit(vl::HelperPairedTake::Progress progress = [](std::uint64_t, std::uint32_t) {}) {
        std::optional<std::int32_t> code;
        // The take gets a way to ask the gate whether its ticket is still the current one.
        take->commitAndActivate([this] { return gate->remainsCurrent(ticket); }, [&](std::int32_t c) { code = c; },
                                std::move(progress));
        CHILD_CHECK(vl::platform::runUntil([&] { return code.has_value(); }, 10s));
        return *code;
    }

    // The app's takeStop, admitted by the gate: it stops the writer at once.
    void admitStop() {
        const vl::HelperPairedStop stop{body.takeID, kPrepareRequest + 2};
        CHILD_CHECK(gate->admit(takeEnvelope(vl::HelperOperation::takeStop, kPrepareRequest + 1, bodyBytes(stop))).kind ==
                    vl::HelperRecordingIngress::Admission::Kind::stop);
    }

    vl::HelperPairedTake::FinishResult finish(bool workerStopped = false) {
        // The four callback values are packed into one result so that a test can compare them at
        // once, such as {0, 4, 0, true} for a take stopped before any commit.
        std::optional<vl::HelperPairedTake::FinishResult> r;
        take->finish(workerStopped, [&](std::uint64_t f, std::uint32_t s, std::int32_t c, bool rel) {
            r = vl::HelperPairedTake::FinishResult{f, s, c, rel};
        });
        CHILD_CHECK(vl::platform::runUntil([&] { return r.has_value(); }, 20s));
        return *r;
    }
};

// Forks the helper, sends it the directory, and returns its exit code.
inline int runHelper(const AppTake& app, const std::function<void(HelperSide&)>& scenario) {
    // The fork comes first because the send needs the child's pid.
    const pid_t child = forkChild([&] {
        HelperSide side(app.body);
        scenario(side);
    });
    const int sent = app.send(child);
    const int code = exitCode(waitChild(child));
    // A failed send is moved above 100 to keep it apart from the child's own codes: a send result
    // of 1 returns 101. The child is reaped in either case.
    return sent == vl::kTakeSendOK ? code : 100 + sent;
}

// Pushes `frames` frames of the pattern at 48 kHz pace (480 frames every 10 ms).
inline void pushPaced(VLPairWriter* w, std::uint64_t frames, std::uint32_t channels) {
    constexpr std::uint32_t kBlock = 480;
    for (std::uint64_t done = 0; done < frames;) {
        // The last block may be short: 1000 frames go out as 480, 480 and 40. `done` also sets
        // where the pattern continues.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, frames - done));
        PatternBlock b(done, n, channels);
        vl_pair_push(w, b.pre.data(), b.post.data(), n);
        done += n;
        std::this_thread::sleep_for(10ms);
    }
}

#ifdef VL_HAVE_SNDFILE
// Frames in "current-paired-take.caf" as libsndfile reads them; -1 when it cannot
// open it. With `channels`, every frame must equal the pattern.
inline long long readCurrentTake(const TakeDir& dir, std::uint32_t channels, bool checkPattern) {
    // Returns -2 when the frame count or channel count is off and -3 at the first sample that
    // differs. A file with no frames returns 0 without a look at its channels.
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.current().c_str(), SFM_READ, &info);
    if (f == nullptr) return -1;
    // The extra frame keeps the buffer non-empty when the file has no frames.
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2 * channels + 2 * channels);
    const sf_count_t got = sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    if (got != info.frames || (info.frames > 0 && info.channels != static_cast<int>(2 * channels))) return -2;
    if (checkPattern) {
        for (sf_count_t i = 0; i < got; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                // A frame holds two groups of `channels` samples. With 2 channels, frame 3 starts
                // at 12: samples 12 and 13 are the first group, 14 and 15 the second. The
                // comparison is exact, with no tolerance.
                const std::size_t base = static_cast<std::size_t>(i) * 2 * channels;
                if (samples[base + c] != patternSample(static_cast<std::uint64_t>(i), c, false) ||
                    samples[base + channels + c] != patternSample(static_cast<std::uint64_t>(i), c, true)) {
                    return -3;
                }
            }
        }
    }
    return got;
}
#endif

}  // namespace vltest
