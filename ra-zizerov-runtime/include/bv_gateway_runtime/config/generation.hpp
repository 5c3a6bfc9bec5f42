#pragma once

#include <cstdint>
#include <filesystem>

namespace bv_gateway_runtime::config {

// Raises the connector-generation counter kept beside the configuration file
// and returns the new value: 1 when the file is missing or garbled, otherwise
// one more than stored (saturating). A failed write still returns the value;
// it is logged at WARN once, and again only after a write has succeeded.
[[nodiscard]] std::uint64_t next_connector_generation(const std::filesystem::path& config_path);

}  // namespace bv_gateway_runtime::config
