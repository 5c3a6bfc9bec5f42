/*
 * Renders arbitrary bytes as a double-quoted string. The text is walked one UTF-8 sequence at a
 * time; ill-formed bytes, quotes, backslashes and control characters are escaped, and the rest is
 * copied unchanged.
 */
#include "debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/text.hpp"

namespace bvtime_sync {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    // The lead byte only proposes a length: 0xe2 >> 4 is 0xe, so 3. A continuation byte such as
    // 0x80 matches no pattern and gives 0.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xe  ? 3
                          : (lead >> 3) == 0x1e ? 4
                                                : 0;
    // A sequence cut off by the end of the text counts as ill-formed.
    if (n == 0 || i + n > text.size()) return 0;
    return common::text::is_valid_utf8(text.substr(i, n)) ? n : 0;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        // Only the one byte is consumed, so a good character right after a bad byte survives: e2
        // 41 prints as \x{e2}A.
        if (n == 0) {
            out += fmt::format("\\x{{{:02x}}}", byte);
            ++i;
            continue;
        }
        // One-byte sequences are ASCII. Among longer ones only C1 controls are escaped, and there
        // the second byte equals the code point: U+0085 is c2 85.
        if (n == 1) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7f) {
                        out += fmt::format("\\u{{{:x}}}", byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
        } else if (n == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // C1 control characters U+0080..U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace bvtime_sync
