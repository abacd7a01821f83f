/*
 * Runs a real session on the main queue while a second thread plays the app at the other end of a
 * socketpair. SetUp connects the two; a test then launches the driver, adds a device, sends the
 * start and serves the main queue until the recorded events satisfy it. The app thread appends
 * what it receives under a lock and answers measurements from the plan, so plan and startIdentity
 * must be settled before the start goes out. TearDown releases the session first, then ends the
 * app thread, and removes the driver and devices last.
 */
#pragma once
// A whole helper session in-process: the session and its endpoint over a socketpair,
// simulated input devices and the simulated driver process, and an app thread that
// reads every event, answers `measurement` as the test says and can send envelopes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_engine_process.h"
#include "helper_test_support.h"
#include "model/pipeline_configuration.h"
#include "native/dsp.h"
#include "platform/dispatch.h"
#include "platform/host_clock.h"
#include "platform/sha256.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_hal.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/wire_json.h"

namespace sessiontest {

using namespace helpertest;
using Op = vl::HelperOperation;

inline vl::FilterNode filterNode(std::int32_t kind) {
    vl::FilterNode n;
    n.typeID = kind;
    return n;
}

// What the app does with a `measurement`: the grant to send (none: no answer), run
// on the app thread before the grant goes out.
struct GrantPlan {
    // Grants exactly what was asked for by default. Returning an empty optional leaves the
    // measurement unanswered.
    std::function<std::optional<std::uint64_t>(const vl::HelperMeasurementBody&)> bytes =
        [](const vl::HelperMeasurementBody& m) { return std::optional<std::uint64_t>(m.requiredBytes); };
    std::function<void(const vl::HelperMeasurementBody&)> before;
};

class SessionTest : public ::testing::Test {
public:
    static constexpr const char* kInputUID = "session-input";

    void SetUp() override {
        // The main queue's own descriptors, once.
        bool fired = false;
        vl::platform::TimerSource warm(vl::platform::mainQueue());
        warm.setEventHandler([&] { fired = true; });
        warm.schedule(vl::platform::DispatchClock::now(), vl::platform::kDispatchNoRepeat, std::chrono::milliseconds(1));
        warm.resume();
        vl::platform::runUntil([&] { return fired; }, std::chrono::seconds(5));

        // The session gets fds_[0]; the app thread and send use fds_[1].
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        endpoint = vl::helper::HelperEndpoint::create(fds_[0], exits.callback());
        process = vl::helper::HelperEngineProcess::create(endpoint);
        endpoint->start();
        app_ = std::thread([this] { appLoop(); });

        // No device exists yet, so identity() still carries object 0 here; only its outputID is
        // used.
        config.outputID = identity().outputID;
        config.inputUID = kInputUID;
        config.outputName = "Session Microphone";
        config.matchSource = true;
        config.filterNodes = std::vector<vl::FilterNode>{filterNode(kVLDSPKindHighPass), filterNode(kVLDSPKindGain),
                                                         filterNode(kVLDSPKindPeakCeiling)};
    }

    void TearDown() override {
        // The engine goes with the session on the main thread, before the driver.
        helpertest::releaseEndpoint(endpoint, [this] { process.reset(); });
        ::shutdown(fds_[1], SHUT_RDWR);
        // The app thread leaves its loop only when its reader sees the end of the stream, so the
        // shutdown above has to come before this join. The descriptors are closed after it, when
        // nothing reads them any more.
        if (app_.joinable()) app_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
        // Sets the release status back to 0 in case a test had scripted another value, before the
        // driver object is destroyed. The result is ignored because the driver goes away either
        // way.
        if (driver && driver->pid() > 0) {
            vl::platform::Dictionary d;
            d.set("releaseStatus", std::int64_t{0});
            (void)driver->setBehaviour(d);
        }
        driver.reset();
        // Object 0 means that the test added no device.
        if (device != 0) vl::platform::SimDevices::instance().remove(device);
        // The simulated HAL is one instance for the whole test program, so its state is reset
        // before the next test.
        vl::platform::SimHAL::instance().reset();
    }

    // An empty behaviour is not sent, which leaves the driver with its own defaults.
    void launchDriver(const vl::platform::Dictionary& behaviour = {}) {
        std::string error;
        driver = vl::platform::SimDriver::launch({}, &error);
        ASSERT_TRUE(driver) << error;
        if (behaviour.size() > 0) {
            ASSERT_TRUE(driver->setBehaviour(behaviour));
        }
    }

    // Stores the new object ID in device, which identity() and TearDown read. It therefore has to
    // run before sendStart is called without an identity, or the start names object 0.
    void addDevice(double rate, std::uint32_t channels, std::string uid = kInputUID) {
        vl::platform::SimDeviceConfig c;
        c.uid = std::move(uid);
        c.name = "Session Input";
        c.sampleRate = rate;
        vl::platform::SimStreamConfig stream;
        stream.channels = channels;
        c.streams = {stream};
        device = vl::platform::SimDevices::instance().add(c);
    }

    HelperIdentity identity() const {
        // The UID is kInputUID even when addDevice was given another one.
        HelperIdentity id = helpertest::identity(device, kInputUID);
        return id;
    }

    // A start body over `configuration`, with its digest.
    static Bytes startBody(const vl::PipelineConfiguration& configuration, std::optional<bool> monitoring = {},
                           std::size_t digestBytes = 32) {
        vl::HelperStartBody body;
        body.configuration = *vl::encodeRecord(configuration);
        const auto digest = vl::platform::sha256(body.configuration);
        // A digestBytes below 32 produces a shortened digest, for example 31 leaves off the last
        // byte. It must not exceed 32, since the copy would run past the end of the hash.
        body.configurationDigest.assign(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(digestBytes));
        body.monitoringVisible = monitoring;
        return *vl::encodeRecord(body);
    }

