#pragma once

#include <filesystem>
#include <optional>

#include "bv_gateway_runtime/config/model.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::config {

// Reads and normalises the configuration file; none when it does not exist.
// Errors: "reading {path}" (I/O, not a regular file, larger than 1 MiB, not
// UTF-8), "parsing {path}" (TOML syntax, type
// or shape). Never waits on what it finds at the path (a FIFO, a device).
// The configuration is not checked: see `problems`.
[[nodiscard]] common::Result<std::optional<GatewayConfig>> load(const std::filesystem::path& path);

// Replaces the configuration file atomically, leaving it readable and
// writable by its owner only. Creates the parent directories. Saves take
// turns with every other save into the same folder, of this process or
// another (two bridges may share a file). Errors: "creating {dir}", "serializing config",
// "writing {temporary path}", "renaming into {path}".
[[nodiscard]] common::Status save(const std::filesystem::path& path, const GatewayConfig& config);

}  // namespace bv_gateway_runtime::config
