// The app's side of a take's hand-off: the directory and socket it prepares, the
// bodies it writes, a descriptor that reaches a receiver in another process, and a
// clean-up that leaves nothing behind (or keeps the directory for a replacement).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "app/app_take.h"
#include "platform/json.h"
#include "protocol/strict_decoders.h"
#include "recording/take_handoff.h"

namespace {

using vl::helper::AppTake;
using vl::helper::AppTakeOptions;

// Every take here comes from AppTake::make and is checked from outside: by what lies on disk, by
// the process's descriptor count, by decoding the bodies it writes, and by forked children that
// play the receiver. Facts or paths needed later are copied out before the fork, clean-up or reset
// that would put them out of reach. The keep flag decides whether a take's end removes its
// directory, so the replacement test sets it first and clears it last.
std::size_t openDescriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor is listed too. It is in both counts a test compares, so it
    // cancels out.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// lstat does not follow links, so a symbolic link to a socket would not pass as one. On failure
// the zeroed st gives mode 0, which is no file type.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

template <class T>
T decodeBody(const std::vector<std::uint8_t>& body, const std::vector<std::string_view>& keys) {
    T out;
    decode(vl::StrictBodyDecoder::checkedObject(body, keys, {}), out);
    return out;
}

TEST(SessionAppTake, PreparesAPrivateDirectoryASocketAndBodiesThenCleansUpOnce) {
    // Taken before make: the count must be two higher while the take lives and back to this value
    // after cleanup.
    const std::size_t before = openDescriptors();
    std::string why;
    auto take = AppTake::make({}, &why);
    ASSERT_TRUE(take) << why;
    // The mask keeps the set-id and sticky bits, so 0700 must match exactly, not just in the rwx
    // part.
    EXPECT_EQ(modeOf(take->directory()) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(take->socketPath())));
    EXPECT_LT(take->socketPath().size(), vl::kTakeSocketPathLimit);
    struct stat st {};
    ASSERT_EQ(::stat(take->directory().c_str(), &st), 0);
    EXPECT_EQ(take->device(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(take->inode(), static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(openDescriptors(), before + 2);
    EXPECT_EQ(take->recordedFile(), take->directory() + "/current-paired-take.caf");

    const auto p = decodeBody<vl::HelperPairedPrepare>(take->prepareBody(4, true), vl::HelperPairedPrepare::keys());
    // Equality shows that the body and the struct agree; the single fields below catch a mistake
    // both would share.
    EXPECT_EQ(p, take->prepare(4, true));
    EXPECT_EQ(p.takeID, take->takeID());
    EXPECT_EQ(p.nonce.size(), 32u);
    EXPECT_EQ(p.socketPath, take->socketPath());
    EXPECT_EQ(p.channels, 4u);
    EXPECT_TRUE(p.replacementConfirmed);
    const auto s = decodeBody<vl::HelperPairedStop>(take->stopBody(77), vl::HelperPairedStop::keys());
    EXPECT_EQ(s, (vl::HelperPairedStop{take->takeID(), 77}));

    // Two takes never share an id, a nonce or a path.
    auto other = AppTake::make();
    ASSERT_TRUE(other);
    EXPECT_NE(other->takeID(), take->takeID());
    EXPECT_NE(other->nonce(), take->nonce());
    EXPECT_NE(other->directory(), take->directory());
    EXPECT_NE(other->socketPath(), take->socketPath());
    // Ended here because its open descriptors would otherwise count against the final comparison
    // with before.
    other.reset();

    const std::string dir = take->directory(), sock = take->socketPath();
    take->cleanup();
    // A second call must do nothing harmful: the descriptor count below would drop under before if
    // it closed anything else.
    take->cleanup();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sock).parent_path()));
}

TEST(SessionAppTake, SendsTheDirectoryToTheHelperAndKeepsItForAReplacement) {
    auto take = AppTake::make();
    ASSERT_TRUE(take);
    take->setKeepDirectory(true);
    const auto epoch = vl::platform::Uuid::random();
    // Built before the fork, so the child's copy holds the same id, nonce, path, device and inode
    // as the sender's take.
    const auto facts = take->prepare(2, false);
    // The receiver runs in a child whose parent is this process, as the helper does.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = vl::withTakeWire(facts, epoch, [&](const std::uint8_t* t, const std::uint8_t* e,
                                                          const std::uint8_t* n) {
            return vl::vl_take_receive(facts.socketPath.c_str(), ::getppid(), t, e, n, facts.device, facts.inode);
        });
        // A failed receive leaves no usable descriptor, so fstat fails and the child exits 1.
        // _exit skips destructors, so the child's copy of the take cannot clean up what the parent
        // still uses.
        struct stat st {};
        ::_exit(::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == facts.inode ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(take->sendDescriptor(child, epoch), vl::kTakeSendOK);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A sender that expects another peer refuses, and nothing reaches the peer.
    auto wrong = AppTake::make();
    ASSERT_TRUE(wrong);
    const auto wrongFacts = wrong->prepare(2, false);
    const pid_t receiver = ::fork();
    if (receiver == 0) {
        vl::withTakeWire(wrongFacts, epoch, [&](const std::uint8_t* t, const std::uint8_t* e, const std::uint8_t* n) {
            return vl::vl_take_receive(wrongFacts.socketPath.c_str(), ::getppid(), t, e, n, wrongFacts.device,
                                       wrongFacts.inode);
        });
        ::_exit(0);
    }
    ASSERT_GT(receiver, 0);
    // The expected peer is this process, but the one that connects is the child. The child's
    // status below is not the 0 after its receive call, so the receive itself ends the process
    // when no descriptor arrives.
    EXPECT_EQ(wrong->sendDescriptor(::getpid(), epoch), vl::kTakeSendWrongPeer);
    ASSERT_EQ(::waitpid(receiver, &status, 0), receiver);
    EXPECT_EQ(WEXITSTATUS(status), vl::kTakeHandoffExitCode);

    // Kept: the directory outlives its take and a replacement take reuses it.
    const std::string dir = take->directory();
    const std::uint64_t inode = take->inode();
    take.reset();
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    std::string why;
    auto replacement = AppTake::make(AppTakeOptions{dir}, &why);
    ASSERT_TRUE(replacement) << why;
    // The same inode shows that the directory was reused, not removed and made again under the
    // same name.
    EXPECT_EQ(replacement->inode(), inode);
    EXPECT_TRUE(replacement->keepsDirectory());
    // A take made on an existing directory starts out keeping it, so the flag must be cleared for
    // this last one to remove it.
    replacement->setKeepDirectory(false);
    replacement.reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SessionAppTake, RefusesADirectoryThatIsNotPrivate) {
    auto take = AppTake::make();
    ASSERT_TRUE(take);
    ASSERT_EQ(::chmod(take->directory().c_str(), 0755), 0);
    std::string why;
    EXPECT_FALSE(AppTake::make(AppTakeOptions{take->directory()}, &why));
    EXPECT_NE(why.find("private"), std::string::npos) << why;
    EXPECT_FALSE(AppTake::make(AppTakeOptions{take->directory() + "/missing"}, &why));
    // A refused make must leave the directory alone, since it still belongs to the first take.
    EXPECT_TRUE(std::filesystem::is_directory(take->directory()));
}

}  // namespace
