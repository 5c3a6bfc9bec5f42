#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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

common::Error too_large(int* errnum) {
    if (errnum != nullptr) *errnum = EFBIG;
    return common::Error(
        fmt::format("larger than {} bytes, the most this program reads of a file", kLargestReadFile));
}

// What a directory's file system takes as a name, in bytes (as fpathconf or
// pathconf tell it); 255 where that cannot be asked.
std::size_t name_max_of(long told) {
    return told > 0 ? static_cast<std::size_t>(told) : 255;
}

// The descriptor of a directory, held locked (flock) while one replacement
// writes its temporary and renames it. Where the directory cannot be opened
// or its file system has no such locks, replacements go ahead unlocked.
class DirectoryTurn {
public:
    explicit DirectoryTurn(const std::filesystem::path& directory)
        : fd_(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;
    ~DirectoryTurn() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }

    // False when another holder kept the lock for longer than `wait`.
    [[nodiscard]] bool take(std::chrono::milliseconds wait) const {
        if (fd_ < 0) return true;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::milliseconds(1);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        return true;
    }

    // The longest file name the directory takes, in bytes.
    [[nodiscard]] std::size_t name_max() const {
        return name_max_of(fd_ >= 0 ? ::fpathconf(fd_, _PC_NAME_MAX) : -1);
    }

    // Makes a rename durable. Best effort.
    void sync() const {
        if (fd_ >= 0) (void)::fsync(fd_);
    }

private:
    int fd_;
};

// `path` with its extension replaced by `extension`, what stands before it
// cut short (never inside a UTF-8 sequence) until the name fits in
// `name_max` bytes; when `differ` is set, also until it differs from
// `path`'s own name.
std::filesystem::path fitted_sibling(const std::filesystem::path& path, std::string_view extension,
                                     std::size_t name_max, bool differ) {
    const std::string stem = path.stem().string();
    const auto cut_at = [&stem](std::size_t keep) {
        while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
            --keep;
        return keep;
    };
    const auto name = [&](std::size_t keep) { return fmt::format("{}.{}", stem.substr(0, keep), extension); };
    const std::size_t room = name_max > extension.size() + 1 ? name_max - extension.size() - 1 : 0;
    std::size_t keep = cut_at(std::min(stem.size(), room));
    if (differ && keep > 0 && name(keep) == path.filename().string()) keep = cut_at(keep - 1);
    return path.parent_path() / name(keep);
}

}  // namespace

common::Error os_error(int errnum) {
    std::string text = std::system_category().message(errnum);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return common::Error(fmt::format("{} (os error {})", text, errnum));
}

common::Result<std::string> read_file(const std::filesystem::path& path, int* errnum) {
    const auto fail = [&](int error, common::Error failure) {
        if (errnum != nullptr) *errnum = error;
        return failure;
    };
    const auto fail_with_errno = [&] {
        const int error = errno;
        return fail(error, os_error(error));
    };
    const auto refuse = [&](const struct stat& found) -> std::optional<common::Error> {
        if (S_ISDIR(found.st_mode)) return fail(EISDIR, os_error(EISDIR));
        if (!S_ISREG(found.st_mode)) {
            const char* kind = S_ISFIFO(found.st_mode)   ? "a FIFO"
                               : S_ISCHR(found.st_mode)  ? "a character device"
                               : S_ISBLK(found.st_mode)  ? "a block device"
                               : S_ISSOCK(found.st_mode) ? "a socket"
                                                         : "of an unknown kind";
            return fail(EINVAL, common::Error(fmt::format("not a regular file but {}", kind)));
        }
        if (static_cast<std::uintmax_t>(found.st_size) > kLargestReadFile) return too_large(errnum);
        return std::nullopt;
    };

    // Looked at before opening: opening a device can itself have effects.
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) return fail_with_errno();
    if (auto refused = refuse(found)) return std::move(*refused);
    // Without waiting, should a FIFO have taken the file's place meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail_with_errno();
    const auto close_and = [fd](common::Error failure) {
        ::close(fd);
        return failure;
    };
    if (::fstat(fd, &found) != 0) return close_and(fail_with_errno());
    if (auto refused = refuse(found)) return close_and(std::move(*refused));

    std::string content;
    content.reserve(static_cast<std::size_t>(found.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_and(fail_with_errno());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // The file grew while it was read.
        if (content.size() > kLargestReadFile) return close_and(too_large(errnum));
    }
    ::close(fd);
    return content;
}

std::filesystem::path sibling_with_extension(const std::filesystem::path& path, std::string_view extension) {
    const std::filesystem::path directory = path.parent_path();
    const std::size_t longest =
        name_max_of(::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX));
    // Never the file's own name: a configuration named "x.generation" must not
    // have its counter written over it.
    return fitted_sibling(path, extension, longest, /*differ=*/true);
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

common::Status replace_file(const std::filesystem::path& path, std::string_view temporary_extension,
                            std::string_view data) {
    const DirectoryTurn turn(path.parent_path());
    const std::filesystem::path temporary =
        fitted_sibling(path, temporary_extension, turn.name_max(), /*differ=*/true);
    if (!turn.take(kReplaceTurnWait)) {
        return common::Error(fmt::format("another save into this folder did not end within {} s",
                                         kReplaceTurnWait.count()))
            .context(fmt::format("writing {}", temporary.string()));
    }
    if (auto written = write_private(temporary, data); !written.ok()) {
        return std::move(written).error().context(fmt::format("writing {}", temporary.string()));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return os_error(error).context(fmt::format("renaming into {}", path.string()));
    }
    turn.sync();
    return common::ok();
}

}  // namespace bv_gateway_runtime::support
