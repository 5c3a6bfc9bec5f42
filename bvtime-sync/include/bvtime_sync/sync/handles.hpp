#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/labelled_mutex.hpp"

namespace bvtime_sync {

// The engine's cancel flag. Every copy refers to the same flag: set once,
// never cleared, read by the engine at its next check.
class CancelHandle {
public:
    CancelHandle() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const noexcept { flag_->store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool is_cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The slot through which fresh client configuration (an envelope text)
// reaches the engine; newest wins. Every copy refers to the same slot. Each
// operation holds the mutex for one copy, comparison or swap only. A slot
// whose mutex was poisoned behaves as permanently empty.
class PendingConfig {
public:
    PendingConfig()
        : slot_(std::make_shared<common::LabelledMutex<std::optional<std::string>>>("pending config lock")) {}

    void set(std::string text) const;
    // A copy; the slot keeps it.
    [[nodiscard]] std::optional<std::string> peek() const;
    [[nodiscard]] bool is_pending() const;
    // Takes the text out, leaving the slot empty.
    [[nodiscard]] std::optional<std::string> take() const;
    // Empties the slot when it holds exactly `text`.
    void take_if_eq(const std::string& text) const;

private:
    std::shared_ptr<common::LabelledMutex<std::optional<std::string>>> slot_;
};

}  // namespace bvtime_sync
