#pragma once
// Thread-role checks of the capture engine and the device catalog (main thread
// only). Internal header.
#include "platform/dispatch.h"

namespace vl::capture {

// Checked in builds with assertions; the entries the process depends on call
// platform::requireMainThread() unconditionally instead.
inline void debugRequireMainThread() noexcept {
#ifndef NDEBUG
    platform::requireMainThread();
#endif
}

}  // namespace vl::capture
