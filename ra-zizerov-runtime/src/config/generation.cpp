#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/generation.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "common/text.hpp"
#include "config/os_io.hpp"

namespace bv_gateway_runtime::config {
namespace {

// An unsigned decimal: optional "+", then digits only; none on overflow.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t next_connector_generation(const std::filesystem::path& config_path) {
    const std::filesystem::path counter = with_extension(config_path, "generation");
    std::uint64_t next = 1;
    if (auto text = os_io::read_file(counter); text.ok() && common::text::is_valid_utf8(*text)) {
        if (auto stored = parse_counter(common::text::trim(*text))) {
            next = *stored == std::numeric_limits<std::uint64_t>::max() ? *stored : *stored + 1;
        }
    }
    const int fd = ::open(counter.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)os_io::write_all(fd, fmt::format("{}", next));
        ::close(fd);
    }
    return next;
}

}  // namespace bv_gateway_runtime::config
