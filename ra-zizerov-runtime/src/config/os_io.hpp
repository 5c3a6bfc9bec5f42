#pragma once

// Small POSIX file helpers for the configuration files.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv_gateway_runtime::config::os_io {

// An I/O error text for `errnum`, e.g. "no such file or directory (os error 2)".
[[nodiscard]] common::Error os_error(int errnum);

// The whole file. The error's errno is kept in `errnum` when given.
[[nodiscard]] common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// Writes `data` to an open descriptor, retrying short writes.
[[nodiscard]] common::Status write_all(int fd, std::string_view data);

// Renames `from` to `to`, failing with "file exists" rather than replacing
// whatever is at `to`. The error's errno is kept in `errnum` when given.
[[nodiscard]] common::Status rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to, int* errnum = nullptr);

}  // namespace bv_gateway_runtime::config::os_io
