// A stand-in for the helper in the PipeWire driver's tests: it launches the driver,
// configures one output through the audio system's properties, prints
// "ready <driver pid> <output UID>" and holds the output until its standard input
// closes, so a test can kill it as a helper dies.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native/driver_bridge.h"
#include "platform/pipewire/pw_driver_path.h"
#include "platform/sim/sim_driver.h"

int main() {
    vl::platform::SimDriverOptions options;
    options.executable = vl::platform::pwDriverExecutablePath();
    std::string error;
    auto driver = vl::platform::SimDriver::launch(options, &error);
    if (!driver) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    const char* uuid = "0b7e3c1a-5d2f-4e6a-9c8b-7a6f5e4d3c2b";
    std::int32_t status = 1;
    VLOutputContext* ctx = vl_output_create(vl_driver_find(), uuid, &status);
    if (ctx == nullptr || status != 0) {
        std::printf("error create %d\n", status);
        return 1;
    }
    status = vl_output_configure(ctx, "Holder Mic", 1, 0, 1, 1280, 1.0, 2, 0);
    char uid[128] = {};
    vl_output_copy_uid(uuid, uid, sizeof uid);
    if (status != 0) {
        std::printf("error configure %d\n", status);
        return 1;
    }
    std::printf("ready %d %s\n", static_cast<int>(driver->pid()), uid);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    vl_output_destroy(ctx);
    return 0;
}
