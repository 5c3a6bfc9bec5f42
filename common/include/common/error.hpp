#pragma once

#include <string>
#include <utility>
#include <vector>

namespace common {

// An error is a chain of short lower-case context phrases, outermost first:
// "reading /etc/x.toml", "permission denied".
class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context phrase.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // Adds a line on what the person at the keyboard can do about it, printed
    // after the report; it is no part of the chain (nor of one_line()).
    [[nodiscard]] Error with_hint(std::string hint) && {
        hint_ = std::move(hint);
        return std::move(*this);
    }
    [[nodiscard]] const std::string& hint() const { return hint_; }

    // The outermost phrase alone.
    [[nodiscard]] const std::string& message() const;
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain on one line, joined by ": ".
    [[nodiscard]] std::string one_line() const;

    // The multi-line report a failed program prints on standard error:
    // "Error: outer", then, when there are causes, a blank line, "Caused by:"
    // and the causes (indented by four spaces when there is one; numbered
    // from 0, right-aligned in five columns, when there are several), then
    // the hint, if any, on a line of its own.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    std::string hint_;
};

}  // namespace common
