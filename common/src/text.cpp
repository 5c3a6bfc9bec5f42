/*
 * Checks and trims UTF-8 text by whole characters. decode_at reads one sequence and refuses
 * ill-formed ones; is_valid_utf8 walks the text with it, and trim uses it from both ends together
 * with the white-space table. Ill-formed bytes do not count as white space, so trimming stops at
 * them.
 */
#include "common/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace common::text {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the well-formed UTF-8 sequence starting at `at`, if there is one.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads length - 1 bytes past the lead.
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
    }
    // Leads F5 to F7 pass the mask above, so the upper limit is tested here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the white-space character that ends exactly at `end`, or 0.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) {
    // A UTF-8 sequence is at most 4 bytes: try each possible start.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const auto decoded = decode_at(text, end - length);
        // The lengths must agree, because a character starting here may stop short of `end`: in 20
        // 80 the space is one byte long, not two.
        if (decoded && decoded->length == length) return is_white_space(decoded->code_point) ? length : 0;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_at(text, at);
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

// The result is a view into the input and lives no longer than it. For text that is all white
// space the first loop reaches the end and the view is empty.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->code_point)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Cutting off the front keeps the backward search out of the part already trimmed; offsets
        // are then relative to begin.
        const std::size_t length = white_space_ending_at(text.substr(begin), end - begin);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
    return trim(text).empty();
}

}  // namespace common::text
