#pragma once
// Key-value store for the app's saved data (the role of user defaults).
// Values are byte strings, Booleans, integers, doubles or text, so a reader can tell
// "not a byte string" from "absent".
//
//   InMemoryKeyValueStore mem;                  // tests; write faults injectable
//   FileKeyValueStore file("/path/store.json"); // rewrites the file atomically
//   store.write("pipeline.library.v1", StoredValue::data(bytes));  // false: not written
//   store.write("migration.stenvo.v1", StoredValue::boolean(true));
//   store.write("pipeline.v1", std::nullopt);   // removes the key
//   std::optional<StoredValue> v = store.read("pipeline.v1");
//   if (v && v->isData()) use(v->asData());
// All implementations are safe to call from several threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::platform {

class StoredValue {
public:
    using Data = std::vector<std::uint8_t>;
    struct Text { std::string value; bool operator==(const Text&) const = default; };
    using Variant = std::variant<Data, bool, std::int64_t, double, Text>;

    static StoredValue data(Data d) { return StoredValue(Variant(std::move(d))); }
    static StoredValue boolean(bool b) { return StoredValue(Variant(b)); }
    static StoredValue integer(std::int64_t i) { return StoredValue(Variant(i)); }
    static StoredValue real(double d) { return StoredValue(Variant(d)); }
    static StoredValue text(std::string s) { return StoredValue(Variant(Text{std::move(s)})); }

    bool isData() const { return std::holds_alternative<Data>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    const Data& asData() const { return std::get<Data>(v_); }
    bool asBool() const { return std::get<bool>(v_); }
    const Variant& variant() const { return v_; }
    bool operator==(const StoredValue&) const = default;

private:
    explicit StoredValue(Variant v) : v_(std::move(v)) {}
    Variant v_;
};

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<StoredValue> read(std::string_view key) const = 0;
    // Sets the key, or removes it for nullopt. False when the write failed; the
    // stored value is then unchanged.
    virtual bool write(std::string_view key, std::optional<StoredValue> value) = 0;

    // Conveniences: the byte string under key, nullopt when absent or another type.
    std::optional<StoredValue::Data> readData(std::string_view key) const;
};

class InMemoryKeyValueStore : public KeyValueStore {
public:
    enum class Fault {
        none,     // the write happens (the hook may have changed the value)
        refuse,   // write returns false, nothing changes
        lose,     // write returns true, nothing changes
    };
    // Called for each write with the key and the value about to be stored (which it
    // may replace, to store something else than was asked).
    using WriteHook = std::function<Fault(std::string_view key, std::optional<StoredValue>& value)>;

    std::optional<StoredValue> read(std::string_view key) const override;
    bool write(std::string_view key, std::optional<StoredValue> value) override;
    void setWriteHook(WriteHook hook);
    std::size_t writeCount() const;  // write calls so far, faulted or not

private:
    mutable std::mutex mutex_;
    std::map<std::string, StoredValue, std::less<>> values_;
    WriteHook hook_;
    std::size_t writes_ = 0;
};

// Keeps every key in one JSON file. Each write rewrites the whole file: a temporary
// file (mode 0600) in the same directory, fsync, rename over the file, fsync of the
// directory. A failed write leaves both the file and the values in memory unchanged.
class FileKeyValueStore : public KeyValueStore {
public:
    // Loads the file if it exists. A missing file is an empty store; an unreadable
    // or damaged one is too, and loadError() says why (the file is left untouched
    // until the next successful write).
    explicit FileKeyValueStore(std::string path);
    const std::optional<std::string>& loadError() const { return loadError_; }
    const std::string& path() const { return path_; }

    std::optional<StoredValue> read(std::string_view key) const override;
    bool write(std::string_view key, std::optional<StoredValue> value) override;

private:
    bool persist(const std::map<std::string, StoredValue, std::less<>>& values);
    std::string path_;
    std::optional<std::string> loadError_;
    mutable std::mutex mutex_;
    std::map<std::string, StoredValue, std::less<>> values_;
};

}  // namespace vl::platform
