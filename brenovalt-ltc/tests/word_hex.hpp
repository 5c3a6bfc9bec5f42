#pragma once

// LTC words written the way people read them: hexadecimal from bit 79 down to
// bit 0, in five groups of four digits ("BFFC 0000 0000 0800 0000").

#include <cctype>
#include <string>
#include <string_view>

#include "brenovalt_ltc/word.hpp"

namespace ltc_test {

inline std::string to_hex_groups(brenovalt_ltc::LtcWord word) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int digit = 19; digit >= 0; --digit) {
        text += kDigits[static_cast<unsigned>(word >> (4 * digit)) & 0xFu];
        if (digit % 4 == 0 && digit != 0) text += ' ';
    }
    if ((word >> brenovalt_ltc::kLtcWordBits) != 0) text += " (bits above 79 set)";
    return text;
}

inline brenovalt_ltc::LtcWord from_hex_groups(std::string_view text) {
    brenovalt_ltc::LtcWord word = 0;
    for (char c : text) {
        if (c == ' ') continue;
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        word = (word << 4) | static_cast<unsigned>(value);
    }
    return word;
}

}  // namespace ltc_test
