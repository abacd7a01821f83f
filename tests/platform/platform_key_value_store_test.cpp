/*
 * Runs one shared sequence of writes, reads and removals against both the in-memory store and the
 * file store, then tests what is particular to each. For the in-memory store that is a hook which
 * makes writes fail or vanish. For the file store it is persistence, file permissions, failed
 * writes and damaged content, checked by opening another instance on the same path.
 */
#include "platform/key_value_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/support/temp_dir.h"

using namespace vl::platform;

namespace {
StoredValue::Data bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Expects a store without "k". It leaves "flag", "n", "x", "t" and "empty" set and "k" removed,
// and the persistence test reads exactly that state back, so a change here has to be matched
// there.
void exerciseStore(KeyValueStore& store) {
    EXPECT_FALSE(store.read("k").has_value());
    EXPECT_TRUE(store.write("k", StoredValue::data(bytesOf("abc"))));
    EXPECT_EQ(store.readData("k"), bytesOf("abc"));
    EXPECT_TRUE(store.write("flag", StoredValue::boolean(false)));
    EXPECT_EQ(store.read("flag"), StoredValue::boolean(false));
    EXPECT_FALSE(store.readData("flag").has_value());  // present, but not a byte string
    EXPECT_TRUE(store.write("n", StoredValue::integer(-5)));
    EXPECT_TRUE(store.write("x", StoredValue::real(0.25)));
    EXPECT_TRUE(store.write("t", StoredValue::text("é/\"")));
    EXPECT_TRUE(store.write("empty", StoredValue::data({})));
    EXPECT_EQ(store.readData("empty"), StoredValue::Data{});
    // Writing nullopt removes the key; doing so for a key that was never stored also counts as
    // success.
    EXPECT_TRUE(store.write("k", std::nullopt));
    EXPECT_FALSE(store.read("k").has_value());
    EXPECT_TRUE(store.write("never-there", std::nullopt));
}
}  // namespace

TEST(InMemoryKeyValueStore, StoresEveryKindOfValue) {
    InMemoryKeyValueStore store;
    exerciseStore(store);
}

TEST(InMemoryKeyValueStore, InjectedWriteFaults) {
    InMemoryKeyValueStore store;
    ASSERT_TRUE(store.write("a", StoredValue::data(bytesOf("old"))));
    // The hook takes the value by reference, so it can replace what gets stored as well as choose
    // the outcome.
    store.setWriteHook([](std::string_view key, std::optional<StoredValue>& v) {
        if (key == "refused") return InMemoryKeyValueStore::Fault::refuse;
        if (key == "a") return InMemoryKeyValueStore::Fault::lose;
        if (key == "swapped") v = StoredValue::boolean(true);
        return InMemoryKeyValueStore::Fault::none;
    });
    EXPECT_FALSE(store.write("refused", StoredValue::boolean(true)));
    EXPECT_FALSE(store.read("refused").has_value());
    EXPECT_TRUE(store.write("a", StoredValue::data(bytesOf("new"))));  // reported, not stored
    EXPECT_EQ(store.readData("a"), bytesOf("old"));
    EXPECT_TRUE(store.write("swapped", StoredValue::data(bytesOf("x"))));
    EXPECT_EQ(store.read("swapped"), StoredValue::boolean(true));
    // One write before the hook was set and three after it: refused and lost writes are counted
    // too.
    EXPECT_EQ(store.writeCount(), 4u);
}

TEST(FileKeyValueStore, PersistsAcrossInstancesWithPrivateFile) {
    vltest::TempDir dir;
    const std::string path = dir.file("store.json");
    {
        // The inner scope destroys this instance before the next one opens the path, so later
        // reads can only come from the file.
        FileKeyValueStore store(path);
        EXPECT_FALSE(store.loadError().has_value());
        exerciseStore(store);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FileKeyValueStore again(path);
    EXPECT_FALSE(again.loadError().has_value());
    EXPECT_EQ(again.read("flag"), StoredValue::boolean(false));
    EXPECT_EQ(again.read("n"), StoredValue::integer(-5));
    EXPECT_EQ(again.read("x"), StoredValue::real(0.25));
    EXPECT_EQ(again.read("t"), StoredValue::text("é/\""));
    EXPECT_EQ(again.readData("empty"), StoredValue::Data{});
    EXPECT_FALSE(again.read("k").has_value());
    // No temporary file is left behind.
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 1u);
}

TEST(FileKeyValueStore, FailedWriteChangesNothing) {
    vltest::TempDir dir;
    const std::string path = dir.file("store.json");
    FileKeyValueStore store(path);
    ASSERT_TRUE(store.write("a", StoredValue::data(bytesOf("1"))));
    // A value that cannot be written (non-finite) fails and leaves memory and file alone.
    EXPECT_FALSE(store.write("bad", StoredValue::real(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(store.read("bad").has_value());
    // An unwritable directory: the rewrite fails, the old value stays.
    if (::geteuid() != 0) {
        // Mode 0500 forbids creating entries in the directory. Root bypasses that check, so the
        // step is skipped for it, and 0700 is restored afterwards.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
        EXPECT_FALSE(store.write("a", StoredValue::data(bytesOf("2"))));
        EXPECT_EQ(store.readData("a"), bytesOf("1"));
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    }
    // A fresh instance reads the file itself, showing that the failures left the disk as well as
    // memory unchanged.
    EXPECT_EQ(FileKeyValueStore(path).readData("a"), bytesOf("1"));
}

TEST(FileKeyValueStore, DamagedFileReadsEmptyAndIsReported) {
    vltest::TempDir dir;
    const std::string path = dir.file("store.json");
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the store loads it.
        std::ofstream(path) << R"({"a":{"data":"not base64!"}})";
    }
    FileKeyValueStore store(path);
    EXPECT_TRUE(store.loadError().has_value());
    EXPECT_FALSE(store.read("a").has_value());
    EXPECT_TRUE(store.write("b", StoredValue::boolean(true)));
    // A successful write clears the load error, and the file it leaves loads again.
    EXPECT_FALSE(store.loadError().has_value());
    EXPECT_EQ(FileKeyValueStore(path).read("b"), StoredValue::boolean(true));
}
