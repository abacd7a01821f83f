/*
 * Hashes bytes with SHA-256 through libcrypto's EVP calls, in one go or piece by piece, and writes
 * bytes as lower-case hex. The incremental object keeps one context, ready for input after
 * construction and again after each finish. A failed digest call aborts the process, while a
 * failed context allocation throws.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

namespace vl::platform {
namespace {
EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }
void mustSucceed(int rc) {
    if (rc != 1) std::abort();  // only fails on allocation failure inside libcrypto
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    mustSucceed(EVP_DigestInit_ex(ctxOf(ctx_), EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) mustSucceed(EVP_DigestUpdate(ctxOf(ctx_), data.data(), data.size()));
}

void Sha256::update(std::string_view data) {
    if (!data.empty()) mustSucceed(EVP_DigestUpdate(ctxOf(ctx_), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    unsigned int len = 0;
    mustSucceed(EVP_DigestFinal_ex(ctxOf(ctx_), d.data(), &len));
    // Starts the next message on the same context, since a finalised EVP context takes no more
    // data until it is initialised again.
    mustSucceed(EVP_DigestInit_ex(ctxOf(ctx_), EVP_sha256(), nullptr));
    return d;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest d{};
    unsigned int len = 0;
    mustSucceed(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr));
    return d;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hexLower(std::span<const std::uint8_t> data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (auto b : data) {
        // High nibble first: the byte 0x3A gives '3' and then 'a'.
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::string sha256Hex(std::span<const std::uint8_t> data) { return hexLower(sha256(data)); }
std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace vl::platform
