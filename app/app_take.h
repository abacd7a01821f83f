#pragma once
// The app's side of one paired take's directory hand-off: a private mode-0700 take
// directory (fresh, or an existing one for a replacement take), its descriptor with
// device and inode, a listening socket at a short path, a random take id and nonce,
// the takePrepare and takeStop bodies, and the sending of the descriptor once the
// helper connects.
//
//   std::string why;
//   auto take = AppTake::make({}, &why);                       // nullptr and a sentence on failure
//   app->send(HelperOperation::takePrepare, take->prepareBody(2, false), epoch);
//   int sent = take->sendDescriptor(app->pid(), app->identity().helperEpoch);  // kTakeSendOK ...
//   ... "active", "progress" ...
//   app->send(envelope of takeStop with take->stopBody(witness));
//   read take->recordedFile();
//   take->cleanup();                                           // also done by the destructor
//
// A replacement take in the same directory: keep the first directory
// (setKeepDirectory(true)), then AppTake::make({.directory = first->directory()}).
//
// Threads: one AppTake is used from one thread at a time; it keeps no thread of its
// own. sendDescriptor blocks for up to 3 s while it waits for the helper.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "recording/take_messages.h"

namespace vl::helper {

// The name of the take's recorded file inside its directory.
inline constexpr const char* kRecordedTakeFileName = "current-paired-take.caf";
inline constexpr std::size_t kTakeNonceBytes = 32;

struct AppTakeOptions {
    // Empty: a fresh private directory, removed at clean-up unless kept. Otherwise an
    // existing mode-0700 directory of this user, reused and never removed unless
    // setKeepDirectory(false) asks for it.
    std::string directory;
};

class AppTake {
public:
    static std::unique_ptr<AppTake> make(const AppTakeOptions& options = {}, std::string* error = nullptr);
    ~AppTake();
    AppTake(const AppTake&) = delete;
    AppTake& operator=(const AppTake&) = delete;

    const platform::Uuid& takeID() const { return takeID_; }
    const std::vector<std::uint8_t>& nonce() const { return nonce_; }
    const std::string& directory() const { return directory_; }
    const std::string& socketPath() const { return socketPath_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    int directoryFD() const { return directoryFD_; }
    int listenSocket() const { return listener_; }
    // The directory's path joined with "current-paired-take.caf".
    std::string recordedFile() const;

    // The takePrepare facts and their body bytes.
    HelperPairedPrepare prepare(std::uint32_t channels, bool replacementConfirmed) const;
    std::vector<std::uint8_t> prepareBody(std::uint32_t channels, bool replacementConfirmed) const;
    // The takeStop body bytes for a witness request id.
    std::vector<std::uint8_t> stopBody(std::uint64_t witnessRequestID) const;

    // Waits up to 3 s for the helper's connection and sends the directory: the result
    // of vl_take_send (kTakeSendOK, kTakeSendWrongPeer, kTakeSendNotSent, kTakeSendFailed).
    // `helperEpoch` is the session identity's helperEpoch.
    int sendDescriptor(pid_t helperPid, const platform::Uuid& helperEpoch) const;

    // Whether clean-up leaves the directory and its files in place.
    void setKeepDirectory(bool keep) { keepDirectory_ = keep; }
    bool keepsDirectory() const { return keepDirectory_; }
    // Closes the descriptors, removes the socket path (and its private folder) and,
    // unless kept, the directory with its files. Only the first call does anything.
    void cleanup();

private:
    AppTake() = default;

    platform::Uuid takeID_;
    std::vector<std::uint8_t> nonce_;
    std::string directory_;
    std::string socketFolder_;
    std::string socketPath_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    int directoryFD_ = -1;
    int listener_ = -1;
    bool keepDirectory_ = false;
    bool cleaned_ = false;
};

}  // namespace vl::helper
