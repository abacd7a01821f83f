// Handlers the gate posts for start and live control (monitoring is in
// session_telemetry.cpp). They belong to the
// session's start, live-control and telemetry components; until those are built here
// an admitted envelope reaches its handler and changes nothing.
#include "helper/helper_engine_process.h"

namespace vl::helper {

void HelperEngineProcess::begin(const HelperEnvelope&) { platform::requireMainThread(); }

void HelperEngineProcess::submitSharedControl(const HelperEnvelope&) { platform::requireMainThread(); }

void HelperEngineProcess::submitSnapshotControl(const HelperEnvelope&) { platform::requireMainThread(); }

void HelperEngineProcess::continueSharedSelection(const HelperEnvelope&) { platform::requireMainThread(); }

}  // namespace vl::helper
