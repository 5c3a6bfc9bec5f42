/*
 * Shares a bounded number of places among connections; when full, a newcomer takes the place of
 * the holder stalled longest. One lock guards the list and the slots' stall times and eviction
 * flags. Eviction sets the flag and posts a cancel; the loser learns of it when a later call
 * returns false.
 */
#include "web/connection_slots.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace bv_gateway_runtime::web {

ConnectionSlots::ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

std::shared_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(boost::asio::any_io_executor strand) {
    auto slot = std::make_shared<Slot>(std::move(strand));
    std::shared_ptr<Slot> evicted;
    {
        auto holders = holders_.lock();
        if (holders->size() >= capacity_) {
            // Busy slots (none) sort last.
            const auto stalled_longest =
                std::min_element(holders->begin(), holders->end(), [](const auto& a, const auto& b) {
                    return a->stalled_since_.value_or(Clock::time_point::max()) <
                           b->stalled_since_.value_or(Clock::time_point::max());
                });
            // The search gives end() for an empty list (capacity 0); an earliest entry without a
            // time means all are busy.
            if (stalled_longest == holders->end() || !(*stalled_longest)->stalled_since_) return nullptr;
            evicted = std::move(*stalled_longest);
            holders->erase(stalled_longest);
            evicted->evicted_ = true;
        }
        slot->stalled_since_ = Clock::now();
        holders->push_back(slot);
    }
    if (evicted) {
        // Runs on the loser's own strand; the captured pointer keeps its slot alive until then.
        boost::asio::post(evicted->strand_, [evicted] { evicted->cancel_read(); });
    }
    return slot;
}

bool ConnectionSlots::await_header(Slot& slot) {
    auto holders = holders_.lock();
    if (slot.evicted_) return false;
    // A stall already being counted keeps its start, so a repeated call does not lose the slot's
    // seniority.
    if (!slot.stalled_since_) slot.stalled_since_ = Clock::now();
    return true;
}

bool ConnectionSlots::reading_body(Slot& slot, Clock::time_point stalled_since) {
    auto holders = holders_.lock();
    slot.stalled_since_ = stalled_since;
    return !slot.evicted_;
}

bool ConnectionSlots::busy(Slot& slot) {
    auto holders = holders_.lock();
    slot.stalled_since_.reset();
    return !slot.evicted_;
}

void ConnectionSlots::release(Slot& slot) {
    auto holders = holders_.lock();
    // Removes nothing if the slot was evicted or released before.
    std::erase_if(*holders, [&](const auto& held) { return held.get() == &slot; });
}

}  // namespace bv_gateway_runtime::web
