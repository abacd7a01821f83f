// Interim: the bound device as the start recorded it, until the start's catalog reads
// are merged in (they replace this file).
#include "helper/helper_engine_process.h"

namespace vl::helper {

std::optional<capture::InputDevice> HelperEngineProcess::currentDevice(const HelperIdentity& sourceIdentity) {
    if (sourceIdentity.isAbsentOutput() || !localSourceBinding || !(localSourceBinding->identity == sourceIdentity) ||
        localSourceBindingConflict)
        return std::nullopt;
    return localSourceBinding->device;
}

}  // namespace vl::helper
