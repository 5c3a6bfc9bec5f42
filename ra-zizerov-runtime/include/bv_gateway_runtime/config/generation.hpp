#pragma once

#include <cstdint>
#include <filesystem>

namespace bv_gateway_runtime::config {

// Raises the connector-generation counter kept beside the configuration file
// and returns the new value: 1 when the file is missing or garbled, otherwise
// one more than stored (saturating). A failed write is ignored.
[[nodiscard]] std::uint64_t next_connector_generation(const std::filesystem::path& config_path);

}  // namespace bv_gateway_runtime::config
