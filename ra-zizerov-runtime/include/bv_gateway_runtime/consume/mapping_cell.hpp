#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_runtime/support/signal.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime {

// The process-wide holder of the media mapping the authority commanded, of
// the display id it is bound to, and of the restart signal it may fire.
// Copies share one state. When both locks are held, the "mapping display
// lock" is taken before the "mapping lock".
class MappingCell {
public:
    // Empty (no mapping, no bound display), keeping the signal.
    explicit MappingCell(std::shared_ptr<Signal> restart_signal = nullptr);

    // The signal fired when a commanded mapping needs a session restart.
    [[nodiscard]] const std::shared_ptr<Signal>& restart_signal() const { return state_->restart_signal; }

    // A copy of the held mapping.
    [[nodiscard]] std::optional<bv_gateway_core::MediaMapping> snapshot() const;

    // Replaces the held mapping.
    void store(bv_gateway_core::MediaMapping mapping) const;

    // With a restart signal: stores the mapping, then fires the signal once
    // and returns true. Without one: stores nothing and returns false.
    bool store_and_request_restart(bv_gateway_core::MediaMapping mapping) const;

    // Binds the holder to the display id a connection is about to use. A
    // change of display while a mapping is held drops that mapping, logs the
    // change and fires the restart signal, so that the next session declares
    // the configured frame rate again. The first binding and a change with
    // no mapping held only record the id.
    void bind_display(const std::string& display_id) const;

    // The display id the holder is bound to.
    [[nodiscard]] std::optional<std::string> bound_display_id() const;

private:
    struct State {
        explicit State(std::shared_ptr<Signal> signal) : restart_signal(std::move(signal)) {}

        common::LabelledMutex<std::optional<std::string>> display_id{"mapping display lock"};
        common::LabelledMutex<std::optional<bv_gateway_core::MediaMapping>> mapping{"mapping lock"};
        std::shared_ptr<Signal> restart_signal;
    };

    std::shared_ptr<State> state_;
};

}  // namespace bv_gateway_runtime
