/*
 * Answers the operator page and its API out of the state in `api.shared`. Requests that read take
 * a snapshot and serialise it; requests that change something store it under the lock of the field
 * concerned and then raise a signal, so the work that follows happens outside the handler.
 * Refusals carry a JSON object with an "error" member. The session lock is held just to copy or
 * test something, while the configuration lock also spans the save to disk.
 */
#include "web/handlers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bv_gateway_core/engine/roll_state.hpp"
#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/json_form.hpp"
#include "bv_gateway_runtime/provision/provisioner.hpp"
#include "bv_gateway_runtime/session/output_status.hpp"
#include "bv_gateway_runtime/web/operator_page.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime::web {
namespace {

namespace http = boost::beast::http;
constexpr std::string_view kTarget = "bv_gateway_runtime::web";
// How long a honoured link re-check holds off the next one.
constexpr std::uint64_t kRecheckIntervalMs = 10000;

// The plain one-member error body; a refusal that needs further members, such as "problems" or
// "retry_after_ms", builds its document itself.
Reply refusal(http::status status, std::string error) {
    return json_reply(status, {{"error", std::move(error)}});
}

// Removes the page's masked echo of the token from the body's "authority"
// ("token_set", then "token") and gives the token sent, when it is non-empty
// text. Of repeated members the last one counts, as for the reader.
std::optional<std::string> take_sent_token(common::json::Value& document) {
    // A body that is no object stays untouched here and is left to config::from_json to judge.
    auto* members = document.if_object();
    if (!members) return std::nullopt;
    common::json::Object* authority = nullptr;
    // The loop runs on after a match: with two "authority" members the pointer ends at the second,
    // and if that one is no object nothing is removed.
    for (auto& member : *members) {
        if (member.key == "authority") authority = member.value.if_object();
    }
    if (!authority) return std::nullopt;
    std::erase_if(*authority, [](const common::json::Member& m) { return m.key == "token_set"; });
    std::optional<std::string> token;
    for (const auto& member : *authority) {
        if (member.key != "token") continue;
        const auto* text = member.value.if_string();
        // Copied as an owned string, because the erase below destroys the members. A later
        // unusable value also resets an earlier one: "abc" followed by "" gives none.
        token = text && !text->empty() ? std::optional<std::string>(*text) : std::nullopt;
    }
    // Taken out whatever its type, so the mask never reaches the configuration reader from here;
    // the caller puts the token back after parsing.
    std::erase_if(*authority, [](const common::json::Member& m) { return m.key == "token"; });
    return token;
}

// States other than Preroll and Rolling give none and so permit a restart. The views refer to
// string literals and stay valid after the engine lock is gone.
std::optional<std::string_view> refused_roll_state(const bv_gateway_core::RollState& state) {
    if (state.is<bv_gateway_core::RollState::Preroll>()) return "output is armed";
    if (state.is<bv_gateway_core::RollState::Rolling>()) return "output is rolling";
    return std::nullopt;
}

}  // namespace

// The header span in the reply points at kNoFraming, which has static storage, so it outlives this
// coroutine.
boost::asio::awaitable<Reply> index(const ApiContext&, common::json::Value) {
    co_return Reply{http::status::ok, std::string(kHtmlType), std::string(kOperatorPage), kNoFraming};
}

boost::asio::awaitable<Reply> api_state(const ApiContext& api, common::json::Value) {
    co_return json_reply(http::status::ok, api.shared->state_json());
}

// Suspends while no lists have been taken yet; later calls get the last lists at once, and a scan
// they start serves a later request. When the enumerator gives up, the reply is still 200, with
// four empty arrays. `api` is a reference and must stay alive across the wait.
boost::asio::awaitable<Reply> api_devices(const ApiContext& api, common::json::Value) {
    const DeviceLists lists = co_await api.devices->enumerate();
    co_return json_reply(http::status::ok, {{"outputs", lists.midi_outputs},
                                            {"inputs", lists.midi_inputs},
                                            {"audio_outputs", lists.audio_outputs},
                                            {"audio_inputs", lists.audio_inputs}});
}

