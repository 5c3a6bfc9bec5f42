#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace bv_gateway_core {

// The id of an output leg: the name of the MIDI destination or audio device
// opened for it. Immutable and shared, so that the output engine can stamp it
// on every due MIDI event without allocating under the engine lock: a copy
// only counts a reference. Compared and printed as its text; the empty id
// (a leg that is not found) holds nothing.
class OutputId {
public:
    OutputId() = default;
    OutputId(std::string text)  // NOLINT(google-explicit-constructor)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    OutputId(std::string_view text) : OutputId(std::string(text)) {}  // NOLINT(google-explicit-constructor)
    OutputId(const char* text) : OutputId(std::string(text)) {}       // NOLINT(google-explicit-constructor)

    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const { return !text_; }

    friend bool operator==(const OutputId& a, const OutputId& b) {
        return a.text_ == b.text_ || a.view() == b.view();
    }
    friend bool operator==(const OutputId& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const OutputId& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const OutputId& a, const char* b) { return a.view() == b; }

    friend std::ostream& operator<<(std::ostream& os, const OutputId& id) { return os << id.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace bv_gateway_core
