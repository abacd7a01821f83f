// Runs the naming migration over an in-memory store holding arbitrary bytes under
// "pipeline.v1" and "pipeline.library.v1". Input: one byte for the marker
// (0 absent, 1 false, else true), one byte whose bit i loses the i-th write,
// two bytes (little-endian) for the legacy value's length, the legacy value, then
// the library value. Nothing may crash; a completed run leaves values that the
// strict decoders accept; a failed run other than restorationNotConfirmed leaves
// the store as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "library/stenvo_naming_migration.h"
#include "model/pipeline_configuration.h"
#include "model/pipeline_library.h"

namespace {

using vl::platform::InMemoryKeyValueStore;
using vl::platform::StoredValue;

bool strictlyDecodes(const std::optional<StoredValue>& value, bool library) {
    if (!value) return true;
    if (!value->isData()) return false;
    const auto& bytes = value->asData();
    try {
        if (library) {
            vl::PipelineLibrary::decode(std::span<const std::uint8_t>(bytes));
        } else {
            vl::PipelineConfiguration c;
            vl::decode(vl::platform::parseJson(std::span<const std::uint8_t>(bytes)), c);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t marker = data[0];
    const std::uint8_t lost = data[1];
    const std::size_t legacyLength = std::min<std::size_t>(data[2] | (std::size_t(data[3]) << 8), size - 4);
    const std::uint8_t* legacy = data + 4;
    const std::uint8_t* library = legacy + legacyLength;
    const std::size_t libraryLength = size - 4 - legacyLength;

    InMemoryKeyValueStore store;
    if (marker > 0) (void)store.write(vl::StenvoNamingMigration::marker, StoredValue::boolean(marker > 1));
    (void)store.write(vl::PipelineConfiguration::kStoreKey, StoredValue::data({legacy, legacy + legacyLength}));
    (void)store.write(vl::PipelineLibrary::kStoreKey, StoredValue::data({library, library + libraryLength}));

    const auto legacyBefore = store.read(vl::PipelineConfiguration::kStoreKey);
    const auto libraryBefore = store.read(vl::PipelineLibrary::kStoreKey);
    const auto markerBefore = store.read(vl::StenvoNamingMigration::marker);
    int writes = 0;
    store.setWriteHook([&](std::string_view, std::optional<StoredValue>&) {
        const int n = writes++;
        return n < 8 && (lost >> n & 1) ? InMemoryKeyValueStore::Fault::lose : InMemoryKeyValueStore::Fault::none;
    });
    try {
        vl::StenvoNamingMigration::apply(store);
    } catch (const vl::StenvoNamingMigration::Failure& f) {
        if (f.value == vl::StenvoNamingMigration::Failure::restorationNotConfirmed) return 0;
        if (store.read(vl::PipelineConfiguration::kStoreKey) != legacyBefore ||
            store.read(vl::PipelineLibrary::kStoreKey) != libraryBefore ||
            store.read(vl::StenvoNamingMigration::marker) != markerBefore)
            std::abort();
        return 0;
    }
    if (marker > 1) {
        if (writes != 0) std::abort();  // done before: nothing is touched
        return 0;
    }
    if (!strictlyDecodes(store.read(vl::PipelineConfiguration::kStoreKey), false) ||
        !strictlyDecodes(store.read(vl::PipelineLibrary::kStoreKey), true))
        std::abort();
    if (store.read(vl::StenvoNamingMigration::marker) != StoredValue::boolean(true)) std::abort();
    return 0;
}
