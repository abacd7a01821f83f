#pragma once
// The one-time rename of saved microphone outputs from the old default name
// "Velmora Microphone" to "Stenvo Microphone", in the legacy configuration
// ("pipeline.v1") and the pipeline library ("pipeline.library.v1"), marked done by
// the Boolean true under "migration.stenvo.v1".
//
// Threads: no state of its own; runs on the caller's thread. Runs over a store
// that nothing else writes meanwhile (the app runs it once at launch).
//
//   try {
//       vl::StenvoNamingMigration::apply(store);
//   } catch (const vl::StenvoNamingMigration::Failure& f) {
//       show(f.description());   // automatic startup stays paused
//   }
//
// Everything is read and checked before the first write; every write is read
// back; after a failed write the changed keys and the marker are put back and
// read back too.
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/key_value_store.h"

namespace vl {

struct StenvoNamingMigration {
    static constexpr const char* marker = "migration.stenvo.v1";
    static constexpr const char* kOldName = "Velmora Microphone";
    static constexpr const char* kNewName = "Stenvo Microphone";
    static constexpr std::size_t kMaximumSavedBytes = 2 * 1024 * 1024;

    class Failure : public std::exception {
    public:
        enum Case { invalidSavedData, writeNotConfirmed, restorationNotConfirmed };

        Failure(Case value) : value(value) {}  // implicit: a case converts to its failure
        const char* description() const noexcept;
        const char* what() const noexcept override { return description(); }
        bool operator==(const Failure& other) const { return value == other.value; }

        Case value;
    };

    // `read` gives a key's value or nullopt; `write` stores a value, or removes the
    // key for nullopt (its success is judged by reading back).
    using Read = std::function<std::optional<platform::StoredValue>(std::string_view key)>;
    using Write = std::function<void(std::string_view key, std::optional<platform::StoredValue> value)>;

    // Throws Failure.
    static void apply(const Read& read, const Write& write);
    static void apply(platform::KeyValueStore& store);
};

}  // namespace vl
