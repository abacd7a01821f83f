// Whole helper sessions in-process on simulated devices and the simulated driver:
// start, measurement and grant, ready and progress, stop, final and finalAck; the
// start's faults; the stops; sourceless starts. Orders and counts are asserted,
// never periods.
#include "session_fixture.h"

namespace sessiontest {
namespace {

using vl::helper::HelperSessionState;

// Runs the helper's session inside the test process, so a test can look at the HelperEngineProcess
// itself beside the events that the app side receives. A test adds its device, launches the driver
// if the start is to get that far, sends the start and serves the link until the awaited event.
// `plan` decides how a measurement is answered and what happens just before. stopAndFinal() then
// asks for the final, and a finalAck ends the session, with the exit code caught by `exits`
// instead of ending a process.
constexpr std::int32_t kConfigurationCode = -70109;
constexpr std::int32_t kSourceCode = -70101;
// Request number for the first stop, well away from the start's 1, so that a final can be matched
// to its request. The finalAck behind it uses the next number.
constexpr std::uint64_t kStop = 1001;

// Event numbers run 1, 2, 3, ... in the order the app received them.
void expectConsecutiveNumbers(const std::vector<HelperEnvelope>& events) {
    std::uint64_t expected = 1;
    for (const auto& e : events) {
        ASSERT_TRUE(e.eventSequence.has_value());
        // The expected number moves on even after a mismatch, so a single lost event shows in the
        // messages for the later ones too.
        EXPECT_EQ(*e.eventSequence, expected++) << vl::helperOperationRawValue(e.operation);
    }
}

std::size_t indexOf(const std::vector<HelperEnvelope>& events, Op op) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].operation == op) return i;
    }
    // A missing operation gives the size of the list, which sorts behind every real index.
    // Comparisons against an operation that may be missing need a check for it first.
    return events.size();
}

class SessionFormatTest : public SessionTest,
                          public ::testing::WithParamInterface<std::pair<double, std::uint32_t>> {};

TEST_P(SessionFormatTest, RunsFromStartToFinalAck) {
    const auto [rate, channels] = GetParam();
    // Driver and device have to exist before the start is sent, since the start looks for both.
    launchDriver();
    addDevice(rate, channels);
    // Kept so that the digest sent here can be compared with the one in the measurement.
    const Bytes body = startBody(config, true);
    sendStart(body);
    // A live graph on a loaded machine may miss its delivery deadline: the session then
    // reports that fault and still stops cleanly; what depends on speed is checked
    // only when no fault came.
    ASSERT_TRUE(serveUntil([&] {
        return (count(Op::ready) == 1 && count(Op::progress) >= 2) || count(Op::fault) > 0;
    })) << received();
    const bool faulted = count(Op::fault) > 0;

    const auto measurement = first(Op::measurement);
    ASSERT_TRUE(measurement && measurement->body);
    EXPECT_EQ(measurement->requestID, 1u);
    // The measurement comes before the session has a driver epoch, so its envelope must not carry
    // one.
    EXPECT_FALSE(measurement->driverEpoch);
    const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*measurement->body);
    EXPECT_TRUE(m.isValid());
    EXPECT_EQ(m.sampleRate, rate);
    EXPECT_EQ(m.channelCount, channels);
    EXPECT_EQ(m.sourceUID, kInputUID);
    EXPECT_EQ(m.sourceObjectID, device);
    EXPECT_TRUE(m.driverCandidate.has_value());
    const auto start = vl::decodeRecord<vl::HelperStartBody>(body);
    // The measurement names the configuration it was made for, so the app can tell which start it
    // is granting.
    EXPECT_EQ(m.configurationDigest, start.configurationDigest);

    const auto ready = first(Op::ready);
    if (!faulted) {
        ASSERT_TRUE(ready && ready->body);
        EXPECT_EQ(ready->requestID, 1u);
        const auto readyBody = vl::decodeRecord<vl::HelperProgressBody>(*ready->body);
        // Stage telemetry is announced in the ready. The progress events further down use the same
        // body type and must leave this field out.
        EXPECT_EQ(readyBody.stageTelemetrySupported, std::optional<bool>(true));
        EXPECT_FALSE(readyBody.sourceAbsent);
    }

    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->requestID, kStop);
    const auto f = finalBody(*final);
    EXPECT_TRUE(f.shutdownConfirmed);
    // Unlike the start faults below, this session got as far as creating its worker, and the final
    // must say so.
    EXPECT_EQ(f.workerWasCreated, std::optional<bool>(true));
    // A missed deadline may also come after the ready, before the stop.
    EXPECT_EQ(f.firstFailure.has_value(), count(Op::fault) > 0) << received();
    ASSERT_TRUE(f.teardown);
    EXPECT_EQ(f.teardown->workerStatus.value_or(0), 0);
    EXPECT_EQ(f.teardown->transportStatus.value_or(0), 0);
    EXPECT_FALSE(f.sourceAbsent);
    // The final does not end the session: it stays until the app acknowledges, and exit code 0
    // depends on that.
    EXPECT_EQ(process->state(), HelperSessionState::awaitingAcknowledgement);

    // Order: measurement before ready, progress with rising counters, final last.
    const auto all = events();
    expectConsecutiveNumbers(all);
    if (ready) {
        EXPECT_LT(indexOf(all, Op::measurement), indexOf(all, Op::ready));
    }
    // Nothing may follow the final, so timers that send progress must have stopped before it goes
    // out.
    EXPECT_EQ(all.back().operation, Op::final);
    std::uint64_t captured = 0;
    std::size_t progress = 0;
    for (const auto& e : all) {
        if (e.operation != Op::progress) continue;
        const auto p = vl::decodeRecord<vl::HelperProgressBody>(*e.body);
        // The counter may stand still between two events but must not fall. That it rose above 0
        // is required below, and just for runs without a fault.
        EXPECT_GE(p.capturedFrames, captured);
        EXPECT_FALSE(p.stageTelemetrySupported);
        captured = p.capturedFrames;
        ++progress;
    }
    if (!faulted) {
        EXPECT_GE(progress, 2u);
        EXPECT_GT(captured, 0u);
        EXPECT_EQ(count(Op::ready), 1u);
    }
    EXPECT_LE(count(Op::ready), 1u);
    EXPECT_LE(count(Op::fault), 1u);

    send(envelope(Op::finalAck, kStop + 1, std::nullopt, std::nullopt, startIdentity));
    ASSERT_TRUE(exits.waitFor(1));
    // The whole list is compared, so a second exit recorded by then would fail as well.
    EXPECT_EQ(exits.codes(), std::vector<std::int32_t>{0});
}

