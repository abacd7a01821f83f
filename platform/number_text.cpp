#include "platform/number_text.h"

#include <cmath>

#include "platform/json.h"

namespace vl::platform {

namespace {
constexpr double kScientificAbove = 9007199254740992.0;  // 2^53
}

std::string decimalDescription(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // The JSON form has the same digits and exponent rule; it writes whole values
    // without a fraction and switches to scientific form at 2^53 itself.
    std::string text = formatJsonDouble(value).value_or(std::string());
    if (std::fabs(value) == kScientificAbove) text = "9007199254740992";
    if (std::fabs(value) == kScientificAbove && value < 0) text = "-9007199254740992";
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace vl::platform
