/*
 * Sets up, breaks and tears down output sessions against a separate driver process and checks what
 * is left behind. A test creates a context in ctx_, scripts the driver through behave(), calls
 * configure() and then compares two accounts: the diagnostic, evidence and peer calls on this
 * side, and the driver's own record read with queryNumber(). Driver settings stay in force until
 * set again, so tests with several steps reset them or build on them in order. Mapped regions,
 * open descriptors and the rendezvous directory are checked too, because a failed exchange must
 * not leak them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/native/transport_fixture.h"

using namespace vltest;
using vl::platform::fourCC;

namespace {

TEST_F(TransportTest, ConfigureAttachesTheDriverProcess) {
    ASSERT_NE(create(), nullptr);
    VLDriverPeerDescriptorV1 cand{};
    // Before the first configure the driver can be named by pid and uid but has no session epoch
    // yet, so the candidate carries 0. The pin below passes 0, 0 for the prior peer because there
    // is none.
    ASSERT_EQ(vl_output_driver_candidate_v1(ctx_, &cand, sizeof cand), 0);
    EXPECT_EQ(cand.peerPID, static_cast<std::uint32_t>(driver_->pid()));
    EXPECT_EQ(cand.driverEpoch, 0u);
    ASSERT_EQ(vl_output_pin_pool_peer(ctx_, cand.peerPID, cand.peerUID, 0, 0), 0);

    ASSERT_EQ(configure(2), 0);
    VLConfigPropertyEvidenceV1 ev{};
    ASSERT_EQ(vl_output_config_property_evidence_v1(ctx_, &ev, sizeof ev), 0);
    EXPECT_EQ(ev.version, 1u);
    EXPECT_EQ(ev.propertyAttempted, 1u);
    EXPECT_EQ(ev.localFieldsPresent, 1u);
    EXPECT_EQ(ev.served, 1u);
    EXPECT_EQ(ev.attachedAtReturn, 1u);
    EXPECT_EQ(ev.cleanupAttempted, 0u);
    const VLTransportDiagnostic diag = vl_output_diagnostic(ctx_);
    EXPECT_EQ(diag.stage, 0);

    VLDriverPeerDescriptorV1 peer{};
    ASSERT_EQ(vl_output_authenticated_peer_v1(ctx_, &peer, 64), 0);
    EXPECT_EQ(peer.driverEpoch, static_cast<std::uint64_t>(queryNumber("epoch")));
    EXPECT_GT(peer.driverEpoch, 0u);
    // Staying below 2^63 keeps the epoch positive when it travels as a signed 64-bit number, which
    // is how queryNumber() returns it.
    EXPECT_LT(peer.driverEpoch, 1ull << 63);
    // 1,311,040 is 32,768 ring slots of 40 bytes (1,310,720) plus 320 further bytes; the mapping
    // itself is that length rounded up to whole pages.
    EXPECT_EQ(peer.regionBytes, 1311040u);
    EXPECT_EQ(peer.mappedBytes, vlshared::pageRoundedLength());
    // The caller's size is checked: 64 was accepted above, and 48 must be refused rather than
    // filled in part.
    EXPECT_EQ(vl_output_authenticated_peer_v1(ctx_, &peer, 48), vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_peer_dead(ctx_), 0);

    VLOutputStats stats{};
    EXPECT_EQ(vl_output_get_stats(ctx_, &stats), 0);
    EXPECT_EQ(stats.stats.transportFrames, 1280u);
    // 1,345 is the 1,280 transport frames plus the 65 frames by which the timeline writer delays
    // the signal.
    EXPECT_EQ(stats.stats.deviceLatencyFrames, 1345u);
    EXPECT_EQ(stats.stats.channelCount, 2u);
    EXPECT_FALSE(lastRendezvousDirectoryExists());

    // A second configuration replaces the session; the driver learns the prior epoch.
    ASSERT_EQ(configure(2), 0);
    VLDriverPeerDescriptorV1 second{};
    ASSERT_EQ(vl_output_authenticated_peer_v1(ctx_, &second, sizeof second), 0);
    EXPECT_NE(second.driverEpoch, peer.driverEpoch);
    // One mapping, not two: replacing a session has to unmap the old region as well as map the new
    // one.
    EXPECT_EQ(countRegionMappings(), 1);

    ASSERT_EQ(vl_output_disconnect(ctx_), 0);
    // The driver must be asked to release the current session, so the epoch it recorded is that of
    // the second configure and not of the first.
    EXPECT_EQ(queryNumber("lastReleaseEpoch"), static_cast<std::int64_t>(second.driverEpoch));
    EXPECT_EQ(countRegionMappings(), 0);
}

// One way for the exchange to fail. key and value are handed to behave() before configure(); a
// null key2 means there is no second setting. driverAttaches tells whether the driver got far
// enough to hold the region, which decides whether a release is expected.
struct FailureCase {
    const char* name;
    const char* key;
    std::int64_t value;
    const char* key2;
    std::int64_t value2;
    int expectedErrno;
    bool driverAttaches;
};

class RendezvousFailure : public TransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RendezvousFailure, FailsAtItsStageWithinTheDeadlineAndLeaksNothing) {
    const FailureCase& c = GetParam();
    ASSERT_NE(create(), nullptr);
    behave(c.key, c.value);
    if (c.key2 != nullptr) behave(c.key2, c.value2);
    // Counted after create() and behave(), so descriptors those calls keep open belong to the
    // baseline and a difference at the end can be blamed on configure().
    const int fds = countOpenDescriptors();
    const std::uint64_t t0 = vl::platform::monotonicTicks();
    const std::int32_t st = configure(2);
    const std::uint64_t t1 = vl::platform::monotonicTicks();
    EXPECT_NE(st, 0);
    // The wait for the driver ends at the deadline counted once for the whole exchange; a
    // driver that never connects is waited for the full deadline, not less.
    EXPECT_LT(secondsSinceConfigureAsked(t1), 2.8);
    // Dividing by 1e9 turns nanosecond ticks into seconds. The lower bound of 1.99 applies to the
    // timeout case alone, since the other failures are reported by an event and may end early.
    if (c.expectedErrno == ETIMEDOUT) {
        EXPECT_GE(static_cast<double>(t1 - t0) / 1e9, 1.99);
    }
    const VLTransportDiagnostic diag = vl_output_diagnostic(ctx_);
    // Every case in the table fails at the same stage, so the errno and the attach flag are what
    // tell them apart.
    EXPECT_EQ(diag.stage, 11);
    EXPECT_EQ(diag.error, c.expectedErrno) << std::strerror(diag.error);
    VLConfigPropertyEvidenceV1 ev{};
    ASSERT_EQ(vl_output_config_property_evidence_v1(ctx_, &ev, sizeof ev), 0);
    EXPECT_EQ(ev.served, 0u);
    EXPECT_EQ(ev.propertyAttempted, 1u);
    EXPECT_EQ(ev.attachedAtReturn, c.driverAttaches ? 1u : 0u);
    // Only an attached driver is asked to release (the new epoch); nothing is kept.
    EXPECT_EQ(ev.cleanupAttempted, c.driverAttaches ? 1u : 0u);
    // The driver's own count has to agree with the evidence: one release when it attached, none
    // when it did not, as asking a driver that holds nothing would be a stray request.
    EXPECT_EQ(queryNumber("releases"), c.driverAttaches ? 1 : 0);
    VLDriverPeerDescriptorV1 peer{};
    EXPECT_EQ(vl_output_authenticated_peer_v1(ctx_, &peer, sizeof peer), vl::kVLStatusTransport);
    // Null samples on a configured output give kVLStatusDiscontinuity, so this status shows that
    // the missing session is noticed before the block is looked at.
    EXPECT_EQ(vl_output_send(ctx_, nullptr, 0, 0, 0), vl::kVLStatusDriverNotReady);
    EXPECT_EQ(countOpenDescriptors(), fds);
    EXPECT_EQ(countRegionMappings(), 0);
    EXPECT_FALSE(lastRendezvousDirectoryExists());
}

// WrongEpoch and NoAcknowledgement both end in EPROTO but differ in driverAttaches: a wrong epoch
// is turned away before attaching, while a bad acknowledgement comes from a driver that already
// holds the region and must release it. The names become part of the test names, so they have to
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Stages, RendezvousFailure,
    ::testing::Values(FailureCase{"NoConnection", "skipConnect", 1, nullptr, 0, ETIMEDOUT, false},
                      FailureCase{"WrongEpoch", "wrongEpoch", 1, nullptr, 0, EPROTO, false},
                      FailureCase{"ForeignProcess", "connectMode", 1, nullptr, 0, EACCES, false},
                      FailureCase{"ForeignUserClaimed", "reportUID", 65534, nullptr, 0, EACCES, false},
                      FailureCase{"NoAcknowledgement", "badAck", 1, nullptr, 0, EPROTO, true},
                      FailureCase{"ClosedBeforeAcknowledgement", "closeBeforeAck", 1, nullptr, 0, ECONNRESET, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs two configures on one context with connectMode left at 2. The first ends in a timeout
// because nobody arrives at the socket, the second in EACCES because somebody does and is turned
// away.
TEST_F(TransportTest, ChildSwitchedToAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ASSERT_NE(create(), nullptr);
    // The child cannot even reach the socket of a directory kept to the driver's user.
    behave("connectMode", 2);
    const std::uint64_t t0 = vl::platform::monotonicTicks();
    EXPECT_EQ(configure(2), vl::kVLStatusTransport);
    const std::uint64_t t1 = vl::platform::monotonicTicks();
    EXPECT_LT(secondsSinceConfigureAsked(t1), 2.8);
    // The failed connection is invisible from this side, so the full wait elapses and the errno is
    // ETIMEDOUT, not EACCES.
    EXPECT_GE(static_cast<double>(t1 - t0) / 1e9, 1.99);
    EXPECT_EQ(vl_output_diagnostic(ctx_).error, ETIMEDOUT);
    // Granted to 65534 it reaches the socket, and the process check refuses it.
    behave("reportUID", 65534);
    EXPECT_EQ(configure(2), vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_diagnostic(ctx_).stage, 11);
    EXPECT_EQ(vl_output_diagnostic(ctx_).error, EACCES);
    EXPECT_FALSE(lastRendezvousDirectoryExists());
}

TEST_F(TransportTest, DriverOfAnotherUserGetsExactlyTheIntendedAcl) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the driver as another user needs root";
    vl::platform::SimDriverOptions o;
    o.runAsUID = 65534;
    launch(o);
    // Proves that the user switch took effect before anything is configured; otherwise the ACL
    // strings below would describe the wrong user.
    ASSERT_EQ(queryNumber("uid"), 65534);
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(1), 0);
    auto q = driver_->query();
    ASSERT_TRUE(q);
    // Execute on the directory lets the driver's user pass through to the socket without listing
    // the directory. Write on the socket is what Linux asks of a process that connects. Each mask
    // equals the named user's entry, so it neither cuts that entry down nor admits more.
    EXPECT_EQ(q->string("aclDirectory"), "user::rwx,user:65534:--x,group::---,mask::--x,other::---");
    EXPECT_EQ(q->string("aclSocket"), "user::rw-,user:65534:-w-,group::---,mask::-w-,other::---");
}

// Walks one context through refusal, failed attach checks and failed release. The order matters:
// each step starts from the session or the empty state that the step before it left.
TEST_F(TransportTest, RefusalAndFailedAttachChecksKeepOrReleaseAsOrdered) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    const int baseline = countRegionMappings();
    ASSERT_EQ(baseline, 1);
    VLDriverPeerDescriptorV1 first{};
    ASSERT_EQ(vl_output_authenticated_peer_v1(ctx_, &first, sizeof first), 0);

    // A driver that refuses: the session in place is released by its own epoch and dropped.
    behave("refuse", fourCC("rfsd"));
    behave("stage", 42);
    behave("errno", 7);
    // The driver's refusal code comes back unchanged as the result of configure(), while its stage
    // and errno arrive separately in the diagnostic.
    EXPECT_EQ(configure(2), fourCC("rfsd"));
    VLTransportDiagnostic d = vl_output_diagnostic(ctx_);
    EXPECT_EQ(d.driverStage, 42);
    EXPECT_EQ(d.driverError, 7);
    EXPECT_EQ(d.releaseStatus, 0);
    // The epoch was saved before the refusal because the session it names is gone by now.
    EXPECT_EQ(queryNumber("lastReleaseEpoch"), static_cast<std::int64_t>(first.driverEpoch));
    EXPECT_EQ(countRegionMappings(), 0);
    EXPECT_EQ(vl_output_send(ctx_, nullptr, 0, 0, 0), vl::kVLStatusDriverNotReady);

    // Wrong host clock rate: attach checks fail, the attached driver is released.
    behave("refuse", 0);
    // Clearing refuse first lets the exchange go past the refusal, so this failure comes from the
    // clock rate alone.
    behave("badTicks", 1);
    EXPECT_EQ(configure(2), vl::kVLStatusTransport);
    EXPECT_EQ(countRegionMappings(), 0);

    // A release that fails keeps the region the driver still holds.
    behave("badTicks", 0);
    // A good session is needed first, so that there is a region the driver holds when the next
    // configure tries to release it.
    ASSERT_EQ(configure(2), 0);
    behave("releaseStatus", fourCC("busy"));
    // Two settings act together: wrongEpoch makes the new exchange fail, and releaseStatus makes
    // the driver decline to give up the old session.
    behave("wrongEpoch", 1);
    EXPECT_EQ(configure(2), fourCC("rdvz"));
    EXPECT_EQ(vl_output_diagnostic(ctx_).releaseStatus, fourCC("busy"));
    EXPECT_EQ(countRegionMappings(), 1);
    // ... and so does a disconnect: the context is not destroyed while the driver may use it.
    EXPECT_EQ(vl_output_destroy(ctx_), fourCC("busy"));
    behave("releaseStatus", 0);
    // Once the driver agrees to release, the same destroy call succeeds, so a destroy that
    // returned an error can be repeated on the same context. After success the pointer is dead and
    // ctx_ is cleared.
    EXPECT_EQ(vl_output_destroy(ctx_), 0);
    ctx_ = nullptr;
    EXPECT_EQ(countRegionMappings(), 0);
}

TEST_F(TransportTest, ArgumentsAndContextTable) {
    char uid[128];
    // Upper-case hex digits are accepted and folded to lower case in the result.
    EXPECT_EQ(vl_output_copy_uid("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", uid, sizeof uid), 0);
    EXPECT_STREQ(uid, "org.velmora.virtual-microphone.v2.6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
    // In turn: one digit short, one digit long, the first dash moved one place right with the
    // length still 36, and a final letter that is not a hex digit.
    for (const char* bad : {"6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5ff",
                            "6f1c2d3e4-a5b-4c6d-8e9f-0a1b2c3d4e5f", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5g"})
        EXPECT_EQ(vl_output_copy_uid(bad, uid, sizeof uid), vl::kVLStatusOutputIdentifier) << bad;
    // The text needs 71 bytes with its terminator (34 of prefix, 36 of identifier, 1 zero), yet
    // 127 is refused. The size is held to a fixed minimum, not to the length of the result.
    EXPECT_EQ(vl_output_copy_uid(kUUID, uid, 127), vl::kVLStatusOutputIdentifier);

    std::int32_t st = 0;
    EXPECT_EQ(vl_output_create(0, kUUID, &st), nullptr);
    EXPECT_EQ(st, vl::kVLStatusTransport);
    VLOutputContext* table[8] = {};
    for (int i = 0; i < 8; ++i) {
        char u[37];
        // i + 10 keeps the suffix at two digits, 10 to 17, so each identifier has 36 characters
        // and fills u exactly with its terminator.
        std::snprintf(u, sizeof u, "00000000-0000-0000-0000-0000000000%02d", i + 10);
        table[i] = vl_output_create(plugin_, u, &st);
        ASSERT_NE(table[i], nullptr) << st;
    }
    EXPECT_EQ(vl_output_create(plugin_, kUUID, &st), nullptr);
    EXPECT_EQ(st, vl::kVLStatusOutputsExhausted);
    // The table is still full here, yet the status names the identifier: a duplicate is recognised
    // before the lack of space is.
    EXPECT_EQ(vl_output_create(plugin_, "00000000-0000-0000-0000-000000000010", &st), nullptr);
    EXPECT_EQ(st, vl::kVLStatusOutputIdentifier);

    // Refused arguments change nothing and reach no driver.
    VLOutputContext* c = table[0];
    const std::string longName(201, 'n');
    EXPECT_EQ(vl_output_configure(c, "m", 1, 0, 1, 1280, 1.0, 9, 0), vl::kVLStatusChannelCount);
    EXPECT_EQ(vl_output_configure(c, longName.c_str(), 1, 0, 1, 1280, 1.0, 2, 0), fourCC("nope"));
    for (std::uint32_t tf : {1279u, 1300u, 8320u})
        EXPECT_EQ(vl_output_configure(c, "m", 1, 0, 1, tf, 1.0, 2, 0), fourCC("nope")) << tf;
    // NaN is in the list because it compares false with everything, so a check written as "below 0
    // or above 1" would let it pass.
    for (double v : {1.0000001, std::nan(""), -0.5, static_cast<double>(INFINITY)})
        EXPECT_EQ(vl_output_configure(c, "m", 1, 0, 1, 1280, v, 2, 0), fourCC("nope")) << v;
    EXPECT_EQ(vl_output_configure(c, "m", 1, 0, 1, 1280, 1.0, 2, 2), fourCC("nope"));
    // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF after it; the
    // parenthesis is 0x28, so the name is not valid UTF-8.
    EXPECT_EQ(vl_output_configure(c, "bad \xC3(", 1, 0, 1, 1280, 1.0, 2, 0), fourCC("nope"));
    EXPECT_EQ(queryNumber("configures"), 0);
    for (auto* t : table) EXPECT_EQ(vl_output_destroy(t), 0);
}

TEST_F(TransportTest, CapabilityChecksAndPinning) {
    VLDriverCapabilities caps{};
    ASSERT_EQ(vl_driver_get_capabilities(plugin_, &caps), 0);
    EXPECT_EQ(caps.pid, static_cast<std::uint32_t>(driver_->pid()));
    EXPECT_EQ(caps.maxOutputs, 8u);
    VLTransportIdentity id{};
    ASSERT_EQ(vl_driver_get_transport_identity(plugin_, &id), 0);
    EXPECT_EQ(id.version, 6u);
    // A capability the driver is told to misreport, with the value that puts it right again.
    struct Bad {
        const char* key;
        std::int64_t bad, good;
    };
    for (const Bad& b : {Bad{"maxOutputs", 16, 8}, Bad{"flags", 3, 7}, Bad{"version", 5, 6}, Bad{"maxChannels", 2, 8},
                         Bad{"reportPID", 0, driver_->pid()}}) {
        const char* key = b.key;
        behave(key, b.bad);
        EXPECT_EQ(vl_driver_check_protocol(plugin_), vl::kVLStatusTransport) << key;
        std::int32_t st = 0;
        EXPECT_EQ(vl_output_create(plugin_, kUUID, &st), nullptr) << key;
        EXPECT_EQ(st, vl::kVLStatusTransport);
        // Restored before the next round so that each mismatch is seen alone; the clean check
        // after the loop relies on it too.
        behave(key, b.good);
    }
    ASSERT_EQ(vl_driver_check_protocol(plugin_), 0);
    ASSERT_NE(create(), nullptr);
    const auto pid = static_cast<std::uint32_t>(driver_->pid());
    EXPECT_EQ(vl_output_pin_pool_peer(ctx_, pid + 1, caps.uid, 0, 0), vl::kVLStatusTransport);
    // A prior pid that still runs and differs is refused; the same pid with another uid too.
    EXPECT_EQ(vl_output_pin_pool_peer(ctx_, pid, caps.uid, static_cast<std::uint32_t>(::getpid()), caps.uid),
              vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_pin_pool_peer(ctx_, pid, caps.uid, pid, caps.uid + 1), vl::kVLStatusTransport);
    // The same pid and uid as the prior peer means the driver was not replaced, so it may be
    // pinned although that process is alive.
    ASSERT_EQ(vl_output_pin_pool_peer(ctx_, pid, caps.uid, pid, caps.uid), 0);
    // A driver that now reports another process fails at stage 15.
    behave("reportPID", pid + 1);
    EXPECT_EQ(configure(2), vl::kVLStatusTransport);
    EXPECT_EQ(vl_output_diagnostic(ctx_).stage, 15);
    // The pinned pid is compared before the configuration is sent, so the driver has counted no
    // configure.
    EXPECT_EQ(queryNumber("configures"), 0);
}

TEST_F(TransportTest, DeadDriverIsDetectedAndDisconnectProceeds) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(configure(2), 0);
    EXPECT_EQ(vl_output_peer_dead(ctx_), 0);
    // A plain signal: the handle taken with the driver's credentials sees the death,
    // reaped or not.
    ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Death is noticed some time after the signal, so the state is polled, with a limit of ten
    // seconds against hanging.
    while (vl_output_peer_dead(ctx_) != 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(vl_output_peer_dead(ctx_), 1);
    driver_->kill();  // waits until it has been reaped
    EXPECT_EQ(vl_output_peer_dead(ctx_), 1);
    // Unlike a live driver that declines a release, a dead one cannot use the region any more, so
    // disconnect succeeds and unmaps it.
    EXPECT_EQ(vl_output_disconnect(ctx_), 0);
    EXPECT_EQ(countRegionMappings(), 0);
}

// An exited process that nobody has reaped yet (a zombie) no longer exists as a peer:
// a pool peer that replaced it may be pinned.
TEST_F(TransportTest, AZombiePriorPeerCountsAsDead) {
    VLDriverCapabilities caps{};
    ASSERT_EQ(vl_driver_get_capabilities(plugin_, &caps), 0);
    ASSERT_NE(create(), nullptr);
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    // _exit leaves the forked copy at once, without running the exit handlers and test cleanup it
    // inherited.
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays occupied until
    // the waitpid below. Without it the test would merely cover a pid that no longer exists.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
    const auto pid = static_cast<std::uint32_t>(driver_->pid());
    EXPECT_EQ(vl_output_pin_pool_peer(ctx_, pid, caps.uid, static_cast<std::uint32_t>(zombie), caps.uid), 0);
    ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

TEST_F(TransportTest, LegacyOutputForwardsAndKeepsItsLastState) {
    EXPECT_EQ(vl_driver_send(plugin_, nullptr, 0, 0, 0), vl::kVLStatusDriverNotReady);
    ASSERT_EQ(vl_driver_configure(plugin_, "Legacy", 1, 0, 1, 1280, 0.5, 2, 1), 0);
    auto q = driver_->query();
    VLOutputVolumeSnapshot snap{};
    ASSERT_EQ(vl_driver_get_volume(plugin_, &snap), 0);
    // The first configure stores the volume as generation 1, here with the value 0.5.
    EXPECT_EQ(snap.volumeWord, vlshared::volumeWord(1, 0.5f));
    EXPECT_EQ(vl_driver_heartbeat(plugin_), 0);
    // The legacy calls belong to the plugin that was configured: another plugin id is refused, and
    // the session in place is left alone, as the next disconnect shows.
    EXPECT_EQ(vl_driver_heartbeat(plugin_ + 1), vl::kVLStatusDriverNotReady);
    EXPECT_EQ(vl_driver_disconnect(plugin_ + 1), vl::kVLStatusTransport);
    ASSERT_EQ(vl_driver_disconnect(plugin_), 0);
    VLOutputVolumeSnapshot kept{};
    EXPECT_EQ(vl_driver_get_volume(plugin_, &kept), 0);
    EXPECT_EQ(kept.volumeWord, snap.volumeWord);
    VLDriverStats s{};
    // The volume outlives the disconnect but the statistics do not. A second disconnect still
    // succeeds because there is nothing left to end.
    EXPECT_EQ(vl_driver_get_stats(plugin_, &s), vl::kVLStatusTransport);
    EXPECT_EQ(vl_driver_disconnect(plugin_), 0);
    char uid[128];
    ASSERT_EQ(vl_output_copy_uid("00000000-0000-0000-0000-000000000001", uid, sizeof uid), 0);
    EXPECT_STREQ(uid, "org.velmora.virtual-microphone.v2.00000000-0000-0000-0000-000000000001");
}

}  // namespace