INSTANTIATE_TEST_SUITE_P(Formats, SessionFormatTest,
                         ::testing::Values(std::make_pair(48000.0, 2u), std::make_pair(44100.0, 2u),
                                           std::make_pair(96000.0, 8u)));

// ---- Faults of the start: message, code, stage; then stop, final and exit 0 ----

struct FaultRow {
    // A start that has to be refused, with the fault expected for it. `shape` fills the start body
    // and may change the configuration and the identity first.
    std::string name;
    std::function<void(SessionTest&, Bytes& body, HelperIdentity& id)> shape;
    std::string message;
    std::int32_t code;
    std::int32_t stage;
};

class SessionFaultTest : public SessionTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(SessionFaultTest, SendsOneFaultThenAnswersTheStop) {
    const FaultRow& row = GetParam();
    // A real device is present in every row, so a row that wants a missing source has to name
    // another one. No driver is launched, because these faults come before one is needed.
    addDevice(48000.0, 2);
    Bytes body;
    // Begins as the identity of the device just added; rows change the parts they are about.
    HelperIdentity id = identity();
    row.shape(*this, body, id);
    sendStart(body, id);
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto fault = first(Op::fault);
    EXPECT_EQ(fault->requestID, 1u);
    const auto f = faultBody(*fault);
    EXPECT_EQ(f.message, row.message);
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(f.stage, row.stage);
    // Refused before anything was measured, hence also no worker in the final below.
    EXPECT_FALSE(first(Op::measurement));

    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    EXPECT_EQ(finalBody(*final).workerWasCreated, std::optional<bool>(false));
    expectConsecutiveNumbers(events());
    send(envelope(Op::finalAck, kStop + 1, std::nullopt, std::nullopt, startIdentity));
    ASSERT_TRUE(exits.waitFor(1));
    EXPECT_EQ(exits.codes(), std::vector<std::int32_t>{0});
}

