/*
 * Decides where the configuration file lies and derives the paths of its companion files from it.
 * The companions follow the configuration path, so choosing another configuration also gives it
 * its own set of them.
 */
#include "bv_gateway_runtime/config/paths.hpp"

#include <string>
#include <system_error>

#include "support/environment.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::config {
namespace {

// A path from the environment; an empty variable counts as unset.
std::optional<std::string> env(const char* name) {
    return support::read_env(name, support::EnvRule::kNonEmpty);
}

}  // namespace

std::filesystem::path default_path() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules say.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = std::move(*xdg);
    } else if (auto home = env("HOME")) {
        base = std::filesystem::path(std::move(*home)) / ".config";
    } else {
        // Without either variable the result is relative to the working directory:
        // ./ra-zizerov/config.toml.
        base = ".";
    }
    return base / "ra-zizerov" / "config.toml";
}

// The first match wins: command line, BV_GATEWAY_CONFIG, ra-zizerov.toml in the working directory,
// then the default path. Only the local file is tested for existence; the others are returned even
// if nothing is there.
std::filesystem::path resolve_path(const std::optional<std::filesystem::path>& from_command_line) {
    if (from_command_line) return *from_command_line;
    if (auto configured = env("BV_GATEWAY_CONFIG")) return std::filesystem::path(std::move(*configured));
    const std::filesystem::path local = "ra-zizerov.toml";
    // Selects the overload that does not throw; a failed check counts as no local file.
    std::error_code ignored;
    if (std::filesystem::exists(local, ignored)) return local;
    return default_path();
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
    return support::sibling_with_extension(path, extension);
}

std::filesystem::path client_config_cache_path(const std::filesystem::path& config_path) {
    return with_extension(config_path, "client-config.json");
}

std::filesystem::path freq_seed_path(const std::filesystem::path& config_path) {
    return with_extension(config_path, "freq-seed.json");
}

}  // namespace bv_gateway_runtime::config
