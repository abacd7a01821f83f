/*
 * Initialises PipeWire once per process, whichever thread calls first, and registers its teardown
 * for process exit.
 */
#include "platform/pipewire/pw_library.h"

#include <pipewire/pipewire.h>

#include <cstdlib>
#include <mutex>

namespace vl::pw {

void ensurePipeWireLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        std::atexit([] { pw_deinit(); });
    });
}

}  // namespace vl::pw
