#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/generation.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "support/file_io.hpp"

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

constexpr std::string_view kLogTarget = "bv_gateway_runtime::config";

// Set once a failed write of the counter was logged; cleared by the next
// write that succeeds. Sessions start again every few seconds while their
// set-up fails: one line says what is wrong, not one line per attempt.
std::atomic<bool> failure_logged{false};

}  // namespace

std::uint64_t next_connector_generation(const std::filesystem::path& config_path) {
    const std::filesystem::path counter = with_extension(config_path, "generation");
    std::uint64_t next = 1;
    if (auto text = support::read_file(counter); text.ok() && common::text::is_valid_utf8(*text)) {
        if (auto stored = parse_counter(common::text::trim(*text))) {
            next = *stored == std::numeric_limits<std::uint64_t>::max() ? *stored : *stored + 1;
        }
    }
    // Replaced, not rewritten in place: a process killed half-way leaves the
    // old count, never an empty file that would restart the count at 1.
    // A failure costs the next session its higher number: the session still
    // runs, and the log says why the count will not rise.
    if (auto written = support::replace_file(counter, "generation.tmp", fmt::format("{}", next)); !written) {
        if (!failure_logged.exchange(true)) {
            common::log::warn(kLogTarget, "connector generation not saved to {}: {}", counter.string(),
                              written.error().one_line());
        }
    } else {
        failure_logged.store(false);
    }
    return next;
}

}  // namespace bv_gateway_runtime::config
