/*
 * Serializes a Value tree to JSON text without whitespace, appending to one output string by
 * recursion. Object members come out sorted by key with duplicates removed, so the order in the
 * source does not affect the order in the output. Keys and string values share the same path,
 * which repairs malformed UTF-8 before escaping.
 */
#include "common/json/compact_writer.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "common/float_text.hpp"
#include "common/text.hpp"
#include "common/utf8_lossy.hpp"

namespace common::json {
namespace {

// Expects well-formed UTF-8, which append_string ensures. Only quotes, backslashes and bytes below
// 0x20 are escaped; everything else, including multi-byte sequences, is copied byte for byte.
void write_valid_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void write(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Bool:
            out += *value.if_bool() ? "true" : "false";
            return;
        case Kind::Unsigned:
            out += std::to_string(*value.if_unsigned());
            return;
        case Kind::Signed:
            out += std::to_string(*value.if_signed());
            return;
        case Kind::Double:
            // A parsed document holds only finite doubles; others print as null.
            if (const double x = *value.if_double(); x - x == 0) {
                // Infinities and NaN do not get here, because x - x is NaN for them and NaN never
                // equals 0.
                out += float_text::json_style(x);
            } else {
                out += "null";
            }
            return;
        case Kind::String:
            append_string(out, *value.if_string());
            return;
        case Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Value& element : *value.if_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, element);
            }
            out.push_back(']');
            return;
        }
        case Kind::Object: {
            // std::map orders std::string keys by byte; assignment keeps the last duplicate.
            std::map<std::string_view, const Value*> members;
            // The map holds views and pointers into `value`, which stays alive for the whole call,
            // so nothing is copied. The members b:1, a:2, b:3 come out as {"a":2,"b":3}.
            for (const Member& member : *value.if_object())
                members[member.key] = &member.value;
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member_value] : members) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, key);
                out.push_back(':');
                write(out, *member_value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string write_compact(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

// The lossy decoding builds a new string, so it is done only when the text is malformed. It puts
// U+FFFD in place of the bad sequences, which keeps the output valid UTF-8.
void append_string(std::string& out, std::string_view text) {
    if (text::is_valid_utf8(text)) {
        write_valid_string(out, text);
    } else {
        write_valid_string(out, utf8::decode_lossy(text));
    }
}

}  // namespace common::json
