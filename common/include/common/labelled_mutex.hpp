#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/broken_invariant.hpp"

namespace common {

// A mutex guarding one value, with a short label ("config lock", "session
// lock", ...). C++ mutexes do not poison, so this one does it itself: a guard
// destroyed while an exception unwinds through its holder marks the mutex
// poisoned, since the guarded value may be half-updated. Whoever takes a
// poisoned mutex afterwards stops with common::LockPoisoned whose what() is
// the label (see broken_invariant.hpp for where that stop ends).
//
// Where several mutexes must print the same label, each is given a LockSlot
// too: a name that LockPoisoned::slot() and a debugger show and nothing prints.
//
// Locking never allocates: the label and the slot name are views of string
// literals.
struct LockSlot {
    std::string_view name;
};

template <class T>
class LabelledMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_.poisoned_.store(true, std::memory_order_relaxed);
            }
            owner_.mutex_.unlock();
        }

        T& operator*() const { return owner_.value_; }
        T* operator->() const { return &owner_.value_; }

    private:
        friend class LabelledMutex;
        explicit Guard(LabelledMutex& owner)
            : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

        LabelledMutex& owner_;
        int exceptions_at_lock_;
    };

    template <class... Args>
    explicit LabelledMutex(std::string_view label, Args&&... args)
        : label_(label), slot_(label), value_(std::forward<Args>(args)...) {}

    template <class... Args>
    explicit LabelledMutex(std::string_view label, LockSlot slot, Args&&... args)
        : label_(label), slot_(slot.name), value_(std::forward<Args>(args)...) {}

    LabelledMutex(const LabelledMutex&) = delete;
    LabelledMutex& operator=(const LabelledMutex&) = delete;

    // Takes the lock; throws LockPoisoned (the label and the slot) when a
    // holder left it poisoned.
    Guard lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock();
            throw LockPoisoned(std::string(label_), std::string(slot_));
        }
        return Guard(*this);
    }

    [[nodiscard]] std::string_view label() const { return label_; }
    [[nodiscard]] std::string_view slot() const { return slot_; }
    [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::string_view label_;
    std::string_view slot_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace common
