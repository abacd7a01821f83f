/*
 * Stores tagged values by key, either in memory or in a JSON file that is replaced as a whole on
 * each write. The file store loads everything in its constructor and serves reads from that map. A
 * write builds the changed map, has persist put it on disk, and only then adopts it in memory.
 * serialise and deserialise must agree on the tag names, since the tag alone tells the value's
 * type. In both stores a mutex guards the map during reads and writes.
 */
#include "platform/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/json.h"

namespace vl::platform {

std::optional<StoredValue::Data> KeyValueStore::readData(std::string_view key) const {
    auto v = read(key);
    if (!v || !v->isData()) return std::nullopt;
    return v->asData();
}

// ---- in memory ----

std::optional<StoredValue> InMemoryKeyValueStore::read(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool InMemoryKeyValueStore::write(std::string_view key, std::optional<StoredValue> value) {
    std::lock_guard lock(mutex_);
    // Counted before the hook runs, so refused and lost writes are included.
    ++writes_;
    // The hook runs with mutex_ held, so it must not call back into this store: the mutex isn't
    // recursive.
    Fault fault = hook_ ? hook_(key, value) : Fault::none;
    if (fault == Fault::refuse) return false;
    if (fault == Fault::lose) return true;
    // Tests value after the hook, which may have replaced it or emptied it to turn the write into
    // a removal. Removing an absent key still succeeds.
    if (value) values_.insert_or_assign(std::string(key), std::move(*value));
    else if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    return true;
}

void InMemoryKeyValueStore::setWriteHook(WriteHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::size_t InMemoryKeyValueStore::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

// ---- file backed ----
// File form: one JSON object mapping each key to {"data":base64} | {"bool":b} |
// {"int":n} | {"double":x} | {"string":s}.

namespace {

using ValueMap = std::map<std::string, StoredValue, std::less<>>;

// Returns nullopt if the writer failed, for instance on a NaN double or text that isn't valid
// UTF-8; the write is then refused before the file is touched.
std::optional<std::string> serialise(const ValueMap& values) {
    JsonWriter w;
    w.beginObject();
    for (const auto& [key, value] : values) {
        w.key(key).beginObject();
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The tag is needed because the number alone is ambiguous: formatJsonDouble writes
                // 3.0 as 3, which would read back as an integer.
                if constexpr (std::is_same_v<T, StoredValue::Data>) w.bytesField("data", v);
                else if constexpr (std::is_same_v<T, bool>) w.field("bool", v);
                else if constexpr (std::is_same_v<T, std::int64_t>) w.field("int", v);
                else if constexpr (std::is_same_v<T, double>) w.field("double", v);
                else w.field("string", v.value);
            },
            value.variant());
        w.endObject();
    }
    w.endObject();
    return w.finish();
}

// Throws JsonError at the first bad entry, so one damaged value rejects the whole store instead of
// being dropped.
ValueMap deserialise(const std::string& text) {
    Json root = parseJson(text);
    requireObjectValue(root, "store");
    ValueMap out;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const Json& v = requireObjectValue(it.value(), it.key());
        if (v.size() != 1) throw JsonError(it.key() + ": expected one tagged value");
        // Tags are tried in turn. {"data":null} counts as absent for each and ends as an unknown
        // type, while {"int":"x"} throws inside optionalI64.
        if (auto d = optionalBytes(v, "data")) out.insert_or_assign(it.key(), StoredValue::data(std::move(*d)));
        else if (auto b = optionalBool(v, "bool")) out.insert_or_assign(it.key(), StoredValue::boolean(*b));
        else if (auto i = optionalI64(v, "int")) out.insert_or_assign(it.key(), StoredValue::integer(*i));
        else if (auto x = optionalDouble(v, "double")) out.insert_or_assign(it.key(), StoredValue::real(*x));
        else if (auto s = optionalString(v, "string")) out.insert_or_assign(it.key(), StoredValue::text(std::move(*s)));
        else throw JsonError(it.key() + ": unknown value type");
    }
    return out;
}

// "/a/store.json" gives "/a", "/store.json" gives "/", and a bare "store.json" gives ".".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// write may accept only part of the buffer, so the loop goes on from what was taken. A call
// interrupted by a signal is repeated from the same position.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileKeyValueStore::FileKeyValueStore(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) loadError_ = "cannot open " + path_ + ": " + std::strerror(errno);
        return;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        loadError_ = "cannot read " + path_;
        return;
    }
    try {
        // Assigned only after the whole text was read, so a damaged file leaves values_ empty. A
        // zero-length file isn't valid JSON and also counts as damaged.
        values_ = deserialise(ss.str());
    } catch (const JsonError& e) {
        loadError_ = std::string("damaged store: ") + e.what();
    }
}

std::optional<StoredValue> FileKeyValueStore::read(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool FileKeyValueStore::write(std::string_view key, std::optional<StoredValue> value) {
    std::lock_guard lock(mutex_);
    // Works on a copy so that a failed persist leaves values_ as it was. The cost is a full copy
    // and a full file rewrite per write.
    ValueMap next = values_;
    if (value) next.insert_or_assign(std::string(key), std::move(*value));
    else if (auto it = next.find(key); it != next.end()) next.erase(it);
    if (!persist(next)) return false;
    values_ = std::move(next);
    // The file now holds exactly these values, so the load problem no longer applies.
    loadError_.reset();
    return true;
}

// Called by write with mutex_ held.
bool FileKeyValueStore::persist(const ValueMap& values) {
    auto text = serialise(values);
    if (!text) return false;
    // Placed next to the target because rename can't cross file systems. mkostemp fills in the X
    // characters in this string, so tmp then holds the real name.
    std::string tmp = path_ + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete contents.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, *text) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename is durable only once the directory is.
    int dfd = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so failing to open or sync the directory doesn't turn
    // the result into false.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace vl::platform
