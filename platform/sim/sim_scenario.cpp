// Interim: the simulated permission store authorizes capture. The scenario-driven
// simulation replaces this file.
#include "platform/microphone_authorization.h"

namespace vl::platform {

MicrophoneAuthorizationStatus microphoneAuthorizationStatus() { return MicrophoneAuthorizationStatus::authorized; }

}  // namespace vl::platform
