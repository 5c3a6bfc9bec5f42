#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "bv_gateway_runtime/config/model.hpp"
#include "common/result.hpp"

namespace bv_gateway_runtime::config {

// Reads and normalises the configuration file; none when it does not exist.
// Errors: "reading {path}" (I/O, not a regular file, larger than 1 MiB, not
// UTF-8), "parsing {path}" (TOML syntax, type
// or shape). Never waits on what it finds at the path (a FIFO, a device).
// The configuration is not checked: see `problems`.
[[nodiscard]] common::Result<std::optional<GatewayConfig>> load(const std::filesystem::path& path);

// Why a save did not replace the file. The chain is what the caller shows;
// the kind is never read back out of it.
class SaveError {
public:
    enum class Kind : std::uint8_t {
        TooLarge,  // the file would be larger than `load` reads; nothing was written
        Failed,    // anything else
    };

    SaveError(Kind kind, common::Error error) : kind_(kind), error_(std::move(error)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const common::Error& error() const& noexcept { return error_; }
    [[nodiscard]] common::Error&& error() && noexcept { return std::move(error_); }
    [[nodiscard]] const std::string& message() const { return error_.message(); }
    [[nodiscard]] std::string one_line() const { return error_.one_line(); }

private:
    Kind kind_;
    common::Error error_;
};

// Replaces the configuration file atomically, leaving it readable and
// writable by its owner only. Creates the parent directories. Saves take
// turns with every other save into the same folder, of this process or
// another (two bridges may share a file). A configuration whose file would be
// larger than `load` reads is refused before anything is written (TooLarge:
// "config too large: ..."), so that the next start still finds the file it
// had. Other errors: "serializing config", "creating {dir}", "writing
// {temporary path}", "renaming into {path}".
[[nodiscard]] common::Result<void, SaveError> save(const std::filesystem::path& path,
                                                   const GatewayConfig& config);

}  // namespace bv_gateway_runtime::config
