// Load and save of the pipeline library under "pipeline.library.v1".
#include <gtest/gtest.h>

#include <string>

#include "model/filter_catalog.h"
#include "model/pipeline_library.h"

namespace vl {
namespace {

using platform::InMemoryKeyValueStore;
using platform::StoredValue;

// Ids of the pipeline and its output are random, so two calls give unequal libraries. Inputs,
// filters and output are set before connectOrderedPath because the links are derived from them,
// and the selected id has to name a pipeline in the list for the library to load.
PipelineLibrary library() {
    PipelineLibrary lib;
    lib.inputs = {ConfiguredInput{*Uuid::parse("0000001A-0000-0000-0000-000000000000"), "usb", "USB"}};
    PipelineDocument p;
    p.id = Uuid::random();
    p.name = "Podcast";
    p.inputIDs = {lib.inputs[0].id};
    p.filters = {FilterCatalogAdapter::makeNode(1)};
    p.output = PipelineOutput{.id = Uuid::random(), .name = "Mic", .matchSource = true};
    p.connectOrderedPath();
    lib.selectedPipelineID = p.id;
    lib.pipelines = {p};
    return lib;
}

// Stores the text as raw data, the kind of value load reads; StoredValue::text makes a different
// kind, which load is expected to refuse.
StoredValue bytes(std::string_view text) { return StoredValue::data(StoredValue::Data(text.begin(), text.end())); }

// "" when `call` returns, else the message of what it threw.
template <class F>
std::string failure(F call) {
    // Edit errors are compared by message, JSON errors only by type through a fixed marker. Any
    // other exception escapes and fails the test.
    try {
        call();
        return "";
    } catch (const PipelineEditError& e) {
        return e.message;
    } catch (const platform::JsonError&) {
        return "<json error>";
    }
}

TEST(LibraryStore, SaveThenLoadRoundTrips) {
    InMemoryKeyValueStore store;
    const PipelineLibrary lib = library();
    lib.save(store);
    EXPECT_EQ(store.writeCount(), 1u);
    // The stored bytes must be exactly what encoded() returns, with nothing added around them.
    EXPECT_EQ(store.readData(PipelineLibrary::kStoreKey), lib.encoded());
    EXPECT_EQ(PipelineLibrary::load(store), lib);
}

TEST(LibraryStore, LoadFailuresLeaveTheStoreAlone) {
    // One byte over the limit, and blank, so it is no valid JSON either. Expecting the size
    // message means the length is tested before parsing.
    const std::string oversize(PipelineLibrary::kMaximumEncodedBytes + 1, ' ');
    const struct {
        const char* name;
        std::optional<StoredValue> stored;
        std::string failure;
    } cases[] = {
        {"another type", StoredValue::text("{}"), "<json error>"},
        {"a Boolean", StoredValue::boolean(true), "<json error>"},
        {"not JSON", bytes("not json"), "<json error>"},
        {"oversize bytes", bytes(oversize), PipelineLibrary::kTooLargeMessage},
        {"another version", bytes(R"({"version":2,"inputs":[],"pipelines":[],"selectedPipelineID":)"
                                  R"("00000000-0000-0000-0000-000000000000","presets":[],)"
                                  R"("automaticDefaultInput":false,"notifyChanges":false})"),
         PipelineLibrary::kVersionMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryKeyValueStore store;
        ASSERT_TRUE(store.write(PipelineLibrary::kStoreKey, c.stored));
        EXPECT_EQ(failure([&] { PipelineLibrary::load(store); }), c.failure);
        EXPECT_EQ(store.read(PipelineLibrary::kStoreKey), c.stored);
        // Seeding the store was write number one, so a count still at one shows that load wrote
        // nothing.
        EXPECT_EQ(store.writeCount(), 1u);
    }

    InMemoryKeyValueStore empty;
    // A missing value is no error: load returns empty and does not store a default library.
    EXPECT_FALSE(PipelineLibrary::load(empty));
    EXPECT_EQ(empty.writeCount(), 0u);
    EXPECT_FALSE(empty.read(PipelineLibrary::kStoreKey));
}

TEST(LibraryStore, FailedSaveKeepsTheStoredValue) {
    const PipelineLibrary old = library();
    PipelineLibrary dangling = library();
    // A fresh random id matches no pipeline, which leaves the selection dangling.
    dangling.selectedPipelineID = Uuid::random();
    PipelineLibrary huge = library();
    // The name alone takes up the whole limit, so the surrounding JSON pushes the encoded size
    // over it.
    huge.pipelines[0].name.assign(PipelineLibrary::kMaximumEncodedBytes, 'n');
    PipelineLibrary nan = library();
    nan.pipelines[0].output.volume = std::numeric_limits<double>::quiet_NaN();

    const struct {
        const char* name;
        PipelineLibrary value;
        bool refuseWrite;
        std::string failure;
    } cases[] = {
        {"refused write", library(), true, PipelineLibrary::kNotSavedMessage},
        {"decode refuses what would be stored", dangling, false, PipelineLibrary::kIdentitiesMessage},
        {"too large", huge, false, PipelineLibrary::kTooLargeMessage},
        {"unwritable value", nan, false, "<json error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryKeyValueStore store;
        old.save(store);
        const std::optional<StoredValue> before = store.read(PipelineLibrary::kStoreKey);
        // The hook goes in after the old library was saved; installed earlier, it would refuse
        // that write too and leave nothing to preserve.
        if (c.refuseWrite)
            store.setWriteHook([](std::string_view, std::optional<StoredValue>&) {
                return InMemoryKeyValueStore::Fault::refuse;
            });
        EXPECT_EQ(failure([&] { c.value.save(store); }), c.failure);
        EXPECT_EQ(store.read(PipelineLibrary::kStoreKey), before);
        // Beyond equal bytes, the old library must still load after the failed save.
        EXPECT_EQ(PipelineLibrary::load(store), old);
    }
}

}  // namespace
}  // namespace vl
