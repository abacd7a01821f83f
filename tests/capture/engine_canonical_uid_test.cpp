// A source UID spelled in another but canonically equivalent way is the same source
// for the source-loss ownership check and for the current-device check; only the
// flags that demand the very same bytes tell the two spellings apart.
#include <gtest/gtest.h>

#include "tests/capture/lifecycle_fixture.h"

using vl::capture::CaptureEngine;
using vl::capture::HelperSourceState;
using vl::capture::InputDevice;
using vl::capture::NativeSourceLossKind;
using vl::capture::NativeSourceLossResult;
using vl::capture::NativeStopDisposition;
using vl::capture::NativeStopFault;
using vl::platform::SimDevices;
using Access = vl::capture::CaptureEngineLifecycleTestAccess;

namespace {

// "é" precomposed and decomposed: canonically equivalent, other bytes.
const std::string kPrecomposed = "Caf\xC3\xA9 input";
// The plain e and its combining accent take three bytes where the precomposed letter takes two: 12
// bytes against 11 in all, so a byte comparison fails on length alone.
const std::string kDecomposed = "Cafe\xCC\x81 input";

// Replaces the base fixture's device with one registered under the precomposed spelling, so that
// the tests vary only the UID they pass in.
class EngineCanonicalUID : public vltest::EngineGraphTest {
protected:
    void SetUp() override {
        EngineGraphTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // checked here before device_ is used.
        if (HasFatalFailure()) return;
        SimDevices::instance().remove(device_);
        vl::platform::SimDeviceConfig c;
        c.uid = kPrecomposed;
        c.sampleRate = 44100.0;
        vl::platform::SimStreamConfig stream;
        stream.channels = 2;
        c.streams = {stream};
        device_ = SimDevices::instance().add(c);
        config_.inputUID = kPrecomposed;
    }

    // The device id stays the same for every spelling, so a different answer can come only from
    // the UID text.
    InputDevice spelled(const std::string& uid) const { return InputDevice{device_, uid, "Café", true}; }

    // The callbacks grant any size and report every source as current, so neither can cause a
    // refusal. The returned reference is valid until engine_ is reset or this is called again.
    CaptureEngine& startHelperGraph() {
        engine_ = std::make_unique<CaptureEngine>([](std::uint64_t b) { return b; },
                                                  [](const InputDevice&) { return HelperSourceState::current; });
        wire();
        engine_->start(spelled(kPrecomposed), config_);
        Access::setHelperControlMode(*engine_, true);
        return *engine_;
    }
};

TEST_F(EngineCanonicalUID, TheCurrentDeviceCheckComparesCanonically) {
    CaptureEngine& engine = startHelperGraph();
    EXPECT_TRUE(engine.sourceDeviceIsCurrent(spelled(kPrecomposed)));
    EXPECT_TRUE(engine.sourceDeviceIsCurrent(spelled(kDecomposed)));
    // Without the accent the text is really different, and the matching device id does not make up
    // for that.
    EXPECT_FALSE(engine.sourceDeviceIsCurrent(spelled("Cafe input")));
    engine.stop(true);
    expectNothingLeft();
}

TEST_F(EngineCanonicalUID, TheOwnershipCheckComparesCanonically) {
    for (const std::string& uid : {kPrecomposed, kDecomposed}) {
        SCOPED_TRACE(uid == kPrecomposed ? "same bytes" : "equivalent bytes");
        // The loss stops the engine, so each spelling needs a graph of its own.
        CaptureEngine& engine = startHelperGraph();
        const NativeSourceLossResult r =
            engine.stopForConfirmedSourceLoss(uid, device_, NativeSourceLossKind::absent(), false, false, 0);
        // Only the ownership decision is checked, not how the stop ends in detail; detached local
        // delivery shows that the call got past it.
        EXPECT_NE(r.failure, NativeStopFault::unknownEvidence) << engine.diagnostics;
        EXPECT_NE(r.disposition, NativeStopDisposition::refused) << engine.diagnostics;
        EXPECT_TRUE(r.localDeliveryDetached);
        engine.stop(true);
        EXPECT_FALSE(engine.shutdownFailure) << *engine.shutdownFailure;
        // The engine goes before the leftover check, so anything it would release only on
        // destruction is gone too.
        engine_.reset();
        expectNothingLeft();
    }
    // A UID of other text is another source's loss: refused as unknown evidence.
    CaptureEngine& engine = startHelperGraph();
    // Same device id and loss kind as above; only the UID text differs, so it alone causes the
    // refusal.
    const NativeSourceLossResult r =
        engine.stopForConfirmedSourceLoss("Cafe input", device_, NativeSourceLossKind::absent(), false, false, 0);
    EXPECT_EQ(r.failure, NativeStopFault::unknownEvidence);
    EXPECT_EQ(r.disposition, NativeStopDisposition::refused);
    engine.stop(true);
    engine_.reset();
    expectNothingLeft();
}

}  // namespace
