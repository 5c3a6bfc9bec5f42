#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "config/os_io.hpp"

namespace bv_gateway_runtime::config {
namespace {

// The local page and pairing may save at the same moment; both go through
// one temporary name.
std::mutex save_mutex;

// Errors fsync reports when the data did not reach the disk, as opposed to
// a file system that does not support syncing.
bool lost_data(int errnum) {
    return errnum == EIO || errnum == ENOSPC || errnum == EDQUOT;
}

// The file is created owner-only, so the tokens in it are never readable by
// others, not even for a moment.
common::Status write_private(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_io::os_error(errno);
    // A file left behind by an earlier run keeps its old mode through O_CREAT.
    (void)::fchmod(fd, 0600);
    if (auto written = os_io::write_all(fd, text); !written.ok()) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0 && lost_data(errno)) {
        const int error = errno;
        ::close(fd);
        return os_io::os_error(error);
    }
    if (::close(fd) != 0 && errno != EINTR) return os_io::os_error(errno);
    return common::ok();
}

// Makes the rename itself durable. Best effort.
void sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

common::Status save(const std::filesystem::path& path, const GatewayConfig& config) {
    const std::lock_guard lock(save_mutex);

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return os_io::os_error(error.value()).context(fmt::format("creating {}", parent.string()));
    }

    auto text = to_toml(config);
    if (!text.ok()) return std::move(text).error().context("serializing config");

    const std::filesystem::path temporary = with_extension(path, "toml.tmp");
    if (auto written = write_private(temporary, *text); !written.ok()) {
        return std::move(written).error().context(fmt::format("writing {}", temporary.string()));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return os_io::os_error(errno).context(fmt::format("renaming into {}", path.string()));
    }
    sync_directory(parent);
    return common::ok();
}

}  // namespace bv_gateway_runtime::config
