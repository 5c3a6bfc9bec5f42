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

common::Result<void, SaveError> save(const std::filesystem::path& path, const GatewayConfig& config) {
    const auto failed = [](common::Error error) {
        return SaveError(SaveError::Kind::Failed, std::move(error));
    };

    auto text = to_toml(config);
    if (!text.ok()) return failed(std::move(text).error().context("serializing config"));
    // The file is read at start-up only up to this size: a larger one would
    // replace a good configuration with one the next start cannot read.
    if (text->size() > support::kLargestReadFile) {
        return SaveError(SaveError::Kind::TooLarge,
                         common::Error(fmt::format("its file would be {} bytes, more than the {} bytes the "
                                                   "bridge reads of it",
                                                   text->size(), support::kLargestReadFile))
                             .context("config too large"));
    }

    const std::lock_guard lock(save_mutex);
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return failed(
                support::os_error(error.value()).context(fmt::format("creating {}", parent.string())));
    }
    if (auto replaced = support::replace_file(path, "toml.tmp", *text); !replaced)
        return failed(std::move(replaced).error());
    return {};
}

}  // namespace bv_gateway_runtime::config
