/*
 * Tests the one-time migration that renames the old microphone name in two saved values, the
 * legacy configuration and the pipeline library, and then sets a marker. run() fills an in-memory
 * store, installs a hook that records writes and can spoil them, calls M::apply and keeps the
 * failure, if one is thrown. The outcome table uses this to follow both the way forward and the
 * way back after a failed write. The remaining tests pin the messages, the exact match of the name
 * and the result in a file that is opened again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include "library/stenvo_naming_migration.h"
#include "model/pipeline_configuration.h"
#include "model/pipeline_library.h"
#include "tests/library/library_fixture.h"

namespace vl {
namespace {

using namespace vl::testing;
using platform::InMemoryKeyValueStore;
using platform::StoredValue;
using M = StenvoNamingMigration;
using Fault = InMemoryKeyValueStore::Fault;

constexpr const char* kOld = "Velmora Microphone";
constexpr const char* kNew = "Stenvo Microphone";
constexpr const char* kLegacy = PipelineConfiguration::kStoreKey;
constexpr const char* kLibrary = PipelineLibrary::kStoreKey;

// Makes a byte string value, the type the migration expects for both saved values. The length
// comes from the view, so a NUL byte inside the text is kept.
StoredValue bytes(std::string_view text) { return StoredValue::data(StoredValue::Data(text.begin(), text.end())); }
std::string textOf(const StoredValue& v) { return std::string(v.asData().begin(), v.asData().end()); }

StoredValue legacy(const std::string& outputName) {
    PipelineConfiguration c;
    c.outputName = outputName;
    return bytes(*encodeJSON(c));
}

// Only the two output names differ from twoPipelines, so a migrated library can be compared whole
// with that fixture.
StoredValue library(const std::string& first, const std::string& second) {
    PipelineLibrary lib = twoPipelines();
    lib.pipelines[0].output.name = first;
    lib.pipelines[1].output.name = second;
    return bytes(*encodeJSON(lib));
}

// The key must be present, since the optional is dereferenced. Decoding also proves that the
// migrated bytes are still a readable configuration.
std::string legacyName(const std::optional<StoredValue>& v) {
    return decodeJSON<PipelineConfiguration>(textOf(*v)).outputName;
}
std::vector<std::string> libraryNames(const std::optional<StoredValue>& v) {
    std::vector<std::string> out;
    for (const PipelineDocument& p : PipelineLibrary::decode(v->asData()).pipelines) out.push_back(p.output.name);
    return out;
}

using Values = std::map<std::string, StoredValue>;
// Decides each write: the key, the value (replaceable) and how many writes of
// that key came before.
using Hook = std::function<Fault(const std::string& key, std::optional<StoredValue>& value, int earlier)>;

// Result of one run. An empty failure means that apply returned normally; the store stays
// available so that tests can read what was left in it.
struct MigrationRun {
    std::optional<M::Failure> failure;
    std::vector<std::string> written;  // keys, in write order
    InMemoryKeyValueStore store;
};

void run(MigrationRun& r, const Values& values, const Hook& hook) {
    // Fills the store before the hook is set, so these writes appear neither in r.written nor in
    // the counts.
    for (const auto& [key, value] : values) r.store.write(key, value);
    std::map<std::string, int> counts;
    r.store.setWriteHook([&](std::string_view key, std::optional<StoredValue>& value) {
        const std::string k(key);
        // Recorded before the hook decides, so refused and lost writes are listed as well.
        r.written.push_back(k);
        // The increment comes after the value is passed, so the first write of a key sees 0. In
        // the table below, 1 for a renamed key is therefore the write that restores it.
        return hook ? hook(k, value, counts[k]++) : Fault::none;
    });
    try {
        M::apply(r.store);
    } catch (const M::Failure& f) {
        // Catches only the migration's own failure type. Any other exception leaves run() and
        // fails the test.
        r.failure = f;
    }
    // The hook refers to counts and other locals of this call, while r.store lives on in the
    // caller, so it must be removed before returning.
    r.store.setWriteHook(nullptr);
}

TEST(LibraryNamingMigration, FailureDescriptions) {
    EXPECT_STREQ(M::Failure(M::Failure::invalidSavedData).what(),
                 "The saved microphone names could not be updated. The original data was preserved; automatic "
                 "microphone startup is paused.");
    EXPECT_STREQ(M::Failure(M::Failure::writeNotConfirmed).what(),
                 "The microphone-name update could not be confirmed. The original data was restored; automatic "
                 "microphone startup is paused.");
    EXPECT_STREQ(M::Failure(M::Failure::restorationNotConfirmed).what(),
                 "The microphone-name update failed and restoring the saved data could not be confirmed. Automatic "
                 "microphone startup is paused.");
    // The key is part of the stored data: under another key, stores that were already migrated
    // would be processed again.
    EXPECT_STREQ(M::marker, "migration.stenvo.v1");
}

TEST(LibraryNamingMigration, OutcomesOverTheInMemoryStore) {
    const StoredValue oldLegacy = legacy(kOld);
    const StoredValue oldLibrary = library(kOld, std::string(kOld) + " 2");
    const StoredValue plainLibrary = library("Mic A", "Mic B");
    // Valid JSON that the library decoder refuses. It serves both as a bad saved library and as
    // the bytes a spoiled write leaves behind.
    const StoredValue other = bytes("{}");
    // Starts from a library that would need renaming, so the size alone makes the difference.
    std::string oversize = textOf(oldLibrary);
    oversize.resize(M::kMaximumSavedBytes + 1, ' ');  // trailing blanks: valid JSON, one byte too long

    // Swaps the stored bytes but reports no fault, so only reading the value back can reveal it.
    // The second library write, which restores the old bytes, goes through.
    const auto replaceLibrary = [other](const std::string& key, std::optional<StoredValue>& value, int earlier) {
        if (key == kLibrary && earlier == 0) value = other;
        return Fault::none;
    };
    // Hits only writes that set the marker to true. Putting back the earlier marker state is not
    // affected, so the restoration succeeds.
    const auto loseMarker = [](const std::string& key, std::optional<StoredValue>& value, int) {
        return key == M::marker && value == StoredValue::boolean(true) ? Fault::lose : Fault::none;
    };
    // The first library write is the rename and passes. The second is the restoration and is
    // refused, so the old state cannot be confirmed.
    const auto loseMarkerAndLibraryRestore = [loseMarker](const std::string& key, std::optional<StoredValue>& value,
                                                          int earlier) {
        if (key == kLibrary && earlier == 1) return Fault::refuse;
        return loseMarker(key, value, earlier);
    };
    // Refuses only the rename, so the legacy key shows up twice in the expected writes: once
    // refused, once restored.
    const auto refuseLegacy = [](const std::string& key, std::optional<StoredValue>&, int earlier) {
        return key == kLegacy && earlier == 0 ? Fault::refuse : Fault::none;
    };
    // The marker write seems to work but leaves a text in place of true. The later write that
    // should put back false is lost, which turns a failed update into a failed restoration.
    const auto markerOtherThenRestoreLost = [](const std::string& key, std::optional<StoredValue>& value,
                                               int earlier) {
        if (key != M::marker) return Fault::none;
        if (earlier == 0) value = StoredValue::text("done");
        return earlier == 0 ? Fault::none : Fault::lose;
    };
    // There is no marker here, so after a successful restoration the marker must be absent again.
    const Values both = {{kLegacy, oldLegacy}, {kLibrary, oldLibrary}};
    // In the order in which a full run writes them, with the marker last: it may be set only once
    // both values are in place.
    const std::vector<std::string> all = {kLegacy, kLibrary, M::marker};

    using F = M::Failure;
    // Rows with invalidSavedData expect no writes, even where the legacy value alone could be
    // renamed, so both values must be examined before the first write. When a write fails, the
    // expected list goes on with the restoring writes. They include the marker even if it was not
    // reached: a library that reads back wrong gives legacy, library, legacy, library, marker.
    const struct {
        const char* name;
        Values values;
        Hook hook;
        std::optional<F> failure;
        std::vector<std::string> written;
        Values after;  // every key of the store afterwards
    } cases[] = {
        {"empty store", {}, nullptr, std::nullopt, {M::marker}, {{M::marker, StoredValue::boolean(true)}}},
        {"marker true: nothing read further",
         {{M::marker, StoredValue::boolean(true)}, {kLibrary, oldLibrary}},
         nullptr,
         std::nullopt,
         {},
         {{M::marker, StoredValue::boolean(true)}, {kLibrary, oldLibrary}}},
        {"marker of another type",
         {{M::marker, StoredValue::text("true")}, {kLegacy, oldLegacy}},
         nullptr,
         F::invalidSavedData,
         {},
         {{M::marker, StoredValue::text("true")}, {kLegacy, oldLegacy}}},
        {"marker false, nothing to rename",
         {{M::marker, StoredValue::boolean(false)}, {kLibrary, plainLibrary}, {kLegacy, legacy("Desk")}},
         nullptr,
         std::nullopt,
         {M::marker},
         {{M::marker, StoredValue::boolean(true)}, {kLibrary, plainLibrary}, {kLegacy, legacy("Desk")}}},
        {"library of 2 MiB plus one byte", {{kLegacy, oldLegacy}, {kLibrary, bytes(oversize)}}, nullptr,
         F::invalidSavedData, {}, {{kLegacy, oldLegacy}, {kLibrary, bytes(oversize)}}},
        {"library not a byte string", {{kLegacy, oldLegacy}, {kLibrary, StoredValue::integer(1)}}, nullptr,
         F::invalidSavedData, {}, {{kLegacy, oldLegacy}, {kLibrary, StoredValue::integer(1)}}},
        {"library refused by its decoder", {{kLegacy, oldLegacy}, {kLibrary, other}}, nullptr, F::invalidSavedData, {},
         {{kLegacy, oldLegacy}, {kLibrary, other}}},
        {"library with a NUL byte",
         {{kLibrary, bytes(textOf(oldLibrary) + std::string(1, '\0'))}},
         nullptr,
         F::invalidSavedData,
         {},
         {{kLibrary, bytes(textOf(oldLibrary) + std::string(1, '\0'))}}},
        {"legacy value an array", {{kLegacy, bytes("[]")}}, nullptr, F::invalidSavedData, {},
         {{kLegacy, bytes("[]")}}},
        {"library reads back other bytes", both, replaceLibrary, F::writeNotConfirmed,
         {kLegacy, kLibrary, kLegacy, kLibrary, M::marker}, both},
        {"marker write lost", both, loseMarker, F::writeNotConfirmed, {kLegacy, kLibrary, M::marker, kLegacy, kLibrary,
                                                                        M::marker},
         both},
        {"marker lost and library restore refused", both, loseMarkerAndLibraryRestore, F::restorationNotConfirmed,
         {kLegacy, kLibrary, M::marker, kLegacy, kLibrary, M::marker}, Values{}},
        {"legacy write refused", {{M::marker, StoredValue::boolean(false)}, {kLegacy, oldLegacy}}, refuseLegacy,
         F::writeNotConfirmed, {kLegacy, kLegacy, M::marker},
         {{M::marker, StoredValue::boolean(false)}, {kLegacy, oldLegacy}}},
        {"marker stored as text, then its restore lost",
         {{M::marker, StoredValue::boolean(false)}, {kLegacy, oldLegacy}}, markerOtherThenRestoreLost, F::restorationNotConfirmed, {kLegacy, M::marker, kLegacy, M::marker}, Values{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MigrationRun r;
        run(r, c.values, c.hook);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.written, c.written);
        if (c.failure == F::restorationNotConfirmed) continue;  // the store holds what the faults left
        for (const std::string& key : all) {
            const auto expected = c.after.find(key);
            // A key that the row does not list must be missing from the store, so a leftover
            // marker fails the row.
            EXPECT_EQ(r.store.read(key), expected == c.after.end() ? std::nullopt : std::optional(expected->second))
                << key;
        }
    }
}

TEST(LibraryNamingMigration, RenamesOnlyTheExactOldName) {
    {
        SCOPED_TRACE("library: exact name only, keys sorted");
        MigrationRun r;
        // The second name merely begins with the old name, so it must stay as it is.
        run(r, {{kLibrary, library(kOld, std::string(kOld) + " 2")}}, nullptr);
        EXPECT_FALSE(r.failure);
        // No legacy value was saved, and the migration must not create one.
        EXPECT_EQ(r.written, (std::vector<std::string>{kLibrary, M::marker}));
        const std::optional<StoredValue> v = r.store.read(kLibrary);
        EXPECT_EQ(libraryNames(v), (std::vector<std::string>{kNew, "Velmora Microphone 2"}));
        // rfind with position 0 matches only at the start of the text, so this is a prefix test.
        // It pins compact JSON with sorted keys.
        EXPECT_EQ(textOf(*v).rfind(R"({"automaticDefaultInput":false,"inputs":[{"deviceUID":)", 0), 0u);
        // Everything but the name is kept.
        PipelineLibrary expected = twoPipelines();
        expected.pipelines[0].output.name = kNew;
        expected.pipelines[1].output.name = "Velmora Microphone 2";
        EXPECT_EQ(PipelineLibrary::decode(v->asData()), expected);
    }
    {
        SCOPED_TRACE("legacy renamed, library without the old name untouched");
        MigrationRun r;
        // One name differs in case and the other has a leading blank. Neither is the old name, so
        // the match must not fold case or trim.
        const StoredValue plain = library("velmora microphone", " Velmora Microphone");
        run(r, {{kLegacy, legacy(kOld)}, {kLibrary, plain}}, nullptr);
        EXPECT_FALSE(r.failure);
        EXPECT_EQ(r.written, (std::vector<std::string>{kLegacy, M::marker}));
        EXPECT_EQ(legacyName(r.store.read(kLegacy)), kNew);
        // Compares the stored bytes, not the decoded library: a value with nothing to rename is
        // not encoded anew.
        EXPECT_EQ(r.store.read(kLibrary), plain);
    }
}

TEST(LibraryNamingMigration, FileStoreOnDisk) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vl_migration_" + std::to_string(::getpid()));
    // Process ids are reused, and a file left by an earlier run could hold the marker, in which
    // case apply would rename nothing.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "defaults.json").string();
    {
        // The inner scope destroys this store before the file is opened again below, so the checks
        // read what reached the disk.
        platform::FileKeyValueStore store(path);
        ASSERT_TRUE(store.write(kLegacy, legacy(kOld)));
        // The old name is in the second pipeline here, so the search may not stop at the first.
        ASSERT_TRUE(store.write(kLibrary, library("Desk", kOld)));
        M::apply(store);
    }
    platform::FileKeyValueStore reopened(path);
    EXPECT_FALSE(reopened.loadError());
    EXPECT_EQ(reopened.read(M::marker), StoredValue::boolean(true));
    EXPECT_EQ(legacyName(reopened.read(kLegacy)), kNew);
    EXPECT_EQ(libraryNames(reopened.read(kLibrary)), (std::vector<std::string>{"Desk", kNew}));
    // A second run finds the marker and writes nothing.
    M::apply(reopened);
    // Opens the file once more instead of asking the store that ran the migration, so the file
    // itself is checked.
    EXPECT_EQ(libraryNames(platform::FileKeyValueStore(path).read(kLibrary)), (std::vector<std::string>{"Desk", kNew}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl
