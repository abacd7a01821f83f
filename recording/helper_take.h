#pragma once
// A synchronous controller of one paired take around the native pair writer:
// creates the writer in a given take directory, hands it to an attach callback,
// then commits, activates, drains, stops and finalizes it on the caller's thread.
// Failures are thrown as HelperTake::Failure.
//
//   HelperTake take(takeID, dirFD, 2, false, [&](VLPairWriter* w) { worker.attach(w); });
//   take.commit(); take.activate();
//   while (recording) take.drain();
//   take.stop();                                   // detach (attach(nullptr)), stop
//   while (!(final = take.finalize())) { ... }     // none while a push is inside
//
// Threads: no lock and no queue. Every call runs on the caller's thread and must
// not overlap another call on the same take. The writer's own operations are safe
// against the worker's pushes.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/uuid.h"

struct VLPairWriter;

namespace vl {

class HelperTake {
public:
    enum class State : std::uint8_t { prepared, committed, active, stopping, finished, faulted };

    class Failure : public std::runtime_error {
    public:
        enum class Kind : std::uint8_t { unsafeDirectory, native, invalidRequest, attachUncertain };
        Failure(Kind kind, std::int32_t code, const char* what) : std::runtime_error(what), kind(kind), code(code) {}
        static Failure unsafeDirectory(std::int32_t code);
        static Failure native(std::int32_t code);
        static Failure invalidRequest();
        static Failure attachUncertain();
        const Kind kind;
        const std::int32_t code;  // errno or native code; 0 for the kinds without one
    };

    struct Final {
        Final(bool detachSucceeded, std::int32_t finalizeCode, std::uint64_t frames)
            : detachSucceeded(detachSucceeded), finalizeCode(finalizeCode), frames(frames) {}
        bool detachSucceeded = false;
        std::int32_t finalizeCode = 0;
        std::uint64_t frames = 0;
        // Stays false: the worker may still hold a reference to the writer.
        bool allReferencesReleased = false;
    };

    // Called with the writer after creation (attach) and with null by stop() (detach).
    using Attach = std::function<void(VLPairWriter*)>;

    HelperTake(platform::Uuid takeID, int directoryFD, std::uint32_t channels, bool replacementConfirmed,
               Attach attach);
    // Stops the writer, drops the take's reference and closes its directory duplicate.
    ~HelperTake();
    HelperTake(const HelperTake&) = delete;
    HelperTake& operator=(const HelperTake&) = delete;

    void commit();
    void activate();
    std::int32_t drain();
    std::uint32_t nativeState() const;
    void stop() noexcept;
    std::optional<Final> finalize();

    State state() const { return state_; }
    const platform::Uuid& takeID() const { return takeID_; }
    bool detachSucceeded() const { return detachSucceeded_; }

private:
    void release() noexcept;

    platform::Uuid takeID_;
    State state_ = State::prepared;
    int directoryFD_ = -1;
    VLPairWriter* take_ = nullptr;
    Attach attach_;
    bool replacementConfirmed_ = false;
    bool detachSucceeded_ = false;
};

}  // namespace vl
