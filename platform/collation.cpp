/*
 * Orders names with one ICU collator that is built on first use and shared by every later
 * comparison. If the locale's collator cannot be made, the root locale's is tried, and failing
 * that the comparison falls back to plain byte order.
 */
#include "platform/collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/uloc.h>

#include <cstring>
#include <memory>

namespace vl::platform {
namespace {

// ICU names the locale of a process without one "en_US_POSIX", whose collation
// orders by code point; such a process collates with the root locale instead.
icu::Locale processCollationLocale() {
    const char* name = uloc_getDefault();
    if (name == nullptr || *name == 0 || std::strncmp(name, "en_US_POSIX", 11) == 0 ||
        std::strcmp(name, "c") == 0 || std::strcmp(name, "C") == 0) {
        return icu::Locale::getRoot();
    }
    return icu::Locale(name);
}

const icu::Collator* nameCollator() {
    // The locale is read once here, so later changes to the default locale have no effect.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(processCollationLocale(), status));
        if (U_FAILURE(status) || !c) {
            // ICU calls return at once when handed a failed status, so it must be cleared before
            // the second attempt.
            status = U_ZERO_ERROR;
            c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (c) c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return collator.get();
}

}  // namespace

bool localizedCaseInsensitiveLess(std::string_view a, std::string_view b) {
    const icu::Collator* c = nameCollator();
    if (c == nullptr) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                              icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    // A failed comparison returns false in both directions, so the two names count as equivalent.
    return U_SUCCESS(status) && r == UCOL_LESS;
}

}  // namespace vl::platform