// A remembered format for a source that is not there: a sourceless start has no device to measure
// and takes rate and channels from the configuration. The single buffer of 2 channels agrees with
// the channel count.
vl::MeasuredSourceFormat absentFormat(const std::string& uid) {
    vl::MeasuredSourceFormat m;
    m.sourceUID = uid;
    m.sampleRate = 48000;
    m.channelCount = 2;
    m.bufferChannels = {2};
    m.layoutFingerprint = "00000000000000a1";
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionFaultTest,
    ::testing::Values(
        FaultRow{"digest31",
                 [](SessionTest& t, Bytes& b, HelperIdentity&) {
                     auto& s = t;
                     // Asks for a digest of 31 bytes, one short of what SHA-256 gives.
                     b = s.startBody(s.config, {}, 31);
                 },
                 "Invalid helper configuration.", kConfigurationCode, 1},
        FaultRow{"nodes13",
                 [](SessionTest& t, Bytes& b, HelperIdentity&) {
                     auto& s = t;
                     // The nodes are ordinary gains, so it is their number that gets the
                     // configuration refused.
                     s.config.filterNodes = std::vector<vl::FilterNode>(13, filterNode(kVLDSPKindGain));
                     b = s.startBody(s.config);
                 },
                 "Invalid helper configuration.", kConfigurationCode, 1},
        FaultRow{"name321",
                 [](SessionTest& t, Bytes& b, HelperIdentity&) {
                     auto& s = t;
                     s.config.outputName = std::string(321, 'n');
                     b = s.startBody(s.config);
                 },
                 "Invalid helper configuration.", kConfigurationCode, 1},
        FaultRow{"uidNormalisation",
                 [](SessionTest& t, Bytes& b, HelperIdentity& id) {
                     // The same text, composed in the identity and decomposed in the
                     // configuration.
                     auto& s = t;
                     // Both spell the same word, but the first takes 5 bytes in UTF-8 and the
                     // second 6. The expected fault shows that UIDs are compared as they are,
                     // without normalising.
                     id.sourceUID = "caf\xC3\xA9";
                     s.config.inputUID = "cafe\xCC\x81";
                     b = s.startBody(s.config);
                 },
                 "Invalid helper configuration.", kConfigurationCode, 1},
        FaultRow{"sourcelessMatchSource",
                 [](SessionTest& t, Bytes& b, HelperIdentity& id) {
                     auto& s = t;
                     // Object ID 0 makes this a sourceless start. UID and remembered format agree,
                     // which leaves matchSource as the reason for the refusal: the sourceless
                     // tests at the end use the same set-up with it off and are accepted.
                     id.sourceObjectID = 0;
                     id.sourceUID = "absent-input";
                     s.config.inputUID = "absent-input";
                     s.config.matchSource = true;
                     s.config.measuredSourceFormat = absentFormat("absent-input");
                     b = s.startBody(s.config);
                 },
                 "Invalid absent-source configuration.", kConfigurationCode, 1},
        FaultRow{"sourceMissing",
                 [](SessionTest& t, Bytes& b, HelperIdentity& id) {
                     auto& s = t;
                     // Changed in identity and configuration alike, so the configuration passes
                     // its check and the start gets as far as looking for the source. That is why
                     // stage and code differ from the rows above.
                     id.sourceUID = "missing-input";
                     s.config.inputUID = "missing-input";
                     b = s.startBody(s.config);
                 },
                 "The selected source is not ready yet.", kSourceCode, 8}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

TEST_F(SessionTest, CaptureNotAuthorizedIsASourceFault) {
    addDevice(48000.0, 2);
    // Replaced before the start is sent, because the start asks for the permission.
    process->audioCaptureAuthorized = [] { return false; };
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_EQ(f.message, "The selected source is unavailable or not authorized.");
    EXPECT_EQ(f.code, kSourceCode);
    EXPECT_EQ(f.stage, 8);
    // The refusal comes before an engine is made or a source is bound, so neither may be left
    // behind.
    EXPECT_FALSE(process->engine);
    EXPECT_FALSE(process->localSourceBinding);
    EXPECT_TRUE(stopAndFinal(kStop));
}

TEST_F(SessionTest, MissingSourceFaultCarriesItsDiagnosticAsTheFirstEvent) {
    addDevice(48000.0, 2);
    HelperIdentity id = identity();
    // The UID changes but the object ID stays that of the real device. The diagnostic below can
    // therefore find the expected ID present and alive while no device matches the UID.
    id.sourceUID = "missing-input";
    config.inputUID = "missing-input";
    const Bytes body = startBody(config);
    sendStart(body, id);
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto fault = first(Op::fault);
    // No other event was sent before this fault, so it takes number 1.
    EXPECT_EQ(fault->eventSequence, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(fault->driverEpoch);
    const auto f = faultBody(*fault);
    ASSERT_TRUE(f.preCaptureSourceUnavailable);
    EXPECT_EQ(f.preCaptureSourceUnavailable->configurationDigest,
              vl::decodeRecord<vl::HelperStartBody>(body).configurationDigest);
    ASSERT_TRUE(f.preCaptureSourceUnavailable->sourceResolution);
    const auto& d = *f.preCaptureSourceUnavailable->sourceResolution;
    EXPECT_EQ(d.reason, static_cast<std::uint32_t>(vl::HelperSourceResolutionReason::uidMissing));
    EXPECT_EQ(d.uidMatchCount, 0u);
    EXPECT_EQ(d.expectedObjectID, device);
    // No device matched, so there is no local ID to report.
    EXPECT_FALSE(d.localObjectID);
    // The expected id is listed, but under another UID.
    using F = std::uint32_t;
    const F flags = vl::HelperSourceResolutionFlags::idsComplete | vl::HelperSourceResolutionFlags::complete |
                    vl::HelperSourceResolutionFlags::expectedPresent | vl::HelperSourceResolutionFlags::expectedAlive;
    // Compared as a whole, so an extra flag fails as well as a missing one.
    EXPECT_EQ(d.flags, flags);
    EXPECT_FALSE(process->engine);
}

// A catalog read that is not complete when the start looks for its source: the
// pre-capture fault at once, with the catalog's incompleteness as its reason, and no
// re-read of the budget.
struct IncompleteCatalogRow {
    const char* name;
    bool unreadableList;  // else another device's UID cannot be read
    vl::HelperSourceResolutionReason reason;
};

// Both rows give the same sentence, code and stage; the reason and the flags in the diagnostic
// tell them apart.
class SessionIncompleteCatalog : public SessionTest, public ::testing::WithParamInterface<IncompleteCatalogRow> {};

TEST_P(SessionIncompleteCatalog, AtStartIsTheNotReadyFaultWithoutRereads) {
    namespace Fl = vl::HelperSourceResolutionFlags;
    using vl::platform::SimHAL;
    addDevice(48000.0, 2);
    vl::platform::SimDeviceConfig other;
    other.uid = "session-other-input";
    other.name = "Other Input";
    other.streams = {vl::platform::SimStreamConfig{}};
    // The other device is there so that its UID can be the unreadable one, while the selected
    // source stays readable.
    const vl::platform::AudioObjectID otherID = vl::platform::SimDevices::instance().add(other);
    if (GetParam().unreadableList) {
        // One failing read is enough because the start does not read again: with a reread the list
        // would be complete and the source found.
        SimHAL::instance().failProperty(vl::platform::kSystemObject, vl::platform::fourCC("dev#"),
                                        vl::platform::kAudioUnspecifiedError, 1);
    } else {
        SimHAL::instance().failProperty(otherID, vl::platform::fourCC("uid "), vl::platform::kAudioUnspecifiedError);
    }
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; })) << received();
    const auto f = faultBody(*first(Op::fault));
    EXPECT_EQ(f.message, "The selected source is not ready yet.");
    EXPECT_EQ(f.code, kSourceCode);
    EXPECT_EQ(f.stage, 8);
    ASSERT_TRUE(f.preCaptureSourceUnavailable);
    ASSERT_TRUE(f.preCaptureSourceUnavailable->sourceResolution);
    const auto& d = *f.preCaptureSourceUnavailable->sourceResolution;
    EXPECT_EQ(d.reason, static_cast<std::uint32_t>(GetParam().reason));
    EXPECT_EQ(d.flags & Fl::complete, 0u);
    // With the list unreadable not even the IDs are complete. With one UID unreadable the IDs are,
    // and just the catalog as a whole is not.
    EXPECT_EQ((d.flags & Fl::idsComplete) != 0, !GetParam().unreadableList);
    EXPECT_FALSE(process->engine);
    // The start must leave the budget untouched for later readings of the bound source.
    EXPECT_EQ(process->sourceRereadsRemaining, vl::helper::kSourceRereadBudget);
    EXPECT_TRUE(stopAndFinal(kStop));
    // The failures belong to the shared SimHAL and would otherwise reach into the next test.
    SimHAL::instance().clearFailures();
    vl::platform::SimDevices::instance().remove(otherID);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SessionIncompleteCatalog,
    ::testing::Values(IncompleteCatalogRow{"otherUIDUnreadable", false,
                                           vl::HelperSourceResolutionReason::inventoryIncomplete},
                      IncompleteCatalogRow{"deviceListUnreadableOnce", true,
                                           vl::HelperSourceResolutionReason::idsIncomplete}),
    [](const ::testing::TestParamInfo<IncompleteCatalogRow>& info) { return info.param.name; });

