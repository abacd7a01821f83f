#pragma once
// Real-time priority for the simulated audio system's own timing threads (a simulated
// device's I/O thread, the simulated driver's reader), as the audio system gives its
// device threads: SCHED_FIFO at a modest fixed priority, one step above the lowest
// real-time priority the helper's worker falls back to when its deadline policy is
// refused (the device feeds that worker and runs only briefly per cycle). The
// helper's worker itself takes its policy through platform/thread_policy.h; these
// threads do not, so a test that replaces that engine sees only the worker's requests.
//
// Where the process may not raise priority (no CAP_SYS_NICE and no real-time priority
// limit) the thread stays on the ordinary scheduler, silently, as before.
//
// Threads: the thread to raise calls it on itself; it must block between cycles and
// never spin, since a real-time thread that spins starves its core.
namespace vl::platform {

// Moves the calling thread to SCHED_FIFO; false (and unchanged) when refused.
bool raiseSimThreadToRealtime() noexcept;

}  // namespace vl::platform
