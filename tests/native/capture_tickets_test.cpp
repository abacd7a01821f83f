// A process has 4,096 capture tickets for its whole life. Kept in its own executable:
// it uses them all up.
#include <gtest/gtest.h>

#include "native/capture_ring.h"
#include "native/hardware_capture.h"
#include "native/status.h"
#include "platform/sim/sim_devices.h"

using namespace vl::platform;

// Uses up the process's supply of capture tickets, then checks that creation is refused although
// capture slots are free. One capture stays alive while 4,095 others are created and destroyed in
// turn, so the ticket count climbs while the live count stays at one. The test needs a ticket
// count of zero at the start, so nothing else in the process may create a capture before it.
TEST(CaptureTickets, The4097thCaptureIsRefusedWithSlotsFree) {
    SimDeviceConfig config;
    config.manualClock = true;
    const AudioObjectID dev = SimDevices::instance().add(config);
    VLCaptureRing* ring = vl_capture_ring_create_channels(4096, 2, 1e9 / 48000.0);
    VLHardwareFormat format{};
    ASSERT_EQ(vl_hardware_capture_format(dev, &format), 0);
    ASSERT_EQ(vl_hardware_capture_ticket_count(), 0u);

    std::int32_t status = 1;
    VLHardwareCapture* held = vl_hardware_capture_create_format(dev, ring, &format, 1280, &status);
    ASSERT_NE(held, nullptr);
    // Starts at 1 because held already took a ticket: 1 + 4,095 passes = 4,096.
    for (std::uint32_t i = 1; i < 4096; ++i) {
        VLHardwareCapture* c = vl_hardware_capture_create_format(dev, ring, &format, 1280, &status);
        ASSERT_NE(c, nullptr) << "capture " << i << " status " << status;
        ASSERT_NE(c, held);
        ASSERT_EQ(vl_hardware_capture_destroy(c), 0);
    }
    EXPECT_EQ(vl_hardware_capture_ticket_count(), 4096u);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), 1u);

    EXPECT_EQ(vl_hardware_capture_create_format(dev, ring, &format, 1280, &status), nullptr);
    EXPECT_EQ(status, vl::kVLStatusCapturePool);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), 1u) << "the refused claim gives its slot back";
    // Destroying held frees its slot but returns no ticket, so the next create still fails.
    EXPECT_EQ(vl_hardware_capture_destroy(held), 0);
    EXPECT_EQ(vl_hardware_capture_create_format(dev, ring, &format, 1280, &status), nullptr);
    EXPECT_EQ(status, vl::kVLStatusCapturePool);
    EXPECT_EQ(vl_hardware_capture_lifetime_count(), 0u);
    EXPECT_EQ(vl_hardware_capture_ticket_count(), 4096u);

    SimDevices::instance().reset();
    vl_capture_ring_destroy(ring);
}
