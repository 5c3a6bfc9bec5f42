#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace common::json {

// A failure to read JSON: a message and, for faults found while a text is
// read, the position where reading stopped; for faults found in a Value
// (record errors), the node at fault instead (or the record's own value for a
// missing field). The node is a view into the value that was read: it is
// valid only while that value lives, and never owned.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Position position) : message_(std::move(message)), position_(position) {}
    Error(std::string message, const Value* node) : message_(std::move(message)), node_(node) {}

    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::optional<Position>& position() const { return position_; }
    [[nodiscard]] const Value* node() const { return node_; }

    // "{message} at line {} column {}" when there is a position, else the
    // message alone.
    [[nodiscard]] std::string to_string() const;

    // The printed form as a one-phrase common::Error, for context chains.
    [[nodiscard]] common::Error to_error() const { return common::Error(to_string()); }

    // Equal messages and positions (nodes are not compared).
    friend bool operator==(const Error& a, const Error& b) {
        return a.message_ == b.message_ && a.position_ == b.position_;
    }

private:
    std::string message_;
    std::optional<Position> position_;
    const Value* node_ = nullptr;
};

template <class T>
using Result = common::Result<T, Error>;
using Status = common::Result<void, Error>;

// Turns a reading result into a common::Result with the printed error.
template <class T>
common::Result<T> to_common(Result<T> result) {
    if (!result) return result.error().to_error();
    return std::move(result).value();
}
inline common::Status to_common(Status status) {
    if (!status) return status.error().to_error();
    return {};
}

}  // namespace common::json
