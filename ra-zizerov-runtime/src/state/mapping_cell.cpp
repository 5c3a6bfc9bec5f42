/*
 * Hands out copies of the mapping and the display id, each read under its own lock, so two calls
 * may describe different moments.
 */
#include "bv_gateway_runtime/state/mapping_cell.hpp"

namespace bv_gateway_runtime {

MappingCell::MappingCell(std::shared_ptr<Signal> restart_signal)
    : state_(std::make_shared<State>(std::move(restart_signal))) {}

std::optional<bv_gateway_core::MediaMapping> MappingCell::snapshot() const {
    return *state_->mapping.lock();
}

std::optional<std::string> MappingCell::bound_display_id() const {
    return *state_->display_id.lock();
}

}  // namespace bv_gateway_runtime
