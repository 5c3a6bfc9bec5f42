#pragma once

#include <string_view>

namespace common {

// The program's version, as it announces itself to the services (the pairing
// start's "app_version", the HTTP User-Agent).
inline constexpr std::string_view kProgramVersion = "0.1.4";

}  // namespace common
