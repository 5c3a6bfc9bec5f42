#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::config {
namespace {

// The local page and pairing may save at the same moment; both go through
// one temporary name. Across processes the folder's lock (replace_file)
// keeps saves apart; this one does so also where the file system has no
// such locks.
std::mutex save_mutex;

}  // namespace

common::Status save(const std::filesystem::path& path, const GatewayConfig& config) {
    const std::lock_guard lock(save_mutex);

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return support::os_error(error.value()).context(fmt::format("creating {}", parent.string()));
    }

    auto text = to_toml(config);
    if (!text.ok()) return std::move(text).error().context("serializing config");

    return support::replace_file(path, "toml.tmp", *text);
}

}  // namespace bv_gateway_runtime::config
