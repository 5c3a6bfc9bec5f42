/*
 * Keeps the engine's configuration current from fetched envelopes. Each envelope has the
 * operator's URLs spliced in and is applied to the task's own configuration copy; one that applies
 * is logged and handed to the engine through the pending slot. The loop then waits out the
 * envelope's lifetime, or a growing back-off after a failed fetch, checking the shared cancel flag
 * between sleeps.
 */
#include "clock/bvtime/config_refresh.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "bv_gateway_runtime/support/executor.hpp"
#include "bvtime_sync/envelope.hpp"
#include "clock/bvtime/log_target.hpp"
#include "common/broken_invariant.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"

namespace bv_gateway_runtime::clock::bvtime {

namespace asio = boost::asio;

EnvelopeApplied apply_envelope(bvtime_sync::SyncConfig& config, std::string_view envelope) {
    EnvelopeApplied result;
    result.spliced = config_plane::splice_operator_endpoints(envelope, config.wt_url, config.ws_url);
    auto applied = bvtime_sync::envelope::apply_envelope_json(result.spliced, config);
    if (!applied) {
        common::log::warn(kLogTarget, "ignoring unparseable client-config envelope: {}",
                          applied.error().to_string());
        // applied stays false here but spliced is already filled, so callers must test applied
        // before using the text.
        return result;
    }
    result.applied = *applied;
    return result;
}

std::string adopted_labels(const bvtime_sync::SyncConfig& config) {
    std::string labels;
    for (const auto& endpoint : config.effective_endpoints()) {
        if (!labels.empty()) labels += " > ";
        if (!endpoint.id.empty()) {
            labels += endpoint.id;
        } else if (endpoint.wt) {
            labels += *endpoint.wt;
        } else if (endpoint.ws) {
            labels += *endpoint.ws;
        } else {
            labels += "?";
        }
    }
    return labels;
}

void log_endpoints(std::string_view source, const bvtime_sync::SyncConfig& config) {
    const std::array fields{
        common::log::text_field("source", std::string(source)),
        common::log::text_field("endpoints", adopted_labels(config)),
    };
    common::log::write(spdlog::level::info, kLogTarget, "bvtime endpoints", fields);
}

asio::awaitable<void> run_config_refresh(ConfigRefresh refresh,
                                         std::shared_ptr<bvtime_sync::EngineEnvironment> environment,
                                         EnvelopeFetch fetch) {
    if (!refresh.plane.url) co_return;
    const std::string url = *refresh.plane.url;
    // The reference stays valid because refresh lives in this coroutine's frame for as long as the
    // loop runs.
    if (!fetch) fetch = [&plane = refresh.plane] { return plane.fetch(); };
    const auto time = environment->time_source();
    std::optional<std::chrono::seconds> backoff;

    while (!refresh.cancel.is_cancelled()) {
        auto fetched = co_await fetch();
        std::chrono::nanoseconds wait{0};
        if (!fetched) {
            // Consecutive failures wait 5, 10, 20, 40, 80, 160 and then 300 seconds, since the
            // doubled 320 is capped.
            backoff = backoff ? std::min(*backoff * 2, kRefreshMaxBackoff) : kRefreshFirstBackoff;
            config_plane::log_fetch_failure(url, fetched.error(),
                                            static_cast<std::uint64_t>(backoff->count()));
            wait = *backoff;
        } else {
            const std::string& text = *fetched;
            // The cache gets the text as fetched, without the spliced URLs and before it is known
            // to apply, so a reader of the cache has to splice and check it again.
            refresh.plane.write_cache(text);
            EnvelopeApplied applied = apply_envelope(refresh.config, text);
            if (applied.applied) {
                log_endpoints("fetched", refresh.config);
                refresh.pending.set(std::move(applied.spliced));
            }
            // A successful fetch ends the back-off even when its envelope was not applied.
            backoff.reset();
            wait = config_plane::ttl_from_envelope(text);
        }

        const std::int64_t started = time->monotonic_ns();
        // Measuring from one start instant keeps late wake-ups from adding up: a 12 s wait sleeps
        // about 5, 5 and 2 s, with a look at the cancel flag before each slice.
        for (;;) {
            if (refresh.cancel.is_cancelled()) co_return;
            const std::chrono::nanoseconds elapsed{time->monotonic_ns() - started};
            if (elapsed >= wait) break;
            const std::chrono::nanoseconds slice =
                std::min<std::chrono::nanoseconds>(wait - elapsed, kRefreshWaitSlice);
            co_await environment->sleep(slice);
        }
    }
}

}  // namespace bv_gateway_runtime::clock::bvtime
