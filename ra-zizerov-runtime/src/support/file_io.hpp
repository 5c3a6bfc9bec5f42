#pragma once

// Small POSIX file helpers: whole-file reads, atomic replacement, renames
// that never replace.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bv_gateway_runtime::support {

// An I/O error text for `errnum`, e.g. "no such file or directory (os error 2)".
[[nodiscard]] common::Error os_error(int errnum);

// The most read_file reads: every file the program reads is a few kilobytes.
inline constexpr std::size_t kLargestReadFile = std::size_t{1} << 20;

// The whole file, when it is a regular file (after links) of at most
// kLargestReadFile bytes. Never waits: a FIFO, a device or a socket is
// refused without being read. The error's errno is kept in `errnum` when
// given (EINVAL for a file that is not regular, EFBIG for one too large).
[[nodiscard]] common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum = nullptr);

// `path` with the last extension of its file name replaced by `extension`
// (appended when there is none; a leading dot starts none): "config.toml"
// and "generation" give "config.generation". What stands before the
// extension is cut short, never inside a UTF-8 sequence, when the name would
// be longer than the folder's file system takes (255 bytes where it cannot
// be asked), so that a file named after a long name can still be written,
// and further where it would give `path`'s own name.
[[nodiscard]] std::filesystem::path sibling_with_extension(const std::filesystem::path& path,
                                                           std::string_view extension);

// Writes `data` to an open descriptor, retrying short writes.
[[nodiscard]] common::Status write_all(int fd, std::string_view data);

// Replaces the file at `path` with `data` so that a reader, or the file after
// a crash, holds either the old content or the new, never a part: writes the
// temporary sibling (`path` with its extension replaced by
// `temporary_extension`: "config.toml" and "toml.tmp" give "config.toml.tmp",
// cut short as sibling_with_extension cuts, and further where that would
// give `path`'s own name; whatever was at that name
// removed, then created anew, owner-only, mode 0600, never through a link,
// and synced), renames it over `path`, then syncs the directory. The error
// says which step failed: "writing <temporary>" or "renaming into <path>"
// over the cause. A failure after the temporary was created removes it.
//
// Replacements in one directory take turns, across threads and processes
// (two bridges may share a configuration): each holds an advisory lock on
// the directory from writing its temporary until the rename. A turn not
// given within kReplaceTurnWait fails the write.
[[nodiscard]] common::Status replace_file(const std::filesystem::path& path,
                                          std::string_view temporary_extension, std::string_view data);

inline constexpr std::chrono::seconds kReplaceTurnWait{10};

// Renames `from` to `to`, failing with "file exists" rather than replacing
// whatever is at `to`. The error's errno is kept in `errnum` when given.
[[nodiscard]] common::Status rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to, int* errnum = nullptr);

}  // namespace bv_gateway_runtime::support
