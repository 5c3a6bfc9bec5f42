/*
 * Cuts a stream's bytes into type-length-value units and builds, reads and judges the SETTINGS
 * that HTTP/3 peers exchange. Bytes enter through append and leave through next or take_varint,
 * which share one buffer and one read offset, so a stream's leading type must be taken before its
 * units are asked for. Nothing is consumed until a varint or a unit is whole, so a call that
 * returned none can be repeated once more bytes are in.
 */
#include "transport/wt/h3_frames.hpp"

#include "transport/wt/varint.hpp"

namespace bvtime_sync::transport::wt {

void TlvReader::append(std::span<const std::uint8_t> bytes) {
    compact();
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Drops the consumed prefix only when it makes up at least half of the buffer, so moving the tail
// costs no more than what was already read. With 100 bytes held, 40 consumed changes nothing; 50
// consumed erases them and resets the offset to 0.
void TlvReader::compact() {
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
}

std::optional<std::uint64_t> TlvReader::take_varint() {
    const auto rest = as_bytes(std::string_view(buffer_).substr(consumed_));
    const auto value = decode_varint(rest);
    if (!value) return std::nullopt;
    consumed_ += value->length;
    return value->value;
}

common::Result<std::optional<Tlv>> TlvReader::next() {
    const auto rest = as_bytes(std::string_view(buffer_).substr(consumed_));
    const auto type = decode_varint(rest);
    if (!type) return std::optional<Tlv>{};
    const auto length = decode_varint(rest.subspan(type->length));
    if (!length) return std::optional<Tlv>{};
    // Checked as soon as the length is known, so an oversized unit fails at once instead of
    // filling the buffer first. The offset does not move, so later calls return the same error.
    if (length->value > kMaxFramePayload) {
        return common::Error("frame of " + std::to_string(length->value) + " bytes is too large");
    }
    const std::size_t header = type->length + length->length;
    // The subtraction cannot wrap, since both varints were read out of rest. With a 2-byte header
    // announcing 10 bytes and 8 bytes in rest, 6 < 10 and the unit waits.
    if (rest.size() - header < length->value) return std::optional<Tlv>{};
    Tlv unit{type->value, buffer_.substr(consumed_ + header, static_cast<std::size_t>(length->value))};
    consumed_ += header + static_cast<std::size_t>(length->value);
    return std::optional<Tlv>{std::move(unit)};
}

void append_tlv(std::string& out, std::uint64_t type, std::string_view payload) {
    append_varint(out, type);
    append_varint(out, payload.size());
    out.append(payload);
}

std::string encode_settings_frame(const Settings& settings) {
    std::string payload;
    for (const auto& [id, value] : settings) {
        append_varint(payload, id);
        append_varint(payload, value);
    }
    std::string frame;
    append_tlv(frame, kFrameSettings, payload);
    return frame;
}

common::Result<Settings> decode_settings_payload(std::string_view payload) {
    Settings settings;
    auto rest = as_bytes(payload);
    while (!rest.empty()) {
        const auto id = decode_varint(rest);
        if (!id) return common::Error("truncated SETTINGS frame");
        rest = rest.subspan(id->length);
        const auto value = decode_varint(rest);
        if (!value) return common::Error("truncated SETTINGS frame");
        rest = rest.subspan(value->length);
        // emplace keeps the first value and reports false for a repeated identifier, which fails
        // the whole frame even when both values agree.
        if (!settings.emplace(id->value, value->value).second) {
            return common::Error("SETTINGS frame repeats an identifier");
        }
    }
    return settings;
}

Settings webtransport_settings() {
    return Settings{
        {kSettingEnableConnectProtocol, 1},
        {kSettingH3Datagram, 1},
        {kSettingH3DatagramDraft04, 1},
        {kSettingEnableWebTransportDraft02, 1},
        {kSettingWebTransportMaxSessionsDraft07, 1},
        {kSettingWebTransportMaxSessions, 1},
    };
}

std::optional<std::string> missing_webtransport_support(const Settings& peer) {
    // A setting sent as 0 counts like an absent one.
    auto set = [&](std::uint64_t id) {
        const auto it = peer.find(id);
        return it != peer.end() && it->second != 0;
    };
    if (!set(kSettingEnableConnectProtocol)) return "the server does not offer extended CONNECT";
    if (!set(kSettingH3Datagram) && !set(kSettingH3DatagramDraft04)) {
        return "the server does not offer HTTP datagrams";
    }
    if (!set(kSettingEnableWebTransportDraft02) && !set(kSettingWebTransportMaxSessionsDraft07) &&
        !set(kSettingWebTransportMaxSessions)) {
        return "the server does not offer WebTransport";
    }
    return std::nullopt;
}

}  // namespace bvtime_sync::transport::wt
