// Handlers the gate posts for live control. They belong to the session's live-control
// component; until it is built here an admitted envelope reaches its handler and
// changes nothing. (Monitoring visibility is handled in session_telemetry.cpp.)
#include "helper/helper_engine_process.h"

namespace vl::helper {

void HelperEngineProcess::submitSharedControl(const HelperEnvelope&) { platform::requireMainThread(); }

void HelperEngineProcess::submitSnapshotControl(const HelperEnvelope&) { platform::requireMainThread(); }

void HelperEngineProcess::continueSharedSelection(const HelperEnvelope&) { platform::requireMainThread(); }

}  // namespace vl::helper
