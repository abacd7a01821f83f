#pragma once
// The main-thread checks the system itself requires: a call that must run on the
// main thread stops the process when made elsewhere. Unlike the debug checks of
// thread roles, these are part of the behaviour: always compiled (NDEBUG or not),
// and they stop the process with abort() without printing anything (the helper
// writes nothing to standard error).
//
//   std::uint64_t HelperRequestSequence::next() {
//       platform::requireMainThread();
//       ...
//
// Threads: any thread; no lock, no allocation; each thread makes two system calls once.
namespace vl::platform {

// Ends the process at once through abort(), printing nothing.
[[noreturn]] void stopProcess() noexcept;

// True on the process's main thread (the thread whose id is the process id).
bool isMainThread() noexcept;

// Stops the process, silently, unless called on the main thread.
void requireMainThread() noexcept;

}  // namespace vl::platform
