// The device catalog on simulated devices: the device-list readings, the
// classification of each device, the name order, the UID lookup and the default input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/device_catalog.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/sim/sim_devices.h"

using namespace vl::platform;
using vl::capture::DeviceCatalog;
using vl::capture::InputDevice;

namespace {

// The address under which the catalog asks the system object for its devices; scriptList replaces
// the handler registered here.
constexpr PropertyAddress kList{kSimDeviceListSelector, kScopeGlobal, kElementMain};

// The simulated audio system consists of process-wide singletons, so devices, injected failures
// and scripted handlers would leak from one test to the next. The fixture resets them on both
// sides of each test.
class EngineDeviceCatalog : public ::testing::Test {
protected:
    void SetUp() override { resetDevices(); }
    void TearDown() override { resetDevices(); }

    // Adding a device reinstalls the system object's own handlers.
    static void resetDevices() {
        // Notices already queued are delivered before the devices they speak of are removed.
        SimHAL::instance().flushNotifications();
        SimDevices& sim = SimDevices::instance();
        sim.reset();
        SimHAL::instance().clearFailures();
        // This add and remove leaves no device behind. It is needed because a handler installed by
        // scriptList would otherwise keep answering the device list in the next test.
        sim.remove(sim.add({}));
        // Delivers the notices caused by the add and remove above, so a listener registered by the
        // next test does not count them.
        SimHAL::instance().flushNotifications();
    }

    // With the defaults the device is a live USB microphone that the catalog accepts as an input.
    // Tests change one fact at a time from there.
    static AudioObjectID add(std::string uid, std::string name = "Mic", std::uint32_t transport = fourCC("usb ")) {
        SimDeviceConfig c;
        c.uid = std::move(uid);
        c.name = std::move(name);
        c.transportType = transport;
        return SimDevices::instance().add(c);
    }

