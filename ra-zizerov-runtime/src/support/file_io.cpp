#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace bv_gateway_runtime::support {
namespace {

// Errors fsync reports when the data did not reach the disk, as opposed to
// a file system that does not support syncing.
bool lost_data(int errnum) {
    return errnum == EIO || errnum == ENOSPC || errnum == EDQUOT;
}

// The file is made anew, owner-only, so secrets in it are never readable by
// others, not even for a moment, and never written through a link or into a
// file someone else prepared at that name: whatever is there (a file left by
// an earlier failed write, a planted link) is removed first, and the open
// fails rather than follow a link or reuse a file that appeared meanwhile.
common::Status write_private(const std::filesystem::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    // The creation mode passes through the umask.
    (void)::fchmod(fd, 0600);
    // What was created is removed again on every failure after this point.
    const auto abandon = [&](common::Status failure) {
        ::close(fd);
        (void)::unlink(path.c_str());
        return failure;
    };
    if (auto written = write_all(fd, text); !written.ok()) return abandon(std::move(written));
    if (::fsync(fd) != 0 && lost_data(errno)) return abandon(os_error(errno));
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        (void)::unlink(path.c_str());
        return os_error(error);
    }
    return common::ok();
}

// Makes a rename durable. Best effort.
void sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

common::Error os_error(int errnum) {
    std::string text = std::system_category().message(errnum);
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
            if (errno == EINTR) continue;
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

common::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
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
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return common::ok();
    // File systems without the flag refuse it; they get the check below.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return common::ok();
    if (errno != ENOTSUP) return fail(errno);
#endif
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return fail(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
    return common::ok();
}

common::Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                            std::string_view data) {
    if (auto written = write_private(temporary, data); !written.ok()) {
        return std::move(written).error().context(fmt::format("writing {}", temporary.string()));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return os_error(error).context(fmt::format("renaming into {}", path.string()));
    }
    sync_directory(path.parent_path());
    return common::ok();
}

}  // namespace bv_gateway_runtime::support
