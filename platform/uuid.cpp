/*
 * Fills buffers from the kernel's random source and builds, reads and prints 16-byte identifiers.
 * When that source fails, randomBytes reports it, while the functions returning a finished value
 * abort. Parsing and printing share one byte order and the same hyphen places, so either printed
 * form parses back to the same bytes.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace vl::platform {

bool randomBytes(void* out, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop advances by what came.
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t randomU64() {
    std::uint64_t v;
    if (!randomBytes(&v, sizeof v)) std::abort();
    return v;
}

Uuid Uuid::random() {
    Uuid u;
    if (!randomBytes(u.bytes.data(), u.bytes.size())) std::abort();
    // Only the top bits are forced: a random 0xAB becomes 0x4B. 122 random bits remain in all.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        // The other 32 positions form 16 pairs that never straddle a hyphen, so the second digit
        // and b stay in range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = -1, lo = -1;
        for (int k = 0; k < 2; ++k) {
            char c = text[i + static_cast<std::size_t>(k)];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return std::nullopt;
            (k == 0 ? hi : lo) = d;
        }
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

bool Uuid::isNil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

namespace {
std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // These are byte indexes; they put the hyphens at character offsets 8, 13, 18 and 23,
        // where parse expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}
}  // namespace

std::string Uuid::string() const { return format(bytes, "0123456789ABCDEF"); }
std::string Uuid::lowerString() const { return format(bytes, "0123456789abcdef"); }

}  // namespace vl::platform
