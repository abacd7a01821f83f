/*
 * Returns the first non-empty choice among an environment override, the compiled-in path, a path
 * under VL_BINARY_DIR and a bare program name, without checking that the file exists.
 */
#include "platform/pipewire/pw_driver_path.h"

#include <cstdlib>

#ifndef VL_PW_DRIVER_PATH
#define VL_PW_DRIVER_PATH ""
#endif

namespace vl::platform {

std::string pwDriverExecutablePath() {
    if (const char* env = std::getenv("VL_PW_DRIVER"); env != nullptr && *env != 0) return env;
    if (VL_PW_DRIVER_PATH[0] != 0) return VL_PW_DRIVER_PATH;
    if (const char* bin = std::getenv("VL_BINARY_DIR"); bin != nullptr && *bin != 0)
        return std::string(bin) + "/platform/vl_pw_driver";
    return "vl_pw_driver";
}

}  // namespace vl::platform
