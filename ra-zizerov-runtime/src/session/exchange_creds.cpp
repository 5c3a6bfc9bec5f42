/*
 * Keeps the exchanged token bundle and the growing pause used after a revoked pairing.
 * resolve_connection asks fresh_bundle first and stores a new bundle after an exchange, while
 * next_park and reset_park drive the pause between attempts. Cache and pause sit behind separate
 * mutexes held by shared pointers, so the const methods can change them and copies of
 * ExchangeCreds see the same values.
 */
#include <sys/random.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "bv_gateway_runtime/session/settings.hpp"

namespace bv_gateway_runtime::session {

namespace {

constexpr std::uint64_t kFirstParkSecs = 60;
constexpr std::uint64_t kLongestParkSecs = 3600;

// 8 bytes of the system's entropy; the sub-second nanoseconds of the wall
// clock when that fails.
std::uint64_t random_u64() {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

}  // namespace

ExchangeCreds::ExchangeCreds(std::string base_url, std::string device_token)
    : base_url_(std::move(base_url)),
      device_token_(std::move(device_token)),
      cache_(std::make_shared<common::LabelledMutex<std::optional<CachedBundle>>>("exchange cache lock")),
      park_secs_(std::make_shared<common::LabelledMutex<std::uint64_t>>("park lock", 0)) {}

// A bundle is reused for the first half of its lifetime: with expires_in 3600 it is returned up to
// an age of 1799 s and no longer at 1800 s. A fetch time later than now counts as fresh.
std::optional<ExchangeBundle> ExchangeCreds::fresh_bundle(std::chrono::steady_clock::time_point now) const {
    auto cache = cache_->lock();
    if (!*cache) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - (*cache)->fetched).count();
    if (age < 0) return (*cache)->bundle;
    if (static_cast<std::uint64_t>(age) < (*cache)->bundle.expires_in / 2) return (*cache)->bundle;
    return std::nullopt;
}

void ExchangeCreds::store_bundle(ExchangeBundle bundle, std::chrono::steady_clock::time_point fetched) const {
    *cache_->lock() = CachedBundle{std::move(bundle), fetched};
}

void ExchangeCreds::invalidate() const {
    *cache_->lock() = std::nullopt;
}

std::chrono::milliseconds ExchangeCreds::next_park() const {
    std::uint64_t base = 0;
    {
        auto secs = park_secs_->lock();
        // Zero means no park yet. The base runs 60, 120, 240 and so on to 1920, then 3600, where
        // it stays. Capping before the doubling rules out overflow.
        base = *secs == 0 ? kFirstParkSecs : std::min(*secs, kLongestParkSecs) * 2;
        base = std::min(base, kLongestParkSecs);
        *secs = base;
    }
    // Spreads the pause over 90 to 110 percent of the base, so that many devices do not return
    // together: a base of 60 s gives 54000 to 66000 ms.
    const std::uint64_t spread = random_u64() % (200 * base + 1);
    return std::chrono::milliseconds(static_cast<std::int64_t>(900 * base + spread));
}

void ExchangeCreds::reset_park() const {
    *park_secs_->lock() = 0;
}

std::uint64_t ExchangeCreds::park_base_secs() const {
    return *park_secs_->lock();
}

std::chrono::milliseconds heartbeat_from_seconds(std::uint64_t heartbeat_s) {
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    // Larger values would overflow when converted to milliseconds.
    if (heartbeat_s > kMaxSecs) return std::chrono::milliseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(heartbeat_s));
}

std::chrono::milliseconds next_revoked_park(const SessionConfig& settings) {
    if (!settings.exchange) return std::chrono::seconds(kFirstParkSecs);
    return settings.exchange->next_park();
}

void reset_revoked_park(const SessionConfig& settings) {
    if (settings.exchange) settings.exchange->reset_park();
}

}  // namespace bv_gateway_runtime::session
