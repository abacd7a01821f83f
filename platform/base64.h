#pragma once
// Strict base64: the standard alphabet, "=" padding to a multiple of 4, no line
// breaks or whitespace, and zero bits in the unused low bits of the last character.
// Anything else fails to decode.
//
//   std::string text = base64Encode(bytes);
//   std::optional<std::vector<std::uint8_t>> data = base64Decode(text);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace vl::platform
