#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace common {

// The labels of an enumeration whose codes run 0 .. N-1, in code order.
//
//     constexpr common::LabelTable<OutputKind, 3> wire_labels(OutputKind) { return {{"mtc", "ltc",
//     "artnet"}}; }
template <class E, std::size_t N>
class LabelTable {
public:
    constexpr LabelTable(std::array<std::string_view, N> labels) : labels_(labels) {}

    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

    // Enumerations are only ever made from their listed codes, but a value
    // forged by a cast must not read past the table: it reads "?".
    [[nodiscard]] constexpr std::string_view operator[](E value) const noexcept {
        const auto code = static_cast<std::size_t>(value);
        return code < N ? labels_[code] : std::string_view{"?"};
    }

private:
    std::array<std::string_view, N> labels_;
};

}  // namespace common