    void send(const HelperEnvelope& e) {
        // Both the test thread and the app thread write to this socket, and without the lock their
        // frames could interleave.
        std::lock_guard<std::mutex> guard(sendLock_);
        ASSERT_TRUE(writeAll(fds_[1], frame(e)));
    }
    void sendStart(const Bytes& body, HelperIdentity id) {
        // Stored before the envelope is sent, because the app thread puts it into the grants that
        // answer this start.
        startIdentity = id;
        send(envelope(Op::start, 1, body, std::nullopt, std::move(id)));
    }
    void sendStart(const Bytes& body) { sendStart(body, identity()); }

    // Serves the main queue until `done` (real-time patience only for lost events).
    bool serveUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return vl::platform::runUntil(done, limit);
    }

    std::vector<HelperEnvelope> events() const {
        // The lock covers only the copy, so callers can walk the result while the app thread keeps
        // appending.
        std::lock_guard<std::mutex> guard(eventsLock_);
        return events_;
    }
    std::size_t count(Op op) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.operation == op;
        return n;
    }
    std::optional<HelperEnvelope> first(Op op) const {
        for (const auto& e : events()) {
            if (e.operation == op) return e;
        }
        return std::nullopt;
    }
    // The link ended: the peer saw the end of the stream or the endpoint closed it.
    bool linkEnded() const { return ended_.load() || (endpoint && endpoint->snapshot().closed); }
    // The operations received so far, for failure messages.
    std::string received() const {
        std::string out;
        for (const auto& e : events()) {
            out += std::string(vl::helperOperationRawValue(e.operation)) + " ";
            if (e.operation == Op::fault && e.body) {
                const auto f = vl::decodeRecord<vl::HelperFailureBody>(*e.body);
                out += "(" + f.message + " " + std::to_string(f.code) + "/" + std::to_string(f.stage) + ") ";
            }
        }
        return out;
    }

    // Stops with `request` and waits for the final (or the end of the link).
    std::optional<HelperEnvelope> stopAndFinal(std::uint64_t request, Op op = Op::stop,
                                               std::optional<Bytes> body = std::nullopt) {
        // Counted before the request is sent, so a final from an earlier stop is not mistaken for
        // the answer to this one.
        const std::size_t before = count(Op::final);
        send(envelope(op, request, std::move(body), std::nullopt, startIdentity));
        // Ends on a new final, on the end of the link, or at serveUntil's limit of 20 seconds; the
        // count below tells the first from the others.
        serveUntil([&] { return count(Op::final) > before || linkEnded(); });
        std::optional<HelperEnvelope> last;
        for (const auto& e : events()) {
            if (e.operation == Op::final) last = e;
        }
        if (count(Op::final) == before) return std::nullopt;
        return last;
    }

    static vl::HelperFailureBody faultBody(const HelperEnvelope& e) {
        // The envelope must have a body; it is dereferenced without a check.
        return vl::decodeRecord<vl::HelperFailureBody>(*e.body);
    }
    static vl::HelperFinalBody finalBody(const HelperEnvelope& e) {
        return vl::decodeRecord<vl::HelperFinalBody>(*e.body);
    }

    // Members are destroyed in reverse order, so the recorder outlives the endpoint that was given
    // its callback.
    ExitRecorder exits;
    std::shared_ptr<vl::helper::HelperEndpoint> endpoint;
    std::shared_ptr<vl::helper::HelperEngineProcess> process;
    std::unique_ptr<vl::platform::SimDriver> driver;
    vl::platform::AudioObjectID device = 0;
    vl::PipelineConfiguration config;
    HelperIdentity startIdentity;
    GrantPlan plan;
    // Raised after the send returns, so a count of 2 means that two grants have been through send.
    std::atomic<int> grantsSent{0};

private:
    void appLoop() {
        FrameReader reader(fds_[1]);
        // Grants are numbered from 101, which keeps them apart from the start's request 1.
        std::uint64_t request = 100;
        for (;;) {
            std::optional<HelperEnvelope> e = reader.next(std::chrono::milliseconds(200));
            if (!e) {
                // An empty result may just be the 200 ms wait running out; only the end of the
                // stream finishes the thread.
                if (reader.ended()) {
                    ended_ = true;
                    return;
                }
                continue;
            }
            {
                // Recorded before any answer is made, so a test sees a measurement even when the
                // plan withholds the grant.
                std::lock_guard<std::mutex> guard(eventsLock_);
                events_.push_back(*e);
            }
            if (e->operation != Op::measurement || !e->body) continue;
            const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*e->body);
            if (plan.before) plan.before(m);
            const std::optional<std::uint64_t> bytes = plan.bytes(m);
            if (!bytes) continue;
            vl::HelperGrantBody grant;
            // Nonce and digest are returned as they came, which ties the grant to this
            // measurement; only the byte count comes from the plan.
            grant.nonce = m.nonce;
            grant.bytes = *bytes;
            grant.configurationDigest = m.configurationDigest;
            send(envelope(Op::grant, ++request, *vl::encodeRecord(grant), std::nullopt, startIdentity));
            ++grantsSent;
        }
    }

    int fds_[2] = {-1, -1};
    std::thread app_;
    std::mutex sendLock_;
    mutable std::mutex eventsLock_;
    std::vector<HelperEnvelope> events_;
    // Atomic because the app thread sets it while linkEnded reads it from the test's thread.
    std::atomic<bool> ended_{false};
};

}  // namespace sessiontest