    // Answers the device list from `lists`, one entry per property read (the size
    // query counts as one), repeating the last.
    static void scriptList(std::vector<std::vector<std::uint8_t>> lists) {
        // The handler is copied when it is registered, so the counter is held by shared pointer. A
        // counter captured by value would start afresh in each copy.
        auto calls = std::make_shared<std::size_t>(0);
        PropertyHandler h;
        h.get = [lists, calls](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
            // With three lists the calls get entries 0, 1, 2, 2 and so on. The scripts must hold
            // at least one list, since size() - 1 would wrap round for none.
            const std::size_t i = std::min(*calls, lists.size() - 1);
            ++*calls;
            out = PropertyValue::bytes(lists[i].data(), lists[i].size());
            return kAudioNoError;
        };
        SimHAL::instance().addProperty(kSystemObject, kList, h);
    }
    // Packs ids the way the property returns them, four bytes each in the machine's own order. An
    // empty list skips the copy because data() may then be null.
    static std::vector<std::uint8_t> ids(const std::vector<std::uint32_t>& v) {
        std::vector<std::uint8_t> b(v.size() * 4);
        if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
        return b;
    }
};

// What a refused list reading gives. Both flags are false, which sets it apart from a machine with
// no devices, whose snapshot is just as empty but complete.
void expectEmpty(const DeviceCatalog::Snapshot& s) {
    EXPECT_TRUE(s.inputs.empty());
    EXPECT_TRUE(s.objectIDs.empty());
    EXPECT_TRUE(s.uidByID.empty());
    EXPECT_TRUE(s.aliveByID.empty());
    EXPECT_TRUE(s.projectionKnownIDs.empty());
    EXPECT_FALSE(s.idsComplete);
    EXPECT_FALSE(s.complete);
}

TEST_F(EngineDeviceCatalog, DeviceListReadings) {
    const AudioObjectID a = add("mic-a");
    const AudioObjectID b = add("mic-b");
    // In a refused row the last two fields are not looked at. Otherwise complete is the expected
    // value of both flags of the snapshot.
    struct Row {
        const char* name;
        std::vector<std::vector<std::uint8_t>> lists;
        bool refused;  // the empty snapshot
        bool complete;
        std::size_t inputs;
    };
    // 1,025 ids of 4 bytes make the 4,100 bytes of the row below. They run from 100000 upwards,
    // non-zero and distinct, so that the size is the reason for the refusal.
    std::vector<std::uint32_t> many(1025);
    for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = 100000 + i;
    // One reading takes two entries, size then data. In the short read the size says 8 bytes and
    // the data brings 4. In the added-device row the first two entries give {a} and the third
    // answers the whole second reading with {a, b}: the inputs come from the first and the
    // mismatch clears the flags. The same ids in another order still agree.
    const std::vector<Row> rows = {
        {"no devices", {ids({})}, false, true, 0},
        {"4,100 bytes", {ids(many)}, true, false, 0},
        {"size not a multiple of 4", {{1, 2, 3, 4, 5, 6}}, true, false, 0},
        {"a 0 id", {ids({a, 0})}, true, false, 0},
        {"a repeated id", {ids({a, a})}, true, false, 0},
        {"a short data read", {ids({a, b}), ids({a})}, true, false, 0},
        {"a device added between the readings", {ids({a}), ids({a}), ids({a, b})}, false, false, 1},
        {"the same ids reordered", {ids({a, b}), ids({a, b}), ids({b, a})}, false, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Installs a new handler whose count starts at 0, so the first entry again meets the size
        // query of the first reading.
        scriptList(row.lists);
        const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
        if (row.refused) {
            expectEmpty(s);
            continue;
        }
        EXPECT_EQ(s.idsComplete, row.complete);
        EXPECT_EQ(s.complete, row.complete);
        EXPECT_EQ(s.inputs.size(), row.inputs);
    }
}

TEST_F(EngineDeviceCatalog, ListOrderIsTheFirstReading) {
    const AudioObjectID a = add("mic-a");
    const AudioObjectID b = add("mic-b");
    // The first reading gives b before a, against the order of creation, and the second has lost
    // b. The snapshot must keep both the order and the devices of the first.
    scriptList({ids({b, a}), ids({b, a}), ids({a})});
    const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
    EXPECT_EQ(s.objectIDs, (std::vector<std::uint32_t>{b, a}));
    EXPECT_EQ(s.inputs.size(), 2u) << "inputs describe the first reading";
    EXPECT_FALSE(s.idsComplete);
}

// How one device is classified: in `inputs`, settled in `projectionKnownIDs`, its
// UID and alive state recorded, and what it does to `complete`.
TEST_F(EngineDeviceCatalog, DeviceClassification) {
    SimDevices& sim = SimDevices::instance();
    // Four separate outcomes, because they do not follow from each other: a device may be settled
    // without being an input, and an unsettled one need not make the snapshot incomplete.
    struct Expect {
        bool input;
        bool known;
        bool uidRecorded;
        std::optional<bool> alive;  // none: absent from aliveByID
        bool complete;
    };
    struct Row {
        const char* name;
        // Makes the device when the row runs and not when the table is built, since the reset
        // before each row would remove it.
        std::function<AudioObjectID()> make;
        Expect expect;
    };
    // A device ruled out by a fact that was read counts as known. One whose transport or name
    // cannot be used stays unknown but leaves the snapshot complete; a UID that is unreadable or
    // over 1,024 bytes makes it incomplete. Alive is missing where an earlier fact, the product's
    // own UID or the lack of streams, ended the questions.
    const std::vector<Row> rows = {
        {"own v1 UID", [] { return add("org.velmora.virtual-microphone.v1"); }, {false, true, true, {}, true}},
        {"v2 UID", [] { return add("org.velmora.virtual-microphone.v2.3F2A-out"); }, {false, true, true, {}, true}},
        {"dead device",
         [&] {
             const AudioObjectID d = add("dead");
             sim.setAlive(d, false);
             return d;
         },
         {false, true, true, false, true}},
        {"no input streams",
         [&] {
             SimDeviceConfig c;
             c.uid = "speaker";
             // No streams gives a list of 0 bytes, which settles the device before its alive state
             // is asked for.
             c.streams = {};
             return sim.add(c);
         },
         {false, true, true, {}, true}},
        {"aggregate", [] { return add("agg", "Agg", fourCC("grup")); }, {false, true, true, true, true}},
        {"virtual", [] { return add("virt", "Virt", fourCC("virt")); }, {false, true, true, true, true}},
        {"unreadable transport",
         [] {
             const AudioObjectID d = add("no-transport");
             // Without a transport the catalog cannot rule out an aggregate or virtual device, so
             // it neither offers this one as an input nor counts it as settled.
             SimHAL::instance().failProperty(d, fourCC("tran"), kAudioUnspecifiedError);
             return d;
         },
         {false, false, true, true, true}},
        {"unreadable name",
         [] {
             const AudioObjectID d = add("no-name");
             SimHAL::instance().failProperty(d, fourCC("lnam"), kAudioUnspecifiedError);
             return d;
         },
         {false, false, true, true, true}},
        {"name not valid UTF-8", [] { return add("bad-name", "Mic \xC3"); }, {false, false, true, true, true}},
        {"UID of 1,025 bytes", [] { return add(std::string(1025, 'u')); }, {false, false, false, true, false}},
        {"UID of 1,024 bytes", [] { return add(std::string(1024, 'u')); }, {true, true, true, true, true}},
        {"unreadable UID",
         [] {
             const AudioObjectID d = add("x");
             // The device is still examined, hence the alive entry, but without a UID it cannot be
             // listed as an input or recorded.
             SimHAL::instance().failProperty(d, fourCC("uid "), kAudioUnspecifiedError);
             return d;
         },
         {false, false, false, true, false}},
        {"built-in", [] { return add("builtin", "Built-in", fourCC("bltn")); }, {true, true, true, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Leaves the row's device as the only one, which is what lets the checks below compare
        // counts with 0 and 1 and the id list with a single id.
        resetDevices();
        const AudioObjectID id = row.make();
        const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
        EXPECT_TRUE(s.idsComplete);
        EXPECT_EQ(s.complete, row.expect.complete);
        EXPECT_EQ(s.objectIDs, std::vector<std::uint32_t>{id});
        EXPECT_EQ(s.inputs.size(), row.expect.input ? 1u : 0u);
        EXPECT_EQ(s.projectionKnownIDs.count(id), row.expect.known ? 1u : 0u);
        EXPECT_EQ(s.uidByID.count(id), row.expect.uidRecorded ? 1u : 0u);
        if (row.expect.alive) {
            // Stops here if the entry is missing, as at() would throw instead of reporting the
            // row.
            ASSERT_EQ(s.aliveByID.count(id), 1u);
            EXPECT_EQ(s.aliveByID.at(id), *row.expect.alive);
        } else {
            EXPECT_EQ(s.aliveByID.count(id), 0u);
        }
    }
}

TEST_F(EngineDeviceCatalog, InputsCarryTheirFacts) {
    const AudioObjectID builtIn = add("builtin", "Built-in Microphone", fourCC("bltn"));
    const AudioObjectID usb = add("usb", "USB Microphone", fourCC("usb "));
    const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
    // The size must be right before the elements are indexed. The order is by name, which puts the
    // built-in device first.
    ASSERT_EQ(s.inputs.size(), 2u);
    EXPECT_EQ(s.inputs[0].id, builtIn);
    EXPECT_EQ(s.inputs[0].uid, "builtin");
    EXPECT_EQ(s.inputs[0].name, "Built-in Microphone");
    EXPECT_TRUE(s.inputs[0].isBuiltIn);
    EXPECT_EQ(s.inputs[1].id, usb);
    EXPECT_FALSE(s.inputs[1].isBuiltIn);
    EXPECT_TRUE(s.complete);
}

TEST_F(EngineDeviceCatalog, SharedUIDLeavesTheSnapshotIncomplete) {
    // Two devices with one UID are both kept as inputs. The list itself was read consistently, so
    // idsComplete stays true, and the clash shows in complete alone.
    add("same", "First");
    add("same", "Second");
    const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
    EXPECT_EQ(s.inputs.size(), 2u);
    EXPECT_TRUE(s.idsComplete);
    EXPECT_FALSE(s.complete);
}

TEST_F(EngineDeviceCatalog, ReadsEachFactOnlyWhenTheEarlierOnesAllow) {
    std::vector<std::string> calls;
    // Passes readers that log their own name before answering, so calls ends up holding the exact
    // sequence of questions. The name reader answers "n" each time, as no case here turns on the
    // name.
    auto facts = [&](std::optional<std::string> uid, std::optional<std::uint32_t> bytes, std::optional<bool> alive,
                     std::optional<std::uint32_t> transport) {
        calls.clear();
        return DeviceCatalog::queryObjectFacts(
            [&] { calls.push_back("uid"); return uid; }, [&] { calls.push_back("streams"); return bytes; },
            [&] { calls.push_back("alive"); return alive; }, [&] { calls.push_back("transport"); return transport; },
            [&] { calls.push_back("name"); return std::optional<std::string>("n"); });
    };
    using V = std::vector<std::string>;
    // The product's own device is recognised by its UID, and nothing more is read from it.
    facts("org.velmora.virtual-microphone.v1", 4, true, fourCC("bltn"));
    EXPECT_EQ(calls, V{"uid"});
    facts("mic", 0, true, fourCC("bltn"));
    // The extra parentheses are needed: without them the preprocessor would split the braces at
    // the comma into separate macro arguments.
    EXPECT_EQ(calls, (V{"uid", "streams"}));
    // A stream size that could not be read is not the same as none: alive is still asked for, as
    // it may settle the device, but transport and name are not.
    facts("mic", std::nullopt, true, fourCC("bltn"));
    EXPECT_EQ(calls, (V{"uid", "streams", "alive"}));
    // 6 bytes is one and a half ids, so it is treated like an unreadable size and not like a
    // device with streams.
    facts("mic", 6, true, fourCC("bltn"));
    EXPECT_EQ(calls, (V{"uid", "streams", "alive"})) << "a stream list that is not whole ids";
    facts("mic", 4, false, fourCC("bltn"));
    EXPECT_EQ(calls, (V{"uid", "streams", "alive"}));
    // An aggregate is excluded whatever it is called, so the name is not read.
    facts("mic", 4, true, fourCC("grup"));
    EXPECT_EQ(calls, (V{"uid", "streams", "alive", "transport"}));
    facts("mic", 4, true, std::nullopt);
    EXPECT_EQ(calls, (V{"uid", "streams", "alive", "transport"}));
    // A missing UID does not end the sequence. All five facts are read and the name still comes
    // back.
    const auto q = facts(std::nullopt, 4, true, fourCC("bltn"));
    EXPECT_EQ(calls, (V{"uid", "streams", "alive", "transport", "name"}));
    EXPECT_EQ(q.name, "n");
}

// A comparison by bytes would give Beta, MIC, Mic, alpha, mic. Ignoring case gives alpha, Beta,
// then three equal names, which must stay in the order of the device list: mic, Mic, MIC.
TEST_F(EngineDeviceCatalog, NamesSortCaseInsensitivelyAndStably) {
    const AudioObjectID lower = add("1", "mic");
    const AudioObjectID title = add("2", "Mic");
    const AudioObjectID upper = add("3", "MIC");
    const AudioObjectID beta = add("4", "Beta");
    const AudioObjectID alpha = add("5", "alpha");
    const DeviceCatalog::Snapshot s = DeviceCatalog::currentSnapshot();
    std::vector<std::uint32_t> order;
    for (const InputDevice& d : s.inputs) order.push_back(d.id);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{alpha, beta, lower, title, upper}));
}

TEST_F(EngineDeviceCatalog, DeviceIDFindsOnlyLiveDevices) {
    const AudioObjectID live = add("live");
    const AudioObjectID dead = add("dead");
    // The device stays in the list with a readable UID, so its lookup fails because of the alive
    // state and not because the UID is unknown.
    SimDevices::instance().setAlive(dead, false);
    EXPECT_EQ(DeviceCatalog::deviceID("live"), live);
    EXPECT_EQ(DeviceCatalog::deviceID("dead"), std::nullopt);
    EXPECT_EQ(DeviceCatalog::deviceID("unknown"), std::nullopt);
    EXPECT_EQ(DeviceCatalog::deviceID("org.velmora.virtual-microphone.v1"), std::nullopt);
}

TEST_F(EngineDeviceCatalog, SetDefaultInputConfirmsOrThrows) {
    add("first");
    const AudioObjectID second = add("second");
    DeviceCatalog::setDefaultInput("second");
    AudioObjectID current = 0;
    std::uint32_t size = sizeof current;
    // Reads the default straight from the audio system and not through the catalog, so the change
    // is confirmed independently. The size goes in as the room available and must be set
    // beforehand.
    ASSERT_EQ(halGetPropertyData(kSystemObject, {kSimDefaultInputSelector, kScopeGlobal, 0}, {}, &size, &current), 0);
    EXPECT_EQ(current, second);

    // Gives back a copy of the error, or none if the call succeeded. Other exception types pass
    // through and fail the test.
    auto thrown = [](const std::string& uid) -> std::optional<Error> {
        try {
            DeviceCatalog::setDefaultInput(uid);
        } catch (const Error& e) {
            return e;
        }
        return std::nullopt;
    };
    std::optional<Error> e = thrown("missing");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Error("Velmora", 1, "The requested microphone is not available."));

    // The change itself now fails. The audio system's own status becomes the error code, and the
    // message shows it in decimal.
    SimHAL::instance().failProperty(kSystemObject, kSimDefaultInputSelector, kAudioIllegalOperationError, 1);
    e = thrown("first");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), kAudioIllegalOperationError);
    EXPECT_EQ(e->localizedDescription(), "Could not change the system input (Core Audio 1852797029).");

    // The write now reports success without taking effect. The default is still "second", so
    // asking for "first" cannot be confirmed; asking for "second" would have looked like success.
    SimDevices::instance().setDefaultInputWritesIgnored(true);
    e = thrown("first");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 2);
    EXPECT_EQ(e->localizedDescription(),
              "The input-change request was accepted but its result is not confirmed. Check Sound settings; "
              "automatic switching is paused.");
}

}  // namespace

