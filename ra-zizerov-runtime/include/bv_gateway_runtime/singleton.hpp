#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace bv_gateway_runtime::singleton {

// The held single-bridge guard: an exclusive advisory lock on the lock file
// beside the default configuration. Destroying it closes the file, which
// releases the lock; the file and its line stay on disk.
class BridgeLock {
public:
    BridgeLock(BridgeLock&& other) noexcept;
    BridgeLock& operator=(BridgeLock&& other) noexcept;
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;
    ~BridgeLock();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    friend common::Result<BridgeLock> acquire();
    BridgeLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

// "ra-zizerov.lock" in the default configuration directory, whichever
// configuration file is in use.
[[nodiscard]] std::filesystem::path lock_path();

// Takes the guard without waiting. Another holder gives the two-line refusal
// naming that holder's line; other failures carry their step as context.
[[nodiscard]] common::Result<BridgeLock> acquire();

}  // namespace bv_gateway_runtime::singleton
