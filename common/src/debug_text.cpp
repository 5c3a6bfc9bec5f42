/*
 * Renders text as a double-quoted, escaped string that shows control characters and malformed
 * bytes. It walks the input one UTF-8 sequence at a time, and the length of each sequence selects
 * how it is written.
 */
#include "common/debug_text.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace common::debug_text {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8::sequence_length(text, i);
        // Length 0 marks a byte that starts no well-formed sequence. Only that byte is escaped, so
        // 0xff becomes \x{ff}, and decoding resumes at the next one.
        if (n == 0) {
            out += fmt::format("\\x{{{:02x}}}", byte);
            ++i;
            continue;
        }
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

}  // namespace common::debug_text
