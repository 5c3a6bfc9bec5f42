#include "bv_gateway_runtime/singleton.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
    if (!common::text::is_valid_utf8(content)) return std::nullopt;
    std::string_view line(content);
    if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    return std::string(line.substr(first, last - first + 1));
}

}  // namespace

BridgeLock::BridgeLock(BridgeLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

BridgeLock& BridgeLock::operator=(BridgeLock&& other) noexcept {
    if (this != &other) {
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

    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return support::os_error(errno).context(fmt::format("opening lock file {}", path.string()));

    // flock belongs to this open file description: closing it, or the end of
    // the process, releases the lock.
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int errnum = errno;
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
    return BridgeLock(path, fd);
}

}  // namespace bv_gateway_runtime::singleton
