#pragma once
// Where the PipeWire driver program is: the audio system's driver lookup launches it
// (SimDriver::launch with this executable) once per helper process.
//
// Threads: any.
#include <string>

namespace vl::platform {

// VL_PW_DRIVER if set, else the path the build recorded.
std::string pwDriverExecutablePath();

}  // namespace vl::platform
