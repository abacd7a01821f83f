#pragma once
// UUIDs: random (version 4) from getrandom, parsed from the 36-character text in
// either case, written in upper case (lowerString() for the few lower-case uses).
//
//   Uuid id = Uuid::random();
//   std::optional<Uuid> p = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
//   std::string text = id.string();   // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform {

// Fills `out` with random bytes from getrandom; false only if the kernel refuses.
bool randomBytes(void* out, std::size_t size) noexcept;
// A random 64-bit value (aborts if the kernel cannot supply random bytes).
std::uint64_t randomU64();

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static constexpr Uuid nil() { return Uuid{}; }
    // Five groups of 8-4-4-4-12 hex digits joined by hyphens, either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    bool isNil() const;
    std::string string() const;       // upper case
    std::string lowerString() const;  // lower case

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace vl::platform
