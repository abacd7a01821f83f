#pragma once
// Numbers as the platform prints them inside sentences: the shortest decimal digits
// that read back to the same double, a whole value with ".0" ("32.0", "0.0",
// "-0.0"), magnitudes below 0.0001 or above 2^53 in scientific form with a signed
// two-digit exponent ("1e-05", "1e+16"), and "nan", "inf", "-inf".
// Any thread.
#include <string>

namespace vl::platform {

std::string decimalDescription(double value);

}  // namespace vl::platform
