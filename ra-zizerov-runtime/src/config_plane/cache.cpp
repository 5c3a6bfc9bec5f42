/*
 * Keeps a config envelope on disk as one JSON object, next to the time it was written. write_cache
 * parses the envelope and stores it in compact form; read_cache checks and parses the file, then
 * hands back the envelope alone. Without a cache_path both do nothing. Failures never reach the
 * caller as errors: reading returns nullopt, and writing logs a warning and gives up.
 */
#include <chrono>
#include <system_error>

#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "common/json/compact_writer.hpp"
#include "common/json/reader.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "support/file_io.hpp"

namespace bv_gateway_runtime {
namespace {

using config_plane::kLogTarget;

// The cache file: when it was written and the envelope.
struct CacheFile {
    std::uint64_t fetched_at_unix_ms = 0;
    common::json::Value envelope;
};

// Any JSON value, null included.
struct AnyValue {
    using value_type = common::json::Value;
    // Accepts the value whatever its kind, so the envelope's own shape is not checked here.
    common::json::Result<common::json::Value> read(const common::json::Value& value,
                                                   const common::record::Options& = {}) const {
        return value;
    }
};

// Both members are required: a file lacking either one counts as no cache.
const common::record::Record<CacheFile> cache_file_record(
    "CacheFile", {
                     common::record::required("fetched_at_unix_ms", &CacheFile::fetched_at_unix_ms),
                     common::record::required("envelope", &CacheFile::envelope, AnyValue{}),
                 });

std::uint64_t unix_ms_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
    // time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::string> ConfigPlane::read_cache() const {
    if (!cache_path) return std::nullopt;
    auto bytes = support::read_file(*cache_path);
    // A missing file, an unreadable one and one that is not UTF-8 all end as a silent miss.
    if (!bytes || !common::text::is_valid_utf8(*bytes)) return std::nullopt;
    // Measured on the whole file, wrapper included, and before parsing, so no tree is built from
    // an oversized one.
    if (bytes->size() > config_plane::kMaxBytes) {
        common::log::warn(kLogTarget, "cached config envelope at {} is oversized; ignoring",
                          cache_path->string());
        return std::nullopt;
    }
    auto document = common::json::parse(*bytes);
    if (!document) return std::nullopt;
    auto cache = cache_file_record.read(*document);
    if (!cache) return std::nullopt;
    // Written anew from the tree: the same JSON value, though not necessarily the bytes first
    // passed to write_cache.
    return common::json::write_compact(cache->envelope);
}

void ConfigPlane::write_cache(std::string_view envelope) const {
    if (!cache_path) return;
    // The envelope is spliced into the wrapper as raw JSON, so malformed text would spoil the
    // whole file.
    auto parsed = common::json::parse(envelope);
    if (!parsed) {
        common::log::warn(kLogTarget, "not caching an unparseable config envelope");
        return;
    }
    // Writing a parsed document cannot fail: its strings are valid UTF-8 and
    // its numbers finite, so there is no encoding failure to report.
    const std::string text = fmt::format(R"({{"fetched_at_unix_ms":{},"envelope":{}}})", unix_ms_now(),
                                         common::json::write_compact(*parsed));

    std::error_code ignored;
    // The result is ignored because a folder that is still missing makes the write below fail, and
    // that is logged.
    std::filesystem::create_directories(cache_path->parent_path(), ignored);
    const common::Status stored = support::replace_file(*cache_path, "json.tmp", text);
    if (!stored) {
        common::log::warn(kLogTarget, "config envelope not cached to {}: {}", cache_path->string(),
                          stored.error().one_line());
    }
}

}  // namespace bv_gateway_runtime
