#pragma once
// The error of the control client and of the telemetry records: one of five
// kinds, no message. The telemetry codec and records throw only `invalid`. Errors
// are values: equal and hashed by kind.
#include <cstddef>
#include <exception>
#include <functional>

namespace vl {

class ControlError : public std::exception {
public:
    enum class Kind { invalid, busy, unknownPriorOutcome, retired, exhausted };

    explicit ControlError(Kind kind) noexcept : kind_(kind) {}
    static ControlError invalid() noexcept { return ControlError(Kind::invalid); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const ControlError& a, const ControlError& b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

inline const char* ControlError::what() const noexcept {
    switch (kind_) {
    case Kind::invalid: return "invalid";
    case Kind::busy: return "busy";
    case Kind::unknownPriorOutcome: return "unknownPriorOutcome";
    case Kind::retired: return "retired";
    case Kind::exhausted: return "exhausted";
    }
    return "invalid";
}

}  // namespace vl

template <>
struct std::hash<vl::ControlError> {
    std::size_t operator()(const vl::ControlError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.kind()));
    }
};
