#pragma once
// The helper executable's start-up: it checks that the app started it (exactly the
// option and the parent's process id, descriptors 197 and 198 open), takes over the
// control socket, creates the session, starts reading and hands the main thread to
// the main loop. It prints nothing and ends only through the exit codes.
//
// Threads: main thread only.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::helper {

inline constexpr std::int32_t kExitBadInvocation = 64;
inline constexpr std::int32_t kExitSocketSetUp = 65;
inline constexpr int kControlSocketFD = 198;
inline constexpr int kInheritedFD = 197;  // must be open; never touched otherwise
inline constexpr std::string_view kHelperOption = "--stenvo-helper";

// A signed 32-bit decimal: one optional "+" or "-", then one or more ASCII digits
// and nothing else; none when the text differs or the value is out of range.
std::optional<std::int32_t> parseSigned32(std::string_view text);

// Runs the helper; returns only if the main loop ever does (then with 0).
int helperMain(int argc, const char* const* argv);

}  // namespace vl::helper
