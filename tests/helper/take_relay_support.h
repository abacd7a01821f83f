#pragma once
// Shared by the paired-take relay tests: the test is the app of a real helper
// executable (simulated input device, simulated driver process). It starts a session
// up to `ready`, then runs takes through AppTake: takePrepare, the directory hand-off,
// takeStop with a witness id, and reads the take replies back. Every event's number
// is checked to follow the one before it. A fault the test did not provoke ends it by
// the live-fault rule: a skip for a missed real-time deadline, else a failure.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_session.h"
#include "app/app_take.h"
#include "helper_test_support.h"
#include "live_session_fault.h"
#include "model/pipeline_configuration.h"
#include "native/dsp.h"
#include "native/pair_playback.h"
#include "platform/sha256.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_live_control.h"
#include "protocol/helper_session_bodies.h"
#include "protocol/wire_json.h"
#include "recording/take_handoff.h"
#include "recording/take_messages.h"

#ifdef VL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace taketest {

using namespace std::chrono_literals;
using vl::Bytes;
using vl::HelperEnvelope;
using vl::HelperPairedReply;
using vl::helper::AppSession;
using vl::helper::AppSessionOptions;
using vl::helper::AppTake;
using Op = vl::HelperOperation;

inline constexpr const char* kInput = "take-input";
inline constexpr auto kPatience = 30s;  // only a lost event reaches it
inline constexpr int kPoisonedExit = 77;

struct SessionSetup {
    double rate = 44100;
    std::uint32_t channels = 2;
    double gainDB = -6;
    bool denoiser = false;      // a denoiser after the gain node (for noise controls)
    bool answerGrant = true;    // false: the session never gets past its measurement
};

struct Reply {
    HelperEnvelope envelope;
    HelperPairedReply body;
};

struct TakeSession {
    // Declared before the helper: the helper is killed and reaped before the take
    // directories it may still write into are removed.
    std::vector<std::unique_ptr<AppTake>> takes;
    std::unique_ptr<AppSession> app;
    std::vector<HelperEnvelope> events;
    std::uint64_t epoch = 0;
    vl::Uuid gainNode;
    vl::Uuid denoiserNode;
    bool answerGrant = true;
    std::optional<std::uint64_t> lastSequence;
    std::vector<std::string> sequenceFaults;  // events whose number did not follow
    helpertest::LiveFaultClock faultClock;

    // Spawns the helper and sends `start`; with `waitReady`, reads until `ready`.
    bool start(const SessionSetup& setup, bool waitReady = true) {
        AppSessionOptions o;
        o.executable = VL_STENVO_HELPER_PATH;
        o.inputs = std::string("uid=") + kInput + ",rate=" + std::to_string(static_cast<int>(setup.rate)) +
                   ",streams=" + std::to_string(setup.channels) + "i";
        o.identity = helpertest::identity(1, kInput);
        std::string why;
        app = AppSession::spawn(o, &why);
        EXPECT_TRUE(app) << why;
        if (!app) return false;
        const std::string id = app->script(std::string("device ") + kInput).value_or("");
        EXPECT_EQ(id.rfind("ok ", 0), 0u) << id;
        if (id.rfind("ok ", 0) != 0) return false;
        app->identity().sourceObjectID = static_cast<std::uint32_t>(std::stoul(id.substr(3)));
        answerGrant = setup.answerGrant;

        vl::PipelineConfiguration c;
        c.outputID = app->identity().outputID;
        c.inputUID = kInput;
        c.outputName = "Take Microphone";
        c.outputVolume = 1.0;
        vl::FilterNode gain;
        gain.typeID = kVLDSPKindGain;
        gain.parameters["gainDB"] = setup.gainDB;
        gainNode = gain.id;
        std::vector<vl::FilterNode> chain{gain};
        if (setup.denoiser) {
            vl::FilterNode d;
            d.typeID = kVLDSPKindDenoise;
            denoiserNode = d.id;
            chain.push_back(d);
        }
        c.filterNodes = chain;
        vl::HelperStartBody body;
        body.configuration = *vl::encodeRecord(c);
        const auto digest = vl::platform::sha256(body.configuration);
        body.configurationDigest.assign(digest.begin(), digest.end());
        if (app->send(Op::start, vl::encodeRecord(body)) == 0) return false;
        if (!waitReady) return true;
        return readUntil([&] { return count(Op::ready) > 0 || faulted(); });
    }