// ---- Faults raised into the engine's start ----

TEST_F(SessionTest, GrantAfterTheWaitFailsTheStartAndTheLateGrantPoisons) {
    // The app does not answer; its grant goes out only after the fault, so it comes
    // later than the 2 s wait whatever the machine's speed. (The host clock stays
    // real: the engine's own teardown waits run on it.)
    launchDriver();
    addDevice(48000.0, 2);
    std::optional<vl::HelperMeasurementBody> seen;
    plan.bytes = [&](const vl::HelperMeasurementBody& m) -> std::optional<std::uint64_t> {
        // Kept for later: the late grant needs this measurement's nonce, size and digest.
        seen = m;
        return std::nullopt;
    };
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_EQ(f.message, "Helper grant was unavailable or stale.");
    EXPECT_EQ(f.code, kConfigurationCode);
    {
        // The nonce is shared with the thread that waits for the grant, so it is read under the
        // same lock. It has to be gone once the wait is over, which is what makes the next grant
        // an unexpected one.
        std::lock_guard<std::mutex> guard(process->conditionLock);
        EXPECT_FALSE(process->awaitingNonce);
    }
    ASSERT_TRUE(seen);
    vl::HelperGrantBody late;
    late.nonce = seen->nonce;
    late.bytes = seen->requiredBytes;
    late.configurationDigest = seen->configurationDigest;
    // Right in nonce, amount and digest; only its time is wrong. A grant that nobody waits for
    // counts as a breach of the protocol and ends the helper with 77, with no stop involved.
    send(envelope(Op::grant, 500, *vl::encodeRecord(late), std::nullopt, startIdentity));
    ASSERT_TRUE(exits.waitFor(1));
    EXPECT_EQ(exits.codes(), std::vector<std::int32_t>{77});
    EXPECT_TRUE(process->protocolPoisoned());
}

