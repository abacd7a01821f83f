#pragma once
// Localized, case-insensitive ordering of names: an ICU collator of the process
// locale (the root locale when the process has none, or only the POSIX one) at
// secondary strength, so that letter case never orders two names while accents do.
//
//   if (vl::platform::localizedCaseInsensitiveLess(a.name, b.name)) ...
//
// Any thread: the collator is made once and only compared with afterwards.
#include <string_view>

namespace vl::platform {

// True when `a` orders strictly before `b`. Invalid UTF-8 compares as the
// replacement character.
bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b);

}  // namespace vl::platform