    // Reads events, answering each measurement with its grant (unless told not
    // to), until `done`, the end of the stream or the patience runs out.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || app->ended()) return false;
            auto e = app->next(50ms);
            if (!e) continue;
            record(*e);
            if (e->operation != Op::measurement || !e->body || !answerGrant) continue;
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            vl::HelperGrantBody g;
            g.nonce = m.nonce;
            g.bytes = m.requiredBytes;
            g.configurationDigest = m.configurationDigest;
            app->send(Op::grant, vl::encodeRecord(g));
            faultClock.granted();
        }
        return true;
    }
    // Reads until the helper closed the link.
    void readToEnd(std::chrono::milliseconds limit = kPatience) {
        readUntil([] { return false; }, limit);
    }

    void record(const HelperEnvelope& e) {
        const std::uint64_t expected = lastSequence ? *lastSequence + 1 : 1;
        if (!e.eventSequence || *e.eventSequence != expected) {
            sequenceFaults.push_back(std::string(vl::helperOperationRawValue(e.operation)) + " numbered " +
                                     (e.eventSequence ? std::to_string(*e.eventSequence) : "none") + ", expected " +
                                     std::to_string(expected));
        }
        if (e.eventSequence) lastSequence = e.eventSequence;
        if (e.operation == Op::driverEpoch && e.driverEpoch) epoch = *e.driverEpoch;
        faultClock.saw(e);
        events.push_back(e);
    }

    std::size_t count(Op op) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.operation == op;
        return n;
    }
    bool faulted() const { return count(Op::fault) > 0; }
    // The session's first fault, for the live-fault rule.
    std::optional<vltest::LiveFault> fault() const { return helpertest::firstFault(events, faultClock); }
    bool anyEventFor(std::uint64_t request) const {
        for (const auto& e : events)
            if (e.requestID == request) return true;
        return false;
    }

    // ---- take messages ----
    // A take of this session (removed after the helper has ended); null on failure.
    AppTake* newTake(const vl::helper::AppTakeOptions& options = {}, std::string* error = nullptr) {
        auto take = AppTake::make(options, error);
        if (!take) return nullptr;
        takes.push_back(std::move(take));
        return takes.back().get();
    }
    std::uint64_t sendWithID(Op op, std::uint64_t request, Bytes body) {
        const HelperEnvelope e(HelperEnvelope::currentVersion, app->identity(), epoch, request, op, std::move(body));
        return app->send(e) ? request : 0;
    }
    std::uint64_t prepare(const AppTake& take, std::uint32_t channels, bool replace = false) {
        return app->send(Op::takePrepare, take.prepareBody(channels, replace), epoch);
    }
    int sendDescriptor(const AppTake& take) { return take.sendDescriptor(app->pid(), app->identity().helperEpoch); }
    // A new take of `channels`, prepared (its request in `prepareRequest`) and handed
    // its directory; null when it could not be made or handed off.
    AppTake* handOffTake(std::uint32_t channels = 2, std::uint64_t* prepareRequest = nullptr) {
        AppTake* take = newTake();
        if (take == nullptr) return nullptr;
        const std::uint64_t request = prepare(*take, channels);
        if (prepareRequest != nullptr) *prepareRequest = request;
        return sendDescriptor(*take) == vl::kTakeSendOK ? take : nullptr;
    }

    struct Stop {
        std::uint64_t request = 0;  // S
        std::uint64_t witness = 0;  // W
    };
    // takeStop S with witness W = S + gap; the app's next id is then above W.
    Stop stopTake(const AppTake& take, std::uint64_t gap = 1) {
        Stop s;
        s.request = app->nextRequestID();
        for (std::uint64_t i = 0; i < gap; ++i) s.witness = app->nextRequestID();
        sendWithID(Op::takeStop, s.request, take.stopBody(s.witness));
        return s;
    }

    // ---- take replies ----
    std::vector<Reply> replies(const vl::Uuid& takeID) const {
        std::vector<Reply> out;
        for (const auto& e : events) {
            if ((e.operation != Op::takePrepare && e.operation != Op::takeStop) || !e.body) continue;
            Reply r{e, vl::decodeRecord<HelperPairedReply>(*e.body)};
            if (r.body.takeID == takeID) out.push_back(std::move(r));
        }
        return out;
    }
    std::size_t takeReplyCount() const { return count(Op::takePrepare) + count(Op::takeStop); }
    std::optional<Reply> lastReply(const vl::Uuid& takeID, std::string_view phase) const {
        std::optional<Reply> found;
        for (auto& r : replies(takeID))
            if (r.body.phase == phase) found = r;
        return found;
    }
    // Reads until the take has a reply of `phase` (or the session faulted).
    std::optional<Reply> awaitPhase(const vl::Uuid& takeID, std::string_view phase,
                                    std::chrono::milliseconds limit = kPatience) {
        readUntil([&] { return lastReply(takeID, phase).has_value() || faulted(); }, limit);
        return lastReply(takeID, phase);
    }
    // Reads until a "progress" reply reports at least `frames`.
    std::optional<Reply> awaitProgress(const vl::Uuid& takeID, std::uint64_t frames) {
        auto enough = [&] {
            auto r = lastReply(takeID, vl::kTakePhaseProgress);
            return r && r->body.frames >= frames;
        };
        readUntil([&] { return enough() || faulted(); });
        return lastReply(takeID, vl::kTakePhaseProgress);
    }
    // The phases of the take's replies, joined by spaces.
    std::string phases(const vl::Uuid& takeID) const {
        std::string out;
        for (const auto& r : replies(takeID)) out += (out.empty() ? "" : " ") + r.body.phase;
        return out;
    }

    // What came, for failure messages: the operations in order (take replies by
    // phase) and whether the link has ended.
    std::string describe() {
        std::string out;
        for (const auto& e : events) {
            out += std::string(vl::helperOperationRawValue(e.operation));
            if ((e.operation == Op::takePrepare || e.operation == Op::takeStop) && e.body)
                out += "(" + vl::decodeRecord<HelperPairedReply>(*e.body).phase + ")";
            out += " ";
        }
        if (!app->ended()) return out + "[link open]";
        const auto status = app->wait(5s);
        return out + "[link closed, " + (status ? vl::helper::describeHelperExit(*status) : "still running") + "]";
    }

    std::optional<HelperEnvelope> lastOf(Op op) const {
        std::optional<HelperEnvelope> found;
        for (const auto& e : events)
            if (e.operation == op) found = e;
        return found;
    }
    int waitExit(std::chrono::milliseconds limit = kPatience) {
        const auto status = app->wait(limit);
        return status ? vl::helper::helperExitCode(*status) : -1;
    }
};

