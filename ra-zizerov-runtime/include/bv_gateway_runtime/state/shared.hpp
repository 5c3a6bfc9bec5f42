#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/consume/mapping_cell.hpp"
#include "bv_gateway_runtime/provision/pairing_host.hpp"
#include "bv_gateway_runtime/provision/provisioner.hpp"
#include "bv_gateway_runtime/state/session_view.hpp"
#include "bv_gateway_runtime/support/signal.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime {

// The one object through which the long-lived parts of serve mode meet. Made
// once at start-up, held behind one
// std::shared_ptr, and used member by member: lock, copy or replace, unlock;
// load or store a flag; fire or await a signal; raise the counter.
//
// Each slot is locked only for a short copy, replacement or test, never
// across a network wait. Lock order where two are held: "config lock" before
// "session lock"; the "session lock" before every lock inside the session
// view. A poisoned slot stops whoever takes it with its label
// (common::LockPoisoned).
class Shared final : public provision::PairingHost {
public:
    explicit Shared(std::filesystem::path config_path);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Sets `shutting_down`, then fires `wake_signal`, then `restart_signal`,
    // so that whichever waiter wakes sees the flag.
    void begin_shutdown();

    // The pairing flow's view (provision::PairingHost): the pairing counter,
    // the shutting-down flag, and the link step. The link step stores a
    // claimed answer: the device token and display id go into a copy of the
    // current configuration (the default configuration when none is held),
    // which is saved to the configuration file and then replaces the shared
    // one; the load-error text is cleared, `restart_pending` set to whether a
    // session runs, and the supervisor woken. Error: "writing linked config"
    // over the save's (the shared configuration is then left as it was). An
    // existing file that could not be loaded is first moved aside as
    // "{name}.unreadable-{unix ms}", and moved back if the save fails.
    [[nodiscard]] const std::shared_ptr<std::atomic<std::uint64_t>>& pairing_counter() const override {
        return pairing_generation;
    }
    [[nodiscard]] bool shutdown_begun() const override {
        return shutting_down.load(std::memory_order_relaxed);
    }
    [[nodiscard]] common::Status link(const StatusResponse& status) override;

    // The state document the local page shows: the configuration with its
    // tokens masked, its problems, the pairing flow, the error texts, the
    // flags and the session document. Every key is always present. Takes the
    // config, provision and error-text locks one at a time, then holds the
    // "session lock" for the session document.
    [[nodiscard]] nlohmann::json state_json();
    // The document of the published session view; null without one. Holds
    // the "session lock" while it reads the view, taking the view's locks one
    // after another under it.
    [[nodiscard]] nlohmann::json session_json();

    const std::filesystem::path config_path;
    const std::chrono::steady_clock::time_point started;
    // Fired by the restart request, by begin_shutdown and by the mapping
    // holder (which keeps a copy); awaited by the session runner and the
    // supervisor.
    const std::shared_ptr<Signal> restart_signal;
    MappingCell mapping;
    // Raised by every pairing start; every pairing handle keeps a copy.
    const std::shared_ptr<std::atomic<std::uint64_t>> pairing_generation;
    common::LabelledMutex<std::optional<GatewayConfig>> config{"config lock"};
    // The load error's one-line chain. Both error-text slots print the label
    // "lock"; their slot names tell them apart where a LockPoisoned is caught.
    common::LabelledMutex<std::optional<std::string>> config_error{"lock",
                                                                   common::LockSlot{"Shared::config_error"}};
    // Fired by a configuration save, by the pairing link step and by
    // begin_shutdown; awaited by the supervisor.
    Signal wake_signal;
    common::LabelledMutex<std::optional<SessionView>> session{"session lock"};
    // The last failed session's one-line chain.
    common::LabelledMutex<std::optional<std::string>> session_error{
        "lock", common::LockSlot{"Shared::session_error"}};
    common::LabelledMutex<std::optional<Provisioner>> provisioner{"provision lock"};
    // Relaxed atomics: nothing else is published through them.
    std::atomic<bool> restart_pending{false};
    std::atomic<bool> shutting_down{false};
};

namespace state {

// The clock document of a session: quality clamped as sent upstream, whether
// the clock has a reference time, and whether its frequency is seeded.
[[nodiscard]] nlohmann::json clock_json(const RefClock& clock);

}  // namespace state
}  // namespace bv_gateway_runtime
