#pragma once
// Thread note: ensurePipeWireLibrary() may be called from any thread; the first call
// initialises libpipewire for the whole process and arranges pw_deinit at exit.
namespace vl::pw {

// Initialises libpipewire once per process (later calls do nothing) and registers its
// deinitialisation at process exit, so every user of the library in the process shares
// one initialisation and one teardown.
void ensurePipeWireLibrary();

}  // namespace vl::pw
