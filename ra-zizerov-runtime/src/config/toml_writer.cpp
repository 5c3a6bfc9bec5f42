// Written by hand: no TOML formatter keeps the declared key order.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/text.hpp"

namespace bv_gateway_runtime::config {
namespace {

class TomlWriter {
public:
    void table(std::string_view header) {
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n", header);
    }
    void array_table(std::string_view header) {
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[[{}]]\n", header);
    }

    void text(std::string_view key, std::string_view value) {
        if (!common::text::is_valid_utf8(value)) {
            fail(fmt::format("`{}` is not valid UTF-8", key));
            return;
        }
        out_ += fmt::format("{} = \"", key);
        for (const char c : value)
            append_escaped(c);
        out_ += "\"\n";
    }
    // Left out when absent.
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
    }
    void boolean(std::string_view key, bool value) { out_ += fmt::format("{} = {}\n", key, value); }
    void integer(std::string_view key, std::uint64_t value) {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail("out-of-range value for u64 type");
            return;
        }
        out_ += fmt::format("{} = {}\n", key, value);
    }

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
        if (!error_) error_ = std::move(message);
    }

    std::string out_;
    std::optional<std::string> error_;
};

void write_output(TomlWriter& w, const Output& output) {
    w.array_table("outputs");
    w.text("kind", output.kind_label());
    if (const auto* mtc = output.mtc()) {
        w.optional_text("port", mtc->port);
        w.optional_text("virtual_port", mtc->virtual_port);
        w.optional_text("frame_rate", mtc->frame_rate);
    } else {
        const auto& ltc = *output.ltc();
        w.text("device", ltc.device);
        w.optional_text("frame_rate", ltc.frame_rate);
        w.boolean("differential", ltc.differential);
    }
}

}  // namespace

common::Result<std::string> to_toml(const GatewayConfig& config) {
    TomlWriter w;
    w.text("mode", mode_label(config.mode));

    const auto& authority = config.authority;
    w.table("authority");
    w.text("url", authority.url);
    w.optional_text("token", authority.token);
    w.optional_text("device_token", authority.device_token);
    w.text("display_id", authority.display_id);
    w.text("connector_id", authority.connector_id);
    w.integer("heartbeat_s", authority.heartbeat_s);

    for (const auto& output : config.outputs)
        write_output(w, output);

    w.table("midi");
    w.optional_text("port", config.midi.port);
    w.optional_text("virtual_port", config.midi.virtual_port);
    w.optional_text("frame_rate", config.midi.frame_rate);
    w.optional_text("midi_in", config.midi.midi_in);

    w.table("audio");
    w.optional_text("output_device", config.audio.output_device);
    w.optional_text("frame_rate", config.audio.frame_rate);
    w.optional_text("input_device", config.audio.input_device);
    w.boolean("differential_output", config.audio.differential_output);

    const auto& bvtime = config.bvtime;
    w.table("bvtime");
    w.optional_text("wt_url", bvtime.wt_url);
    w.optional_text("ws_url", bvtime.ws_url);
    w.boolean("config_plane", bvtime.config_plane);
    w.optional_text("config_plane_url", bvtime.config_plane_url);
    w.boolean("skip_cert_verify", bvtime.skip_cert_verify);
    w.boolean("manual_clock", bvtime.manual_clock);

    w.table("consume");
    w.optional_text("media_id", config.consume.media_id);
    w.integer("timecode_offset_ms", config.consume.timecode_offset_ms);
    w.optional_text("frame_rate", config.consume.frame_rate);

    w.table("web");
    w.boolean("enabled", config.web.enabled);
    w.text("bind", config.web.bind);
    w.integer("port", config.web.port);

    return std::move(w).finish();
}

}  // namespace bv_gateway_runtime::config
