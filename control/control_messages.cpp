/*
 * Checks an operation's content before it is sent, and supplies the comparisons that the defaulted
 * ones cannot: keys match as text, so an accented letter stored as one code point equals the same
 * letter stored as base plus combining mark.
 */
#include "control/control_messages.h"

#include <cmath>

#include "platform/unicode.h"

namespace vl {

namespace control_operation {

bool operator==(const Parameter& a, const Parameter& b) {
    return a.node == b.node && a.value == b.value && platform::canonicallyEqual(a.key, b.key);
}

}  // namespace control_operation

bool operator==(const ControlReplyValue::ParameterQueued& a, const ControlReplyValue::ParameterQueued& b) {
    return a.node == b.node && a.value == b.value && platform::canonicallyEqual(a.key, b.key);
}

bool ControlOperation::valid() const {
    if (const Parameter* p = asParameter()) {
        if (p->key.empty() || p->key.size() > kMaximumKeyBytes) return false;
        // Invalid UTF-8 gives no answer and is refused too.
        const auto hasControl = platform::containsControlOrFormat(p->key);
        if (!hasControl || *hasControl) return false;
        return std::isfinite(p->value);
    }
    // The variant has two kinds, so what is not a parameter is a volume and the pointer is not
    // null.
    const Volume& v = *asVolume();
    return OutputVolumeState::normalized(v.value).has_value() && v.expected.isValid();
}

const ControlOperation& ControlOutcome::operation() const {
    // The explicit return type matters: without it the lambda would return a copy, and the
    // reference would dangle.
    return std::visit([](const auto& c) -> const ControlOperation& { return c.operation; }, payload_);
}

}  // namespace vl
