// The bound source read from an incomplete device catalog: each reading may be
// repeated, 25 ms apart, but the process spends at most eight rereads in all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helper/helper_engine_process.h"
#include "platform/audio_hal.h"
#include "platform/os_status.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_hal.h"
#include "tests/helper/helper_test_support.h"

namespace {

using vl::helper::HelperEndpoint;
using vl::helper::HelperEngineProcess;
using vl::platform::SimDevices;
using vl::platform::SimHAL;

// Checks how currentDevice() spends its rereads, calling it on a HelperEngineProcess that has had
// no start. The fixture supplies what a start would have set up, and replaces the pause between
// rereads with a counter, so pauses_ tells how many were made without waiting for them. Failures
// are injected into the process-wide SimHAL and have to be cleared again.
constexpr const char* kUID = "session-reread-input";

class SessionSourceRereads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        endpoint_ = HelperEndpoint::create(fds_[0], exits_.callback());
        process_ = HelperEngineProcess::create(endpoint_);
        vl::platform::SimDeviceConfig c;
        c.uid = kUID;
        c.manualClock = true;
        device_ = SimDevices::instance().add(c);
        identity_ = helpertest::identity(device_, kUID);
        // Bound by hand, as no start runs here to do it.
        process_->localSourceBinding =
            vl::helper::HelperLocalSourceBinding{identity_, vl::capture::InputDevice{device_, kUID, c.name, true}};
        process_->rereadPause = [this] { ++pauses_; };
    }
    void TearDown() override {
        // SimHAL and SimDevices outlive the test, so failures and device are taken back for the
        // next one. Work still queued by the process and its endpoint runs before the device and
        // the sockets go.
        SimHAL::instance().clearFailures();
        process_.reset();
        endpoint_.reset();
        vl::platform::runPending();
        SimDevices::instance().remove(device_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // The device list cannot be read: the catalog's ids are incomplete.
    static void listUnreadable(int count) {
        // A positive count fails that many reads; -1 goes on failing until clearFailures().
        SimHAL::instance().failProperty(vl::platform::kSystemObject, vl::platform::fourCC("dev#"),
                                        vl::platform::kAudioUnspecifiedError, count);
    }

    int fds_[2] = {-1, -1};
    helpertest::ExitRecorder exits_;
    std::shared_ptr<HelperEndpoint> endpoint_;
    std::shared_ptr<HelperEngineProcess> process_;
    vl::platform::AudioObjectID device_ = 0;
    vl::HelperIdentity identity_;
    int pauses_ = 0;
};

TEST_F(SessionSourceRereads, ACatalogThatCompletesAfterARereadFindsTheSource) {
    listUnreadable(2);
    const auto device = process_->currentDevice(identity_);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->id, device_);
    EXPECT_GE(pauses_, 1);
    // Two failing reads can cost two rereads at most. One is enough if a single reading uses up
    // both failures.
    EXPECT_LE(pauses_, 2);
}

TEST_F(SessionSourceRereads, EightRereadsForTheWholeProcess) {
    listUnreadable(-1);
    EXPECT_FALSE(process_->currentDevice(identity_));
    EXPECT_EQ(pauses_, vl::helper::kSourceRereadBudget);
    EXPECT_EQ(vl::helper::kSourceRereadBudget, 8);
    // The budget belongs to the process, not to the call: a second call starts with nothing left.
    EXPECT_FALSE(process_->currentDevice(identity_));
    EXPECT_EQ(pauses_, 8) << "the budget is spent: no further rereads";
    SimHAL::instance().clearFailures();
    const auto device = process_->currentDevice(identity_);
    ASSERT_TRUE(device) << "a complete catalog needs no reread";
    EXPECT_EQ(pauses_, 8);
}

}  // namespace
