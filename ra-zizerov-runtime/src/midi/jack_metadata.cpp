#include "jack_metadata.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace bv_gateway_runtime::midi::port_layer::jack_metadata {

std::filesystem::path folder() {
    // libjack names it after the effective user.
    return std::filesystem::path("/dev/shm") / ("jack_db-" + std::to_string(::geteuid()));
}

bool in_use(const std::filesystem::path& folder, const std::filesystem::path& proc) {
    constexpr std::string_view kRemoved = " (deleted)";
    const std::string inside = folder.string() + "/";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
        const auto pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Another user's process cannot be read, and has a folder of its own.
        std::ifstream maps(entry.path() / "maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find(inside) != std::string::npos && !line.ends_with(kRemoved)) return true;
    }
    return false;
}

bool clear_unused() {
    const auto database = folder();
    std::error_code error;
    if (!std::filesystem::exists(database, error) || in_use(database)) return false;
    return std::filesystem::remove_all(database, error) > 0;
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_metadata