boost::asio::awaitable<Reply> api_put_config(const ApiContext& api, common::json::Value body) {
    Shared& shared = *api.shared;
    // Must come before from_json, as it edits `body` in place.
    const std::optional<std::string> sent_token = take_sent_token(body);
    auto read = config::from_json(body);
    if (!read)
        co_return refusal(http::status::unprocessable_entity, "config shape: " + read.error().one_line());
    GatewayConfig config = std::move(*read);

    // The configuration lock is held from the token merge until the saved
    // configuration replaces the held one, as the pairing link step holds it
    // across its save: neither can write a device token the other has
    // already replaced.
    bool session_running = false;
    {
        auto held = shared.config.lock();
        // Without a usable token in the body the held one stays, so sending an empty token does
        // not clear it.
        if (sent_token) {
            config.authority.token = sent_token;
        } else {
            config.authority.token = *held ? (*held)->authority.token : std::nullopt;
        }
        // A device token in the body wins; the held one fills the gap, so a form sent without it
        // does not undo a pairing.
        if (!config.authority.device_token) {
            config.authority.device_token = *held ? (*held)->authority.device_token : std::nullopt;
        }
        // Normalised before the check, so that the form that is checked is the one saved and held.
        config.normalize();
        auto problems = config.problems();
        if (!problems.empty()) {
            co_return json_reply(http::status::unprocessable_entity,
                                 {{"error", "config incomplete"}, {"problems", std::move(problems)}});
        }
        // Saving comes before `*held` is replaced: when it fails, the runtime keeps the
        // configuration it had.
        if (auto saved = config::save(shared.config_path, config); !saved) {
            // A configuration too large for its file is refused as unusable:
            // nothing was written.
            if (saved.error().kind() == config::SaveError::Kind::TooLarge)
                co_return refusal(http::status::unprocessable_entity, saved.error().one_line());
            co_return refusal(http::status::internal_server_error,
                              "save failed: " + saved.error().one_line());
        }
        // Takes the session lock while the configuration lock is held. Code that needs both must
        // keep this order, or the two could deadlock.
        session_running = shared.session.lock()->has_value();
        *held = std::move(config);
    }
    *shared.config_error.lock() = std::nullopt;
    // Also clears the flag when no session ran at the time of the save.
    shared.restart_pending.store(session_running, std::memory_order_relaxed);
    // Raised last, so that whoever wakes finds the new configuration already in place.
    shared.wake_signal.notify();
    common::log::info(kTarget, "config saved to {}", shared.config_path.string());
    co_return json_reply(http::status::ok, {{"saved", true}, {"restart_pending", session_running}});
}

boost::asio::awaitable<Reply> api_provision_start(const ApiContext& api, common::json::Value) {
    Provisioner flow = Provisioner::start(api.shared);
    // Read before the move below, after which `flow` must not be used; the stored flow could by
    // then be replaced by another request. A flow stored earlier is overwritten.
    nlohmann::json state = flow.state_json();
    *api.shared->provisioner.lock() = std::move(flow);
    common::log::info(kTarget, "pairing flow started from local page");
    co_return json_reply(http::status::ok, state);
}

boost::asio::awaitable<Reply> api_link_recheck(const ApiContext& api, common::json::Value) {
    // Held outside the block, so that the session lock is released before the monitor is
    // questioned.
    std::optional<session::SessionMonitor> monitor;
    {
        auto view = api.shared->session.lock();
        if (*view) monitor = (*view)->monitor();
    }
    if (!monitor) co_return refusal(http::status::conflict, "no session is running");
    if (!monitor->unlinked()) {
        co_return refusal(http::status::conflict, "this bridge is not unlinked — nothing to re-check");
    }
    if (!monitor->request_recheck()) {
        // The wait reported is the whole interval, 10000 ms, not what is left of it.
        co_return json_reply(http::status::too_many_requests,
                             {{"error", "a re-check was already honored moments ago"},
                              {"retry_after_ms", kRecheckIntervalMs}});
    }
    common::log::info(kTarget, "pairing recheck requested from local page");
    co_return json_reply(http::status::ok, {{"rechecking", true}});
}

boost::asio::awaitable<Reply> api_restart(const ApiContext& api, common::json::Value) {
    std::optional<std::string_view> refused;
    {
        auto view = api.shared->session.lock();
        if (*view) {
            // Just a Generate session has an output engine to ask. `generate` points into the
            // session view, so it is used while `view` holds the lock; the engine's lock is taken
            // inside the session's.
            if (const auto* generate = std::get_if<SessionView::Generate>(&(*view)->kind)) {
                auto engine = generate->output_engine->lock();
                refused = refused_roll_state(engine->state());
                // An output in fault is not rolling anything: restarting is the way back.
                if (generate->send_failures && session::fault_reason(*generate->send_failures)) refused.reset();
            }
        }
    }
    if (refused) {
        co_return refusal(
            http::status::conflict,
            fmt::format("restart refused: {} — stop the output from the operator surface first", *refused));
    }
    common::log::info(kTarget, "session restart requested from local page");
    // Merely asks for the restart: the reply does not wait for it to happen.
    api.shared->restart_signal->notify();
    co_return json_reply(http::status::ok, {{"restarting", true}});
}

}  // namespace bv_gateway_runtime::web
