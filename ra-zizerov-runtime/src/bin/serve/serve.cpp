/*
 * Runs serve mode from start to end: takes the single-bridge lock, prepares MIDI, loads the
 * configuration, arms Ctrl-C, starts the page and then blocks in the supervisor. The parts meet in
 * one `Shared` object, which the interrupt action, the page and the supervisor each receive. The
 * runtime lives in an inner scope so that its tasks are gone before the lock is given up.
 */
#include "serve/serve.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/singleton.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "bv_gateway_runtime/web/server.hpp"
#include "common/log.hpp"
#include "serve/ctrlc.hpp"
#include "serve/session_runner.hpp"
#include "serve/supervisor.hpp"

namespace bv_gateway {
namespace {

using bv_gateway_runtime::GatewayConfig;
using bv_gateway_runtime::Shared;

constexpr std::string_view kTarget = "bv_gateway";

// Loads the configuration into `shared`: none (setup mode), unusable (its
// error kept for the page) or the current configuration.
void load_config(Shared& shared) {
    // A failed load and a missing file both return without touching `shared.config`, and neither
    // ends serve mode: while no configuration is held, the supervisor waits to be woken.
    auto loaded = bv_gateway_runtime::config::load(shared.config_path);
    if (!loaded) {
        const std::string text = loaded.error().one_line();
        common::log::error(kTarget, "config unusable: {}", text);
        *shared.config_error.lock() = text;
        return;
    }
    if (!loaded->has_value()) {
        common::log::info(kTarget, "no config at {} \u2014 setup mode", shared.config_path.string());
        return;
    }
    *shared.config.lock() = std::move(*loaded);
}

boost::asio::awaitable<common::Status> start_local_page(std::shared_ptr<Shared> shared,
                                                        bv_gateway_runtime::Web web) {
    // Disabled counts as success, so the supervisor still runs without a page; a page that fails
    // to start ends serve mode with its error.
    if (!web.enabled) {
        common::log::info(kTarget, "local page disabled by config (web.enabled = false)");
        co_return common::ok();
    }
    auto started = co_await bv_gateway_runtime::web::start(std::move(shared), web.bind, web.port);
    if (!started) co_return std::move(started).error();
    co_return common::ok();
}

boost::asio::awaitable<void> run_supervisor(std::shared_ptr<Shared> shared) {
    SessionRunner runner = [](std::shared_ptr<Shared> held, GatewayConfig config) {
        return run_configured_session(std::move(held), std::move(config));
    };
    co_await supervise(std::move(shared), std::move(runner));
}

}  // namespace

common::Status serve(const cli::Cli& cli) {
    // Stays empty with --allow-multiple. Declared outside the runtime's scope so that an early
    // return also destroys the runtime first and the lock last.
    std::optional<bv_gateway_runtime::singleton::BridgeLock> lock;
    if (cli.allow_multiple) {
        common::log::warn(
            kTarget,
            "--allow-multiple: the single-bridge guard is off. Two bridges sharing a MIDI port or "
            "audio device will interleave timecode on it.");
    } else {
        auto acquired = bv_gateway_runtime::singleton::acquire();
        if (!acquired) return std::move(acquired).error();
        lock.emplace(std::move(*acquired));
    }

    bv_gateway_runtime::midi::init();
    const std::filesystem::path config_path = bv_gateway_runtime::config::resolve_path(cli.config);
    {
        bv_gateway_runtime::Executor runtime;
        auto shared = std::make_shared<Shared>(config_path);
        load_config(*shared);

        // Armed before the page is announced: whoever sees its address and
        // presses Ctrl-C gets the orderly shutdown.
        spawn_ctrlc_handler(runtime, [shared] { shared->begin_shutdown(); });

        bv_gateway_runtime::Web web;
        // Copies the configuration out within one expression, so the lock is free again before the
        // page starts. With none held, the default `Web` settings decide whether and where the
        // page runs.
        if (const auto held = *shared->config.lock()) web = held->web;
        const common::Status page = runtime.block_on(start_local_page(shared, std::move(web)));
        if (!page) return page;

        runtime.block_on(run_supervisor(shared));
    }  // the runtime's end cancels the local page and the other tasks
    lock.reset();
    return common::ok();
}

}  // namespace bv_gateway
