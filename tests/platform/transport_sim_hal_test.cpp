/*
 * Drives the simulated audio HAL through its property calls. A test creates an object on the
 * shared SimHAL instance, gives it static values or a handler, then reads, writes or listens
 * through the hal functions and checks the status codes. Listeners run on a different thread from
 * the one that made the change, so a test flushes or waits before it looks at their results. The
 * last test covers the Dictionary type, its typed reads and its byte encoding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sim/sim_hal.h"

using namespace vl::platform;

namespace {

// The instance is shared by the whole process, so it is reset on both sides of a test; otherwise
// objects, listeners and scripted failures would leak into the next one.
struct SimHalTest : ::testing::Test {
    void SetUp() override { SimHAL::instance().reset(); }
    void TearDown() override { SimHAL::instance().reset(); }
};

constexpr PropertyAddress kName{fourCC("lnam"), kScopeGlobal, kElementMain};
constexpr PropertyAddress kRate{fourCC("nsrt"), kScopeGlobal, kElementMain};

TEST_F(SimHalTest, ObjectsPropertiesAndStatuses) {
    auto& hal = SimHAL::instance();
    const AudioObjectID dev = hal.createObject(kClassDevice);
    ASSERT_GT(dev, kSystemObject);
    EXPECT_EQ(hal.classOf(dev), kClassDevice);
    EXPECT_EQ(hal.objectsOfClass(kClassDevice), std::vector<AudioObjectID>{dev});
    hal.setStaticValue(dev, kName, PropertyValue::string("Mic"));
    // The last argument makes the property settable. The name above is stored without it, which is
    // why the later write to it is refused.
    hal.setStaticValue(dev, kRate, PropertyValue::of(48000.0), true);

    PropertyValue v;
    ASSERT_EQ(halGetPropertyValue(dev, kName, {}, v), kAudioNoError);
    EXPECT_EQ(*v.asString(), "Mic");
    double rate = 0;
    // The size goes in as the buffer's capacity and comes back as the number of bytes written.
    std::uint32_t size = sizeof rate;
    ASSERT_EQ(halGetPropertyData(dev, kRate, {}, &size, &rate), kAudioNoError);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(size, sizeof rate);
    // A string cannot be read as raw bytes; read-only and unknown properties answer as the HAL does.
    EXPECT_EQ(halGetPropertyData(dev, kName, {}, &size, &rate), kAudioUnsupportedFormatError);
    EXPECT_EQ(halSetPropertyValue(dev, kName, {}, PropertyValue::string("x")), kAudioIllegalOperationError);
    EXPECT_EQ(halGetPropertyValue(dev, {fourCC("zzzz"), kScopeGlobal, 0}, {}, v), kAudioUnknownPropertyError);
    EXPECT_EQ(halGetPropertyValue(999, kName, {}, v), kAudioBadObjectError);
    // A set of the wrong size changes nothing.
    const float f = 1;
    // A float has 4 bytes where the stored double needs 8.
    EXPECT_EQ(halSetPropertyData(dev, kRate, {}, sizeof f, &f), kAudioBadPropertySizeError);
    rate = 44100;
    EXPECT_EQ(halSetPropertyData(dev, kRate, {}, sizeof rate, &rate), kAudioNoError);
    // Both variables are set afresh so that the value checked next can only come from the read.
    size = sizeof rate;
    rate = 0;
    ASSERT_EQ(halGetPropertyData(dev, kRate, {}, &size, &rate), kAudioNoError);
    EXPECT_EQ(rate, 44100.0);

    // Scripted failures: counted, then cleared.
    hal.failProperty(dev, kRate.selector, fourCC("!dev"), 1);
    EXPECT_EQ(halGetPropertyDataSize(dev, kRate, {}, &size), fourCC("!dev"));
    EXPECT_EQ(halGetPropertyDataSize(dev, kRate, {}, &size), kAudioNoError);
    EXPECT_TRUE(hal.destroyObject(dev));
    EXPECT_EQ(halGetPropertyValue(dev, kName, {}, v), kAudioBadObjectError);
}

TEST_F(SimHalTest, WildcardHandlersAndQualifiers) {
    auto& hal = SimHAL::instance();
    const AudioObjectID dev = hal.createObject(kClassDevice);
    PropertyHandler h;
    // With a string qualifier the handler answers with that text and the element, otherwise with 1
    // for input scope and 2 for other scopes. The answers show which address and qualifier reached
    // it.
    h.get = [](AudioObjectID, const PropertyAddress& a, const PropertyQualifier& q, PropertyValue& out) {
        if (const auto* s = q.asString()) {
            out = PropertyValue::string(*s + "/" + std::to_string(a.element));
            return kAudioNoError;
        }
        out = PropertyValue::of(a.scope == kScopeInput ? 1u : 2u);
        return kAudioNoError;
    };
    hal.addProperty(dev, {fourCC("lat "), kScopeWildcard, kElementWildcard}, h);
    std::uint32_t x = 0, size = 4;
    ASSERT_EQ(halGetPropertyData(dev, {fourCC("lat "), kScopeInput, 0}, {}, &size, &x), kAudioNoError);
    EXPECT_EQ(x, 1u);
    PropertyValue v;
    // The handler is registered under wildcards but receives the address asked for, so element 3
    // gives "q/3".
    ASSERT_EQ(halGetPropertyValue(dev, {fourCC("lat "), kScopeOutput, 3}, PropertyQualifier::string("q"), v), 0);
    EXPECT_EQ(*v.asString(), "q/3");
    EXPECT_TRUE(halHasProperty(dev, {fourCC("lat "), kScopeOutput, 7}));
    // The wildcards cover scope and element only; the selector still has to match.
    EXPECT_FALSE(halHasProperty(dev, {fourCC("lax "), kScopeOutput, 7}));
}

// Filled by countListener on the delivery thread and read by the test, hence the atomics. The
// caller id is a plain field, so it must be set before the listener is registered.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> sawCallerThread{false};
    std::thread::id caller;
};

OSStatus countListener(AudioObjectID, std::uint32_t n, const PropertyAddress*, void* client) {
    auto* c = static_cast<Counter*>(client);
    if (std::this_thread::get_id() == c->caller) c->sawCallerThread = true;
    // Adds the number of addresses, not 1, so the total stays the same if several changes arrive
    // in one call.
    c->calls += static_cast<int>(n);
    return 0;
}

TEST_F(SimHalTest, ListenersAreAsynchronousAndRemovable) {
    auto& hal = SimHAL::instance();
    const AudioObjectID dev = hal.createObject(kClassDevice);
    hal.setStaticValue(dev, kRate, PropertyValue::of(48000.0), true);
    Counter c;
    c.caller = std::this_thread::get_id();
    ASSERT_EQ(halAddPropertyListener(dev, kRate, countListener, &c), kAudioNoError);
    // The same address, function and client pointer can be registered only once at a time.
    EXPECT_EQ(halAddPropertyListener(dev, kRate, countListener, &c), kAudioIllegalOperationError);
    Counter wild;
    wild.caller = c.caller;
    ASSERT_EQ(halAddPropertyListener(dev, {kSelectorWildcard, kScopeWildcard, kElementWildcard}, countListener, &wild),
              kAudioNoError);
    const double r = 96000;
    ASSERT_EQ(halSetPropertyData(dev, kRate, {}, sizeof r, &r), kAudioNoError);
    hal.notify(dev, {kName});
    // Delivery is asynchronous, so the counts mean nothing until the queue has drained. The write
    // to the rate notifies by itself: the exact listener sees that one change, the wildcard
    // listener sees it and the name, 2 in all.
    hal.flushNotifications();
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(wild.calls.load(), 2);
    EXPECT_FALSE(c.sawCallerThread.load());
    ASSERT_EQ(halRemovePropertyListener(dev, kRate, countListener, &c), kAudioNoError);
    EXPECT_EQ(halRemovePropertyListener(dev, kRate, countListener, &c), kAudioUnknownPropertyError);
    hal.notify(dev, {kRate});
    hal.flushNotifications();
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(wild.calls.load(), 3);
}

struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

OSStatus slowListener(AudioObjectID, std::uint32_t, const PropertyAddress*, void* client) {
    auto* s = static_cast<Slow*>(client);
    s->entered = true;
    // The pause holds the callback open long enough for the removal to overlap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s->finished = true;
    return 0;
}

TEST_F(SimHalTest, RemoveWaitsForARunningListener) {
    auto& hal = SimHAL::instance();
    const AudioObjectID dev = hal.createObject(kClassDevice);
    Slow s;
    ASSERT_EQ(halAddPropertyListener(dev, kRate, slowListener, &s), kAudioNoError);
    // The loop after this waits until the callback has begun, because a removal made earlier could
    // find nothing running and prove nothing.
    hal.notify(dev, {kRate});
    while (!s.entered.load()) std::this_thread::yield();
    ASSERT_EQ(halRemovePropertyListener(dev, kRate, slowListener, &s), kAudioNoError);
    // Removal returns only once the running callback has ended. A client may therefore free its
    // context afterwards, as this test does when its local goes out of scope.
    EXPECT_TRUE(s.finished.load());
}

TEST(SimHalDictionary, TypedReadsAndEncoding) {
    Dictionary d;
    d.set("version", std::int64_t{6});
    d.set("whole", 8.0);
    d.set("half", 0.5);
    d.set("flag", true);
    d.set("name", std::string("Mic \xC3\xA9"));
    // An integer read takes 6 and also 8.0, which has no fraction, but refuses 0.5 and a bool
    // rather than rounding or converting. The real read does widen the integer 6 to 6.0.
    EXPECT_EQ(d.number("version"), 6);
    EXPECT_EQ(d.number("whole"), 8);
    EXPECT_FALSE(d.number("half"));
    EXPECT_FALSE(d.number("flag"));
    EXPECT_FALSE(d.number("missing"));
    EXPECT_EQ(d.real("version"), 6.0);
    EXPECT_EQ(d.boolean("flag"), true);
    EXPECT_EQ(d.string("name"), "Mic \xC3\xA9");
    const auto bytes = d.encode();
    const auto back = Dictionary::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    // Each proper prefix, from zero bytes to one byte short, must fail to decode instead of giving
    // a partial dictionary.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(Dictionary::decode(bytes.data(), cut)) << cut;
}

}  // namespace
