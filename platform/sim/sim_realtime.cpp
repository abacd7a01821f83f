/*
 * Puts the calling thread on SCHED_FIFO two priorities above the minimum, 3 on Linux.
 */
#include "platform/sim/sim_realtime.h"

#include <sched.h>

namespace vl::platform {

bool raiseSimThreadToRealtime() noexcept {
    sched_param p{};
    p.sched_priority = ::sched_get_priority_min(SCHED_FIFO) + 2;
    return ::sched_setscheduler(0, SCHED_FIFO, &p) == 0;
}

}  // namespace vl::platform
