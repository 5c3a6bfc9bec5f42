#include "jack_wakeup_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bv_gateway_runtime::midi::port_layer::jack_wakeup_files {
namespace {

constexpr std::string_view kDirectory = "/dev/shm/";
constexpr std::string_view kRemoved = " (deleted)";
// libjack builds a file's name in a buffer of 256 bytes.
constexpr std::size_t kLongestName = 255;

// The start of the names of `server`'s files. A server that lets every user
// in (JACK_PROMISCUOUS_SERVER) leaves the user out of them.
std::string name_prefix(std::string_view server) {
    std::string prefix = "jack_sem.";
    if (std::getenv("JACK_PROMISCUOUS_SERVER") == nullptr) prefix += std::to_string(::geteuid()) + "_";
    prefix.append(server).append("_");
    return prefix;
}

// The path a line of a maps file names, if any: it follows the address,
// permissions, offset, device and inode.
std::string_view path_of(std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return {};
        at = line.find(' ', at);
        if (at == std::string_view::npos) return {};
    }
    at = line.find_first_not_of(' ', at);
    return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

// What tells a mapping from every other: its addresses, device and inode,
// the first, fourth and fifth fields of its line.
std::string identity_of(std::string_view line) {
    std::string identity;
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        const auto end = std::min(line.find(' ', at), line.size());
        if (field == 0 || field == 3 || field == 4) identity.append(line.substr(at, end - at)).push_back(' ');
        at = end;
    }
    return identity;
}

}  // namespace

std::string file_of(std::string_view server, std::string_view client) {
    std::string name = name_prefix(server);
    // libjack writes a client's slashes as underscores.
    std::transform(client.begin(), client.end(), std::back_inserter(name),
                   [](char c) { return c == '/' || c == '\\' ? '_' : c; });
    if (name.size() > kLongestName) name.resize(kLongestName);
    return std::string(kDirectory).append(name);
}

std::vector<Mapping> mapped(std::string_view maps, std::string_view server) {
    const std::string prefix = std::string(kDirectory).append(name_prefix(server));
    std::vector<Mapping> found;
    while (!maps.empty()) {
        const auto end = std::min(maps.find('\n'), maps.size());
        const std::string_view line = maps.substr(0, end);
        maps.remove_prefix(std::min(end + 1, maps.size()));
        std::string_view path = path_of(line);
        if (!path.starts_with(prefix)) continue;
        const bool removed = path.ends_with(kRemoved);
        if (removed) path.remove_suffix(kRemoved.size());
        found.push_back(Mapping{std::string(line), std::string(path), removed});
    }
    return found;
}

bool holds(const std::vector<Mapping>& mappings, const Mapping& mapping) {
    const auto identity = identity_of(mapping.line);
    return std::any_of(mappings.begin(), mappings.end(),
                       [&identity](const Mapping& m) { return identity_of(m.line) == identity; });
}

std::vector<Mapping> mapped(std::string_view server) {
    std::ifstream maps("/proc/self/maps");
    const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    return mapped(text, server);
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_wakeup_files
