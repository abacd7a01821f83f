/*
 * Replaces an old default microphone name with the new one in two saved values, once, with a
 * stored marker to record that it is done. apply() first reads both values and has renamed() check
 * and convert them in memory, so bad data is refused before the first write. It then writes the
 * values that differ, reads each back, and sets the marker last. If a read-back does not match,
 * the earlier bytes and marker are put back and checked as well, and the exception tells whether
 * that succeeded.
 */
#include "library/stenvo_naming_migration.h"

#include <string>
#include <vector>

#include "model/pipeline_configuration.h"
#include "model/pipeline_library.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vl {

namespace {

using platform::Bytes;
using platform::StoredValue;
using Failure = StenvoNamingMigration::Failure;

// The saved values, in the order they are migrated.
constexpr const char* kLegacyKey = PipelineConfiguration::kStoreKey;
constexpr const char* kLibraryKey = PipelineLibrary::kStoreKey;

// Only a view: the bytes must outlive it.
std::string_view textOf(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Whether the strict decoder of the value accepts these bytes.
bool decodes(const Bytes& bytes, bool library) {
    // The decoded value is thrown away; only whether decoding throws matters here.
    try {
        if (library) {
            PipelineLibrary::decode(std::span<const std::uint8_t>(bytes));
        } else {
            PipelineConfiguration configuration;
            decode(platform::parseJson(textOf(bytes)), configuration);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The rename works on this tree and not on the decoded model, so the other members are written
// back as they were parsed.
std::optional<platform::Json> parsedObject(std::string_view text) {
    std::optional<platform::Json> tree = platform::tryParseJson(text);
    if (!tree || !tree->is_object()) return std::nullopt;
    return tree;
}

// Replaces the old default name in `holder[key]`; true when it did.
bool renameMember(platform::Json& holder, const char* key) {
    const auto it = holder.find(key);
    if (it == holder.end() || !it->is_string()) return false;
    // The entire string has to match, so a name that merely contains the old default is left
    // alone. A missing or non-string member is no error here.
    if (!platform::canonicallyEqual(it->get_ref<const std::string&>(), StenvoNamingMigration::kOldName)) return false;
    *it = StenvoNamingMigration::kNewName;
    return true;
}

// The bytes to store for one saved value: the input itself when no name changes.
Bytes renamed(const Bytes& bytes, bool library) {
    if (!decodes(bytes, library)) throw Failure(Failure::invalidSavedData);
    std::optional<platform::Json> tree = parsedObject(textOf(bytes));
    if (!tree) throw Failure(Failure::invalidSavedData);

    bool changed = false;
    if (library) {
        const auto pipelines = tree->find("pipelines");
        if (pipelines == tree->end() || !pipelines->is_array()) throw Failure(Failure::invalidSavedData);
        for (platform::Json& pipeline : *pipelines) {
            // One malformed pipeline rejects the whole value, so a library is never renamed in
            // part.
            if (!pipeline.is_object() || pipeline.empty()) throw Failure(Failure::invalidSavedData);
            const auto output = pipeline.find("output");
            if (output == pipeline.end() || !output->is_object()) throw Failure(Failure::invalidSavedData);
            // The call stands before || so that it runs for each pipeline. With `changed ||` in
            // front, renaming would stop after the first hit.
            changed = renameMember(*output, "name") || changed;
        }
    } else {
        changed = renameMember(*tree, "outputName");
    }
    // Returning the input itself lets apply() see that next equals prior and skip the write.
    // Serializing again could alter the bytes without any name having changed.
    if (!changed) return bytes;

    const std::optional<std::string> text = platform::writeJson(*tree, platform::JsonWriter::Sorted);
    // The new text must keep the limit that apply() sets for reading, since a rename can change
    // the length.
    if (!text || text->size() > StenvoNamingMigration::kMaximumSavedBytes) throw Failure(Failure::invalidSavedData);
    // Before the result may replace saved data, it must parse back to the same tree and still pass
    // the strict decoder.
    const std::optional<platform::Json> back = parsedObject(*text);
    if (!back || *back != *tree) throw Failure(Failure::invalidSavedData);
    Bytes result(text->begin(), text->end());
    if (!decodes(result, library)) throw Failure(Failure::invalidSavedData);
    return result;
}

// An absent value or one of another type counts as a mismatch, not as an error.
bool isData(const std::optional<StoredValue>& value, const Bytes& expected) {
    return value && value->isData() && value->asData() == expected;
}

// Holds the original bytes next to the converted ones, because restoring needs them after the
// store has been overwritten.
struct Pending {
    const char* key;
    Bytes prior;
    Bytes next;
};

}  // namespace

const char* StenvoNamingMigration::Failure::description() const noexcept {
    switch (value) {
        case invalidSavedData:
            return "The saved microphone names could not be updated. The original data was preserved; automatic "
                   "microphone startup is paused.";
        case writeNotConfirmed:
            return "The microphone-name update could not be confirmed. The original data was restored; automatic "
                   "microphone startup is paused.";
        case restorationNotConfirmed:
            return "The microphone-name update failed and restoring the saved data could not be confirmed. Automatic "
                   "microphone startup is paused.";
    }
    // Reached only for a value outside the enumerators above.
    return "";
}

void StenvoNamingMigration::apply(const Read& read, const Write& write) {
    // 1. The marker: true means done; absent or false means not yet.
    const std::optional<StoredValue> markerValue = read(marker);
    if (markerValue) {
        // A marker of another type is refused and not taken for "not yet", which would end in
        // overwriting it.
        if (!markerValue->isBool()) throw Failure(Failure::invalidSavedData);
        if (markerValue->asBool()) return;
    }

    // 2. Read and check every value before writing anything.
    std::vector<Pending> pending;
    for (const char* key : {kLegacyKey, kLibraryKey}) {
        const std::optional<StoredValue> value = read(key);
        if (!value) continue;
        if (!value->isData() || value->asData().size() > kMaximumSavedBytes) throw Failure(Failure::invalidSavedData);
        // Compares pointers, not text. This works because the loop runs over the very constants it
        // compares with.
        const bool library = key == kLibraryKey;
        pending.push_back(Pending{key, value->asData(), renamed(value->asData(), library)});
    }

    // 3. and 4. Write what changed, then the marker, reading back each write.
    std::vector<const Pending*> written;
    bool confirmed = true;
    for (const Pending& p : pending) {
        if (p.next == p.prior) continue;
        // Recorded before the write, so that a write that fails or takes effect only in part is
        // also restored. The pointers stay valid because `pending` no longer grows.
        written.push_back(&p);
        write(p.key, StoredValue::data(p.next));
        if (!isData(read(p.key), p.next)) {
            confirmed = false;
            break;
        }
    }
    if (confirmed) {
        // The marker comes after all values are confirmed. A run that is cut short before this
        // point finds it unset next time and starts over.
        write(marker, StoredValue::boolean(true));
        const std::optional<StoredValue> back = read(marker);
        if (back && back->isBool() && back->asBool()) return;
    }

    // 5. Restore the written keys and the marker, and confirm them.
    for (const Pending* p : written) write(p->key, StoredValue::data(p->prior));
    // markerValue may be nullopt; the read-back below then has to find the marker absent again.
    write(marker, markerValue);
    bool restored = true;
    for (const Pending* p : written)
        if (!isData(read(p->key), p->prior)) {
            restored = false;
            break;
        }
    const std::optional<StoredValue> markerBack = read(marker);
    restored = restored && markerBack == markerValue;
    // The first failure means the old data was read back intact, the second that the state of the
    // store is unknown.
    throw Failure(restored ? Failure::writeNotConfirmed : Failure::restorationNotConfirmed);
}

void StenvoNamingMigration::apply(platform::KeyValueStore& store) {
    // The result of store.write() is dropped on purpose: apply() relies on reading the value back
    // to confirm a write.
    apply([&](std::string_view key) { return store.read(key); },
          [&](std::string_view key, std::optional<StoredValue> value) { (void)store.write(key, std::move(value)); });
}

}  // namespace vl
