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
        if (holders->slots.size() >= capacity_) {
            const auto oldest = std::min_element(holders->slots.begin(), holders->slots.end(),
                                                 [](const auto& a, const auto& b) {
                                                     // Busy slots (0) sort last.
                                                     return a->waiting_since_ - 1 < b->waiting_since_ - 1;
                                                 });
            if (oldest == holders->slots.end() || (*oldest)->waiting_since_ == 0) return nullptr;
            evicted = std::move(*oldest);
            holders->slots.erase(oldest);
            evicted->evicted_ = true;
        }
        slot->waiting_since_ = holders->next_wait++;
        holders->slots.push_back(slot);
    }
    if (evicted) {
        boost::asio::post(evicted->strand_, [evicted] {
            if (!evicted->stream_ || !evicted->reading_header_) return;
            boost::system::error_code ignored;
            evicted->stream_->socket().cancel(ignored);
        });
    }
    return slot;
}

bool ConnectionSlots::await_header(Slot& slot) {
    auto holders = holders_.lock();
    if (slot.evicted_) return false;
    if (slot.waiting_since_ == 0) slot.waiting_since_ = holders->next_wait++;
    return true;
}

bool ConnectionSlots::header_read(Slot& slot) {
    auto holders = holders_.lock();
    slot.waiting_since_ = 0;
    return !slot.evicted_;
}

void ConnectionSlots::release(Slot& slot) {
    auto holders = holders_.lock();
    std::erase_if(holders->slots, [&](const auto& held) { return held.get() == &slot; });
}

}  // namespace bv_gateway_runtime::web
