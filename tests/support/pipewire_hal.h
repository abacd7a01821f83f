#pragma once
// Tests of the PipeWire audio system through the HAL calls: one private PipeWire per
// test program (the audio system is chosen once per process), and small readers of
// the properties the engine reads.
//
//   class MyTest : public vltest::PipeWireHalTest {};   // the suite starts the instance
//   auto ids = vltest::deviceList();
//   auto uid = vltest::stringProperty(id, fourCC("uid "));
//
// Threads: the test's main thread; ListenerLog's proc runs on the HAL's notification
// thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/audio_hal.h"
#include "platform/audio_system.h"
#include "tests/support/private_pipewire.h"

namespace vltest {

using vl::platform::AudioObjectID;
using vl::platform::fourCC;
using vl::platform::PropertyAddress;

inline PropertyAddress globalAddress(std::uint32_t selector) {
    return {selector, vl::platform::kScopeGlobal, vl::platform::kElementMain};
}
inline PropertyAddress inputAddress(std::uint32_t selector) {
    return {selector, vl::platform::kScopeInput, vl::platform::kElementMain};
}

// A 32-bit property, or the status that refused it.
struct U32Read {
    vl::platform::OSStatus status = 0;
    std::uint32_t value = 0;
};
inline U32Read u32Property(AudioObjectID object, PropertyAddress address) {
    U32Read r;
    std::uint32_t size = sizeof r.value;
    r.status = vl::platform::halGetPropertyData(object, address, {}, &size, &r.value);
    if (r.status == 0 && size != sizeof r.value) r.status = vl::platform::kAudioBadPropertySizeError;
    return r;
}
inline std::optional<std::string> stringProperty(AudioObjectID object, std::uint32_t selector) {
    vl::platform::PropertyValue v;
    if (vl::platform::halGetPropertyValue(object, globalAddress(selector), {}, v) != 0 || !v.isString())
        return std::nullopt;
    return *v.asString();
}
inline std::optional<double> rateProperty(AudioObjectID device) {
    double rate = 0;
    std::uint32_t size = sizeof rate;
    if (vl::platform::halGetPropertyData(device, globalAddress(fourCC("nsrt")), {}, &size, &rate) != 0) return std::nullopt;
    return rate;
}
inline std::optional<vl::platform::AudioStreamBasicDescription> inputFormat(AudioObjectID device) {
    vl::platform::AudioStreamBasicDescription f{};
    std::uint32_t size = sizeof f;
    if (vl::platform::halGetPropertyData(device, inputAddress(fourCC("sfmt")), {}, &size, &f) != 0 || size != sizeof f)
        return std::nullopt;
    return f;
}
inline std::vector<AudioObjectID> deviceList() {
    AudioObjectID ids[64] = {};
    std::uint32_t size = sizeof ids;
    if (vl::platform::halGetPropertyData(vl::platform::kSystemObject, globalAddress(fourCC("dev#")), {}, &size, ids) != 0)
        return {};
    return {ids, ids + size / sizeof(AudioObjectID)};
}
inline AudioObjectID deviceForUID(const std::string& uid) {
    AudioObjectID id = 0;
    std::uint32_t size = sizeof id;
    vl::platform::halGetPropertyData(vl::platform::kSystemObject, globalAddress(fourCC("uidd")),
                                     vl::platform::PropertyQualifier::string(uid), &size, &id);
    return id;
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts the notifications of one (object, address) listener.
class ListenerLog {
public:
    ListenerLog(AudioObjectID object, PropertyAddress address) : object_(object), address_(address) {
        status_ = vl::platform::halAddPropertyListener(object, address, &ListenerLog::proc, this);
    }
    ~ListenerLog() {
        if (status_ == 0) vl::platform::halRemovePropertyListener(object_, address_, &ListenerLog::proc, this);
    }
    ListenerLog(const ListenerLog&) = delete;
    ListenerLog& operator=(const ListenerLog&) = delete;
    vl::platform::OSStatus status() const { return status_; }
    int count() const {
        std::lock_guard<std::mutex> g(m_);
        return count_;
    }
    // Waits until more than `seen` notifications arrived.
    bool waitBeyond(int seen, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return count_ > seen; });
    }

private:
    static vl::platform::OSStatus proc(AudioObjectID, std::uint32_t, const PropertyAddress*, void* client) {
        auto* self = static_cast<ListenerLog*>(client);
        {
            std::lock_guard<std::mutex> g(self->m_);
            ++self->count_;
        }
        self->cv_.notify_all();
        return 0;
    }
    AudioObjectID object_;
    PropertyAddress address_;
    vl::platform::OSStatus status_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

// One private PipeWire for the whole test program, with the PipeWire audio system chosen
// before the first HAL call. A failure to start fails every test.
class PipeWireHalTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (instance()) return;
        instance() = std::make_unique<PrivatePipeWire>();
        if (!instance()->ok()) return;
        ::setenv(vl::platform::kAudioSystemEnvironment, "pipewire", 1);
        problem() = vl::platform::audioSystemProblem().value_or("");
    }
    static void TearDownTestSuite() {}

protected:
    void SetUp() override {
        ASSERT_TRUE(instance()->ok()) << "a private PipeWire could not start: " << instance()->error();
        ASSERT_EQ(vl::platform::audioSystemName(), "pipewire");
        ASSERT_EQ(problem(), "") << "the PipeWire audio system could not start";
    }
    static PrivatePipeWire& pipewire() { return *instance(); }

private:
    // Kept until the program exits: the audio system stays connected to it. Made before
    // the audio system's own objects, it ends after them.
    static std::unique_ptr<PrivatePipeWire>& instance() {
        static std::unique_ptr<PrivatePipeWire> p;
        return p;
    }
    static std::string& problem() {
        static std::string p;
        return p;
    }
};

}  // namespace vltest
