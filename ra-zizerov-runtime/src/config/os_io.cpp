#include "config/os_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace bv_gateway_runtime::config::os_io {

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

}  // namespace bv_gateway_runtime::config::os_io
