// Written by hand: no TOML formatter keeps the declared key order.
#include <cstdint>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/text.hpp"
#include "config/field_walk.hpp"
#include "config/file_integer.hpp"

namespace bv_gateway_runtime::config {
namespace {

// Builds the document front to back in out_: a key belongs to whichever header was written last,
// so the order of calls decides the structure. A failed value does not stop the calls that follow;
// finish() alone tells whether the text may be used.
class TomlWriter {
public:
    void table(std::string_view header) {
        // A blank line separates sections, but none opens the file.
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n", header);
    }
    void list_entry(std::string_view header) {
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[[{}]]\n", header);
    }

    void text(std::string_view key, std::string_view value) {
        // Checked before the key is written, because append_escaped passes bytes from 0x80 up
        // through unchanged.
        if (!common::text::is_valid_utf8(value)) {
            fail(fmt::format("`{}` is not valid UTF-8", key));
            return;
        }
        out_ += fmt::format("{} = \"", key);
        for (const char c : value)
            append_escaped(c);
        out_ += "\"\n";
    }
    void boolean(std::string_view key, bool value) { out_ += fmt::format("{} = {}\n", key, value); }
    void integer(std::string_view key, std::uint64_t value) {
        // TOML integers are signed 64-bit by its specification, so the upper range of a u64 has no
        // portable form there.
        if (value > kLargestFileInteger) {
            fail("out-of-range value for u64 type");
            return;
        }
        out_ += fmt::format("{} = {}\n", key, value);
    }

    // Moves the members out, hence callable only on an expiring writer. An error wins over any
    // text already gathered.
    common::Result<std::string> finish() && {
        if (error_) return common::Error(std::move(*error_));
        return std::move(out_);
    }

private:
    void append_escaped(char c) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                return;
            case '\\':
                out_ += "\\\\";
                return;
            case '\b':
                out_ += "\\b";
                return;
            case '\t':
                out_ += "\\t";
                return;
            case '\n':
                out_ += "\\n";
                return;
            case '\f':
                out_ += "\\f";
                return;
            case '\r':
                out_ += "\\r";
                return;
            default:
                break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out_ += fmt::format("\\u{:04X}", byte);
        } else {
            out_ += c;
        }
    }

    void fail(std::string message) {
        // The first failure is the one reported; later ones are dropped.
        if (!error_) error_ = std::move(message);
    }

    std::string out_;
    std::optional<std::string> error_;
};

}  // namespace

common::Result<std::string> to_toml(const GatewayConfig& config) {
    TomlWriter writer;
    FieldWalk(writer).walk(config);
    return std::move(writer).finish();
}

}  // namespace bv_gateway_runtime::config
