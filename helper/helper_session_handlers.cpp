// Handlers the gate posts for live control are built in live_control_relay.cpp;
// monitoring visibility is handled in session_telemetry.cpp.
