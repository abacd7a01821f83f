#pragma once
// The engine side of the native control mailbox: a recording attach or detach goes to
// the engine's ticketed recording control, an observation to its control poll.
//
//   auto port = std::make_shared<CaptureEngineMailboxPort>(engine);   // engine: shared_ptr
//   HelperNativeMailbox mailbox(port);
//
// Threads: main thread only, as the engine's ticketed control (which stops the
// process elsewhere). The port keeps its engine alive.
#include <memory>

#include "capture/capture_engine.h"
#include "capture/native_mailbox.h"

namespace vl::capture {

class CaptureEngineMailboxPort final : public HelperNativeMailboxPort {
public:
    explicit CaptureEngineMailboxPort(std::shared_ptr<CaptureEngine> engine);

    HelperControlResult submitRecording(std::uint64_t request, VLPairWriter* transport) override;
    std::optional<HelperControlResult> observe() override;

    const std::shared_ptr<CaptureEngine>& engine() const { return engine_; }

private:
    const std::shared_ptr<CaptureEngine> engine_;
};

}  // namespace vl::capture
