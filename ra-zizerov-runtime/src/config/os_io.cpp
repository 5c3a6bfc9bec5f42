/*
 * Wraps POSIX open, read, write and rename so that failures come back as error values with the
 * system's text and number. Callers that must tell one failure from another, such as a missing
 * file, pass a pointer for the errno; it is written only on failure.
 */
#include "config/os_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace bv_gateway_runtime::config::os_io {

common::Error os_error(int errnum) {
    std::string text = std::system_category().message(errnum);
    // The cast to unsigned char matters: tolower is undefined for negative char values.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return common::Error(fmt::format("{} (os error {})", text, errnum));
}

common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum) {
    const auto fail = [&](int error) {
        if (errnum != nullptr) *errnum = error;
        return os_error(error);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any data moved, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// On an error, part of the data may already be in the file.
common::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // The kernel may take less than asked: if it takes 3 of 10 bytes, the next pass offers the
        // remaining 7.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return common::ok();
}

common::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                 int* errnum) {
    const auto fail = [&](int error) {
        if (errnum != nullptr) *errnum = error;
        return common::Status(os_error(error));
    };
#if defined(__linux__)
    // The kernel checks and renames in one step, so nothing can appear at `to` in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return common::ok();
    // File systems without the flag refuse it; they get the check below.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return common::ok();
    if (errno != ENOTSUP) return fail(errno);
#endif
    struct stat existing {};
    // lstat does not follow links, so a symbolic link with no target also counts as existing.
    if (::lstat(to.c_str(), &existing) == 0) return fail(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
    return common::ok();
}

}  // namespace bv_gateway_runtime::config::os_io
