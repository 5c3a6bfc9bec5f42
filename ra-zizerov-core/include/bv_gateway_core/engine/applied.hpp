#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bv_gateway_core {

// Outcome of a start or stop command applied to the output engine.
// Only a start is ever refused; the reason is a static reason code.
class Applied {
public:
    enum class Kind : std::uint8_t { Accepted, IgnoredStale, Refused };

    static const Applied Accepted;
    static const Applied IgnoredStale;
    static constexpr Applied Refused(std::string_view reason) { return Applied(Kind::Refused, reason); }

    constexpr Kind kind() const { return kind_; }
    // The reason code of a refusal; empty otherwise.
    constexpr std::string_view reason() const { return reason_; }

    // "Accepted", "IgnoredStale" or Refused("<reason>").
    std::string to_string() const;

    friend constexpr bool operator==(const Applied&, const Applied&) = default;

private:
    constexpr Applied(Kind kind, std::string_view reason) : kind_(kind), reason_(reason) {}

    Kind kind_;
    std::string_view reason_;
};

inline constexpr Applied Applied::Accepted{Applied::Kind::Accepted, {}};
inline constexpr Applied Applied::IgnoredStale{Applied::Kind::IgnoredStale, {}};

std::ostream& operator<<(std::ostream& os, const Applied& applied);

}  // namespace bv_gateway_core

template <>
struct fmt::formatter<bv_gateway_core::Applied> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const bv_gateway_core::Applied& applied, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(applied.to_string(), ctx);
    }
};
