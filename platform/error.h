#pragma once
// The platform's error object: a domain, a signed code and a complete sentence as
// its localized description. The engine's own failures use the domain "Velmora".
//
//   throw vl::platform::Error::velmora(-70101, "The selected source local binding is unavailable.");
//   catch (const vl::platform::Error& e) { e.domain(); e.code(); e.localizedDescription(); }
//
// Plain value; any thread.
#include <cstdint>
#include <exception>
#include <string>

namespace vl::platform {

inline constexpr const char* kVelmoraErrorDomain = "Velmora";

class Error : public std::exception {
public:
    Error(std::string domain, std::int64_t code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    static Error velmora(std::int64_t code, std::string description) {
        return Error(kVelmoraErrorDomain, code, std::move(description));
    }

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
    }

private:
    std::string domain_;
    std::int64_t code_ = 0;
    std::string description_;
};

}  // namespace vl::platform