namespace {

TEST_F(EngineDeviceCatalog, ListenerReportsOnTheMainQueueAndStopsAtRelease) {
    // Empties the main queue of earlier work, so that the zero count below is about this catalog.
    runPending();
    int changes = 0;
    // Held by pointer so that the test can release the catalog while a change is still queued.
    auto catalog = std::make_unique<DeviceCatalog>();
    // The counter needs no lock because the callback runs on the main thread, the one that reads
    // it.
    catalog->setChanged([&] {
        EXPECT_TRUE(isMainThread());
        ++changes;
    });
    add("new");
    // Forces the audio system's delivery to finish. By now the catalog has been told, yet the main
    // queue has not run, so the callback must not have been called.
    SimHAL::instance().flushNotifications();
    EXPECT_EQ(changes, 0) << "delivered through the main queue, not on the audio system's thread";
    // Waits for at least one call and not exactly one, as adding a single device may be reported
    // more than once.
    EXPECT_TRUE(runUntil([&] { return changes > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(catalog->devices().size(), 1u);

    // A change queued for the main queue before the release never runs after it.
    const int before = changes;
    add("another");
    // Makes sure the change has gone as far as the main queue before the release, which is the
    // case under test. The queue must not run between here and the reset.
    SimHAL::instance().flushNotifications();
    catalog.reset();
    add("after release");
    SimHAL::instance().flushNotifications();
    // Runs whatever was queued before the release and after it. None of it may call the callback,
    // which would count past the earlier value.
    runPending();
    EXPECT_EQ(changes, before);
}

}  // namespace

namespace {

// Feeds the catalog hand-made facts, so its limits are shown to hold in the building step itself
// and not just in the code that reads devices.
TEST(EngineDeviceCatalogReaders, BuildSnapshotAppliesItsOwnLimitsToInjectedFacts) {
    const std::vector<std::uint32_t> ids{11, 12, 13, 14};
    int listReads = 0;
    // Both readings return the same four ids with matching sizes of 16 bytes, so nothing about the
    // list can explain a dropped device.
    const DeviceCatalog::IDReader readIDs = [&] {
        ++listReads;
        DeviceCatalog::IDQuery q;
        q.sizeStatus = 0;
        q.dataStatus = 0;
        q.declaredBytes = q.returnedBytes = static_cast<std::uint32_t>(ids.size() * 4);
        q.ids = ids;
        return q;
    };
    const DeviceCatalog::ObjectReader readObject = [](std::uint32_t id) {
        // Starts from facts that make an acceptable input, and the lines below spoil one fact per
        // id. Id 11 stays as it is and is the control case.
        DeviceCatalog::ObjectQuery q{"uid-" + std::to_string(id), true, 4, fourCC("usb "), "Mic"};
        if (id == 12) q.name = std::string(4097, 'n');  // too long for an input
        // 4,100 bytes are whole ids, 1,025 of them, so the limit on the length is what rejects
        // them and not the division by 4.
        if (id == 13) q.inputStreamBytes = 4100;         // more streams than a list holds
        if (id == 14) q.uid = "";                        // empty: not recorded, not complete
        return q;
    };
    const DeviceCatalog::Snapshot s = DeviceCatalog::buildSnapshot(readIDs, readObject);
    // The list is read a second time to check that the devices did not change; this is what
    // idsComplete rests on.
    EXPECT_EQ(listReads, 2);
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.inputs[0].id, 11u);
    EXPECT_EQ(s.projectionKnownIDs, (std::set<std::uint32_t>{11}));
    // Ids 11, 12 and 13 keep their UIDs although two of them are not inputs, and 14 has none to
    // record. Alive states are kept for all four, so the loss of one fact does not discard the
    // others.
    EXPECT_EQ(s.uidByID.size(), 3u);
    EXPECT_EQ(s.aliveByID.size(), 4u);
    EXPECT_TRUE(s.idsComplete);
    EXPECT_FALSE(s.complete);
}

}  // namespace
