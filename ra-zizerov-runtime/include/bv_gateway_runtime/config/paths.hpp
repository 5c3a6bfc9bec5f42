#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace bv_gateway_runtime::config {

// $XDG_CONFIG_HOME/ra-zizerov/config.toml, else $HOME/.config/ra-zizerov/
// config.toml, else ./ra-zizerov/config.toml. A variable set to the empty
// value counts as unset, and a relative XDG_CONFIG_HOME is ignored.
[[nodiscard]] std::filesystem::path default_path();

// The configuration path of this run: the command line's, else
// $BV_GATEWAY_CONFIG unless empty, else ./ra-zizerov.toml when it exists,
// else `default_path()`. Never made absolute.
[[nodiscard]] std::filesystem::path resolve_path(
    const std::optional<std::filesystem::path>& from_command_line);

// `path` with the last extension of its file name replaced by `extension`
// (appended when there is none; a leading dot does not start an extension):
// config.toml -> config.generation, bridge -> bridge.generation. Where that
// name would be longer than the folder takes, what stands before the
// extension is cut short (never inside a UTF-8 character) until it fits.
[[nodiscard]] std::filesystem::path with_extension(const std::filesystem::path& path,
                                                   std::string_view extension);

// Where the client configuration is cached beside the configuration file.
[[nodiscard]] std::filesystem::path client_config_cache_path(const std::filesystem::path& config_path);

// Where the reference clock keeps its frequency seed beside the configuration file.
[[nodiscard]] std::filesystem::path freq_seed_path(const std::filesystem::path& config_path);

}  // namespace bv_gateway_runtime::config
