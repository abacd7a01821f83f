/*
 * Builds what one take's directory hand-off needs, describes it to the helper and takes it down
 * again. make goes in order through the id and nonce, the directory with its device and inode, and
 * a listening socket in a second private folder; a failure at any step cleans up what exists so
 * far. The request bodies and sendDescriptor draw on the same stored facts, so the helper can be
 * told and sent matching values. After cleanup the descriptors are gone and nothing more can be
 * sent.
 */
#include "app/app_take.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/json.h"
#include "recording/take_handoff.h"

namespace vl::helper {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
// Covers the set-id and sticky bits too, so a directory of mode 01700 does not pass for 0700.
constexpr mode_t kPermissionBits = 07777;
// A temporary folder path longer than this is passed over for "/tmp", so the
// socket path stays far below the hand-off's limit.
constexpr std::size_t kLongestTemporaryBase = 48;
constexpr const char* kFallbackTemporaryBase = "/tmp";
constexpr const char* kDirectoryTemplate = "/vlt-XXXXXX";
// With the longest base allowed, the socket path has 48 + 11 + 2 = 61 characters, counting this
// folder name and "/s".
constexpr const char* kSocketFolderTemplate = "/vls-XXXXXX";
constexpr const char* kSocketName = "/s";

// Only an absolute TMPDIR is used. Trailing slashes go before the length is measured, so
// "/var/tmp/" becomes "/var/tmp".
std::string temporaryBase() {
    const char* env = std::getenv("TMPDIR");
    if (env == nullptr || *env != '/') return kFallbackTemporaryBase;
    std::string base = env;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base.size() <= kLongestTemporaryBase ? base : std::string(kFallbackTemporaryBase);
}

// A fresh private folder (mkdtemp makes it 0700); empty on failure.
std::string makePrivateFolder(const char* pattern) {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string of its
    // own.
    std::string path = temporaryBase() + pattern;
    if (::mkdtemp(path.data()) == nullptr) return {};
    return path;
}

// A writer that yields no text gives an empty body.
std::vector<std::uint8_t> textBytes(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace

std::unique_ptr<AppTake> AppTake::make(const AppTakeOptions& options, std::string* error) {
    std::unique_ptr<AppTake> take(new AppTake);
    auto fail = [&](const std::string& why) -> std::unique_ptr<AppTake> {
        if (error != nullptr) *error = why;
        take->cleanup();
        return nullptr;
    };

    take->takeID_ = platform::Uuid::random();
    take->nonce_.assign(kTakeNonceBytes, 0);
    if (!platform::randomBytes(take->nonce_.data(), take->nonce_.size()))
        return fail("No random bytes for the take's nonce.");

    if (options.directory.empty()) {
        take->directory_ = makePrivateFolder(kDirectoryTemplate);
        if (take->directory_.empty()) return fail("The take directory could not be made.");
        take->keepDirectory_ = false;
    } else {
        take->directory_ = options.directory;
        // Set before the checks that can fail, so that cleaning up after a failure leaves the
        // caller's directory in place.
        take->keepDirectory_ = true;
    }
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. The checks below use this
    // descriptor and not the path, so they describe the very directory that will be sent, even if
    // the path is renamed meanwhile.
    take->directoryFD_ = ::open(take->directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (take->directoryFD_ < 0) return fail("The take directory " + take->directory_ + " could not be opened.");
    struct stat st {};
    if (::fstat(take->directoryFD_, &st) != 0) return fail("The take directory could not be examined.");
    // The mode must be exactly 0700: a wider one such as 0750 is refused, and so is a narrower one
    // such as 0500.
    if ((st.st_mode & kPermissionBits) != kPrivateDirectoryMode || st.st_uid != ::getuid())
        return fail("The take directory " + take->directory_ + " is not this user's private directory.");
    take->device_ = static_cast<std::uint64_t>(st.st_dev);
    take->inode_ = static_cast<std::uint64_t>(st.st_ino);

    take->socketFolder_ = makePrivateFolder(kSocketFolderTemplate);
    if (take->socketFolder_.empty()) return fail("The hand-off socket's folder could not be made.");
    take->socketPath_ = take->socketFolder_ + kSocketName;
    if (take->socketPath_.size() >= kTakeSocketPathLimit) return fail("The hand-off socket's path is too long.");
    take->listener_ = vl_take_listen(take->socketPath_.c_str());
    if (take->listener_ < 0) return fail("The hand-off socket could not listen at " + take->socketPath_ + ".");
    return take;
}

AppTake::~AppTake() { cleanup(); }

std::string AppTake::recordedFile() const { return directory_ + "/" + kRecordedTakeFileName; }

HelperPairedPrepare AppTake::prepare(std::uint32_t channels, bool replacementConfirmed) const {
    HelperPairedPrepare p;
    p.takeID = takeID_;
    p.nonce = nonce_;
    p.socketPath = socketPath_;
    p.device = device_;
    p.inode = inode_;
    p.channels = channels;
    p.replacementConfirmed = replacementConfirmed;
    return p;
}

std::vector<std::uint8_t> AppTake::prepareBody(std::uint32_t channels, bool replacementConfirmed) const {
    platform::JsonWriter w;
    encode(w, prepare(channels, replacementConfirmed));
    return textBytes(w.finish());
}

std::vector<std::uint8_t> AppTake::stopBody(std::uint64_t witnessRequestID) const {
    platform::JsonWriter w;
    encode(w, HelperPairedStop{takeID_, witnessRequestID});
    return textBytes(w.finish());
}

// Without a listener or a directory, as after cleanup, this reports "not sent" and does not wait.
int AppTake::sendDescriptor(pid_t helperPid, const platform::Uuid& helperEpoch) const {
    if (listener_ < 0 || directoryFD_ < 0) return kTakeSendNotSent;
    // The channel count and the confirmation are arbitrary here, since the call below passes
    // neither to vl_take_send.
    const HelperPairedPrepare facts = prepare(0, false);
    return withTakeWire(facts, helperEpoch, [&](const std::uint8_t* take, const std::uint8_t* epoch,
                                                const std::uint8_t* nonce) {
        return vl_take_send(listener_, helperPid, directoryFD_, take, epoch, nonce, device_, inode_);
    });
}

// Also runs on a half-built take, so each step first checks that its resource exists.
void AppTake::cleanup() {
    if (cleaned_) return;
    cleaned_ = true;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (directoryFD_ >= 0) ::close(directoryFD_);
    directoryFD_ = -1;
    // The socket goes first, because rmdir removes only an empty folder.
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    if (!socketFolder_.empty()) ::rmdir(socketFolder_.c_str());
    if (!keepDirectory_ && !directory_.empty()) {
        // The overload with an error code reports failure without throwing a filesystem error,
        // which matters because the destructor comes through here.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

}  // namespace vl::helper
