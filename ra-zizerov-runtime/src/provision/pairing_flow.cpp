/*
 * Runs device pairing as a coroutine: it posts a start request, publishes the code to claim, then
 * polls the status until the pairing is claimed, expires or fails. run_pairing_task repeats
 * run_one_pairing, at once after an expiry and after a wait on an error. Progress goes out through
 * the state sender. The host's pairing counter ties each run to a generation, so a newer run or a
 * shutdown makes this one stop at its next check.
 */
#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bv_gateway_runtime/provision/exchange.hpp"
#include "bv_gateway_runtime/provision/pairing.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "provision/edge.hpp"


namespace bv_gateway_runtime::provision {

namespace asio = boost::asio;
using common::Error;
using common::Result;

namespace {

// Waits are capped far beyond any sensible value so that a huge requested
// interval cannot overflow the clock arithmetic.
constexpr std::uint64_t kLongestWaitMs = 1000ULL * 60 * 60 * 24 * 365 * 30;

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The cap is 946,080,000,000 ms, about 9.5e17 ns, which still fits a signed 64-bit nanosecond
    // count.
    timer.expires_after(std::chrono::milliseconds(std::min(ms, kLongestWaitMs)));
    co_await timer.async_wait(asio::use_awaitable);
}

// Raises the interval to at least kMinPollInterval, so the service cannot make the loop poll
// faster than that, even with 0.
std::uint64_t poll_interval(std::uint64_t wished_ms) {
    return std::max<std::uint64_t>(wished_ms, kMinPollInterval.count());
}

bool superseded_or_shutting_down(const PairingHost& host, std::uint64_t generation) {
    return host.pairing_counter()->load(std::memory_order_relaxed) != generation || host.shutdown_begun();
}

// POSTs a JSON body to the edge service; a refused status (400 to 599) is an
// error. `what` names the request in the error contexts.
asio::awaitable<Result<http::Response>> post(const http::Client& client, std::string url, std::string body,
                                             std::string_view what) {
    http::Request request{"POST", std::move(url), std::move(body)};
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::move(response).error().context(fmt::format("pairing {} unreachable", what));
    if (response->status() >= 400 && response->status() <= 599) {
        co_return response->status_error().context(fmt::format("pairing {} refused", what));
    }
    co_return std::move(response).value();
}

}  // namespace

// True means the task has nothing left to do (linked, superseded or shutting down), false means
// the code expired and a new one is needed, and an error means the attempt may be retried after a
// wait.
asio::awaitable<Result<bool>> run_one_pairing(std::shared_ptr<PairingHost> host,
                                              Watch<ProvisionState>::Sender state_tx,
                                              std::uint64_t generation) {
    const std::string base = bootstrap_url();
    const http::Client client = http_client();
    // The secret is new for each attempt and is repeated in every status request together with the
    // pairing id.
    auto secret = device_secret();
    if (!secret) co_return std::move(secret).error();
    const std::string label = device_label();
    state_tx.send(ProvisionState{ProvisionState::Requesting{}});

    const nlohmann::json start_body = {{"app_version", common::kProgramVersion},
                                       {"device_class", "timecode_gateway"},
                                       {"device_secret", *secret},
                                       {"hw_model", label}};
    auto started =
        co_await post(client, join_url(base, "/device/pairing/start"), edge::body_text(start_body), "start");
    if (!started) co_return std::move(started).error();
    auto start_text = co_await edge::read_whole_body(*started);
    if (!start_text) co_return std::move(start_text).error().context("pairing start response shape");
    auto start = read_start_response(*start_text);
    if (!start) co_return std::move(start).error().context("pairing start response shape");

    const std::string claim = claim_url(site_url(), start->code);
    common::log::info(kLogTarget, "pairing code {} (claim at {})", start->code, claim);
    state_tx.send(
        ProvisionState{ProvisionState::AwaitingClaim{start->code, claim, start->expires_at_unix_ms}});

    std::uint64_t interval_ms = poll_interval(start->poll_interval_ms);
    const std::string status_url = join_url(base, "/device/pairing/status");
    const std::string status_body =
        edge::body_text(nlohmann::json{{"device_secret", *secret}, {"pairing_id", start->pairing_id}});
    for (;;) {
        // Waiting comes before the check, so a run superseded during the sleep sends no further
        // request.
        co_await sleep_ms(interval_ms);
        if (superseded_or_shutting_down(*host, generation)) co_return true;

        http::Request request{"POST", status_url, status_body};
        auto response = co_await client.send(std::move(request));
        if (!response) co_return std::move(response).error().context("pairing status unreachable");
        const unsigned code = response->status();
        // 410 means the code expired; it must be tested before the range below, which would turn
        // it into an error. post() would do the same, so it is not used here.
        if (code == 410) co_return false;
        if (code >= 400 && code <= 599) co_return response->status_error().context("pairing status refused");
        auto text = co_await edge::read_whole_body(*response);
        if (!text) co_return std::move(text).error().context("pairing status response shape");
        auto status = read_status_response(*text);
        if (!status) co_return std::move(status).error().context("pairing status response shape");

        if (status->state == "pending") {
            // The service may change the pace with each pending answer; without a value the
            // record's default of 3000 applies.
            interval_ms = poll_interval(status->poll_interval_ms);
            continue;
        }
        if (status->state == "claimed") {
            if (status->device_token.empty() || status->display_id.empty()) {
                co_return Error("claimed response missing token or display");
            }
            // Linking comes before the Linked state is sent, so watchers do not see Linked when
            // link() returned an error.
            if (auto linked = host->link(*status); !linked) co_return std::move(linked).error();
            state_tx.send(ProvisionState{ProvisionState::Linked{status->display_id}});
            common::log::info(kLogTarget, "gateway linked to {}", status->display_id);
            co_return true;
        }
        co_return Error(fmt::format("unexpected pairing state '{}'", status->state));
    }
}

// The coroutine takes its arguments by value, so the host stays alive as long as the task runs,
// even after the caller is gone.
asio::awaitable<void> run_pairing_task(std::shared_ptr<PairingHost> host,
                                       Watch<ProvisionState>::Sender state_tx, std::uint64_t generation,
                                       std::chrono::milliseconds retry_wait) {
    for (;;) {
        if (superseded_or_shutting_down(*host, generation)) co_return;
        auto attempt = co_await run_one_pairing(host, state_tx, generation);
        if (!attempt) {
            const std::string reason = attempt.error().one_line();
            common::log::warn(kLogTarget, "pairing failed: {}", reason);
            state_tx.send(ProvisionState{ProvisionState::Failed{reason}});
            // A negative wait counts as 0; cast to unsigned, -1 would become a huge value and
            // sleep for the full cap.
            co_await sleep_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(retry_wait.count(), 0)));
            continue;
        }
        if (*attempt) co_return;
        common::log::info(kLogTarget, "pairing attempt expired \u2014 starting a fresh code");
    }
}

}  // namespace bv_gateway_runtime::provision
