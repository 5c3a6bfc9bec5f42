/*
 * Formats an error's chain of messages, outermost first, either joined on one line or as a
 * multi-line report with causes and an optional hint.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace common {
namespace {

// Writes text with every line after the first indented by `indent`.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
}

}  // namespace

const std::string& Error::message() const {
    // Being static, the empty string outlives the call, so a reference to it can be returned.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::one_line() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: ";
    out += message();
    if (chain_.size() > 1) out += "\n\nCaused by:";
    // A single cause is printed without a number; several are numbered from 0.
    if (chain_.size() == 2) {
        out += "\n    ";
        append_indented(out, chain_[1], "    ");
    } else {
        for (size_t i = 1; i < chain_.size(); ++i) {
            out += fmt::format("\n{:>5}: ", i - 1);
            // Seven spaces match the width of the number column plus ": ".
            append_indented(out, chain_[i], "       ");
        }
    }
    if (!hint_.empty()) out += "\n" + hint_;
    return out;
}

}  // namespace common
