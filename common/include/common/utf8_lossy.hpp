#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

// Decodes bytes as UTF-8, replacing every ill-formed sequence with U+FFFD. An
// ill-formed sequence is the longest prefix of a well-formed one (one to three
// bytes) or a single byte that cannot start one; an incomplete sequence at the
// end is one replacement. This is the Unicode "maximal subpart" practice.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Counts the length in bytes of decode_lossy's result over input that arrives
// in pieces, without keeping the input.
class LossyLength {
public:
    void feed(std::string_view bytes);
    // The length once the input has ended (an incomplete tail counts as one U+FFFD).
    [[nodiscard]] std::size_t finish() const;

private:
    std::size_t length_ = 0;
    unsigned pending_ = 0;    // bytes of the sequence being read
    unsigned remaining_ = 0;  // continuation bytes it still needs
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

}  // namespace common::utf8
