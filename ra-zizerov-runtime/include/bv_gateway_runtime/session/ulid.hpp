#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace bv_gateway_runtime::session {

// A ULID in its canonical 26-character Crockford base-32 text: 48 bits of
// Unix time in ms, then 80 random bits from the system's entropy.
[[nodiscard]] std::string new_ulid();

// The text of the ULID made of a time in ms (only its low 48 bits count) and
// 10 random bytes.
[[nodiscard]] std::string ulid_text(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

}  // namespace bv_gateway_runtime::session
