#pragma once

// Small POSIX file helpers: whole-file reads, atomic replacement, renames
// that never replace.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv_gateway_runtime::support {

// An I/O error text for `errnum`, e.g. "no such file or directory (os error 2)".
[[nodiscard]] common::Error os_error(int errnum);

// The whole file. The error's errno is kept in `errnum` when given.
[[nodiscard]] common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// Writes `data` to an open descriptor, retrying short writes.
[[nodiscard]] common::Status write_all(int fd, std::string_view data);

// Replaces the file at `path` with `data` so that a reader, or the file after
// a crash, holds either the old content or the new, never a part: writes
// `temporary` (whatever was at that name removed, then created anew,
// owner-only, mode 0600, never through a link, and synced), renames it over
// `path`, then syncs the directory. The error says which step failed:
// "writing <temporary>" or "renaming into <path>" over the cause. A failure
// after the temporary was created removes it. Concurrent replacements through
// the same temporary name must be serialised by the caller.
[[nodiscard]] common::Status replace_file(const std::filesystem::path& path,
                                          const std::filesystem::path& temporary, std::string_view data);

// Renames `from` to `to`, failing with "file exists" rather than replacing
// whatever is at `to`. The error's errno is kept in `errnum` when given.
[[nodiscard]] common::Status rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to, int* errnum = nullptr);

}  // namespace bv_gateway_runtime::support
