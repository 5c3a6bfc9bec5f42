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
