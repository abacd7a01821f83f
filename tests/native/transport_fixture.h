#pragma once
// A helper-side fixture around the simulated driver process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "native/driver_bridge.h"
#include "native/status.h"
#include "platform/host_clock.h"
#include "platform/sim/sim_driver.h"
#include "platform/sim/sim_hal.h"

namespace vltest {

inline constexpr const char* kUUID = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

inline int countOpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

inline int countRegionMappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        if (line.find("/dev/shm/vl-") != std::string::npos) ++n;
    return n;
}


class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { launch({}); }

    void launch(const vl::platform::SimDriverOptions& options) {
        ctx_ = nullptr;
        driver_.reset();
        vl::platform::SimHAL::instance().reset();
        std::string error;
        driver_ = vl::platform::SimDriver::launch(options, &error);
        ASSERT_TRUE(driver_) << error;
        // These tests write frames on a test clock, faster than real time: the driver
        // takes each frame as it is published rather than on its own clock.
        behave("readerMode", vl::platform::kSimReaderFollow);
        plugin_ = vl_driver_find();
        ASSERT_EQ(plugin_, driver_->pluginID());
    }

    void TearDown() override {
        if (driver_ && driver_->pid() > 0) {
            behave("releaseStatus", 0);
        }
        if (ctx_ != nullptr) {
            EXPECT_EQ(vl_output_destroy(ctx_), 0);
        }
        ctx_ = nullptr;
        driver_.reset();
        vl::platform::SimHAL::instance().reset();
    }

    void behave(const char* key, std::int64_t value) {
        vl::platform::Dictionary d;
        d.set(key, value);
        ASSERT_TRUE(driver_->setBehaviour(d));
    }

    VLOutputContext* create(const char* uuid = kUUID) {
        std::int32_t st = 1;
        ctx_ = vl_output_create(plugin_, uuid, &st);
        EXPECT_EQ(st, 0);
        return ctx_;
    }

    std::int32_t configure(std::uint32_t channels = 2, std::uint32_t transportFrames = 1280, std::int32_t active = 1,
                           std::int32_t present = 1, double volume = 1.0) {
        return vl_output_configure(ctx_, "Velmora Mic", present, 0, active, transportFrames, volume, channels, 0);
    }

    std::int64_t queryNumber(const char* key) {
        auto q = driver_->query();
        EXPECT_TRUE(q);
        return q ? q->number(key).value_or(-1) : -1;
    }

    // The rendezvous directory of the last configuration the driver was asked for.
    bool lastRendezvousDirectoryExists() {
        auto q = driver_->query();
        EXPECT_TRUE(q);
        if (!q || q->number("lastConfigureEpoch").value_or(0) == 0) return false;
        char path[128];
        std::snprintf(path, sizeof path, "/tmp/vl-shared-%u-%016llx",
                      static_cast<unsigned>(q->number("lastConfigureUID").value_or(0)),
                      static_cast<unsigned long long>(q->number("lastConfigureEpoch").value_or(0)));
        return ::access(path, F_OK) == 0;
    }

    // Seconds from the moment the driver was asked for the last configuration until `end`
    // (monotonic ticks, a clock every process shares). Bounds on how long a configuration
    // waits for the driver start there: the setup before the driver is asked (region,
    // rendezvous directory, capability query) takes whatever this machine takes.
    double secondsSinceConfigureAsked(std::uint64_t end) {
        const std::int64_t asked = queryNumber("lastConfigureTicks");
        EXPECT_GT(asked, 0);
        return static_cast<double>(static_cast<std::int64_t>(end) - asked) / 1e9;
    }

    std::string outputUID() {
        char uid[128];
        EXPECT_EQ(vl_output_copy_uid(kUUID, uid, sizeof uid), 0);
        return uid;
    }

    std::unique_ptr<vl::platform::SimDriver> driver_;
    std::uint32_t plugin_ = 0;
    VLOutputContext* ctx_ = nullptr;
};

}  // namespace vltest
