#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// A broken invariant (a poisoned lock, a client that cannot be built, a
// state the code never makes) is the one condition that is not reported as an
// error value: it stops whoever meets it, and common::broken_invariant is the
// one way to stop. The stop is this exception. A spawned task's boundary
// catches it and ends that task alone (bv_gateway_runtime::Executor::spawn); on
// the main thread (Executor::block_on) it ends the process. Thrown through a
// noexcept function or out of a thread with no such boundary, it ends the
// process through std::terminate, which prints the text. Nothing else catches
// it; a LabelledMutex guard it unwinds through is left poisoned.
class BrokenInvariant : public std::exception {
public:
    explicit BrokenInvariant(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Thrown by taking a lock that a holder left poisoned; what() is the lock's
// label. slot() names the mutex for whoever catches it when several share a
// label (it is the label when the mutex was given no slot name of its own).
class LockPoisoned : public BrokenInvariant {
public:
    LockPoisoned(std::string label, std::string slot)
        : BrokenInvariant(std::move(label)), slot_(std::move(slot)) {}
    [[nodiscard]] const std::string& slot() const noexcept { return slot_; }

private:
    std::string slot_;
};

// Out of line and cold, so that the check at a call site stays one branch.
[[noreturn]] [[gnu::cold]] void broken_invariant(std::string_view message);

}  // namespace common
