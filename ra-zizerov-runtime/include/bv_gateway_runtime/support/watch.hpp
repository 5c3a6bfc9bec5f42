#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace bv_gateway_runtime {

// A single-value watch channel: one writer publishes, any number of readers
// read the latest value without waiting on anything but a short copy.
template <class T>
class Watch {
    struct Slot {
        std::mutex mutex;
        T value;
    };

public:
    class Sender {
    public:
        void send(T value) const {
            std::lock_guard lock(slot_->mutex);
            slot_->value = std::move(value);
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    class Receiver {
    public:
        // A copy of the latest value.
        [[nodiscard]] T borrow() const {
            std::lock_guard lock(slot_->mutex);
            return slot_->value;
        }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    static std::pair<Sender, Receiver> channel(T initial) {
        auto slot = std::make_shared<Slot>();
        slot->value = std::move(initial);
        return {Sender(slot), Receiver(slot)};
    }
};

}  // namespace bv_gateway_runtime
