/*
 * Keeps the commanded media mapping and the display it belongs to in one shared State, which is
 * why const methods can change them. Each of the two has its own lock, and bind_display, which
 * needs both, takes the display's first; code that nests them the other way round could deadlock.
 * The restart signal is optional and is notified only after the mapping has been changed.
 */
#include "bv_gateway_runtime/consume/mapping_cell.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/log_line.hpp"
#include "consume/log_target.hpp"

namespace bv_gateway_runtime {

using consume::kLogTarget;

MappingCell::MappingCell(std::shared_ptr<Signal> restart_signal)
    : state_(std::make_shared<State>(std::move(restart_signal))) {}

std::optional<bv_gateway_core::MediaMapping> MappingCell::snapshot() const {
    return *state_->mapping.lock();
}

std::optional<std::string> MappingCell::bound_display_id() const {
    return *state_->display_id.lock();
}

void MappingCell::store(bv_gateway_core::MediaMapping mapping) const {
    std::optional<bv_gateway_core::MediaMapping> previous;
    {
        auto held = state_->mapping.lock();
        previous = std::exchange(*held, std::move(mapping));
    }
    // `previous` is released here, outside the lock.
}

bool MappingCell::store_and_request_restart(bv_gateway_core::MediaMapping mapping) const {
    // Checked before storing, so a false return leaves the held mapping as it was.
    if (!state_->restart_signal) return false;
    store(std::move(mapping));
    state_->restart_signal->notify();
    return true;
}

void MappingCell::bind_display(const std::string& display_id) const {
    // Held to the end of the call, so no reader of the display id sees the old one once its
    // mapping is gone.
    auto bound = state_->display_id.lock();
    if (bound->has_value() && **bound == display_id) return;

    std::optional<bv_gateway_core::MediaMapping> dropped;
    {
        auto held = state_->mapping.lock();
        dropped = std::exchange(*held, std::nullopt);
    }
    std::string previous = bound->value_or(std::string());
    *bound = display_id;

    // With no mapping to drop, the new display is recorded without a log line or a restart.
    if (!dropped) return;
    const std::array fields{common::log::text_field("from", std::move(previous)),
                            common::log::text_field("to", display_id),
                            common::log::plain_field("mapping_seq", std::to_string(dropped->mapping_seq))};
    common::log::write(spdlog::level::info, kLogTarget,
                       "display changed — dropping the commanded media mapping", fields);
    if (state_->restart_signal) state_->restart_signal->notify();
}

}  // namespace bv_gateway_runtime