// Ends the test over the session's fault: a skip for a missed real-time deadline, else a
// failure with the fault's sentence, code and stage (tests/support/live_fault.h).
#define TAKE_SKIP_IF_FAULTED(session) VL_END_ON_LIVE_FAULT((session).fault())

// Every reply of a take: the session's identity and driver epoch, phases before
// "finished" under takePrepare P, "finished" under takeStop S.
inline void expectReplyEnvelopes(const TakeSession& s, const std::vector<Reply>& replies, std::uint64_t prepare,
                                 std::optional<std::uint64_t> stop) {
    for (const auto& r : replies) {
        SCOPED_TRACE(r.body.phase);
        EXPECT_EQ(r.envelope.version, HelperEnvelope::currentVersion);
        EXPECT_EQ(r.envelope.identity, s.app->identity());
        EXPECT_EQ(r.envelope.driverEpoch, std::optional<std::uint64_t>(s.epoch));
        if (r.body.phase == vl::kTakePhaseFinished) {
            EXPECT_EQ(r.envelope.operation, Op::takeStop);
            EXPECT_EQ(std::optional<std::uint64_t>(r.envelope.requestID), stop);
        } else {
            EXPECT_EQ(r.envelope.operation, Op::takePrepare);
            EXPECT_EQ(r.envelope.requestID, prepare);
        }
    }
}

