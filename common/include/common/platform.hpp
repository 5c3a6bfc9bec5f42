#pragma once

#include <string_view>

namespace common {

// The operating system's short name as the program reports it (pairing device
// label, state document).
constexpr std::string_view platform_name() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

}  // namespace common
