/*
 * Reads the configuration file, checks that it is UTF-8, parses it as TOML and returns it
 * normalized, with each error naming the path and the failed stage.
 */
#include <cerrno>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/text.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::config {

common::Result<std::optional<GatewayConfig>> load(const std::filesystem::path& path) {
    int errnum = 0;
    auto text = support::read_file(path, &errnum);
    if (!text.ok()) {
        // A file that does not exist is a success without a configuration; other read failures are
        // errors.
        if (errnum == ENOENT) return std::optional<GatewayConfig>();
        return std::move(text).error().context(fmt::format("reading {}", path.string()));
    }
    if (!common::text::is_valid_utf8(*text)) {
        return common::Error("stream did not contain valid UTF-8")
            .context(fmt::format("reading {}", path.string()));
    }
    auto config = from_toml(*text);
    if (!config.ok()) return std::move(config).error().context(fmt::format("parsing {}", path.string()));
    config->normalize();
    return std::optional<GatewayConfig>(std::move(*config));
}

}  // namespace bv_gateway_runtime::config
