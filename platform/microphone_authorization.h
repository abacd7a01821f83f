#pragma once
// The platform's audio-capture (microphone) permission, as the session reads it before
// it binds a present source. The engine only asks; it never prompts the user.
//
//   if (microphoneAuthorizationStatus() != MicrophoneAuthorizationStatus::authorized) ...
//
// On this build the simulated audio system answers (authorized unless its scenario
// says otherwise: platform/sim/sim_scenario.h).
//
// Threads: any thread but the real-time ones.

namespace vl::platform {

// The raw values the platform reports.
enum class MicrophoneAuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

MicrophoneAuthorizationStatus microphoneAuthorizationStatus();

}  // namespace vl::platform