TEST_F(SessionTest, GrantOneByteOverTheLimitIsStale) {
    launchDriver();
    addDevice(48000.0, 2);
    plan.bytes = [](const vl::HelperMeasurementBody&) {
        // One byte above the limit, the smallest amount that must be refused. Nonce and digest
        // remain those of the measurement.
        return std::optional<std::uint64_t>(vl::kHelperAudioStorageLimit + 1);
    };
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_EQ(f.message, "Helper grant was unavailable or stale.");
    EXPECT_EQ(f.code, kConfigurationCode);
    // The snapshot the fault carries and the final's first failure agree on the code.
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    const auto body = finalBody(*final);
    ASSERT_TRUE(body.firstFailure);
    // The first failure travels as encoded bytes inside the final and has to be decoded
    // separately.
    const auto snapshot = vl::decodeRecord<vl::CaptureFailureSnapshot>(*body.firstFailure);
    EXPECT_EQ(snapshot.code, kConfigurationCode);
    EXPECT_EQ(snapshot.stage, f.stage);
    // The grant is checked before the worker is created, so a refused one leaves none to take
    // down.
    EXPECT_EQ(body.workerWasCreated, std::optional<bool>(false));
    EXPECT_EQ(count(Op::ready), 0u);
}

TEST_F(SessionTest, RateChangedDuringTheGrantWaitFailsAsAFormatChange) {
    launchDriver();
    addDevice(44100.0, 2);
    plan.before = [&](const vl::HelperMeasurementBody&) {
        // Runs before the grant is sent: the app grants for 44100 while the device has already
        // moved to 48000. The start has to compare the format again after the wait, or it would
        // run with buffers measured for the old rate.
        vl::platform::SimDevices::instance().setSampleRate(device, 48000.0);
    };
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_EQ(f.message, "Source format changed during helper admission.");
    EXPECT_EQ(f.code, kSourceCode);
    EXPECT_TRUE(stopAndFinal(kStop));
}