inline void expectConsecutiveEvents(const TakeSession& s) {
    for (const auto& f : s.sequenceFaults) ADD_FAILURE() << f;
}

// The 84-byte hand-off message and the descriptor, sent on the first connection to
// `listener` without any of the sender's own checks; false when nobody connected.
inline bool rawHandoff(int listener, int directoryFD, const vl::HelperPairedPrepare& facts, const vl::Uuid& epoch) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(vl::kTakeHandoffTimeoutMs)) != 1) return false;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    std::uint8_t message[vl::kTakeMessageBytes] = {'S', 'T', 'F', '1'};
    vl::withTakeWire(facts, epoch, [&](const std::uint8_t* take, const std::uint8_t* e, const std::uint8_t* nonce) {
        std::memcpy(message + 4, take, 16);
        std::memcpy(message + 20, e, 16);
        std::memcpy(message + 36, nonce, 32);
        return 0;
    });
    for (int i = 0; i < 8; ++i) {
        message[68 + i] = static_cast<std::uint8_t>(facts.device >> (56 - 8 * i));
        message[76 + i] = static_cast<std::uint8_t>(facts.inode >> (56 - 8 * i));
    }
    iovec iov{message, sizeof message};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &directoryFD, sizeof directoryFD);
    const bool sent = ::sendmsg(connection, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
    ::close(connection);
    return sent;
}

// The names in a directory other than "." and "..".
inline std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
}

// A take file as libsndfile reads it.
struct TakeFile {
    bool opened = false;
    int rate = 0;
    int channels = 0;
    long long frames = 0;
    std::vector<float> samples;  // interleaved: pre channels, then post channels

    float at(long long frame, int channel) const {
        return samples[static_cast<std::size_t>(frame) * static_cast<std::size_t>(channels) +
                       static_cast<std::size_t>(channel)];
    }
    // RMS of one channel over [from, frames).
    double rms(int channel, long long from) const {
        double sum = 0;
        for (long long i = from; i < frames; ++i) sum += static_cast<double>(at(i, channel)) * at(i, channel);
        return frames > from ? std::sqrt(sum / static_cast<double>(frames - from)) : 0.0;
    }
    // Frequency of one channel from its rising zero crossings over [from, frames).
    double frequency(int channel, long long from) const {
        long long crossings = 0, first = -1, last = -1;
        for (long long i = from + 1; i < frames; ++i) {
            if (at(i - 1, channel) < 0 && at(i, channel) >= 0) {
                if (first < 0) first = i;
                last = i;
                ++crossings;
            }
        }
        if (crossings < 2) return 0;
        return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
    }
};

// The player's strict checks accept the take's file whole, with `frames` frames.
inline void expectPlayerAcceptsWhole(const std::string& path, long long frames) {
    std::int32_t error = 0;
    VLPairPlayback* player = vl_pair_playback_load(path.c_str(), &error);
    ASSERT_NE(player, nullptr) << error;
    EXPECT_EQ(vl_pair_playback_frames(player), static_cast<std::uint64_t>(frames));
    vl_pair_playback_destroy(player);
}

#ifdef VL_HAVE_SNDFILE
inline TakeFile readTakeFile(const std::string& path) {
    TakeFile f;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return f;
    f.opened = true;
    f.rate = info.samplerate;
    f.channels = info.channels;
    f.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    f.frames = info.frames > 0 ? sf_readf_float(file, f.samples.data(), info.frames) : 0;
    sf_close(file);
    return f;
}
#define TAKE_REQUIRE_SNDFILE()
#else
inline TakeFile readTakeFile(const std::string&) { return {}; }
#define TAKE_REQUIRE_SNDFILE() GTEST_SKIP() << "libsndfile is not available"
#endif

}  // namespace taketest
