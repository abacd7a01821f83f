#pragma once
// SHA-256 on libcrypto (EVP), one-shot or incremental, and lower-case hex.
//
//   Sha256Digest d = sha256(bytes);
//   std::string hex = sha256Hex(bytes);     // 64 lower-case hex digits
//   Sha256 h; h.update(a); h.update(b); Sha256Digest d2 = h.finish();
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
std::string sha256Hex(std::span<const std::uint8_t> data);
std::string sha256Hex(std::string_view data);
// Two lower-case hex digits per byte.
std::string hexLower(std::span<const std::uint8_t> data);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // The digest of everything fed so far; the object then starts over.
    Sha256Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

}  // namespace vl::platform