TEST_F(SessionTest, AbsentDriverFailsTheStartWithOneFault) {
    addDevice(48000.0, 2);
    // No launchDriver() before this: that is what makes the driver absent.
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    EXPECT_FALSE(first(Op::measurement));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_FALSE(f.message.empty());
    EXPECT_NE(f.code, 0);
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    // A start that failed this early must still be able to confirm its shutdown.
    EXPECT_TRUE(finalBody(*final).shutdownConfirmed);
}

TEST_F(SessionTest, RefusingDriverFailsTheStartWithOneFault) {
    vl::platform::Dictionary refuse;
    refuse.set("refuse", std::int64_t{1852797029});
    // The refusal is part of the driver's settings at launch, so it is in force before the helper
    // first talks to it.
    launchDriver(refuse);
    addDevice(48000.0, 2);
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    const auto f = faultBody(*first(Op::fault));
    EXPECT_NE(f.code, 0);
    EXPECT_EQ(count(Op::ready), 0u);
    EXPECT_TRUE(stopAndFinal(kStop));
    // Counted after the final, so that taking down the failed start cannot add a second fault
    // unnoticed.
    EXPECT_EQ(count(Op::fault), 1u);
}

// ---- Stops ----

TEST_F(SessionTest, CancelDuringTheGrantWaitEndsTheStartQuietly) {
    launchDriver();
    addDevice(48000.0, 2);
    plan.bytes = [&](const vl::HelperMeasurementBody&) -> std::optional<std::uint64_t> {
        // Sent from inside the answer to the measurement, at a moment when the start is certain to
        // be waiting for its grant.
        send(envelope(Op::cancel, 700, std::nullopt, std::nullopt, startIdentity));
        return std::nullopt;
    };
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::final) == 1; }));
    EXPECT_EQ(count(Op::fault), 0u);
    const auto final = first(Op::final);
    // The cancel's own number; the start it ended gets neither a ready nor a fault.
    EXPECT_EQ(final->requestID, 700u);
    const auto body = finalBody(*final);
    // Ending the wait through a cancel must not be recorded as the stale or missing grant that it
    // resembles.
    EXPECT_FALSE(body.firstFailure);
    EXPECT_TRUE(body.shutdownConfirmed);
    EXPECT_TRUE(process->suppressCancellationSnapshot);
    send(envelope(Op::finalAck, 701, std::nullopt, std::nullopt, startIdentity));
    ASSERT_TRUE(exits.waitFor(1));
    EXPECT_EQ(exits.codes(), std::vector<std::int32_t>{0});
}

TEST_F(SessionTest, InvalidSourceLossBodyClosesTheLinkWithoutFinal) {
    launchDriver();
    addDevice(48000.0, 2);
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::ready) == 1 || count(Op::fault) > 0; }));
    vl::HelperSourceLossStop loss;
    loss.oldObjectID = device + 1;  // not the identity's source
    loss.snapshotSerial = 1;
    loss.runtimeGeneration = 1;
    // The stop itself is a valid request, but its body names the wrong source, so it gets no final
    // and the link is closed instead.
    EXPECT_FALSE(stopAndFinal(kStop, Op::stop, *vl::encodeRecord(loss)));
    EXPECT_TRUE(linkEnded());
    EXPECT_EQ(count(Op::final), 0u);
    ASSERT_TRUE(exits.waitFor(1));
    const auto codes = exits.codes();
    // Either code is accepted here. What the test fixes is the closed link without a final.
    EXPECT_TRUE(codes.front() == 76 || codes.front() == 77);
}

TEST_F(SessionTest, FinalWithoutFinalAckEndsWith76) {
    addDevice(48000.0, 2);
    // An output name that is too long is a quick way to a faulted session that can be stopped,
    // with no driver needed.
    config.outputName = std::string(321, 'n');
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::fault) == 1; }));
    ASSERT_TRUE(stopAndFinal(kStop));
    // The final went out and no finalAck follows, so the session has to end by its own time limit.
    ASSERT_TRUE(exits.waitFor(1));
    EXPECT_EQ(exits.codes(), std::vector<std::int32_t>{76});
}

