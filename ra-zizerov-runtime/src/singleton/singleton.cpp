/*
 * Keeps two bridges that use the same lock file from running together by holding an exclusive
 * flock on it. acquire() creates the folder, opens the file, refuses one that is not regular or
 * has several names, takes the lock, and only then rewrites the file with its own pid and program
 * path. A process that finds the lock taken reads that line to say who holds it. The text only
 * informs: the flock decides, so a file left behind by a dead process blocks nobody. The returned
 * BridgeLock must stay alive for as long as the exclusion is needed.
 */
#include "bv_gateway_runtime/singleton.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/paths.hpp"
#include "common/text.hpp"
#include "common/utf8_lossy.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime::singleton {
namespace {

std::string executable_path() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not report a cut, so a result that fills the buffer may be incomplete and is
    // treated like a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return "ra-zizerov";
    return common::utf8::decode_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

// The first line of the file, trimmed; none when unreadable, not UTF-8 or blank.
std::optional<std::string> holder_text(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(got));
        if (content.size() > (1U << 20)) break;  // a holder's line is short; never read a huge file whole
    }
    // The check covers everything read, not just the first line, so one bad byte further down also
    // leaves the holder unnamed.
    if (!common::text::is_valid_utf8(content)) return std::nullopt;
    std::string_view line(content);
    if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    return std::string(line.substr(first, last - first + 1));
}

// Why the open lock file is not one the guard may write, if it is not.
std::optional<common::Error> refuse_foreign(int fd) {
    struct stat found {};
    if (::fstat(fd, &found) != 0) return support::os_error(errno);
    if (!S_ISREG(found.st_mode)) return common::Error("it is not a regular file; remove it and start again");
    if (found.st_nlink > 1) {
        return common::Error(fmt::format(
            "it has {} hard links, so writing it would change another file; remove it and start again",
            found.st_nlink));
    }
    return std::nullopt;
}

}  // namespace

// The source is left with -1, so one guard alone closes the descriptor and a moved-from one
// releases nothing.
BridgeLock::BridgeLock(BridgeLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

BridgeLock& BridgeLock::operator=(BridgeLock&& other) noexcept {
    if (this != &other) {
        // The lock this guard already holds is given up before it takes over the other's.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BridgeLock::~BridgeLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path lock_path() {
    return config::default_path().replace_filename("ra-zizerov.lock");
}

common::Result<BridgeLock> acquire() {
    const std::filesystem::path path = lock_path();
    const std::filesystem::path directory = path.parent_path();
    if (!directory.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(directory, failure);
        if (failure) {
            return support::os_error(failure.value()).context(fmt::format("creating {}", directory.string()));
        }
    }

    // Never through a link, nor into a file that has other names or is no
    // file at all: the truncation and the line below would land in whatever
    // the link names.
    int fd = -1;
    do {
        // O_CLOEXEC keeps a program started from this process from inheriting the descriptor and
        // holding the lock after this process is gone. O_NONBLOCK and O_NOCTTY keep a device in
        // the file's place from stalling the open or becoming the controlling terminal. There is
        // no O_TRUNC, because the file may still belong to a holder whose line is needed below.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    const auto open_failure = [&](common::Error cause) {
        return std::move(cause).context(fmt::format("opening lock file {}", path.string()));
    };
    if (fd < 0) {
        // Saved at once, since the lstat below may overwrite errno.
        const int errnum = errno;
        struct stat found {};
        // O_NOFOLLOW gives ELOOP for a link in the last place, but a loop of links in the folders
        // above gives it too; lstat tells them apart.
        if (errnum == ELOOP && ::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode))
            return open_failure(common::Error("it is a symbolic link; remove it and start again"));
        return open_failure(support::os_error(errnum));
    }
    if (auto refused = refuse_foreign(fd)) {
        ::close(fd);
        return open_failure(std::move(*refused));
    }

    // flock belongs to this open file description: closing it, or the end of
    // the process, releases the lock.
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int errnum = errno;
        // Only EWOULDBLOCK means that someone else holds the lock; other errors say that locking
        // itself failed.
        if (errnum != EWOULDBLOCK) {
            ::close(fd);
            return support::os_error(errnum).context(fmt::format("locking {}", path.string()));
        }
        const std::optional<std::string> holder = holder_text(fd);
        ::close(fd);
        return common::Error(fmt::format(
            "another Brenovalt bridge is already running on this machine{}. Two bridges drive the same MIDI "
            "port and audio device at once \u2014 the receiver gets interleaved timecode and the authority "
            "gets one source contradicting itself. Stop the other bridge first, or pass --allow-multiple if "
            "you really mean to run two (separate displays on separate hardware).\nLock: {}",
            holder ? fmt::format(" (held by {})", *holder) : std::string(), path.string()));
    }

    // The guard holds even when the line cannot be written.
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        (void)support::write_all(fd, fmt::format("pid {} \u00b7 {}\n", ::getpid(), executable_path()));
    }
    // The guard takes over fd here; each earlier return after a successful open closed it itself.
    return BridgeLock(path, fd);
}

}  // namespace bv_gateway_runtime::singleton
