/*
 * Forwards both mailbox calls straight to the engine, which does the work and supplies the result;
 * the constructor refuses a null engine, so the calls can dereference it without a check.
 */
#include "capture/capture_engine_mailbox_port.h"

#include <stdexcept>
#include <utility>

namespace vl::capture {

CaptureEngineMailboxPort::CaptureEngineMailboxPort(std::shared_ptr<CaptureEngine> engine)
    : engine_(std::move(engine)) {
    if (!engine_) throw std::invalid_argument("CaptureEngineMailboxPort needs an engine");
}

HelperControlResult CaptureEngineMailboxPort::submitRecording(std::uint64_t request, VLPairWriter* transport) {
    return engine_->helperSubmitRecording(request, transport);
}

std::optional<HelperControlResult> CaptureEngineMailboxPort::observe() { return engine_->helperPollControl(); }

}  // namespace vl::capture