TEST_F(SessionTest, RepeatedStopsEachGetTheirOwnFinal) {
    launchDriver();
    addDevice(48000.0, 2);
    sendStart(startBody(config));
    ASSERT_TRUE(serveUntil([&] { return count(Op::ready) == 1 || count(Op::fault) > 0; }));
    const auto one = stopAndFinal(kStop);
    // The session is already waiting for its finalAck when this cancel arrives. It has to answer
    // once more under the new number and go on with the event numbers where it was.
    const auto two = stopAndFinal(kStop + 1, Op::cancel);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->requestID, kStop);
    EXPECT_EQ(two->requestID, kStop + 1);
    EXPECT_TRUE(finalBody(*two).shutdownConfirmed);
    expectConsecutiveNumbers(events());
}

// ---- Sourceless ----

class SourcelessTest : public SessionTest {
protected:
    HelperIdentity absentIdentity() const {
        // Object ID 0 says that the app knows of no such device; the UID still names the one that
        // is missing.
        HelperIdentity id = helpertest::identity(0, "absent-input");
        return id;
    }
    void TearDown() override {
        // The session goes first, so the device is not pulled away from under a running engine. An
        // ID of 0 means that the test added none.
        SessionTest::TearDown();
        if (appeared != 0) vl::platform::SimDevices::instance().remove(appeared);
    }
    void absentConfig() {
        // Present so that a sourceless start could wrongly pick it up; its UID is not the one
        // asked for.
        addDevice(48000.0, 2, "other-input");  // the machine's other microphone
        config.inputUID = "absent-input";
        // Has to be off: with no source to match, a start that asks for matching is refused.
        config.matchSource = false;
        config.measuredSourceFormat = absentFormat("absent-input");
    }
    vl::platform::AudioObjectID appeared = 0;
};

TEST_F(SourcelessTest, StartsTheSilentOutputAndReportsTheSourceAbsent) {
    launchDriver();
    absentConfig();
    sendStart(startBody(config), absentIdentity());
    ASSERT_TRUE(serveUntil([&] {
        // Waits on the engine itself, not on a ready event. The grant is included because the
        // output is set up from the granted measurement.
        return grantsSent.load() == 1 && process->engine && process->engine->silentOutputReady();
    })) << received();
    EXPECT_EQ(count(Op::fault), 0u);
    const auto m = vl::decodeRecord<vl::HelperMeasurementBody>(*first(Op::measurement)->body);
    // Still 0, although another microphone is there to be measured.
    EXPECT_EQ(m.sourceObjectID, 0u);
    // Without a source there is nothing to meter, so that timer must not have been started.
    EXPECT_FALSE(process->meterTimer);
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    EXPECT_EQ(finalBody(*final).sourceAbsent, std::optional<bool>(true));
    EXPECT_EQ(count(Op::fault), 0u);
}

TEST_F(SourcelessTest, SourcePresentDuringTheGrantWaitEndsQuietly) {
    launchDriver();
    absentConfig();
    // The source appears while the app is deciding on the grant.
    plan.before = [&](const vl::HelperMeasurementBody&) {
        vl::platform::SimDeviceConfig c;
        c.uid = "absent-input";
        // Remembered so that TearDown can remove it.
        appeared = vl::platform::SimDevices::instance().add(c);
    };
    sendStart(startBody(config), absentIdentity());
    // The grant is the last event to wait for, since what follows is meant to be silent. The final
    // of the stop below then shows that the session got past that point.
    ASSERT_TRUE(serveUntil([&] { return grantsSent.load() == 1; })) << received();
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    EXPECT_EQ(count(Op::fault), 0u);
    EXPECT_EQ(count(Op::ready), 0u);
    // The start was given up, so nothing may be left that would go on sending progress.
    EXPECT_FALSE(process->progressTimer);
}

TEST_F(SourcelessTest, SourcePresentAtStartEndsQuietlyWithoutAnEngine) {
    launchDriver();
    absentConfig();
    vl::platform::SimDeviceConfig c;
    c.uid = "absent-input";
    // Added before the start is sent, so the very first look for the source finds it.
    appeared = vl::platform::SimDevices::instance().add(c);
    sendStart(startBody(config), absentIdentity());
    // The stop is admitted after the start, so begin has run when the final comes.
    const auto final = stopAndFinal(kStop);
    ASSERT_TRUE(final);
    EXPECT_FALSE(process->engine);
    EXPECT_EQ(count(Op::measurement), 0u);
    EXPECT_EQ(count(Op::fault), 0u);
    // The final describes the start that was asked for, one without a source, even though the
    // device exists by now.
    EXPECT_EQ(finalBody(*final).sourceAbsent, std::optional<bool>(true));
}

}  // namespace
}  // namespace sessiontest
