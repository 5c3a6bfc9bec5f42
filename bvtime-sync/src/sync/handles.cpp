/*
 * Passes a pending text between holders of a shared, locked slot: set() overwrites what is there,
 * and a reader may look at it or remove it.
 */
#include "bvtime_sync/sync/handles.hpp"

#include "common/broken_invariant.hpp"

namespace bvtime_sync {

// A poisoned slot is permanently empty: every operation meets LockPoisoned
// and does nothing.

void PendingConfig::set(std::string text) const {
    try {
        *slot_->lock() = std::move(text);
    } catch (const common::LockPoisoned&) {
    }
}

std::optional<std::string> PendingConfig::peek() const {
    try {
        return *slot_->lock();
    } catch (const common::LockPoisoned&) {
        return std::nullopt;
    }
}

bool PendingConfig::is_pending() const {
    try {
        return slot_->lock()->has_value();
    } catch (const common::LockPoisoned&) {
        return false;
    }
}

std::optional<std::string> PendingConfig::take() const {
    try {
        std::optional<std::string> taken;
        // Reading and emptying happen under one lock, so two callers cannot both take the same
        // text.
        slot_->lock()->swap(taken);
        return taken;
    } catch (const common::LockPoisoned&) {
        return std::nullopt;
    }
}

void PendingConfig::take_if_eq(const std::string& text) const {
    try {
        auto slot = slot_->lock();
        // Compared and cleared under one lock, so a different text set in the meantime survives.
        if (*slot == text) slot->reset();
    } catch (const common::LockPoisoned&) {
    }
}

}  // namespace bvtime_sync
