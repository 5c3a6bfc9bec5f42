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
// Locking never allocates: the label is a view of a string literal.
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
        : label_(label), value_(std::forward<Args>(args)...) {}

    LabelledMutex(const LabelledMutex&) = delete;
    LabelledMutex& operator=(const LabelledMutex&) = delete;

    // Takes the lock; throws LockPoisoned (the label) when a holder left it poisoned.
    Guard lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock();
            throw LockPoisoned(std::string(label_));
        }
        return Guard(*this);
    }

    [[nodiscard]] std::string_view label() const { return label_; }
    [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::string_view label_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace common
